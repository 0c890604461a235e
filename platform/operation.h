// How the file operations of either platform note why they failed, for
// lastfailure(): one record for the run, kept in one place.
#pragma once

#include <cstdint>

#include "platform.h"

// The system's record of its last failed call (errno; GetLastError on
// Windows), read and set, and its code for an I/O error: each platform's.
std::int64_t syserror();
void setsyserror(std::int64_t code);
std::int64_t ioerror();

// A file operation, from its start to its return, when it notes why it
// failed: the system's error as its failed call left it (the closes and
// the rights given back on the way out leave it alone where they succeed),
// or its own refusal (refuse()). A test build's fault point (point) fails
// it as an I/O error would.
struct operation {
  bool fault;
  explicit operation(const char *call, bool point = true);
  operation(const operation &) = delete;
  operation &operator=(const operation &) = delete;
  ~operation();
};

// The running operation refuses, for a reason of the program's own: false.
bool refuse(cause why);
