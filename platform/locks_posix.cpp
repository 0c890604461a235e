// Locks on POSIX systems: open file description locks on the lock byte,
// write locks alone, each through an open that may write.
#include <fcntl.h>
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

// Whether another open of the file open as d holds a write lock on its
// lock byte: a live run's, of this program or of the Windows one under
// Wine, which makes a write lock of a lock taken through a handle that may
// write. Asked with the read type, which only a write lock keeps out: a
// read lock is anyone's who may read the file, and counts for nothing.
// Asked, not taken: d may only read.
static bool runholds(int d) {
  struct flock l = onlockbyte();
  l.l_type = F_RDLCK;
  while (fcntl(d, F_OFD_GETLK, &l) != 0)
    if (errno != EINTR) return false;  // no record locks here
  return l.l_type != F_UNLCK;
}

bool bytelock(int d) {
  struct flock l = onlockbyte();
  while (fcntl(d, F_OFD_SETLK, &l) != 0) {
    // kept out by another run, or by readers alone: the run goes on
    // without the lock then, as where there are no locks
    if (errno == EAGAIN || errno == EACCES) return !runholds(d);
    if (errno != EINTR) break;  // no record locks here
  }
  return true;
}

// A writable open (with flags) of the file f is open on, as name in a:
// through /proc, else by the name, as long as it still leads to f. Invalid
// where the rights the run has now refuse it, or where the name leads
// elsewhere now.
static file reopenwritable(const file &f, const account &a, std::string_view name,
                           int flags = O_WRONLY) {
  file w = reopen(f, flags);
  if (w || errno != ENOENT) return w;
  w = {openat(at(a), std::string(name).c_str(), flags | O_CLOEXEC | O_NONBLOCK), f.kind};
  return w && samefile(w, f) ? std::move(w) : file();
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
  if (fstat(fd(own), &st) != 0) return leftover::failed;
  if (!S_ISREG(st.st_mode)) return refuse(cause::notfile), leftover::failed;
  // read through an open that may write where the run may, which takes
  // the lock; else another run's is asked for, and none taken
  if (file rw = reopenwritable(own, a, name, O_RDWR)) {
    if (!bytelock(fd(rw))) return leftover::held;
    own = std::move(rw);
  } else if (runholds(fd(own))) {
    return leftover::held;
  }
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

// A write lock on the list's lock byte through a writable open of its own,
// made with the owner's rights; where he may only read it, another run's
// mark is asked for, and none taken.
bool marklist(file &f, std::string_view name, account *a) {
  file w = reopenwritable(f, *a, name);
  if (!w) return !runholds(fd(f));
  a->listmark = std::move(w);
  return bytelock(fd(a->listmark));
}

// LEXI-MAJ.EXE under Wine locks the lock byte of the master list through a
// handle that may write, which Wine makes a write lock on that byte: a
// write lock there, taken through an open file description of its own,
// keeps two runs of either program in one base directory apart both ways.
// Where the run may not write the master, it takes none, and asks for
// another's: a directory can only be opened to read, and any reader could
// hold a lock taken there. Runs that may write neither meet in the account.
bool lockbase(file &master, std::string_view name, account *base) {
  file w = reopenwritable(master, *base, name);
  if (!w) return !runholds(fd(master));
  base->masterlock = std::move(w);
  return bytelock(fd(base->masterlock));
}

// The lock is the open file description's: a second descriptor keeps it
// after the first is closed. It is taken as the file is made (createnew),
// while no one but its maker may open it. Once it is held, a run that has
// not removed the file yet no longer can: the name still leading to it
// tells.
bool holdnew(const account &a, std::string_view name, const file &f, file *lock) {
  operation op("lock", f.kind);
  if (op.fault) return false;
  if (!bytelock(fd(f)) || whereleads(a, name, f) != leads::mine) return false;
  *lock = {fcntl(fd(f), F_DUPFD_CLOEXEC, 0), f.kind};
  return true;
}

bool atwork(const file &f) { return runholds(fd(f)); }
