// Locks on Windows: LockFileEx on the lock byte, which Wine makes a record
// lock that the Linux program meets: a write lock where the handle may
// write, which is the only kind a run takes.
#include "locks.h"
#include "win32.h"

static OVERLAPPED lockedbyte() {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(lockbyte);
  at.OffsetHigh = static_cast<DWORD>(lockbyte >> 32);
  return at;
}

// Locks the lock byte through h: false where another handle, of this
// program or (under Wine) of the Linux one, has it.
bool lockthrough(HANDLE h) {
  OVERLAPPED at = lockedbyte();
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

void unlockthrough(HANDLE h) {
  OVERLAPPED at = lockedbyte();
  UnlockFileEx(h, 0, 1, 0, &at);
}

// Whether a run holds the lock byte of the file open as h: a shared lock,
// which only an exclusive one keeps out, is tried there and let go. A
// shared lock is anyone's who may read the file (under Wine a read lock,
// as is one taken through a handle that may only read): it counts for
// nothing.
static bool runholds(HANDLE h) {
  OVERLAPPED at = lockedbyte();
  if (LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    UnlockFileEx(h, 0, 1, 0, &at);
    return false;
  }
  return GetLastError() == ERROR_LOCK_VIOLATION;
}

// Locks the lock byte through f until f is closed: false only where a run
// has it. The run goes on unlocked where the file system keeps no locks,
// or where only readers' locks keep its own out.
bool lockkept(file &f) {
  if (lockthrough(handle(f))) {
    f.locked = true;
    return true;
  }
  return GetLastError() != ERROR_LOCK_VIOLATION || !runholds(handle(f));
}

// The file at w, open to read and write for the lock's sake, sharing what
// share says; invalid where the run may not write it.
static file readwrite(const std::wstring &w, DWORD share, DWORD flags, filekind kind) {
  return wrap(CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                          flags, nullptr),
              kind);
}

// The lock is taken through a handle of its own, which lets the file be
// moved once the one it is written through is closed. It may write, so
// that Wine makes it a write lock: a new list made read-only (as the list
// was) loses that attribute for the moment of the open. Once it is held, a
// run that has not removed the file yet no longer can: the name still
// leading to it tells.
bool holdnew(const account &a, std::string_view name, const file &f, file *lock) {
  operation op("lock", f.kind);
  if (op.fault) return false;
  std::wstring w = syspath(join(a.path, name));
  *lock = readwrite(w, shareall, 0, f.kind);
  if (!*lock) {
    DWORD was = writable(w);
    if (was != INVALID_FILE_ATTRIBUTES) {
      *lock = readwrite(w, shareall, 0, f.kind);
      SetFileAttributesW(w.c_str(), was);
    }
  }
  // unlocked, as where there are no locks, where no handle but f may be had
  if (*lock && !lockkept(*lock)) return false;
  return whereleads(a, name, f) == leads::mine;
}

// A handle that shares everything, a delete included, so that the name
// can go while the lock is held. It may write where the run may: else it
// takes no lock, and asks for a run's.
leftover openleftover(const account &a, std::string_view name, file *f) {
  operation op("take", filekind(name));
  if (op.fault) return leftover::failed;
  std::wstring w = syspath(join(a.path, name));
  file own = readwrite(w, shareall, FILE_FLAG_OPEN_REPARSE_POINT, filekind(name));
  const bool maywrite = static_cast<bool>(own);
  if (!own)
    own = wrap(CreateFileW(w.c_str(), GENERIC_READ, shareall, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
               filekind(name));
  BY_HANDLE_FILE_INFORMATION info;
  if (own && (maywrite ? !lockkept(own) : runholds(handle(own)))) return leftover::held;
  if (!own && notfound(GetLastError())) return leftover::none;
  if (!own || !GetFileInformationByHandle(handle(own), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // a link, or a name that cannot be opened, holds no words of a list here
    removal r = deletefile(w, own ? giveup(&own) : INVALID_HANDLE_VALUE);
    return r == removal::removed || r == removal::absent ? leftover::none : leftover::failed;
  }
  *f = std::move(own);
  return leftover::found;
}

removal dropleftover(const account &a, std::string_view name, file *f) {
  operation op("drop", f->kind);
  if (op.fault) return removal::refused;
  return deletefile(syspath(join(a.path, name)), giveup(f));
}

// ---- runs that meet ----

// f, open on name in a to read, opened anew to read and write as well
// where the run may, sharing what share says: a sharing that refuses
// writes would refuse a second handle that may write. Whatever the name
// leads to now is what the run reads, as if opened now; where it may only
// be read, it is opened as before. Invalid where it can no longer be
// opened.
static bool reopenwritable(file &f, const account &a, std::string_view name, DWORD share) {
  std::wstring w = syspath(join(a.path, name));
  const filekind kind = f.kind;
  f = file();
  f = readwrite(w, share, FILE_FLAG_SEQUENTIAL_SCAN, kind);
  if (f) return true;
  f = wrap(opened(w, GENERIC_READ, share, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN), kind);
  return false;
}

// Two runs meet at a lock on the lock byte of the master list, taken
// through a handle of its own to the master's open file, which may write:
// Wine makes it a record write lock on that byte, which the Linux program
// takes too. Where the run may not write the master, it takes none and
// asks for a run's: runs that may not write it meet in the accounts. The
// master is shared for writing, as openread shares it, so that another
// run's open of it meets this lock, not this handle.
bool lockbase(file &master, std::string_view name, account *base) {
  if (!reopenwritable(master, *base, name, FILE_SHARE_READ | FILE_SHARE_WRITE))
    return !master || !runholds(handle(master));
  HANDLE self = GetCurrentProcess(), dup = nullptr;
  if (DuplicateHandle(self, handle(master), self, &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    base->masterlock = wrap(dup, master.kind);
    return lockkept(base->masterlock);
  }
  // no handle of its own: the lock goes with the master's, at the run's end
  return lockthrough(handle(master)) || GetLastError() != ERROR_LOCK_VIOLATION ||
         !runholds(handle(master));
}

// The lock byte of the list, locked through the handle it is read by
// until that is closed, opened anew to write as well where the run may:
// under Wine a write lock, which the Linux program meets as its own write
// lock does this one. Where the list may only be read, a run's lock is
// asked for, and none taken.
bool marklist(file &f, std::string_view name, account *a) {
  if (!reopenwritable(f, *a, name, FILE_SHARE_READ)) return !f || !runholds(handle(f));
  return lockkept(f);
}

// LockFileEx is the only way to ask, and it takes the lock.
bool atwork(const file &) { return false; }
