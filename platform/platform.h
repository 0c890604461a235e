// File services and console, one implementation file per platform.
// Paths are built with join() from a directory and a name, never parsed.
// Names and paths are bytes as the file system gives them (UTF-8 on
// Windows, converted at the system calls).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// ---- console: texts are code page 437 bytes ----
enum { conout = 1, conerr = 2 };

// Writes text to a console stream, its one "%s" (if any) replaced by arg.
// arg is data: shown as the file system gave it, never interpreted.
void say(int stream, std::string_view text, std::string_view arg = {});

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
// Deletes a file: removed, absent (there was none) or refused.
int removefile(const std::string &path);

// Makes to a second name of from's content: a hard link where the volume
// has them, else a copy flushed to disk. Fails where to exists.
bool keepas(const std::string &from, const std::string &to);

// Moves from onto to in one step, replacing it, and makes it last.
bool replacefile(const std::string &from, const std::string &to);

// ---- test builds only: a file operation that stops or fails ----
// Each file operation above counts as one. In a build with LEXIMAJ_FAULTS,
// LEXIMAJ_FAULT set to "N" kills the process at the N-th one, "N:fail"
// makes it fail. True when this operation must fail.
#ifdef LEXIMAJ_FAULTS
bool faultpoint();
#else
inline bool faultpoint() { return false; }
#endif
