// File services and console, one implementation file per platform.
//
// How runs keep apart. Two runs may meet in one base directory, or in one
// account reached from two base directories (a link); each may be of the
// Linux program or of the Windows one (under Wine, on the same files).
// Every lock is tried, never waited for: a run that meets another's says
// so and stops. The lock byte is one byte far past any file's end.
//
// clang-format off
// lock      | on                | Linux program          | Windows program        | taken by, until
// ----------+-------------------+------------------------+------------------------+----------------
// base      | base directory    | flock, exclusive       | none                   | lockbase,
//           |                   |                        |                        | the run's end
// master    | tvign.tl0's byte  | OFD write lock through | LockFileEx through a   | lockbase,
//           |                   | a writable reopen (*)  | handle of its own      | the run's end
// account   | account directory | flock, exclusive       | none                   | lockaccount,
//           |                   |                        |                        | account's end
// list mark | tvign.tlx's byte  | OFD write lock through | LockFileEx through the | marklist, the
//           |                   | a writable reopen (*)  | read handle (Wine: a   | account's end;
//           |                   |                        | read lock)             | doneread (Win.)
// new list  | lexi-maj.tmp's    | OFD write lock         | LockFileEx through a   | holdnew, past
//           | byte              |                        | handle of its own      | the move, to
//           |                   |                        |                        | account's end
// leftover  | lexi-maj.tmp's    | OFD read lock; asks    | LockFileEx through the | openleftover or
//           | byte              | for any other there    | opener's handle        | removetemp, to
//           |                   |                        |                        | the removal
// clang-format on
//
// What each keeps apart:
// - base: two Linux runs in one base directory.
// - master: a Linux and a Windows run, or two Windows runs, in one base
//   directory; two Linux runs as well, where they may write the master.
// - account: two Linux runs from two base directories, at one account.
// - list mark: runs of either program from two base directories, met
//   before either has written a byte.
// - new list: any two runs at one account: a live run's file is no
//   leftover, and once it is the list, a run is at work on it.
// - leftover: a run taking a file for a leftover, and the run that has just
//   made it: the maker's holdnew then fails, and it says another is at work.
// (*) The reopen goes through /proc, or where it is missing by the file's
// name through the directory's handle, while the name leads to the file.
// Only where the run may write the file (a root run: where the owner of
// the directory may, whose rights it has there): where it may not, it
// asks whether another open holds the byte, and the other layers keep the
// runs apart. Layers that back each other up, on purpose: two Linux runs in one
// base meet at the base flock and, where they may write the master, at its
// byte too; two runs at one account from two bases meet at the account
// flock (Linux pairs), the list mark and the new list's byte, so that runs
// that may write neither file still meet.
// Paths are built with join() from a directory and a name, never parsed.
// Names and paths are bytes as the file system gives them (UTF-8 on
// Windows, converted at the system calls). Calls that can fail return
// true for success, or a small enum class where there are more outcomes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// ---- console: texts are code page 437 bytes ----
enum class stream { out, err };

// Writes text to a console stream, its one "%s" (if any) replaced by arg.
// arg is a name or a path: data, never interpreted, shown as printable()
// makes it, in the encoding the stream shows; where that encoding makes
// other characters controls (C1 in Latin-1), those too as "?".
void say(stream to, std::string_view text, std::string_view arg = {});

// name as a console may show it without being steered by it: each control
// byte (0x00-0x1F, 0x7F) as "?"; for a UTF-8 name, also each byte that is
// not part of a valid UTF-8 character, and each C1 control (U+0080-U+009F)
// as one "?". Anything else as it is.
std::string printable(std::string_view name, bool utf8);

// Whether every text said on stream s so far reached it whole. Where one
// did not (a full disk, a pipe nobody reads any more), *why gets the
// system's words for the first failure. A text lost never stops the run.
bool saidall(stream s, std::string *why);

// A command-line argument as the program holds names: its bytes on POSIX,
// UTF-8 on Windows (whose C runtime gives the ANSI code page).
std::string argtext(const char *arg);

// The run's end: returns status, once whoever started the program has had
// the time to read its last message (Windows: a console window opened just
// for the program, by a double click, waits for a key).
int leave(int status);

// ---- names ----
// dir's path for name; dir "" is the current directory.
std::string join(std::string_view dir, std::string_view name);

// Calls each(name, isdir) for every entry of the current directory but
// hidden and system ones, in the order the file system gives them, until
// each returns false. A link counts as what it points to. False when the
// directory could not be read to its end.
bool listdir(const std::function<bool(std::string_view name, bool isdir)> &each);

