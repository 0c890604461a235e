#include "merge.h"

#include <algorithm>
#include <string>

// Orders two lines as text mode reads them, newline included, byte by byte,
// unsigned, a prefix first. Only the newline is stored otherwise (CR LF):
// where one line's newline meets the other's byte, the newline decides as
// the LF it stands for.
[[gnu::always_inline]] static inline int compare(std::string_view a, std::string_view b) {
  std::size_t la = a.size() - 2, lb = b.size() - 2;
  if (int order = cmpbytes(a.data(), b.data(), std::min(la, lb))) return order;
  if (la == lb) return 0;
  if (la < lb) return static_cast<unsigned char>(b[la]) > '\n' ? -1 : 1;
  return static_cast<unsigned char>(a[lb]) > '\n' ? 1 : -1;
}

// After the header, merges the lines before which a line of the other list
// may repeat it (in a sorted list, those that begin with a byte up to "#"),
// leaving such a repeat out; then, if own ends first, the rest of other,
// likewise.
static void pasthead(cursor &own, cursor &other, std::string_view header, linewriter &out) {
  std::string_view &a = own.line, &b = other.line;
  while (!a.empty() && !b.empty() && static_cast<unsigned char>(b[0]) <= '#') {
    int order = compare(b, a);
    if (order == 0) {
      out.put(b);
      other.next();
      own.next();
    } else if (order > 0) {
      out.put(a);
      own.next();
    } else {
      if (b != header) out.put(b);
      other.next();
    }
  }
  if (a.empty())
    for (; !b.empty(); other.next())
      if (b != header) out.put(b);
}

// Writes the header line first, whatever ranks before it, as the spell
// checker looks for it on the first line: the master's first line if it
// begins with "#", or else the previous list's. Then merges past it (see
// pasthead). The lists' current lines go back to their streams: the merge
// loop keeps its cursors in registers, which it could not if they were
// handed to a call.
[[gnu::noinline]] static void headerfirst(textin &master, textin &previous, textout &to) {
  linewriter out(to);
  cursor m = master.cursorat(master.nextline());
  cursor p = previous.cursorat(previous.nextline());
  const bool ours = m.line.starts_with('#'), theirs = p.line.starts_with('#');
  if (ours || theirs) {
    const std::string header(ours ? m.line : p.line);
    out.put(ours ? m.line : p.line);
    // The previous list's header is written, or gives way to the master's;
    // the line after it comes as it is, empty or not.
    if (theirs) p = previous.cursorat(previous.nextline());
    if (ours) {
      m.next();
      pasthead(m, p, header, out);
    } else {
      pasthead(p, m, header, out);
    }
  }
  master.unread(m.line);
  previous.unread(p.line);
}

void mergelists(textin &master, textin &previous, textout &to) {
  headerfirst(master, previous, to);
  linewriter out(to);
  // The first lines as they come, empty or not; then entries.
  cursor m = master.cursorat(master.nextline()), p = previous.cursorat(previous.nextline());

  // Three steps an iteration, each ordering p and m as they stand after the
  // steps before it: lists saved by this program come in this very order,
  // repeats within one list included. Once one list has ended, the rest of
  // the other follows as it is.
  if (!m.line.empty() && !p.line.empty()) {
    for (;;) {
      int order = compare(p.line, m.line);
      if (order == 0) {
        out.put(p.line);
        bool more = p.next();
        if (!(m.next() & more)) break;
        order = compare(p.line, m.line);
      }
      if (order > 0) {
        out.put(m.line);
        if (!m.next()) break;
        order = compare(p.line, m.line);
      }
      if (order < 0) {
        out.put(p.line);
        if (!p.next()) break;
      }
    }
  }
  for (; !p.line.empty(); p.next()) out.put(p.line);
  for (; !m.line.empty(); m.next()) out.put(m.line);
}

// The next line of in that is not empty, or an empty view at its end.
static std::string_view entry(textin &in) {
  std::string_view l = in.nextline();
  while (!l.empty() && l.size() <= 2) l = in.nextline();
  return l;
}

bool joined::pick() {
  // The line handed out last is done with: only now may its stream move on.
  if (fromm) m = entry(master);
  if (fromx) x = entry(extra);
  fromm = fromx = false;
  if (!started) {
    started = true;
    m = master.nextline();  // as it comes, empty or not
    x = entry(extra);
    if (x.starts_with('#')) x = entry(extra);
    if (m.starts_with('#') || (!m.empty() && m.size() <= 2)) {
      fromm = true;  // the master's header, or its empty first line, first
      out = m;
      return true;
    }
  }
  if (m.empty() && x.empty()) return false;
  int order = m.empty() ? 1 : x.empty() ? -1 : compare(m, x);
  fromm = order <= 0;
  fromx = order >= 0;
  out = fromm ? m : x;
  return true;
}

std::ptrdiff_t joined::read(char *buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (out.empty() && !pick()) break;
    std::size_t k = std::min(n - got, out.size());
    std::copy_n(out.data(), k, buf + got);
    out.remove_prefix(k);
    got += k;
  }
  return static_cast<std::ptrdiff_t>(got);
}

void copytext(textin &in, textout &out) {
  // Stored form is what text mode writes.
  for (std::string_view bytes = in.nextbytes(); !bytes.empty(); bytes = in.nextbytes())
    out.write(bytes);
}
