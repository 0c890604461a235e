#include "textio.h"

#include <algorithm>
#include <cstdint>
#include <new>

bool bytebuf::grow(std::size_t size) {
  std::unique_ptr<char[]> more(new (std::nothrow) char[size]);
  if (!more) return false;
  std::memcpy(more.get(), bytes.get(), n);
  bytes = std::move(more);
  n = size;
  return true;
}

// Room for twice a read, and the slack: see fill(). The bytes past the
// content are cleared with every read, so that none is looked at unset.
textin::textin(readfn source, std::size_t block)
    : source(std::move(source)), buf(2 * std::max<std::size_t>(block, 16) + slack + 2 + slack) {
  std::memset(buf.data(), 0, 2 + slack);
}

// Whether a region just read is in stored form already: every CR right
// before a newline (a CR at the very end does not count: its newline has
// not come yet), every newline right after a CR, no 0x1A. No early exit:
// whole vectors at a time.
static bool stored(const char *p, std::size_t n) {
  unsigned char odd = (p[0] == '\n') | (p[n - 1] == '\r') | (p[n - 1] == 0x1A);
  std::size_t i = 0;
#ifdef LEXIMAJ_SSE2
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), eof = _mm_set1_epi8(0x1A);
  __m128i odds = _mm_setzero_si128();
  auto check = [&](std::size_t at) {  // each byte with the one after it
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at + 1));
    odds = _mm_or_si128(odds, _mm_xor_si128(_mm_cmpeq_epi8(c, cr), _mm_cmpeq_epi8(d, lf)));
    odds = _mm_or_si128(odds, _mm_cmpeq_epi8(c, eof));
  };
  for (; i + 64 < n; i += 64) check(i), check(i + 16), check(i + 32), check(i + 48);
  for (; i + 16 < n; i += 16) check(i);
  odd |= _mm_movemask_epi8(odds) != 0;
#endif
  for (; i + 1 < n; ++i) {
    char c = p[i], d = p[i + 1];
    odd |= ((c == '\r') != (d == '\n')) | (c == 0x1A);
  }
  return !odd;
}

// Where the first CR or newline stands in the sixteen bytes at p: 16 if
// none does.
static std::size_t special(const char *p) {
#ifdef LEXIMAJ_SSE2
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
      _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')))));
  return static_cast<std::size_t>(std::countr_zero(bits | 0x10000u));
#else
  std::size_t k = 0;
  while (k < 16 && p[k] != '\r' && p[k] != '\n') ++k;
  return k;
#endif
}

// Puts the n bytes just read at buf[end] in stored form: the content ends
// at the first 0x1A, every CR goes, every newline becomes CR LF. Returns
// the new length. The bytes move to the far end of the free room first and
// are written back from buf[end] on, sixteen bytes at a time to the next
// CR or newline: as they are at most half the free room less the slack,
// the writing, at most twice as long, never overtakes the reading.
static std::size_t restore(textin &in, std::size_t n) {
  char *w = in.buf.data() + in.end;
  if (auto *sub = static_cast<const char *>(std::memchr(w, 0x1A, n))) {
    n = static_cast<std::size_t>(sub - w);
    in.eof = true;  // nothing past it is read, a held CR included
    in.heldcr = false;
  }
  char *start = w;
  char *e = in.buf.data() + (in.buf.size() - 2 - textin::slack), *r = e - n;
  std::memmove(r, w, n);
  for (;;) {
    auto left = static_cast<std::size_t>(e - r);
    std::size_t k = special(r);
    std::memcpy(w, r, 16);
    if (k >= left) {
      w += left;
      break;
    }
    w += k, r += k;
    if (k == 16) continue;
    if (*r == '\n') w[0] = '\r', w[1] = '\n', w += 2;
    ++r;
  }
  return static_cast<std::size_t>(w - start);
}

