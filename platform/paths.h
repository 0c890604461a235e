// Paths and rights: the directories a run works in, the names in them, and
// whose rights it works with.
//
// Purpose: the base directory and each account are opened once, and every
// step after works in what was opened, with the rights of whoever may
// change it. On POSIX every step goes through the directory's handle, so
// that a name swapped meanwhile (a link put in its place) can lead the run
// nowhere else; where the run has more rights than the directory's owner
// (root), it works there with the owner's, decided from what was opened:
// a link a user made is his, wherever it leads. On Windows, where a run
// never has more rights than its user, steps go by path, and the handle
// only marks the directory as in use.
//
// Calling sequence: openaccount(), then lookup() for a name whatever its
// case, the steps of files.h, moves.h and locks.h, and canread() for a
// file opened elsewhere; the account goes as it ends: its locks, then the
// rights (given back), then its handle. ownrights() gives the run its own
// rights back sooner. listdir() and dirid() find the accounts.
//
// Error handling: false, presence::unknown where the system could not
// tell; lastfailure() says why, a refusal of the program's own included
// (a link beyond the owner's rights, a directory of root's others may
// write in). Paths are built with join() from a directory and a name,
// never parsed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"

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
// The base directory or an account, opened once. Its members go in
// reverse order: the locks (locks.h), the rights, the handle.
struct account {
  std::string path;  // as the driver named it, "" for the base directory
  file dir;
  dirkey id;  // the directory's identity, as it was opened (POSIX)
  owner rights;
  bool shared = false;  // refused: root's, and others may write in it
  file masterlock;      // the base directory: the master's lock byte
  file listmark;        // an account: the list's mark (Linux)
};

// Opens the directory path and takes its owner's rights (see above).
// False when it cannot be opened or the rights cannot be taken, or where
// the run would keep more rights than some who may write in it (shared).
bool openaccount(std::string_view path, account *a);
// Gives the run its own rights back before a goes.
void ownrights(account *a);
// Whether the rights the run has now let it make a file in a, as far as
// the system tells without one being made (a read-only volume, a mode).
bool maywrite(const account &a);
// Whether the run works over other users' accounts, each with its owner's
// rights (root on POSIX; never on Windows, where a run has its user's).
bool overusers();

enum class presence { absent, present, unknown };
// Finds name in a whatever its case: the exact spelling first, else the
// first match in byte order. *found gets the name found, or name.
// unknown: the system could not tell (an error other than "not found").
presence lookup(const account &a, std::string_view name, std::string *found);

// Whether the rights the run has now let it read f, the file itself
// whatever name it was opened by now; found as name in base. Where the
// system cannot open f itself again (POSIX without /proc), the name is
// opened again through base's handle with those rights, and must still
// lead to f (else cause::changing).
bool canread(const file &f, const account &base, std::string_view name);
