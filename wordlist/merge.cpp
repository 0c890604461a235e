#include "merge.h"

#include <algorithm>
#include <string>

// Lines here are in stored form, CR LF ended, as textin holds them, with
// its slack readable past their end; they are compared and written where
// they lie.

// Eight bytes from p as a number that orders like them, byte by byte.
static std::uint64_t word(const char *p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

// The first n bytes of a and b ordered byte by byte, unsigned: eight bytes
// at a time, the slack past them masked off.
static int head(const char *a, const char *b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = word(a + i), y = word(b + i);
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < n) {
    std::uint64_t mask = ~std::uint64_t{0} << (8 * (8 - (n - i)));
    std::uint64_t x = word(a + i) & mask, y = word(b + i) & mask;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Orders two lines as text mode reads them, newline included, byte by byte,
// unsigned, a prefix first. Only the newline is stored otherwise (CR LF):
// where one line's newline meets the other's byte, the newline decides as
// the LF it stands for.
[[gnu::always_inline]] static inline int compare(std::string_view a, std::string_view b) {
  std::size_t la = a.size() - 2, lb = b.size() - 2, n = std::min(la, lb);
#ifdef LEXIMAJ_SSE2
  if (n <= 16) {  // one look at sixteen bytes of each
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a.data()));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b.data()));
    auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
    if (auto at = static_cast<std::size_t>(std::countr_one(same)); at < n)
      return static_cast<unsigned char>(a[at]) < static_cast<unsigned char>(b[at]) ? -1 : 1;
  } else if (int order = head(a.data(), b.data(), n)) {
    return order;
  }
#else
  if (int order = head(a.data(), b.data(), n)) return order;
#endif
  if (la == lb) return 0;
  if (la < lb) return static_cast<unsigned char>(b[la]) > '\n' ? -1 : 1;
  return static_cast<unsigned char>(a[lb]) > '\n' ? 1 : -1;
}

namespace {
// A list being merged. Kept by value in the merge, so that its fields stay
// in registers: writing bytes would otherwise make the compiler fetch the
// stream's fields again after every line.
struct cursor {
  textin *in;
  std::string_view line;  // the current line
  const char *end;        // of the content read so far
  bool done;              // the list is exhausted
};

// The new list being written, likewise.
struct writer {
  textout *out;
  char *at, *last;  // the next byte; the last one a sixteen-byte move may start at
};
}  // namespace

// Writes a line the fast way cannot; the new place of the next byte.
[[gnu::noinline]] static char *spill(textout &out, char *at, std::string_view line) {
  out.used = static_cast<std::size_t>(at - out.buf.data());
  append(out, line.data(), line.size());
  return out.buf.data() + out.used;
}

// Writes one line as it stands.
[[gnu::always_inline]] static inline void emit(writer &w, std::string_view line) {
  if (line.size() <= textin::slack && w.at <= w.last) [[likely]] {
    std::memcpy(w.at, line.data(), textin::slack);  // one fixed-size move
    w.at += line.size();
    return;
  }
  w.at = spill(*w.out, w.at, line);
}

// The next non-empty line: false once the list is exhausted.
static bool entry(textin &in, std::string_view &line) {
  while (storedread(in, line))
    if (line.size() > 2) return true;
  return false;
}

// A cursor on the line a read from in just gave: more is what it returned.
static cursor track(textin *in, bool more, std::string_view line) {
  return {in, line, in->buf.data() + in->end, !more};
}

// The next entry when the content read so far, from `from` on, holds no
// newline.
[[gnu::noinline]] static cursor refill(textin *in, const char *from) {
  in->pos = static_cast<std::size_t>(from - in->buf.data());
  in->scan = in->end;  // searched already
  std::string_view line;
  bool more = entry(*in, line);
  return track(in, more, line);
}

