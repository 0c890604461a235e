// Files on Windows, by path or through a handle.
#include "files.h"
#include "win32.h"

// Whether error e, met on path, may be another program holding the file a
// moment (a virus scanner, an indexer, a sync client looking at a file just
// written or renamed): a sharing or lock violation; or access denied on a
// file that is neither read-only nor a directory, or on one that cannot
// even be looked at (deleted while another program still has it open).
// Missing rights look the same on such a file: they cost the wait, then
// the usual error.
bool held(DWORD e, const std::wstring &path) {
  if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) return true;
  if (e != ERROR_ACCESS_DENIED) return false;
  DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_ACCESS_DENIED;
  return (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

// CreateFileW, retried while the file is held.
HANDLE opened(const std::wstring &path, DWORD access, DWORD share, DWORD how, DWORD flags) {
  HANDLE h = INVALID_HANDLE_VALUE;
  retried(
      [&] {
        h = CreateFileW(path.c_str(), access, share, nullptr, how, flags, nullptr);
        return h != INVALID_HANDLE_VALUE;
      },
      path);
  return h;
}

// A lock is let go before its handle closes, as the system asks: left to
// the close, it would go only when the system gets round to it.
void closehandle(std::intptr_t h, bool locked) {
  if (h == -1) return;
  HANDLE w = reinterpret_cast<HANDLE>(h);  // NOLINT(performance-no-int-to-ptr)
  if (locked) unlockthrough(w);
  CloseHandle(w);
}

// The mail client may not add to a list while it is read. The master
// (tvign.tl0, the only file of its kind) is shared for writing as well: a run holds it open to
// write, for its lock (locks.h), and another run's open must meet that lock, not fail.
static file openshared(const account &a, std::string_view name, DWORD share) {
  operation op("open", filekind(name));
  if (op.fault) return file();
  file f = wrap(opened(syspath(join(a.path, name)), GENERIC_READ, share, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN),
                filekind(name));
  if (f && GetFileType(handle(f)) != FILE_TYPE_DISK)
    return refuse(cause::notfile), file();  // a device by that name
  return f;
}

file openread(const account &a, std::string_view name) {
  return openshared(
      a, name,
      filekind(name).view() == "tl0" ? FILE_SHARE_READ | FILE_SHARE_WRITE : DWORD{FILE_SHARE_READ});
}

file openlook(const account &a, std::string_view name) { return openshared(a, name, shareall); }

bool seekstart(file &f) {
  operation op("seek", f.kind);
  return !op.fault && SetFilePointerEx(handle(f), LARGE_INTEGER{}, nullptr, FILE_BEGIN);
}

// A new list is read-only where the previous one was: the attribute bars
// later opens for writing, not the handles made here. Other programs may
// read it meanwhile; none may delete or move it. Its lock byte tells a run
// of the Linux program under the same Wine that it is no leftover.
file createnew(const account &a, std::string_view name, const file *like) {
  operation op("create", filekind(name));
  if (op.fault) return file();
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  BY_HANDLE_FILE_INFORMATION info;
  if (like && *like && GetFileInformationByHandle(handle(*like), &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
    attributes = FILE_ATTRIBUTE_READONLY;
  std::wstring w = syspath(join(a.path, name));
  // shared for writing with the lock's handle alone (holdnew): nobody else
  // knows its name
  return wrap(opened(w, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_NEW, attributes),
              filekind(name));
}

std::ptrdiff_t readsome(file &f, char *buf, std::size_t n) {
  operation op("read", f.kind);
  if (op.fault) return -1;
  DWORD got = 0;
  if (!ReadFile(handle(f), buf, iocount(n), &got, nullptr))
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return got;
}

// A read at an offset moves a synchronous handle's position too: it is put
// back after.
std::ptrdiff_t readat(file &f, std::uint64_t at, char *buf, std::size_t n) {
  operation op("read", f.kind);
  if (op.fault) return -1;
  LARGE_INTEGER here;
  if (!SetFilePointerEx(handle(f), LARGE_INTEGER{}, &here, FILE_CURRENT)) return -1;
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  DWORD got = 0;
  bool ok = ReadFile(handle(f), buf, iocount(n), &got, &where) != 0;
  bool end = !ok && GetLastError() == ERROR_HANDLE_EOF;
  if (!SetFilePointerEx(handle(f), here, nullptr, FILE_BEGIN)) return -1;
  return ok ? static_cast<std::ptrdiff_t>(got) : end ? 0 : -1;
}

bool writeall(file &f, const char *buf, std::size_t n) {
  operation op("write", f.kind);
  if (op.fault) return false;
  while (n > 0) {
    DWORD done = 0;
    if (!WriteFile(handle(f), buf, iocount(n), &done, nullptr)) return false;
    if (done == 0) return SetLastError(ERROR_WRITE_FAULT), false;  // nothing written, no error said
    buf += done;
    n -= done;
  }
  return true;
}

bool commit(file &f) {
  operation op("flush", f.kind);
  if (op.fault) return false;
  bool ok = FlushFileBuffers(handle(f)) != 0;
  ok = CloseHandle(handle(f)) != 0 && ok;
  f.h = -1;
  return ok;
}

// The change time comes from Vista on: it is looked up, and a system
// without it goes by the rest.
static bool stampof(HANDLE h, filestamp *s) {
  static const auto basic =
      later<decltype(GetFileInformationByHandleEx)>("GetFileInformationByHandleEx");
  BY_HANDLE_FILE_INFORMATION i;
  if (!GetFileInformationByHandle(h, &i)) return false;
  FILE_BASIC_INFO b{};
  if (basic && !basic(h, FileBasicInfo, &b, sizeof b)) b.ChangeTime.QuadPart = 0;
  *s = {i.dwVolumeSerialNumber, wide(i.nFileIndexHigh, i.nFileIndexLow),
        wide(i.nFileSizeHigh, i.nFileSizeLow),
        static_cast<std::int64_t>(
            wide(i.ftLastWriteTime.dwHighDateTime, i.ftLastWriteTime.dwLowDateTime)),
        b.ChangeTime.QuadPart};
  return true;
}

bool stampof(const file &f, filestamp *s) {
  operation op("stat", f.kind);
  return !op.fault && stampof(handle(f), s);
}

bool stampof(const account &a, std::string_view name, filestamp *s) {
  operation op("look", filekind(name));
  if (op.fault) return false;
  file f = wrap(opened(syspath(join(a.path, name)), 0, shareall, OPEN_EXISTING, 0), filekind(name));
  return f && stampof(handle(f), s);
}

// Clears a file's read-only attribute; its attributes before, or
// INVALID_FILE_ATTRIBUTES where it has none to clear.
DWORD writable(const std::wstring &path) {
  DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_READONLY) ||
      !SetFileAttributesW(path.c_str(), a & ~DWORD{FILE_ATTRIBUTE_READONLY}))
    return INVALID_FILE_ATTRIBUTES;
  return a;
}

// Whether the name of a file just deleted is free. Another program that
// has the file open keeps its name until it lets go (under Wine, and on
// Windows before deletes took the name at once): waited for as a file held.
static bool gone(const std::wstring &path) {
  return retriedif(
      [&] {
        return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
               GetLastError() != ERROR_ACCESS_DENIED;
      },
      [](DWORD) { return true; });
}

// Only the program's own files are removed: a backup or a new list that
// kept the list's read-only attribute goes all the same. One whose name
// stays taken is refused. locked: the remover's handle on the file, which
// holds its lock byte through the delete, unlocked and closed before the
// name is looked at (the handle would keep it).
removal deletefile(const std::wstring &w, HANDLE locked) {
  auto remove = [&] { return DeleteFileW(w.c_str()) != 0; };
  bool done = retried(remove, w);
  if (!done && GetLastError() == ERROR_ACCESS_DENIED) {
    DWORD a = writable(w);
    if (a != INVALID_FILE_ATTRIBUTES) {
      done = retried(remove, w);
      if (!done) SetFileAttributesW(w.c_str(), a);
    }
  }
  DWORD e = GetLastError();  // the delete's
  if (locked != INVALID_HANDLE_VALUE) {
    unlockthrough(locked);
    CloseHandle(locked);
  }
  // Deleted, but its name stays while another program has the file open.
  if (done)
    return gone(w) ? removal::removed : (SetLastError(ERROR_SHARING_VIOLATION), removal::refused);
  // Only a name that is not there is absent: one that cannot even be
  // looked at (being deleted while another program has the file open, which
  // answers "access denied") is still taken.
  if (GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES)
    return SetLastError(e), removal::refused;
  return notfound(GetLastError()) ? removal::absent : removal::refused;
}

removal removefile(const account &a, std::string_view name) {
  operation op("remove", filekind(name));
  if (op.fault) return removal::refused;
  return deletefile(syspath(join(a.path, name)));
}

// The handle of f, given up by f with its lock still held.
HANDLE giveup(file *f) {
  HANDLE h = handle(*f);
  f->h = -1;
  f->locked = false;
  return h;
}

// A file open keeps a name of it removed until it is closed (the backup, a
// link to the list), and a move that would replace it waits for it. The
// mail client can write the list again from here on.
void doneread(file *f) { *f = file(); }

bool readsagain() { return false; }

bool readonly(file *) { return false; }

// The run's opens to read share no writes but the master's: while *f is
// open, no one else may write its file, and its open waited for any who did.
bool quietlook(file *, const std::function<bool()> &look) { return look(); }

// A Windows run has its user's rights alone, over his own files.
void boundmemory() {}

bool idof(const file &f, fileid *id) {
  BY_HANDLE_FILE_INFORMATION i;
  if (!GetFileInformationByHandle(handle(f), &i)) return false;
  *id = {i.dwVolumeSerialNumber, wide(i.nFileIndexHigh, i.nFileIndexLow)};
  return true;
}

bool idof(const account &a, std::string_view name, fileid *id) {
  file there = wrap(CreateFileW(syspath(join(a.path, name)).c_str(), 0, shareall, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                    filekind(name));
  return there && idof(there, id);
}
