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
// likewise. a and b are own's and other's current lines.
static void pasthead(textin &own, std::string_view &a, textin &other, std::string_view &b,
                     std::string_view header, textout &out) {
  while (!a.empty() && !b.empty() && static_cast<unsigned char>(b[0]) <= '#') {
    int order = compare(b, a);
    if (order == 0) {
      out.writeline(b);
      b = other.nextentry();
      a = own.nextentry();
    } else if (order > 0) {
      out.writeline(a);
      a = own.nextentry();
    } else {
      if (b != header) out.writeline(b);
      b = other.nextentry();
    }
  }
  for (; a.empty() && !b.empty(); b = other.nextentry())
    if (b != header) out.writeline(b);
}

// Writes the header line first, whatever ranks before it, as the spell
// checker looks for it on the first line: the master's first line if it
// begins with "#", or else the previous list's. Then merges past it (see
// pasthead). The lists' current lines go back to their streams: the merge
// loop keeps its lines in registers, which it could not if they were
// handed to a call.
[[gnu::noinline]] static void headerfirst(textin &master, textin &previous, textout &out) {
  std::string_view m = master.nextline(), p = previous.nextline();
  const bool ours = m.starts_with('#'), theirs = p.starts_with('#');
  if (ours || theirs) {
    const std::string header(ours ? m : p);
    out.writeline(ours ? m : p);
    if (theirs) p = previous.nextline();  // written, or giving way to the master's
    if (ours) {
      m = master.nextentry();
      pasthead(master, m, previous, p, header, out);
    } else {
      pasthead(previous, p, master, m, header, out);
    }
  }
  master.unread(m);
  previous.unread(p);
}

void mergelists(textin &master, textin &previous, textout &out) {
  headerfirst(master, previous, out);
  // The first lines as they come, empty or not; then entries.
  std::string_view m = master.nextline(), p = previous.nextline();

  // Three steps an iteration, each ordering p and m as they stand after the
  // steps before it: lists saved by this program come in this very order,
  // repeats within one list included. Once one list has ended, the rest of
  // the other follows as it is.
  if (!m.empty() && !p.empty()) {
    for (;;) {
      int order = compare(p, m);
      if (order == 0) {
        out.writeline(p);
        p = previous.nextentry();
        m = master.nextentry();
        if (p.empty() || m.empty()) break;
        order = compare(p, m);
      }
      if (order > 0) {
        out.writeline(m);
        m = master.nextentry();
        if (m.empty()) break;
        order = compare(p, m);
      }
      if (order < 0) {
        out.writeline(p);
        p = previous.nextentry();
        if (p.empty()) break;
      }
    }
  }
  for (; !p.empty(); p = previous.nextentry()) out.writeline(p);
  for (; !m.empty(); m = master.nextentry()) out.writeline(m);
}

void copytext(textin &in, textout &out) {
  // Stored form is what text mode writes.
  for (std::string_view bytes = in.nextbytes(); !bytes.empty(); bytes = in.nextbytes())
    out.write(bytes);
}
