// The new list of an account: the master list merged into its previous
// list, or copied when it has none.
#pragma once

#include "textin.h"
#include "textout.h"

// Writes to out the union of master and previous in ascending byte order,
// an entry both hold once. A header line ("#...") comes first of all: the
// master's, or else the previous list's; a previous list's own header gives
// way to the master's. Empty lines are left out, but for the first line of
// each list. Read and write errors are left in the streams for the caller.
void mergelists(textin &master, textin &previous, textout &out);

// Writes the whole content of in to out, as text mode would.
void copytext(textin &in, textout &out);

// Two lists read as one, for a third merged in with the master: master's
// lines, its first as it comes (a header stays first), and extra's
// entries at their places, an entry both hold once. extra's header and
// empty lines are left out: its words alone count. Read errors stay in the
// two streams, where the caller looks once the reading has ended.
class joined {
 public:
  joined(textin &master, textin &extra) : master(master), extra(extra) {}
  // As a readfn: the count read, 0 at the end.
  std::ptrdiff_t read(char *buf, std::size_t n);

 private:
  bool pick();  // chooses the next line to hand out: false at the end

  textin &master, &extra;
  std::string_view m, x;  // their current lines; empty once ended
  std::string_view out;   // the part of the chosen line not yet handed out
  bool started = false, fromm = false, fromx = false;
};
