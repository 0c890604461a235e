// Locks on Windows: LockFileEx on the lock byte, which Wine makes a record
// lock that the Linux program meets.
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

// Locks the lock byte through f until f is closed: false only where
// another handle has it (the run goes on unlocked where the file system
// keeps no locks).
bool lockkept(file &f) {
  if (!lockthrough(handle(f))) return GetLastError() != ERROR_LOCK_VIOLATION;
  f.locked = true;
  return true;
}

// The lock is taken through a handle of its own, which lets the file be
// moved once the one it is written through is closed. It may write where
// the file is not read-only, so that Wine makes it a write lock, which a
// Linux run's own lock meets; else Wine makes it a read lock, which the
// Linux program asks for as well. Once it is held, a run that has not
// removed the file yet no longer can: the name still leading to it tells.
bool holdnew(const account &a, std::string_view name, const file &f, file *lock) {
  operation op("lock", f.kind);
  if (op.fault) return false;
  std::wstring w = syspath(join(a.path, name));
  for (DWORD access : {GENERIC_READ | GENERIC_WRITE, DWORD{GENERIC_READ}}) {
    *lock =
        wrap(CreateFileW(w.c_str(), access, shareall, nullptr, OPEN_EXISTING, 0, nullptr), f.kind);
    if (*lock) break;
  }
  // unlocked, as where there are no locks, where no handle but f may be had
  if (*lock && !lockkept(*lock)) return false;
  return whereleads(a, name, f) == leads::mine;
}

// A handle that shares everything, a delete included, so that the name
// can go while the lock is held.
leftover openleftover(const account &a, std::string_view name, file *f) {
  operation op("take", filekind(name));
  if (op.fault) return leftover::failed;
  std::wstring w = syspath(join(a.path, name));
  file own = wrap(CreateFileW(w.c_str(), GENERIC_READ, shareall, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                  filekind(name));
  BY_HANDLE_FILE_INFORMATION info;
  if (own && !lockkept(own)) return leftover::held;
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

// Two runs meet at a lock on the lock byte of the master list, taken
// through a handle of its own to the master's open file: Wine makes
// it a record lock on that byte, which the Linux program takes too.
bool lockbase(const file &master, std::string_view, account *base) {
  HANDLE self = GetCurrentProcess(), dup = nullptr;
  if (DuplicateHandle(self, handle(master), self, &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    base->masterlock = wrap(dup, master.kind);
    return lockkept(base->masterlock);
  }
  // no handle of its own: the lock goes with the master's, at the run's end
  return lockthrough(handle(master)) || GetLastError() != ERROR_LOCK_VIOLATION;
}

// A live run's temporary file is open without delete sharing, and locked:
// no other run can take it for a leftover.
bool lockaccount(account *, const account &) { return true; }

// The lock byte of the list, locked through the handle it is read by
// until that is closed; under Wine a read lock, which the Linux program
// meets as its own write lock does this one.
bool marklist(file &f, std::string_view, account *) { return lockkept(f); }

// LockFileEx is the only way to ask, and it takes the lock.
bool atwork(const file &) { return false; }
