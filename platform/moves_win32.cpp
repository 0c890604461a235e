// Moves on Windows, by path.
#include <cstdlib>

#include "moves.h"
#include "win32.h"

// Windows has no swap of two names in one step.
exchange swapnames(const account &, std::string_view, std::string_view y) {
  operation op("swap", filekind(y));
  return op.fault ? exchange::failed : exchange::unable;
}

// The path the system reaches through h, links resolved, or "".
static std::wstring finalpath(HANDLE h) {
  // looked up, not linked: a system without it (before Vista) copies
  static const auto get = later<decltype(GetFinalPathNameByHandleW)>("GetFinalPathNameByHandleW");
#ifdef LEXIMAJ_FAULTS
  // test builds: the system's answer before Vista, which has no such call
  if (std::getenv("LEXIMAJ_NOFINALPATH")) return {};
#endif
  if (!get) return {};
  std::wstring w(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = get(h, w.data(), static_cast<DWORD>(w.size()), 0);
    if (n == 0) return {};
    if (n < w.size()) {
      w.resize(n);
      return w;
    }
    w.resize(n);  // the size it needs
  }
}

// Whether the file at path lies in the directory its name is in: not a
// link, and found there once links are resolved. A hard link made to a
// list reached through a link (a Unix one, under Wine) would put in the
// account a second name of a file from elsewhere.
static bool inplace(const std::wstring &path) {
  std::wstring where, dir;
  HANDLE h = CreateFileW(path.c_str(), 0, shareall, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info) &&
      !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    where = finalpath(h);
  CloseHandle(h);
  h = CreateFileW(path.substr(0, path.rfind(L'\\')).c_str(), 0, shareall, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  dir = finalpath(h);
  CloseHandle(h);
  std::size_t cut = where.rfind(L'\\');
  return !dir.empty() && cut == dir.size() && _wcsnicmp(where.c_str(), dir.c_str(), cut) == 0;
}

// A copy of from as to, on disk, for a volume without hard links: left
// writable like any backup, with from's time of last change. The handle it
// is written and flushed through shares everything, so that a program
// looking at the new file meanwhile does not make it fail.
static bool copyfile(const std::wstring &from, const std::wstring &to, operation &op) {
  if (op.step("copy.open")) return false;
  file in =
      wrap(opened(from, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN),
           op.kind());
  if (!in || op.step("copy.create")) return false;
  file out =
      wrap(opened(to, GENERIC_WRITE, shareall, CREATE_NEW, FILE_ATTRIBUTE_NORMAL), op.kind());
  if (!out) return false;
  bool ok = copybytes(in, out, op);
  FILETIME changed;
  if (ok && GetFileTime(handle(in), nullptr, nullptr, &changed))
    SetFileTime(handle(out), nullptr, nullptr, &changed);
  ok = ok && !op.step("copy.flush") && FlushFileBuffers(handle(out));
  DWORD e = GetLastError();  // the failure's, not the cleanup's
  out = file();
  if (!ok) DeleteFileW(to.c_str());
  SetLastError(e);
  return ok;
}

bool keepas(const account &a, std::string_view from, std::string_view to) {
  operation op("link", filekind(to));
  if (op.fault) return false;
  std::wstring wfrom = syspath(join(a.path, from)), wto = syspath(join(a.path, to));
  if (!inplace(wfrom)) return copyfile(wfrom, wto, op);
  // Access denied also means no hard links here (FAT under Wine): only a
  // backup's name that cannot even be looked at (deleted, still held) is
  // waited for.
  auto link = [&] {
#ifdef LEXIMAJ_FAULTS
    // test builds: the system's answer on a volume without hard links
    if (std::getenv("LEXIMAJ_NOLINKS")) return SetLastError(ERROR_INVALID_FUNCTION), false;
#endif
    return CreateHardLinkW(wto.c_str(), wfrom.c_str(), nullptr) != 0;
  };
  if (retriedif(link, [&](DWORD e) {
        return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ||
               (e == ERROR_ACCESS_DENIED &&
                GetFileAttributesW(wto.c_str()) == INVALID_FILE_ATTRIBUTES &&
                GetLastError() == ERROR_ACCESS_DENIED);
      }))
    return true;
  DWORD e = GetLastError();
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return false;
  // Volumes without hard links (FAT, some network shares) say so in many
  // ways: a copy then.
  return copyfile(wfrom, wto, op);
}

// Windows refuses to replace a read-only file: its attribute goes first,
// and comes back if the move fails. The new list carries its own.
bool replacefile(const account &a, std::string_view from, std::string_view to) {
  operation op("move", filekind(to));
  if (op.fault) return false;
  std::wstring wfrom = syspath(join(a.path, from)), wto = syspath(join(a.path, to));
  DWORD was = writable(wto);
  if (retried(
          [&] {
            return MoveFileExW(wfrom.c_str(), wto.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
          },
          wto))
    return true;
  if (was != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(wto.c_str(), was);
  return false;
}

placement placenew(const account &a, std::string_view from, std::string_view to) {
  operation op("place", filekind(to));
  if (op.fault) return placement::failed;
  std::wstring wfrom = syspath(join(a.path, from)), wto = syspath(join(a.path, to));
  if (retried([&] { return MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_WRITE_THROUGH) != 0; },
              wto))
    return placement::placed;
  DWORD e = GetLastError();
  return e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS ? placement::exists
                                                             : placement::failed;
}

// A move's write-through covers only a move made as a copy, and a link has
// none: the directory itself is flushed, as a file is. Where the system
// will not (a directory this run may not write, a file system that cannot),
// the names last as the file system makes them.
bool syncdir(const account &a) {
  operation op("sync", filekind());
  if (op.fault) return false;
  HANDLE h = CreateFileW(syspath(a.path).c_str(), GENERIC_WRITE, shareall, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return true;
  bool ok = FlushFileBuffers(h) != 0;
  DWORD e = GetLastError();
  CloseHandle(h);
  return ok || e == ERROR_INVALID_FUNCTION || e == ERROR_INVALID_PARAMETER ||
         e == ERROR_NOT_SUPPORTED || e == ERROR_ACCESS_DENIED || e == ERROR_INVALID_HANDLE;
}