// Moves to the next non-empty line, as entry() would: false once the list
// is exhausted.
[[gnu::always_inline]] static inline bool advance(cursor &c) {
  const char *p = c.line.data() + c.line.size();
  for (;;) {
    const char *nl = findnl(p, c.end);
    if (!nl) [[unlikely]] {
      c = refill(c.in, p);
      return !c.done;
    }
    if (nl - p > 1) [[likely]] {
      c.line = {p, static_cast<std::size_t>(nl + 1 - p)};
      return true;
    }
    p = nl + 1;  // an empty line
  }
}

// Writes the rest of a list.
static void drain(cursor c, writer &w) {
  while (!c.done) {
    emit(w, c.line);
    advance(c);
  }
}

// Puts a list's current line back in its stream, to be read again.
static void unread(const cursor &c) {
  if (!c.done) c.in->pos = c.in->scan = static_cast<std::size_t>(c.line.data() - c.in->buf.data());
}

// Writes the master's header line, then merges the lines before which a
// line of the previous list may repeat it (in a sorted list, those that
// begin with a byte up to "#"), such a line left out. The lists' current
// lines go back to their streams. Apart from the merge loop, whose lists
// stay in registers only as long as no call takes them.
[[gnu::noinline]] static void headed(textin &master, textin &previous, textout &out) {
  std::string_view line;
  bool more = storedread(master, line);
  cursor m = track(&master, more, line);
  more = storedread(previous, line);
  cursor p = track(&previous, more, line);
  writer w{&out, out.buf.data() + out.used, out.buf.data() + out.buf.size() - textin::slack};
  const std::string header(m.line);
  emit(w, m.line);
  advance(m);
  auto repeats = [&](std::string_view line) { return line == header; };
  while (!m.done && !p.done && static_cast<unsigned char>(p.line[0]) <= '#') {
    int order = compare(p.line, m.line);
    if (order == 0) {
      emit(w, p.line);
      advance(p);
      advance(m);
    } else if (order > 0) {
      emit(w, m.line);
      advance(m);
    } else {
      if (!repeats(p.line)) emit(w, p.line);
      advance(p);
    }
  }
  for (; m.done && !p.done; advance(p))  // the master ran out first
    if (!repeats(p.line)) emit(w, p.line);
  unread(m);
  unread(p);
  out.used = static_cast<std::size_t>(w.at - out.buf.data());
}

void mergelists(textin &master, textin &previous, textout &out) {
  // Every line compares and is written with its newline, even a last
  // line that lacks one, so that it never runs into the next entry.
  master.endline = previous.endline = true;
  // The starting reads take the first lines as they come, empty or not.
  std::string_view line;
  bool more = storedread(master, line);
  cursor m = track(&master, more, line);
  more = storedread(previous, line);
  if (more && line.starts_with('#')) more = storedread(previous, line);
  cursor p = track(&previous, more, line);
  // The master's header line comes first, whatever ranks before it: the
  // spell checker looks for it on the first line. The other lines merge
  // after it; one of the previous list equal to it is not written again.
  if (!m.done && m.line.starts_with('#')) {
    unread(m);
    unread(p);
    headed(master, previous, out);
    more = storedread(master, line);
    m = track(&master, more, line);
    more = storedread(previous, line);
    p = track(&previous, more, line);
  }
  writer w{&out, out.buf.data() + out.used, out.buf.data() + out.buf.size() - textin::slack};

  // Three steps an iteration, each ordering P and M as they stand after the
  // steps before it: stored lists were written by this very order, repeats
  // within one list included. An exhausted list ranks after every line, so
  // once one list is exhausted the rest of the other follows as it is.
  if (!m.done && !p.done) {
    for (;;) {
      int order = compare(p.line, m.line);
      if (order == 0) {
        emit(w, p.line);
        bool more = advance(p);
        if (!(advance(m) & more)) break;
        order = compare(p.line, m.line);
      }
      if (order > 0) {
        emit(w, m.line);
        if (!advance(m)) break;
        order = compare(p.line, m.line);
      }
      if (order < 0) {
        emit(w, p.line);
        if (!advance(p)) break;
      }
    }
  }
  drain(p, w);
  drain(m, w);
  out.used = static_cast<std::size_t>(w.at - out.buf.data());
}
