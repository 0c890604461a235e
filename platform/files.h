// Files: opened, read, written, flushed, looked at and removed, each by its
// name in an account directory (paths.h) or through a handle.
//
// Purpose: the few file steps the update is made of, each one that can
// fail a fault point (failures.h), the same on every platform.
//
// Calling sequence: openread() or createnew() give a file, closed when it
// goes; readsome()/readat() or writeall() on it; commit() flushes a new
// file to disk and closes it. stampof() tells one state of a file from
// another; whereleads() whether a name still leads to a file open.
//
// Error handling: calls return true for success, an empty file, -1 or a
// small enum class where there are more outcomes; lastfailure() says why.
// Names are bytes as the file system gives them (UTF-8 on Windows,
// converted at the system calls).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "failures.h"

struct account;

// An open file, closed when it goes.
struct file {
  std::intptr_t h = -1;
  bool locked = false;  // holds a lock byte, let go as it closes (Windows)
  filekind kind;        // what it was opened as, for its fault points
  file() = default;
  file(std::intptr_t h, filekind kind) : h(h), kind(kind) {}
  file(file &&o) noexcept;
  file &operator=(file &&o) noexcept;
  file(const file &) = delete;
  file &operator=(const file &) = delete;
  ~file();
  explicit operator bool() const { return h != -1; }
};

// Opens an existing regular file for reading.
file openread(const account &a, std::string_view name);
// The same for a trial run, whose open a run must never meet: it shares
// every access (Windows, where an open file may else not be replaced).
file openlook(const account &a, std::string_view name);
// Back to the start of a file open for reading.
bool seekstart(file &f);
// Creates a new file for writing, failing where the name exists. Where
// like is open, the new file takes its permissions (never set-ID bits)
// and, as far as the system lets it, its owner and group.
file createnew(const account &a, std::string_view name, const file *like = nullptr);
// The count read, 0 at the end, -1 on error.
std::ptrdiff_t readsome(file &f, char *buf, std::size_t n);
// The same, from the byte at offset at on; where readsome() goes on from
// stays as it was.
std::ptrdiff_t readat(file &f, std::uint64_t at, char *buf, std::size_t n);
bool writeall(file &f, const char *buf, std::size_t n);
// Flushes the file to disk and closes it; false if either failed.
bool commit(file &f);

// What tells one state of a file from another: its identity, size, time
// of last change, and the time the system last saw it change, which a
// program that writes a file cannot set back (0 where there is none).
struct filestamp {
  std::uint64_t volume = 0, index = 0, size = 0;
  std::int64_t modified = 0, changed = 0;
  bool operator==(const filestamp &) const = default;
};
bool stampof(const file &f, filestamp *s);
// By name, through a link.
bool stampof(const account &a, std::string_view name, filestamp *s);

// Where name in a leads, as it is and never through a link: to the file
// open as f, to another that took the name meanwhile, nowhere, or unknown
// (the system could not tell).
enum class leads { mine, other, none, unknown };
leads whereleads(const account &a, std::string_view name, const file &f);
// Whether x and y are open on one file.
bool samefile(const file &x, const file &y);

enum class removal { removed, absent, refused, held };
// Deletes a file of the program's own, read-only or not: refused when it is
// there and stays.
removal removefile(const account &a, std::string_view name);

// Keeps the run's memory to a share of the machine's, for a run over other
// users' files: a file of one endless line then fails its account (a line
// that outgrows the memory) and never the machine, whose out-of-memory
// killer would pick some other process.
void boundmemory();

// A list once read: closed where a file open keeps every name of it from
// being removed or replaced (Windows, where sharing is the file's), left
// open elsewhere, where the run looks at it again after the move.
void doneread(file *f);

// Whether a file the run holds open to write may be opened again to read.
// Where it may, a list of the run's own is read back through a new open:
// not every volume reads a file back through the handle that wrote it (a
// FAT driver in user space gives zeros). On Windows an open that reads
// shares no writes, so the run reads through the handle it holds.
bool readsagain();
// *f, where it may write and readsagain(), opened again to read only, even
// once it has no name left: true where *f now reads through an open that
// does only that.
bool readonly(file *f);

// The last look at a list that has left the list's name, taken with no
// writer at it. A save by append opened by the list's name before the
// move writes to the file that had the name: the look is made once no one
// holds it open to write, waited for a short while, and an open to write
// that comes during the look waits for it to end and has it made again.
// So it sees every word such a save wrote. *f, where it may write, is
// opened again to read only first (its own open would count as a writer).
// Where the system cannot tell (no leases on the volume, a file not the
// run's user's), or a writer keeps the file open longer, the look is a
// plain one, and what is written after it goes to the backup alone. On
// Windows an open that reads it shares no writes, so none is at it.
// look's result: false where the file could not be looked at.
bool quietlook(file *f, const std::function<bool()> &look);

// ---- shared by the platforms' files ----
// Closes a handle, a lock byte it holds let go first (each platform's).
void closehandle(std::intptr_t h, bool locked);
// The identity of the file open as f, and of the one name leads to, not
// through a link (each platform's): false where there is none to be had.
struct fileid {
  std::uint64_t volume = 0, index = 0;
  bool operator==(const fileid &) const = default;
};
bool idof(const file &f, fileid *id);
bool idof(const account &a, std::string_view name, fileid *id);
// Copies in to out, from where each stands: the body of a copy made in
// place of a link (moves.h), its reads and writes steps of op's.
bool copybytes(file &in, file &out, operation &op);
