// The byte searches and comparisons the word lists spend their time in,
// each with its SSE2 body (every x86-64 has it) and its portable body, the
// one a 32-bit x86 or another processor runs, side by side. LEXIMAJ_NO_SIMD
// builds the portable bodies alone, to test them on any machine.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(LEXIMAJ_NO_SIMD)
#define LEXIMAJ_SSE2 1
#include <emmintrin.h>
#endif

// How many bytes past the end of what they are given the functions below
// may read (and ignore): the buffers they search keep that many readable.
inline constexpr std::size_t overread = 16;

#ifdef LEXIMAJ_SSE2
inline __m128i load16(const char *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// A bit for each of the sixteen bytes of v that equals c.
inline unsigned matches(__m128i v, char c) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}

// A bit for each of the sixteen bytes where x and y are the same.
inline unsigned matchesall(__m128i x, __m128i y) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
}
#else
// The portable bodies look at a machine word at once where a call of the
// library's memchr or memcmp would cost more than the work: at the first
// bytes of a line, and over a whole read, whose lines the library would
// take one call each.
using word = std::uintptr_t;
inline constexpr std::size_t wordsize = sizeof(word);

inline word loadword(const char *p) {
  word w;
  std::memcpy(&w, p, wordsize);
  return w;
}

// The word with every byte c.
inline constexpr word everybyte(unsigned char c) { return ~word{0} / 255 * c; }

// The high bit of each byte of x that is zero, and no other bit.
inline word zerobytes(word x) {
  constexpr word low7 = everybyte(0x7F);
  return ~(((x & low7) + low7) | x | low7);
}

// Where the first byte in memory order flagged in zerobytes() form stands.
inline std::size_t firstflagged(word flags) {
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<std::size_t>(std::countr_zero(flags)) / 8;
  else
    return static_cast<std::size_t>(std::countl_zero(flags)) / 8;
}

// The word at p as a number that orders like its bytes, unsigned.
inline word orderedword(const char *p) {
  word w = loadword(p);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (wordsize == 8)
      w = static_cast<word>(__builtin_bswap64(w));
    else
      w = static_cast<word>(__builtin_bswap32(static_cast<std::uint32_t>(w)));
  }
  return w;
}
#endif

// The first newline in [p, e), or null.
inline const char *findnl(const char *p, const char *e) {
#ifdef LEXIMAJ_SSE2
  // Lines are short as a rule: a look at their first sixteen bytes before
  // the library's search, which pays off on long lines only.
  if (unsigned bits = matches(load16(p), '\n')) {
    const char *nl = p + std::countr_zero(bits);
    return nl < e ? nl : nullptr;
  }
  if (e - p <= 16) return nullptr;
  p += 16;
#else
  for (std::size_t i = 0; i < 16; i += wordsize)
    if (word nl = zerobytes(loadword(p + i) ^ everybyte('\n'))) {
      const char *at = p + i + firstflagged(nl);
      return at < e ? at : nullptr;
    }
  if (e - p <= 16) return nullptr;
  p += 16;
#endif
  return static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
}

// Where the first CR or newline stands among the sixteen bytes at p; 16 if
// none does.
inline std::size_t findbreak(const char *p) {
#ifdef LEXIMAJ_SSE2
  __m128i v = load16(p);
  return static_cast<std::size_t>(std::countr_zero(matches(v, '\r') | matches(v, '\n') | 0x10000u));
#else
  for (std::size_t i = 0; i < 16; i += wordsize) {
    word w = loadword(p + i);
    if (word found = zerobytes(w ^ everybyte('\r')) | zerobytes(w ^ everybyte('\n')))
      return i + firstflagged(found);
  }
  return 16;
#endif
}

// Whether the n bytes at p are in stored form already: every CR right
// before a newline, every newline right after a CR, no 0x1A. A CR as the
// last byte does not count as stored: its newline has not been seen.
inline bool storedform(const char *p, std::size_t n) {
#ifdef LEXIMAJ_SSE2
  // No early exit, whole vectors at a time: lists are stored as a rule.
  unsigned odd = (p[0] == '\n') | (p[n - 1] == '\r') | (p[n - 1] == 0x1A);
  std::size_t i = 0;
  __m128i odds = _mm_setzero_si128();
  auto check = [&](std::size_t at) {  // each byte with the one after it
    __m128i c = load16(p + at), d = load16(p + at + 1);
    __m128i cr = _mm_cmpeq_epi8(c, _mm_set1_epi8('\r')),
            lf = _mm_cmpeq_epi8(d, _mm_set1_epi8('\n'));
    odds = _mm_or_si128(odds, _mm_xor_si128(cr, lf));
    odds = _mm_or_si128(odds, _mm_cmpeq_epi8(c, _mm_set1_epi8(0x1A)));
  };
  for (; i + 64 < n; i += 64) check(i), check(i + 16), check(i + 32), check(i + 48);
  for (; i + 16 < n; i += 16) check(i);
  odd |= _mm_movemask_epi8(odds) != 0;
  for (; i + 1 < n; ++i) {
    char c = p[i], d = p[i + 1];
    odd |= ((c == '\r') != (d == '\n')) | (c == 0x1A);
  }
  return !odd;
#else
  // Whole words at a time likewise, each byte with the one after it.
  unsigned odd = (p[0] == '\n') | (p[n - 1] == '\r') | (p[n - 1] == 0x1A);
  word odds = 0;
  std::size_t i = 0;
  for (; i + wordsize < n; i += wordsize) {
    word c = loadword(p + i), d = loadword(p + i + 1);
    odds |= zerobytes(c ^ everybyte('\r')) ^ zerobytes(d ^ everybyte('\n'));
    odds |= zerobytes(c ^ everybyte(0x1A));
  }
  odd |= odds != 0;
  for (; i + 1 < n; ++i) {
    char c = p[i], d = p[i + 1];
    odd |= ((c == '\r') != (d == '\n')) | (c == 0x1A);
  }
  return !odd;
#endif
}

// The order of the first n bytes of a and b, unsigned, byte by byte, as
// std::memcmp gives it: where they first differ decides.
inline int cmpbytes(const char *a, const char *b, std::size_t n) {
#ifdef LEXIMAJ_SSE2
  // Sixteen bytes at a time, the first sixteen alone for most lines; a
  // difference past n does not count.
  std::size_t i = 0;
  unsigned same;
  while ((same = matchesall(load16(a + i), load16(b + i))) == 0xFFFF && i + 16 < n) i += 16;
  std::size_t at = i + static_cast<std::size_t>(std::countr_one(same));
  if (at >= n) return 0;
  return static_cast<unsigned char>(a[at]) < static_cast<unsigned char>(b[at]) ? -1 : 1;
#else
  // The first sixteen bytes, most lines' all, a word at a time as numbers,
  // as far as the first difference; the library's comparison past them.
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 16); i += wordsize)
    if (word x = orderedword(a + i), y = orderedword(b + i); x != y) {
      std::size_t at = i + static_cast<std::size_t>(std::countl_zero(x ^ y)) / 8;
      if (at >= n) return 0;
      return x < y ? -1 : 1;
    }
  return n > 16 ? std::memcmp(a + 16, b + 16, n - 16) : 0;
#endif
}
