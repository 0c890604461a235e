// Why a file operation failed, and the test build's fault points.
//
// Purpose: a failed operation is reported with its reason, the system's
// words or one of the program's own; a test build can stop or fail any
// file operation, named the same way on every platform.
//
// Calling sequence: call a file operation (files.h, paths.h, moves.h,
// locks.h); where it fails, call lastfailure() at once, before any other
// operation, and hand the record to whatever reports it. syswords() gives
// the system's words for a record of cause::system.
//
// Error handling: each operation notes, as it returns, the system's error
// as its failed call left it (errno; GetLastError on Windows), whatever it
// did after (closes, rights given back), or a refusal of its own. What one
// that succeeded leaves means nothing.
//
// What is global, and why: the record of the last operation, and the
// depth of the one running. The system keeps its own error the same way
// (errno, GetLastError), which the record follows: one run, one thread,
// read right after the operation. The depth makes an operation that calls
// another count once, as a fault point and as a record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class cause {
  system,    // the system's error, in code
  link,      // a way to the account through a link that leads beyond its owner's rights
  shared,    // a directory of root's that others may write in (POSIX)
  notfile,   // a name that leads to no regular file
  changing,  // a file that changed while it was used (the driver's, and canread's)
};
struct failure {
  cause why = cause::system;
  std::int64_t code = 0;
};
failure lastfailure();
// The system's failure where memory ran out.
failure nomemory();
// The system's words for its error code, without line end, as names are
// held: in the language and character set of the user's locale on POSIX,
// of the user's interface on Windows. Its number where it has none.
std::string syswords(std::int64_t code);

// ---- fault points (test builds) ----
// Every file operation is a fault point named "kind.step": kind is what
// the operation works on, the extension of its file's name in lower case
// ("tlx", "bak", "tl0", "tmp"; of the name given, or of the name a handle
// was opened by), or "dir" for the directory itself; step is the
// operation's, the same on every platform:
//
//   find   lookup           open    openread        create  createnew
//   lock   holdnew          read    readsome/readat write   writeall
//   flush  commit           seek    seekstart       stat    stampof(file)
//   look   stampof(name)    remove  removefile      take    openleftover
//   drop   dropleftover     swap    swapnames (y)   link    keepas (to)
//   move   replacefile (to) place   placenew (to)   sync    syncdir ("dir")
//   list   listdir ("dir")
//
// An operation made inside another counts for nothing; a copy that keepas
// makes has steps of its own: "kind.copy.open", ".create", ".read",
// ".write", ".flush". In a build with LEXIMAJ_FAULTS, LEXIMAJ_FAULT set to
// "kind.step#k" acts at the k-th such operation ("kind.step" alone: the
// first), or set to "N" at the N-th of all: it kills the process there,
// or with ":fail" makes the operation fail as an I/O error would, or with
// ":hold" writes "held" to the standard error and waits for a line on the
// standard input, or its end. It may name several, commas between them.
// LEXIMAJ_FAULTCOUNT and LEXIMAJ_FAULTTRACE name files that get, at the
// end, the count of operations and each one's "kind.step#k" in turn.

// A file name's kind, as fault points name it: its extension in lower
// case, at most 3 bytes; "dir" for none.
struct filekind {
  char text[4] = "dir";
  filekind() = default;
  explicit filekind(std::string_view name);
  std::string_view view() const { return text; }
};

// A file operation, from its start to its return, when it notes why it
// failed; the outermost one running is a fault point, named for step and
// for the kind of file it works on (see above). fault: the test build
// fails it.
struct operation {
  bool fault = false;
  operation(std::string_view step, filekind on);
  // A point without one (openaccount, canread): only the record.
  operation();
  operation(const operation &) = delete;
  operation &operator=(const operation &) = delete;
  ~operation();
  // A step of the operation's own, a point named "kind.what" (a copy's:
  // what is "copy.write", say): true where the test build fails it, which
  // sets the system's error as an I/O error would.
  bool step(std::string_view what);
  filekind kind() const { return on; }

 private:
  filekind on;
  bool counts = false;  // the outermost
};

// The running operation refuses, for a reason of the program's own: false.
bool refuse(cause why);

#ifdef LEXIMAJ_FAULTS
// The test build's count of point, "kind.step": true where it must fail.
bool faultpoint(std::string_view point);
#endif

// ---- what each platform gives ----
// The system's record of its last failed call, read and set; its code for
// an I/O error; whether code says a name is not there.
std::int64_t syserror();
void setsyserror(std::int64_t code);
std::int64_t ioerror();
bool notfound(std::int64_t code);
