#include "merge.h"

#include <algorithm>

// Lines here come from textin, with its slack readable past their end.

// Eight bytes from p as a number that orders like them, byte by byte.
static std::uint64_t word(const char *p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

// Orders two lines byte by byte, unsigned, a prefix first: eight bytes at a
// time, as most entries are short and alike at their start.
static int compare(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size()), i = 0;
#ifdef LEXIMAJ_SSE2
  if (n <= 16) {  // one look at sixteen bytes of each
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a.data()));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b.data()));
    auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
    if (auto at = static_cast<std::size_t>(std::countr_one(same)); at < n)
      return static_cast<unsigned char>(a[at]) < static_cast<unsigned char>(b[at]) ? -1 : 1;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = word(a.data() + i), y = word(b.data() + i);
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < n) {  // the last few bytes, the slack past them masked off
    std::uint64_t mask = ~std::uint64_t{0} << (8 * (8 - (n - i)));
    std::uint64_t x = word(a.data() + i) & mask, y = word(b.data() + i) & mask;
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Writes one line, whose only newline ends it, as CR LF.
static void emit(textout &out, std::string_view line) {
  std::size_t n = line.size() - 1;
  if (n <= textin::slack && out.used + textin::slack + 2 <= out.buf.size()) {
    char *w = out.buf.data() + out.used;
    std::memcpy(w, line.data(), textin::slack);  // one fixed-size move
    w[n] = '\r';
    w[n + 1] = '\n';
    out.used += n + 2;
    return;
  }
  append(out, line.data(), n);
  append(out, "\r\n", 2);
}

// Orders P against M, an exhausted list ranking after every line.
static int rank(std::string_view p, bool pend, std::string_view m, bool mend) {
  if (pend || mend) return int(pend) - int(mend);
  return compare(p, m);
}

void mergelists(textin &master, textin &previous, textout &out) {
  // Every line compares and is written with its newline, even a last
  // line that lacks one, so that it never runs into the next entry.
  master.endline = previous.endline = true;
  std::string_view m, p;
  // The starting reads take the first lines as they come, empty or not.
  bool mend = !rawread(master, m);
  bool pend = !rawread(previous, p);
  if (!pend && p[0] == '#') pend = !rawread(previous, p);

  // Three steps an iteration, each ordering P and M as they stand after the
  // steps before it: stored lists were written by this very order, repeats
  // within one list included.
  while (!(mend && pend)) {
    int order = rank(p, pend, m, mend);
    if (order == 0 && !pend) {
      emit(out, p);
      pend = readline(previous, p) != 0;
      mend = readline(master, m) != 0;
      order = rank(p, pend, m, mend);
    }
    if (order > 0) {
      emit(out, m);
      mend = readline(master, m) != 0;
      order = rank(p, pend, m, mend);
    }
    if (order < 0) {
      emit(out, p);
      pend = readline(previous, p) != 0;
    }
  }
}
