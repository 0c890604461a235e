#include "textio.h"

#include <algorithm>

textin::textin(readfn source, std::size_t block)
    : source(std::move(source)), buf(std::max<std::size_t>(block, 16) + 1 + slack) {}

// What a region just read holds: a CR not right before a newline (a CR at
// the very end counts: its newline has not come yet), a newline without its
// CR, a 0x1A. No early exit: whole vectors at a time.
struct survey {
  bool stray, bare, sub;
};
static survey look(const char *p, std::size_t n) {
  unsigned char stray = p[n - 1] == '\r', bare = p[0] == '\n', sub = p[n - 1] == 0x1A;
  std::size_t i = 0;
#ifdef LEXIMAJ_SSE2
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), eof = _mm_set1_epi8(0x1A);
  __m128i strays = _mm_setzero_si128(), bares = strays, subs = strays;
  for (; i + 16 < n; i += 16) {  // each byte with the one after it
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 1));
    __m128i ccr = _mm_cmpeq_epi8(c, cr), dlf = _mm_cmpeq_epi8(d, lf);
    strays = _mm_or_si128(strays, _mm_andnot_si128(dlf, ccr));
    bares = _mm_or_si128(bares, _mm_andnot_si128(ccr, dlf));
    subs = _mm_or_si128(subs, _mm_cmpeq_epi8(c, eof));
  }
  stray |= _mm_movemask_epi8(strays) != 0;
  bare |= _mm_movemask_epi8(bares) != 0;
  sub |= _mm_movemask_epi8(subs) != 0;
#endif
  for (; i + 1 < n; ++i) {
    char c = p[i], d = p[i + 1];
    stray |= (c == '\r') & (d != '\n');
    bare |= (d == '\n') & (c != '\r');
    sub |= c == 0x1A;
  }
  return {stray != 0, bare != 0, sub != 0};
}

// Drops the carriage returns of p[0..n) in place; returns the new length.
static std::size_t dropcr(char *p, std::size_t n) {
  char *w = static_cast<char *>(std::memchr(p, '\r', n));
  if (!w) return n;
  for (const char *r = w, *e = p + n; r < e; ++r) {
    *w = *r;
    w += *r != '\r';
  }
  return static_cast<std::size_t>(w - p);
}

// Brings more content into the buffer, keeping [pos, end).
static void fill(textin &in) {
  if (in.pos > 0) {
    std::memmove(in.buf.data(), in.buf.data() + in.pos, in.end - in.pos);
    in.end -= in.pos;
    in.scan -= in.pos;
    in.pos = 0;
  }
  std::size_t room = in.buf.size() - 1 - textin::slack;
  if (in.end + 1 >= room) {  // one line fills the buffer
    in.buf.resize(in.buf.size() * 2);
    room = in.buf.size() - 1 - textin::slack;
  }
  // A CR that ended the last read waits for what follows it.
  char *p = in.buf.data() + in.end;
  std::size_t held = in.heldcr ? 1 : 0;
  if (held) p[0] = '\r';
  std::ptrdiff_t n = in.source(p + held, room - in.end - held);
  in.heldcr = false;
  if (n <= 0) {  // a CR held at the end is dropped like any
    in.failed = n < 0;
    in.eof = true;
    return;
  }
  std::size_t len = held + static_cast<std::size_t>(n);
  in.heldcr = p[len - 1] == '\r';  // past a 0x1A it is never read
  len -= in.heldcr;
  survey s = len ? look(p, len) : survey{};
  if (s.sub) {  // the content ends at the first 0x1A
    len = static_cast<std::size_t>(static_cast<char *>(std::memchr(p, 0x1A, len)) - p);
    in.eof = true;
    s = len ? look(p, len) : survey{};
  }
  if (s.stray) len = dropcr(p, len);
  in.crlf = !s.stray && !s.bare;
  in.end += len;
}

bool rawreadmore(textin &in, std::string_view &line) {
  for (;;) {
    in.scan = in.end;
    if (in.eof) {
      if (in.pos == in.end) return false;
      char *p = in.buf.data();
      std::size_t n = in.end - in.pos;
      if (in.endline) p[in.end] = '\n', ++n;  // the spare byte
      line = {p + in.pos, n};
      in.pos = in.scan = in.end;
      return true;
    }
    fill(in);
    if (in.scan < in.end && findnl(in.buf.data() + in.scan, in.buf.data() + in.end))
      return rawread(in, line);
  }
}

void copytext(textin &in, textout &out) {
  for (;;) {
    while (in.pos == in.end) {
      if (in.eof) return;
      fill(in);
    }
    // What is waiting was read in one piece: a whole region.
    const char *p = in.buf.data() + in.pos;
    std::size_t n = in.end - in.pos;
    if (in.crlf) {
      append(out, p, n);  // already as text mode writes it
    } else {
      put(out, {p, n});
    }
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