// Brings more content into the buffer, keeping [pos, end).
static void fill(textin &in) {
  if (in.pos > 0) {
    std::memmove(in.buf.data(), in.buf.data() + in.pos, in.end - in.pos);
    in.end -= in.pos;
    in.scan -= in.pos;
    in.pos = 0;
  }
  std::size_t room = in.buf.size() - 2 - textin::slack;
  if (room - in.end < room / 2) {  // a long line: more room, for reads worth making
    // A line longer than the memory to be had is a list that cannot be
    // read: it ends there, failed, and is never taken for complete.
    if (in.buf.size() > SIZE_MAX / 2 || !in.buf.grow(in.buf.size() * 2)) {
      in.failed = in.eof = true;
      return;
    }
    room = in.buf.size() - 2 - textin::slack;
  }
  std::memset(in.buf.data() + room, 0, 2 + textin::slack);
  // A CR that ended the last read waits for what follows it. A read takes
  // half the free room less the slack at most, for restore().
  char *p = in.buf.data() + in.end;
  std::size_t held = in.heldcr ? 1 : 0;
  if (held) p[0] = '\r';
  std::ptrdiff_t n = in.source(p + held, (room - in.end - textin::slack) / 2 - held);
  in.heldcr = false;
  if (n <= 0) {  // a CR held at the end is dropped like any
    in.failed = n < 0;
    in.eof = true;
    return;
  }
  std::size_t len = held + static_cast<std::size_t>(n);
  in.heldcr = p[len - 1] == '\r';
  len -= in.heldcr;
  if (len && !stored(p, len)) len = restore(in, len);
  in.end += len;
  std::memset(in.buf.data() + in.end, 0, 2 + textin::slack);
}

bool storedreadmore(textin &in, std::string_view &line) {
  for (;;) {
    in.scan = in.end;
    if (in.eof) {
      if (in.pos == in.end) return false;
      char *p = in.buf.data();
      std::size_t n = in.end - in.pos;
      if (in.endline) {  // into the spare bytes
        p[in.end] = '\r', p[in.end + 1] = '\n';
        n += 2, in.end += 2;
      }
      line = {p + in.pos, n};
      in.pos = in.scan = in.end;
      return true;
    }
    fill(in);
    if (in.scan < in.end && findnl(in.buf.data() + in.scan, in.buf.data() + in.end))
      return storedread(in, line);
  }
}

void copytext(textin &in, textout &out) {
  for (;;) {
    while (in.pos == in.end) {
      if (in.eof) return;
      fill(in);
    }
    // Stored form is what text mode writes.
    append(out, in.buf.data() + in.pos, in.end - in.pos);
    in.pos = in.scan = in.end;
  }
}

textout::textout(writefn sink, std::size_t block)
    : sink(std::move(sink)), buf(std::max<std::size_t>(block, 16)) {}

static void drain(textout &out) {
  if (out.used && !out.failed && !out.sink(out.buf.data(), out.used)) out.failed = true;
  out.used = 0;
}

void append(textout &out, const char *p, std::size_t n) {
  if (out.used + n > out.buf.size()) {
    drain(out);
    if (n >= out.buf.size() / 2) {  // large: straight from where it lies
      if (!out.failed && !out.sink(p, n)) out.failed = true;
      return;
    }
  }
  std::memcpy(out.buf.data() + out.used, p, n);
  out.used += n;
}

void put(textout &out, std::string_view bytes) {
  const char *p = bytes.data(), *e = p + bytes.size();
  while (p < e) {
    auto *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
    if (!nl) {
      append(out, p, static_cast<std::size_t>(e - p));
      return;
    }
    const char *body = nl > p && nl[-1] == '\r' ? nl - 1 : nl;
    append(out, p, static_cast<std::size_t>(body - p));
    append(out, "\r\n", 2);
    p = nl + 1;
  }
}

bool flush(textout &out) {
  drain(out);
  return !out.failed;
}
