// File services and console, one implementation file per platform.
// Paths are built with join() from a directory and a name, never parsed.
// Names and paths are bytes as the file system gives them (UTF-8 on
// Windows, converted at the system calls).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// ---- console: texts are code page 437 bytes ----
enum { conout = 1, conerr = 2 };

// Writes text to a console stream, its one "%s" (if any) replaced by arg.
// arg is a name or a path: data, never interpreted, shown as printable()
// makes it.
void say(int stream, std::string_view text, std::string_view arg = {});

// name as a console may show it without being steered by it: each control
// byte (0x00-0x1F, 0x7F) as "?"; for a UTF-8 console, also each byte that
// is not part of a valid UTF-8 character, and each C1 control
// (U+0080-U+009F) as one "?". Anything else as it is.
std::string printable(std::string_view name, bool utf8);

// The run's end: returns status, once whoever started the program has had
// the time to read its last message (Windows: a console window opened just
// for the program, by a double click, waits for a key).
int leave(int status);

// ---- names ----
// dir's path for name; dir "" is the current directory.
std::string join(std::string_view dir, std::string_view name);

// Finds name in dir whatever its case: the exact spelling first, else the
// first match in byte order. Returns the path found, or join(dir, name)
// with found false.
std::string lookup(std::string_view dir, std::string_view name, bool *found);

// Calls each(name, isdir) for every entry of the current directory but
// hidden ones, in the order the file system gives them, until each returns
// false. A link counts as what it points to.
void listdir(const std::function<bool(std::string_view name, bool isdir)> &each);

// Which directory a name leads to, whatever the links or mounts on the way.
struct fileid {
  std::uint64_t volume = 0, index = 0;
  auto operator<=>(const fileid &) const = default;
};
// False when the directory cannot be looked at.
bool dirid(std::string_view name, fileid *id);

// ---- one run at a time ----
enum { locked = 0, busy = 1 };
// Takes the base directory for this run, until the process ends, however
// it ends: busy when another run has it. Where the file system keeps no
// such locks the run goes on unlocked, as locked.
int lockbase();

// ---- files ----
// An open file, closed when it goes.
struct file {
  std::intptr_t h = -1;
  file() = default;
  explicit file(std::intptr_t h) : h(h) {}
  file(file &&o) noexcept : h(o.h) { o.h = -1; }
  file &operator=(file &&o) noexcept;
  file(const file &) = delete;
  file &operator=(const file &) = delete;
  ~file();
  explicit operator bool() const { return h != -1; }
};

// Opens an existing regular file for reading.
file openread(const std::string &path);
// Creates a new file for writing, failing where the name exists; gives it
// the permission bits of like where like is open.
file createnew(const std::string &path, const file *like = nullptr);
// The count read, 0 at the end, -1 on error.
std::ptrdiff_t readsome(file &f, char *buf, std::size_t n);
bool writeall(file &f, const char *buf, std::size_t n);
// Flushes the file to disk and closes it; false if either failed.
bool commit(file &f);

enum { removed = 0, absent = 1, refused = 2 };
// Deletes a file of the program's own, read-only or not: removed, absent
// (there is none, or none to be seen) or refused (it is there and stays).
int removefile(const std::string &path);

// Makes to a second name of from's content: a hard link where the volume
// has them, else a copy flushed to disk. Fails where to exists.
bool keepas(const std::string &from, const std::string &to);

// Moves from onto to in one step, replacing it even where it is read-only.
bool replacefile(const std::string &from, const std::string &to);

// Makes the names given in dir so far last, where the system needs it
// asked; true also where the file system cannot be asked.
bool syncdir(std::string_view dir);

// ---- test builds only: a file operation that stops or fails ----
// Each file operation above counts as one. In a build with LEXIMAJ_FAULTS,
// LEXIMAJ_FAULT set to "N" kills the process at the N-th one, "N:fail"
// makes it fail, "N:hold" makes it write "held" to the standard error and
// wait for the standard input to close. True when this operation must fail.
#ifdef LEXIMAJ_FAULTS
bool faultpoint();
#else
inline bool faultpoint() { return false; }
#endif
