// What the POSIX files of the platform share among themselves.
#pragma once

#include "files.h"
#include "paths.h"

static inline int fd(const file &f) { return static_cast<int>(f.h); }
// The account's directory, the handle every step goes through.
static inline int at(const account &a) { return fd(a.dir); }

// Sets the user's locale for texts and the system's words, once.
void uselocale();

// A new open of the file f is open on, whatever its names now, through
// /proc: the system checks it against the rights the run has now, as any
// open. Invalid where it refuses, or without /proc (ENOENT).
file reopen(const file &f, int flags);

// A write lock on the lock byte (locks.h) of the file open as d, which
// may write, through that open: false where another run has one there.
// Where readers alone keep it out, or the file system keeps no locks, it
// is not taken, and true.
bool bytelock(int d);
