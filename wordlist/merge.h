// The merge of a master list into an account's previous list.
#pragma once

#include "textio.h"

// Writes to out the union of master and previous in ascending byte order,
// an entry both hold once, the master's first line in its place (first of
// all when it is a header line, "#...") and the previous list's header line
// left out. Read and write errors are
// left in the streams' flags for the caller.
void mergelists(textin &master, textin &previous, textout &out);
