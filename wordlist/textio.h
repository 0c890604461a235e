// Text-mode streams over binary I/O, the same bytes on every platform.
// Reading drops every carriage return and stops at the first 0x1A byte;
// writing turns every newline into CR LF.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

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

// The content waiting in buf[pos, end) is in stored form: a CR stands in it
// only right before a newline, and is dropped with it as a line is handed
// out. Lists written as CR LF thus pass through without a copy.
struct textin {
  explicit textin(readfn source, std::size_t block = std::size_t{1} << 18);
  // Bytes that may be read, not used, past the end of any line handed out:
  // short lines are then copied and compared a word at a time.
  static constexpr std::size_t slack = 16;
  readfn source;
  std::vector<char> buf;  // one spare byte and the slack past the room for content
  std::size_t pos = 0, end = 0;
  std::size_t scan = 0;  // no newline in buf[pos, scan)
  bool eof = false;      // nothing more will come from source
  bool failed = false;   // source reported an error
  bool endline = false;  // give a last line without newline its newline
  bool crlf = false;     // the region last read is all CR LF, no stray CR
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

bool rawreadmore(textin &in, std::string_view &line);

// The next line, its newline included when it has one (or when endline is
// set). False when the content has ended. The view lasts until the next
// read from the same stream.
inline bool rawread(textin &in, std::string_view &line) {
  char *p = in.buf.data();
  if (const char *nl = findnl(p + in.scan, p + in.end)) {
    auto next = static_cast<std::size_t>(nl + 1 - p);
    std::size_t len = next - in.pos;
    if (len >= 2 && p[next - 2] == '\r') p[next - 2] = '\n', --len;  // CR LF
    line = {p + in.pos, len};
    in.pos = in.scan = next;
    return true;
  }
  return rawreadmore(in, line);
}

// The next non-empty line: 0, or 1 once the list is exhausted.
inline int readline(textin &in, std::string_view &line) {
  while (rawread(in, line))
    if (line[0] != '\n') return 0;
  return 1;
}

struct textout {
  explicit textout(writefn sink, std::size_t block = std::size_t{1} << 18);
  writefn sink;
  std::vector<char> buf;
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
