// Paths and rights on Windows, where a run has its user's rights and no
// more: steps go by path.
#include "names.h"
#include "paths.h"
#include "win32.h"

std::wstring widen(std::string_view s, UINT codepage) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(codepage, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(codepage, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w, UINT codepage) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(codepage, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(codepage, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// path as the system calls get it. The run never changes its current
// directory: it is read once.
std::wstring syspath(std::string_view path) {
  static const std::string cwd = [] {
    std::wstring w(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(w.size()), w.data());
      if (n < w.size()) {
        w.resize(n);  // 0: unknown, and paths stay relative
        return narrow(w);
      }
      w.resize(n);
    }
  }();
  return widen(longpath(cwd, path));
}

// The file system finds names whatever their case.
presence lookup(const account &a, std::string_view name, std::string *found) {
  *found = name;
  operation op("find", filekind(name));
  if (op.fault) return presence::unknown;
  std::wstring w = syspath(join(a.path, name));
  if (retried([&] { return GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES; }, w))
    return presence::present;
  return notfound(GetLastError()) ? presence::absent : presence::unknown;
}

bool listdir(const std::function<bool(std::string_view, bool)> &each) {
  operation op("list", filekind());
  if (op.fault) return false;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(syspath("*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;  // nothing there
  bool ok = true;
  for (;;) {
    bool shown = !(fd.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    if (shown && !each(narrow(fd.cFileName), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0))
      break;
    if (!FindNextFileW(h, &fd)) {
      ok = GetLastError() == ERROR_NO_MORE_FILES;
      break;
    }
  }
  FindClose(h);
  return ok;
}

// A file index is sure only between files open at the same time; some file
// systems give 0 for all. Only a reparse point (a junction, a link) can
// lead to a directory met before: its key is an alias, and the driver
// compares keys only where one is.
bool dirid(std::string_view name, dirkey *key) {
  std::wstring w = syspath(name);
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  HANDLE h = CreateFileW(w.c_str(), 0, shareall, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return false;
  std::uint64_t index = wide(info.nFileIndexHigh, info.nFileIndexLow);
  if (index == 0) return false;
  *key = {info.dwVolumeSerialNumber, index, (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
  return true;
}

// A Windows run works with its user's own rights, which a name swapped
// meanwhile cannot add to: steps go by path, and the handle, which shares
// everything, only marks the directory as in use.
bool openaccount(std::string_view path, account *a) {
  operation op;
  a->path = path;
  HANDLE h = CreateFileW(syspath(path).c_str(), 0, shareall, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  a->dir = wrap(h, filekind());
  return true;
}

// A Windows run has its user's rights, no more.
owner::~owner() {}
void ownrights(account *) {}

bool overusers() { return false; }

// What the system would refuse shows only as a file is made.
bool maywrite(const account &) { return true; }

// Rights do not change during a Windows run.
bool canread(const file &, const account &, std::string_view) { return true; }