// Which directory a name leads to, whatever the links on the way.
struct dirkey {
  std::uint64_t volume = 0, index = 0;
  // The name is a way to a directory that may have been met under another
  // name. Where the system's identities are only sure between such names
  // (Windows), two directories are the same only if one of them is an alias.
  bool alias = true;
};
// False when the directory's identity cannot be told.
bool dirid(std::string_view name, dirkey *key);

// ---- files ----
// An open file, closed when it goes.
struct file {
  std::intptr_t h = -1;
  bool locked = false;  // holds a lock byte, let go as it closes
  file() = default;
  explicit file(std::intptr_t h) : h(h) {}
  file(file &&o) noexcept : h(o.h), locked(o.locked) { o.h = -1, o.locked = false; }
  file &operator=(file &&o) noexcept;
  file(const file &) = delete;
  file &operator=(const file &) = delete;
  ~file();
  explicit operator bool() const { return h != -1; }
};

// ---- a directory the run works in ----
// The base directory or an account, opened once. On POSIX every step
// below works through its handle, so that a name swapped meanwhile (a link
// put in its place) can lead the run nowhere else. Where the run has more
// rights than the directory's owner (root on POSIX), it works there with
// the owner's, decided from what was opened; a link a user made is his,
// wherever it leads. On Windows, where a run never has more rights than
// its user, steps go by path, and the handle only marks the directory as
// in use. All goes when the account does: locks, then rights, then handle.
struct owner {                      // rights taken, given back when it goes
  std::int64_t uid = -1, gid = -1;  // whose rights, his group; -1 the run's own
  bool taken = false;
  // the run's own group and groups, as they were before, to take back
  std::int64_t owngid = -1;
  std::vector<std::uint32_t> owngroups;
  owner() = default;
  owner(const owner &) = delete;
  owner &operator=(const owner &) = delete;
  ~owner();
};
struct account {
  std::string path;  // as the driver named it, "" for the base directory
  file dir;
  dirkey id;  // the directory's identity, as it was opened (POSIX)
  owner rights;
  bool shared = false;  // refused: root's, and others may write in it
  // Locks of the table at the top, each held by a file of its own and
  // released as it goes, before the rights and the handle.
  file masterlock;  // the base directory: the master's lock byte
  file listmark;    // an account: the list's mark (Linux)
};

// Opens the directory path and takes its owner's rights (see above).
// False when it cannot be opened or the rights cannot be taken, or where
// the run would keep more rights than some who may write in it (shared).
bool openaccount(std::string_view path, account *a);
// Gives the run its own rights back before a goes.
void ownrights(account *a);

// Takes the account for as long as it lasts (the table's "account"): false
// when a run from another base directory works there. base: the base
// directory, which lockbase() has taken: an account that is it is taken.
bool lockaccount(account *a, const account &base);
// Takes the base directory, whose master list is open as master (found
// as name), for this run (the table's "base" and "master"), with the
// rights the run has in it (openaccount): false when another run has it,
// the Linux program or the Windows one.
// Where the file system keeps no locks the run goes on unlocked.
bool lockbase(const file &master, std::string_view name, account *base);

enum class presence { absent, present, unknown };
// Finds name in a whatever its case: the exact spelling first, else the
// first match in byte order. *found gets the name found, or name.
// unknown: the system could not tell (an error other than "not found").
presence lookup(const account &a, std::string_view name, std::string *found);

// Opens an existing regular file for reading.
file openread(const account &a, std::string_view name);
// Marks the list open as f (found as name) as being merged by this run
// (the table's "list mark"), for as long as both f and a last: false when
// a run of either program has it marked, which then works in the account
// from another base directory. Where the system keeps no locks, or the
// list may not be written (POSIX), the run goes on unmarked, as the
// temporary file's lock still keeps the two apart.
bool marklist(file &f, std::string_view name, account *a);

// Whether the rights the run has now let it read f, the file itself
// whatever name it was opened by now; found as name in base. Where the
// system cannot open f itself again (POSIX without /proc), the name is
// opened again through base's handle with those rights, and must lead to f.
bool canread(const file &f, const account &base, std::string_view name);
// Back to the start of a file open for reading.
bool seekstart(file &f);
// Creates a new file for writing, failing where the name exists. Where
// like is open, the new file takes its permissions (never set-ID bits)
// and, as far as the system lets it, its owner and group.
file createnew(const account &a, std::string_view name, const file *like = nullptr);
// Gives f, just made as name, a handle *lock of its own (the table's "new
// list") that holds the
// file's lock byte for as long as it lasts, past the file's commit and its
// move: a run that meets the file knows it for a live run's, not a leftover
// (removetemp). False where a run of either program met the file before
// the lock and took it for a leftover: it has it, or has removed it, and
// works in the account. Where the system keeps no locks, true, unlocked.
bool holdnew(const account &a, std::string_view name, const file &f, file *lock);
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
bool stampof(const account &a, std::string_view name, filestamp *s);

