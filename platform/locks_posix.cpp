// Locks on POSIX systems: flock on directories, open file description
// locks on the lock byte.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "locks.h"
#include "posix.h"

// A write lock on the lock byte, as fcntl() is asked for it.
static struct flock onlockbyte() {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = static_cast<off_t>(lockbyte);
  l.l_len = 1;
  return l;
}

// A write lock (or type) on the lock byte of the file open as d, through
// the open itself: true when taken, or where the file system keeps no
// record locks; false when another open (of either program) has one there
// that keeps it out.
static bool lockbyteof(int d, short type = F_WRLCK) {
  struct flock l = onlockbyte();
  l.l_type = type;
  while (fcntl(d, F_OFD_SETLK, &l) != 0) {
    if (errno == EAGAIN || errno == EACCES) return false;
    if (errno != EINTR) break;  // no record locks here
  }
  return true;
}

// Whether another open of the file open as d holds a lock on its lock
// byte: a live run's, of this program (a write lock) or of the Windows one
// under Wine (which makes a read lock of a lock taken through a handle
// that may only read). Asked, not taken: d may only read.
static bool lockedelsewhere(int d) {
  struct flock l = onlockbyte();
  while (fcntl(d, F_OFD_GETLK, &l) != 0)
    if (errno != EINTR) return false;  // no record locks here
  return l.l_type != F_UNLCK;
}

// The file is opened as it is, never through a link, under a lock of the
// opener's own that a run which has just made it meets when it takes its
// own (holdnew): a new one made under the name since is a run at work.
leftover openleftover(const account &a, std::string_view name, file *f) {
  operation op("take", filekind(name));
  if (op.fault) return leftover::failed;
  std::string n(name);
  file own(openat(at(a), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), filekind(n));
  if (!own) {
    if (errno == ENOENT) return leftover::none;
    // a link or a name that cannot be opened holds no words of a list here
    removal r = removefile(a, name);
    return r == removal::removed || r == removal::absent ? leftover::none : leftover::failed;
  }
  struct stat st;
  // a read lock: all that an open that may only read can take
  if (!lockbyteof(fd(own), F_RDLCK) || lockedelsewhere(fd(own))) return leftover::held;
  if (fstat(fd(own), &st) != 0) return leftover::failed;
  if (!S_ISREG(st.st_mode)) return refuse(cause::notfile), leftover::failed;
  switch (whereleads(a, name, own)) {
    case leads::mine:
      *f = std::move(own);
      return leftover::found;
    case leads::other:
      return leftover::held;
    case leads::none:
      return leftover::none;
    case leads::unknown:
      break;
  }
  return leftover::failed;
}

// Only the file looked at goes: another one under the name since is not it.
removal dropleftover(const account &a, std::string_view name, file *f) {
  operation op("drop", f->kind);
  if (op.fault) return removal::refused;
  file held = std::move(*f);  // its lock stands until the name is gone
  switch (whereleads(a, name, held)) {
    case leads::mine:
      break;
    case leads::other:
    case leads::none:
      return removal::absent;
    case leads::unknown:
      return removal::refused;
  }
  if (unlinkat(at(a), std::string(name).c_str(), 0) == 0) return removal::removed;
  return errno == ENOENT ? removal::absent : removal::refused;
}

// A writable open of the file f is open on, as name in a: through /proc,
// else by the name, as long as it still leads to f. Invalid where the
// rights the run has now refuse it, or where the name leads elsewhere now.
static file reopenwritable(const file &f, const account &a, std::string_view name) {
  file w = reopen(f, O_WRONLY);
  if (w || errno != ENOENT) return w;
  w = {openat(at(a), std::string(name).c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK), f.kind};
  return w && samefile(w, f) ? std::move(w) : file();
}

// A write lock on the list's lock byte through a writable open of its own,
// made with the owner's rights; where he may only read it, another run's
// mark is asked for, and none taken.
bool marklist(file &f, std::string_view name, account *a) {
  file w = reopenwritable(f, *a, name);
  if (!w) return !lockedelsewhere(fd(f));
  a->listmark = std::move(w);
  return lockbyteof(fd(a->listmark));
}

// An exclusive lock on the directory open as d, through its open file
// description: false when another one has it. It goes with the handle.
static bool lockdir(const file &d) {
  while (flock(fd(d), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    // no locks on this file system (NFS and the like), or a directory that
    // may not be read: nothing to lock with
    if (errno != EINTR) return true;
  }
  return true;
}

// Two Linux runs meet at a lock on the base directory itself: no file to
// leave behind, and the system drops it with the process. LEXI-MAJ.EXE
// under Wine locks the lock byte of the master list, which Wine makes a
// record lock on that byte: a write lock there, taken through an open file
// description of its own, keeps the two apart both ways where this run may
// write the master. Where it may not, it takes none and asks for none:
// they meet at the list's mark and the temporary files.
bool lockbase(const file &master, std::string_view name, account *base) {
  if (!lockdir(base->dir)) return false;
  file w = reopenwritable(master, *base, name);
  if (!w) return true;
  base->masterlock = std::move(w);
  return lockbyteof(fd(base->masterlock));
}

// A run works in an account directory under that directory's lock, so
// that a run from another base directory that reaches it through a link
// never takes its temporary file for a leftover.
bool lockaccount(account *a, const account &base) {
  if (a->id.volume == base.id.volume && a->id.index == base.id.index)
    return true;  // an account that is the base directory itself, locked already
  return lockdir(a->dir);
}

// The lock is the open file description's: a second descriptor keeps it
// after the first is closed. Once it is held, a run that has not removed
// the file yet no longer can: the name still leading to it tells.
bool holdnew(const account &a, std::string_view name, const file &f, file *lock) {
  operation op("lock", f.kind);
  if (op.fault) return false;
  if (!lockbyteof(fd(f)) || whereleads(a, name, f) != leads::mine) return false;
  *lock = {fcntl(fd(f), F_DUPFD_CLOEXEC, 0), f.kind};
  return true;
}

bool atwork(const file &f) { return lockedelsewhere(fd(f)); }
