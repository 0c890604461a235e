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