enum class removal { removed, absent, refused, held };
// Deletes a file of the program's own, read-only or not: refused when it is
// there and stays.
removal removefile(const account &a, std::string_view name);
// Deletes a temporary file left by a run that ended before its time: held
// when a live run, of either program, still has it (holdnew's lock).
removal removetemp(const account &a, std::string_view name);

// A temporary file found at the start of an account's refresh: left by a
// run that ended before its time, or a list a swap brought out
// (swapnames). It may hold words that are in no list yet.
enum class leftover { none, found, held, failed };
// Opens it for reading, as *f, under a lock of the opener's own (the
// table's "leftover") that a run
// which has just made the file meets (holdnew): held where a live run, of
// either program, has it. A name that leads to no regular file of its own
// (a link) holds no list: it is removed, and none. failed: it is there and
// can be neither opened nor removed.
leftover openleftover(const account &a, std::string_view name, file *f);
// Removes name, where it still leads to the file open as *f, under that
// open's lock; *f is closed.
removal dropleftover(const account &a, std::string_view name, file *f);

enum class exchange { done, unable, failed };
// Swaps the files named x and y in one step, each name staying taken
// throughout. unable where the system cannot, or where a power cut could
// leave the swap half done (FAT): the caller moves instead.
exchange swapnames(const account &a, std::string_view x, std::string_view y);

// A list once read: closed where a file open keeps every name of it from
// being removed or replaced (Windows, where sharing is the file's), left
// open elsewhere, where the run looks at it again after the move.
void doneread(file *f);

// Makes to a second name of from's content: a hard link where the volume
// has them, else a copy flushed to disk. Fails where to exists.
bool keepas(const account &a, std::string_view from, std::string_view to);

// Moves from onto to in one step, replacing it even where it is read-only.
bool replacefile(const account &a, std::string_view from, std::string_view to);

enum class placement { placed, exists, failed };
// Moves from to the name to, which must not exist: exists when it does,
// whatever made it meanwhile.
placement placenew(const account &a, std::string_view from, std::string_view to);

// Makes the names given in a so far last, where the system needs it
// asked; true also where the file system cannot be asked.
bool syncdir(const account &a);

// ---- why an operation failed ----
// Each file operation above notes, as it returns, why it failed: the
// system's error as its failed call left it (errno; GetLastError on
// Windows), whatever the operation did after, or a refusal of the
// program's own. Asked right after the operation that failed: what one
// that succeeded leaves means nothing.
enum class cause {
  system,    // the system's error, in code
  link,      // a way to the account through a link that leads beyond its owner's rights
  shared,    // a directory of root's that others may write in (POSIX)
  notfile,   // a name that leads to no regular file
  changing,  // a list that changed each time it was merged (the driver's)
};
struct failure {
  cause why = cause::system;
  std::int64_t code = 0;
};
failure lastfailure();
// The system's failure where memory ran out.
failure nomemory();
// The system's words for its error code, without line end, as names are
// held (see above): in the language and character set of the user's
// locale on POSIX, of the user's interface on Windows. Its number where
// it has none.
std::string syswords(std::int64_t code);

// The byte that runs lock, in the master list and in a run's temporary
// file, far past their ends: readers and writers never reach it. The
// Windows program's lock there is one the Linux program meets under Wine.
constexpr std::uint64_t lockbyte = 0xFFFFFFFE;

// ---- test builds only: a file operation that stops or fails ----
// Each file operation above counts as one, named for its function. In a
// build with LEXIMAJ_FAULTS, LEXIMAJ_FAULT set to "call#k" acts at the k-th
// call of that operation ("call" alone: the first), or set to "N" at the
// N-th operation of all: it kills the process there, or with ":fail" makes
// the operation fail, or with ":hold" writes "held" to the standard error
// and waits for the standard input to close. LEXIMAJ_FAULTCOUNT and
// LEXIMAJ_FAULTTRACE name files that get, at the end, the count of
// operations and each one's "call#k" in turn. True when it must fail.
#ifdef LEXIMAJ_FAULTS
bool faultpoint(std::string_view call);
#else
inline bool faultpoint(std::string_view) { return false; }
#endif
