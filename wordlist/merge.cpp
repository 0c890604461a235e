#include "merge.h"

// Orders P against M, an exhausted list ranking after every line.
static int rank(std::string_view p, bool pend, std::string_view m, bool mend) {
  if (pend || mend) return int(pend) - int(mend);
  return p.compare(m);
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

  // Three steps an iteration, each comparing afresh: stored lists were
  // written by this very order, repeats within one list included.
  while (!(mend && pend)) {
    if (!pend && !mend && p == m) {
      put(out, p);
      pend = readline(previous, p) != 0;
      mend = readline(master, m) != 0;
    }
    if (rank(p, pend, m, mend) > 0) {
      put(out, m);
      mend = readline(master, m) != 0;
    }
    if (rank(p, pend, m, mend) < 0) {
      put(out, p);
      pend = readline(previous, p) != 0;
    }
  }
}
