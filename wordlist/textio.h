// Text-mode streams over binary I/O, the same bytes on every platform.
// Reading drops every carriage return and stops at the first 0x1A byte;
// writing turns every newline into CR LF.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

// SSE2 where the target has it (every x86-64); LEXIMAJ_NO_SIMD builds the
// portable paths alone, as a 32-bit x86 or another processor runs them.
#if defined(__SSE2__) && !defined(LEXIMAJ_NO_SIMD)
#define LEXIMAJ_SSE2 1
#include <emmintrin.h>
#endif

// Reads up to n bytes into buf: the count read, 0 at the end, -1 on error.
using readfn = std::function<std::ptrdiff_t(char *buf, std::size_t n)>;
// Writes all n bytes of buf, or returns false.
using writefn = std::function<bool(const char *buf, std::size_t n)>;

// Bytes left as they are when made, not zeroed: a short list touches only
// the pages it uses, which counts with thousands of accounts.
struct bytebuf {
  explicit bytebuf(std::size_t n) : bytes(std::make_unique_for_overwrite<char[]>(n)), n(n) {}
  char *data() const { return bytes.get(); }
  std::size_t size() const { return n; }
  bool grow(std::size_t size);  // keeps the bytes; false without the memory

 private:
  std::unique_ptr<char[]> bytes;
  std::size_t n;
};

// The content waiting in buf[pos, end) is in stored form: every newline
// stands as CR LF, and there is no other CR. Lists written as CR LF, the
// rule, thus pass through without a copy; the merge compares and writes
// lines as they stand there.
struct textin {
  explicit textin(readfn source, std::size_t block = std::size_t{1} << 17);
  // Bytes that may be read, not used, past the end of any line handed out:
  // short lines are then copied and compared sixteen bytes at a time.
  static constexpr std::size_t slack = 16;
  readfn source;
  bytebuf buf;  // room for content, two spare bytes, the slack
  std::size_t pos = 0, end = 0;
  std::size_t scan = 0;  // no newline in buf[pos, scan)
  bool eof = false;      // nothing more will come from source
  bool failed = false;   // source reported an error, or a line outgrew memory
  bool endline = false;  // give a last line without newline its newline
  bool heldcr = false;   // the last read ended in a CR, not yet in the buffer
};

// The first newline in [p, e), or null; e is followed by textin's slack.
// Short lines are the rule: sixteen bytes at once first, the library's
// search for long lines.
inline const char *findnl(const char *p, const char *e) {
#ifdef LEXIMAJ_SSE2
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  if (auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')))))
    return p + std::countr_zero(bits) < e ? p + std::countr_zero(bits) : nullptr;
  if (e - p <= 16) return nullptr;
  p += 16;
#endif
  return static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
}

bool storedreadmore(textin &in, std::string_view &line);

// The next line as it is stored: its CR LF included when it has a newline
// (or when endline is set). False when the content has ended. The view
// lasts until the next read from the same stream.
inline bool storedread(textin &in, std::string_view &line) {
  char *p = in.buf.data();
  if (const char *nl = findnl(p + in.scan, p + in.end)) {
    auto next = static_cast<std::size_t>(nl + 1 - p);
    line = {p + in.pos, next - in.pos};
    in.pos = in.scan = next;
    return true;
  }
  return storedreadmore(in, line);
}

// The next line, as text mode reads it: its newline included when it has
// one (or when endline is set), without CR. False when the content has
// ended. The view lasts until the next read from the same stream.
inline bool rawread(textin &in, std::string_view &line) {
  if (!storedread(in, line)) return false;
  if (line.back() == '\n') {  // CR LF: the LF moves onto the CR
    auto at = static_cast<std::size_t>(line.data() - in.buf.data()) + line.size() - 2;
    in.buf.data()[at] = '\n';
    line.remove_suffix(1);
  }
  return true;
}

// The next non-empty line: 0, or 1 once the list is exhausted.
inline int readline(textin &in, std::string_view &line) {
  while (rawread(in, line))
    if (line[0] != '\n') return 0;
  return 1;
}

struct textout {
  explicit textout(writefn sink, std::size_t block = std::size_t{1} << 17);
  writefn sink;
  bytebuf buf;
  std::size_t used = 0;
  bool failed = false;  // a write failed; nothing more is written
};

// Writes content read in text mode, each newline as CR LF; a CR right
// before a newline (stored form) is part of that line end.
void put(textout &out, std::string_view bytes);

// Copies the whole content of in to out, as the reads and writes above
// would line by line.
void copytext(textin &in, textout &out);

// Writes n bytes as they are.
void append(textout &out, const char *p, std::size_t n);

// Writes what is buffered; false if any write of this stream failed.
bool flush(textout &out);
