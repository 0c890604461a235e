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

// Whether the file at path lies elsewhere than the directory its name is
// in, as far as the system tells: a link, or, where links can be resolved
// (from Vista on), found in another directory.
static bool elsewhere(const std::wstring &path) {
  HANDLE h = CreateFileW(path.c_str(), 0, shareall, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;  // the move tells
  BY_HANDLE_FILE_INFORMATION info;
  bool link = GetFileInformationByHandle(h, &info) &&
              (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  bool resolved = !finalpath(h).empty();
  CloseHandle(h);
  return link || (resolved && !inplace(path));
}

// How many names of the directory answer to path's, whatever their case:
// looked for with a wildcard, which a system that tells case (Wine on a
// Linux volume) answers with each spelling, as it does not for the name.
static int spellings(const std::wstring &path) {
  std::size_t cut = path.rfind(L'\\') + 1;
  const std::wstring name = path.substr(cut);
  if (name.empty()) return 0;
  std::wstring pattern = path;
  pattern.back() = L'?';
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(pattern.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return 0;
  int n = 0;
  do {
    n += wcslen(found.cFileName) == name.size() &&
         _wcsnicmp(found.cFileName, name.c_str(), name.size()) == 0;
  } while (n < 2 && FindNextFileW(h, &found));
  FindClose(h);
  return n;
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

bool movekeeps() { return true; }

// The system's move makes the backup: the file that held to's name at
// that moment is under back, what the mail client added to it up to then
// included. Its steps, each a state a failure or a power cut can leave:
// to moved to back (replacing one there), then from moved to to without
// replacing. No sharing is asked for from, so no handle of it may stay
// open, the new list's lock included; write access to to is, so its
// read-only attribute goes first, and comes back on the list after: the
// call gives the new list the one it replaces. No write-through is to be
// had from this call: syncdir() follows.
handover replacekeeping(const account &a, std::string_view from, std::string_view to,
                        std::string_view back, file *lock) {
  operation op("move", filekind(to));
  if (op.fault) return handover::failed;
  std::wstring wfrom = syspath(join(a.path, from)), wto = syspath(join(a.path, to)),
               wback = syspath(join(a.path, back));
  // A list reached through a link: the move would bring into the account
  // a file that lies elsewhere (Wine moves what the link leads to). A name
  // with another spelling beside it (Wine, on a volume that tells case):
  // the second of the system's moves would meet that file, not the list.
  if (elsewhere(wto) || spellings(wto) > 1) return handover::unable;
  *lock = file();  // the lock of the run at work on the list, taken again below
  DWORD was = writable(wto);
  auto replace = [&] {
#ifdef LEXIMAJ_FAULTS
    // test builds: the system's answer where a file took to's name
    // between its two moves (the first made, the second refused)
    if (std::getenv("LEXIMAJ_REPLACEHALF"))
      return MoveFileExW(wto.c_str(), wback.c_str(), MOVEFILE_REPLACE_EXISTING) != 0 &&
             (SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2), false);
#endif
    return ReplaceFileW(wto.c_str(), wfrom.c_str(), wback.c_str(), 0, nullptr, nullptr) != 0;
  };
  // Refused while another program holds either file, or could not yet
  // remove or move: as before the call, tried again.
  bool done = retriedif(replace, [&](DWORD e) {
    return held(e, wto) || held(e, wfrom) || e == ERROR_UNABLE_TO_REMOVE_REPLACED ||
           e == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
  });
  if (!done && GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    // Half done: to's file is under back, from under its own name. The
    // second move is made here, unless a file took the name meanwhile.
    if (op.step("move.second")) return handover::failed;
    if (retried(
            [&] { return MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_WRITE_THROUGH) != 0; },
            wto))
      done = true;
    else if (DWORD e = GetLastError(); e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS)
      return handover::vacated;
    else
      return handover::failed;
  }
  // the attribute back on whichever file has to's name now
  const DWORD e = GetLastError();
  if (was != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(wto.c_str(), was);
  if (!done) return SetLastError(e), handover::failed;
  // The lock a run at work on the list holds, taken again on the file now
  // named to: runs from another base directory meet it.
  for (DWORD access : {GENERIC_READ | GENERIC_WRITE, DWORD{GENERIC_READ}}) {
    *lock = wrap(CreateFileW(wto.c_str(), access, shareall, nullptr, OPEN_EXISTING, 0, nullptr),
                 filekind(to));
    if (*lock) break;
  }
  if (*lock && !lockkept(*lock)) *lock = file();
  return handover::done;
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
