// File services and console on Windows, through the wide-character Win32
// calls. Names and paths are UTF-8 inside the program.
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

static std::wstring widen(std::string_view s, UINT codepage = CP_UTF8) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(codepage, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(codepage, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

static std::string narrow(std::wstring_view w, UINT codepage = CP_UTF8) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(codepage, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(codepage, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// ---- console ----

// A console gets wide characters, right whatever its code page; a file or
// a pipe gets code page 437 bytes with CR LF, as a DOS program writes them.
void say(int stream, std::string_view text, std::string_view arg) {
  HANDLE h = GetStdHandle(stream == conerr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  std::size_t at = text.find("%s");
  std::string_view head = text.substr(0, at), tail;
  if (at != std::string_view::npos) tail = text.substr(at + 2);
  std::wstring w = widen(head, 437) + widen(printable(arg, true)) + widen(tail, 437);
  DWORD mode, done;
  if (GetConsoleMode(h, &mode)) {
    WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &done, nullptr);
    return;
  }
  std::string bytes;
  for (char c : narrow(w, 437)) c == '\n' ? bytes += "\r\n" : bytes += c;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
}

// The name of the program that started this one, or "".
static std::wstring parentname() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return {};
  DWORD me = GetCurrentProcessId(), parent = 0;
  PROCESSENTRY32W p;
  p.dwSize = sizeof p;
  for (BOOL more = Process32FirstW(snap, &p); more && !parent; more = Process32NextW(snap, &p))
    if (p.th32ProcessID == me) parent = p.th32ParentProcessID;
  std::wstring name;
  for (BOOL more = Process32FirstW(snap, &p); more && parent; more = Process32NextW(snap, &p))
    if (p.th32ProcessID == parent) {
      name = p.szExeFile;
      break;
    }
  CloseHandle(snap);
  return name;
}

// Whether the console window is the program's alone, opened by a double
// click: no other process shares it (cmd, a batch file), and the Windows
// shell started the program. A scheduled task or a service may have a
// console of its own too, with nobody to press a key.
static bool ownwindow() {
  DWORD ids[2];
  if (GetConsoleProcessList(ids, 2) != 1) return false;
  std::wstring shell = L"explorer.exe";
#ifdef LEXIMAJ_FAULTS
  if (const wchar_t *s = _wgetenv(L"LEXIMAJ_SHELL")) shell = s;  // a stand-in, in the tests
#endif
  return _wcsicmp(parentname().c_str(), shell.c_str()) == 0;
}

int leave(int status) {
  bool wait = ownwindow();
#ifdef LEXIMAJ_FAULTS
  // The test build says what it decided, and does not wait.
  if (const char *report = std::getenv("LEXIMAJ_DECISION")) {
    if (FILE *f = std::fopen(report, "w")) {
      std::fputs(wait ? "wait\n" : "go\n", f);
      std::fclose(f);
    }
    return status;
  }
#endif
  if (!wait) return status;
  say(conout, "Appuyez sur une touche pour fermer cette fen\210tre.\n");
  // the window's own keyboard, whatever the standard input is
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return status;
  FlushConsoleInputBuffer(in);
  INPUT_RECORD r;
  DWORD n;
  while (ReadConsoleInputW(in, &r, 1, &n) && n == 1)
    if (r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown) break;
  CloseHandle(in);
  return status;
}

// ---- names ----

std::string join(std::string_view dir, std::string_view name) {
  std::string path;
  if (!dir.empty()) (path = dir) += '\\';
  return path += name;
}

// The file system finds names whatever their case.
std::string lookup(std::string_view dir, std::string_view name, bool *found) {
  std::string path = join(dir, name);
  *found = !faultpoint() && GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  return path;
}

void listdir(const std::function<bool(std::string_view, bool)> &each) {
  if (faultpoint()) return;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(L"*.*", &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    if (fd.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) continue;
    if (!each(narrow(fd.cFileName), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) break;
  } while (FindNextFileW(h, &fd));
  FindClose(h);
}

bool dirid(std::string_view name, fileid *id) {
  HANDLE h =
      CreateFileW(widen(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (ok)
    *id = {info.dwVolumeSerialNumber,
           (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  return ok;
}

// ---- one run at a time ----

// A lock on one byte of the master list far past its end: readers and
// writers of the list never reach it, and the system drops it with the
// handle, when the process ends.
int lockbase() {
  HANDLE h = CreateFileW(L"tvign.tl0", GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return locked;  // no master list: the refresh says so
  OVERLAPPED past{};
  past.Offset = 0xFFFFFFFE;
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &past))
    return locked;  // h stays open for the rest of the run
  DWORD e = GetLastError();
  CloseHandle(h);
  return e == ERROR_LOCK_VIOLATION ? busy : locked;  // else no locks here
}

// ---- files ----

static HANDLE handle(const file &f) { return reinterpret_cast<HANDLE>(f.h); }

file &file::operator=(file &&o) noexcept {
  if (this != &o) {
    if (h != -1) CloseHandle(handle(*this));
    h = o.h;
    o.h = -1;
  }
  return *this;
}

file::~file() {
  if (h != -1) CloseHandle(handle(*this));
}

static file wrap(HANDLE h) {
  return h == INVALID_HANDLE_VALUE ? file() : file(reinterpret_cast<std::intptr_t>(h));
}

file openread(const std::string &path) {
  if (faultpoint()) return file();
  return wrap(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

// A new list is read-only where the previous one was: the attribute bars
// later opens for writing, not the handle made here.
file createnew(const std::string &path, const file *like) {
  if (faultpoint()) return file();
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  BY_HANDLE_FILE_INFORMATION info;
  if (like && *like && GetFileInformationByHandle(handle(*like), &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
    attributes = FILE_ATTRIBUTE_READONLY;
  return wrap(
      CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr));
}

std::ptrdiff_t readsome(file &f, char *buf, std::size_t n) {
  if (faultpoint()) return -1;
  DWORD got = 0;
  if (!ReadFile(handle(f), buf, static_cast<DWORD>(std::min<std::size_t>(n, 1 << 30)), &got,
                nullptr))
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return got;
}

bool writeall(file &f, const char *buf, std::size_t n) {
  if (faultpoint()) return false;
  while (n > 0) {
    DWORD done = 0;
    if (!WriteFile(handle(f), buf, static_cast<DWORD>(std::min<std::size_t>(n, 1 << 30)), &done,
                   nullptr) ||
        done == 0)
      return false;
    buf += done;
    n -= done;
  }
  return true;
}

bool commit(file &f) {
  if (faultpoint()) return false;
  bool ok = FlushFileBuffers(handle(f)) != 0;
  ok = CloseHandle(handle(f)) != 0 && ok;
  f.h = -1;
  return ok;
}

// Clears a file's read-only attribute; its attributes before, or
// INVALID_FILE_ATTRIBUTES where it has none to clear.
static DWORD writable(const std::wstring &path) {
  DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_READONLY) ||
      !SetFileAttributesW(path.c_str(), a & ~DWORD{FILE_ATTRIBUTE_READONLY}))
    return INVALID_FILE_ATTRIBUTES;
  return a;
}

// Only the program's own files are removed: a backup or a new list that
// kept the list's read-only attribute goes all the same.
int removefile(const std::string &path) {
  if (faultpoint()) return refused;
  std::wstring w = widen(path);
  if (DeleteFileW(w.c_str())) return removed;
  DWORD e = GetLastError();
  if (e == ERROR_ACCESS_DENIED) {
    DWORD a = writable(w);
    if (a != INVALID_FILE_ATTRIBUTES) {
      if (DeleteFileW(w.c_str())) return removed;
      SetFileAttributesW(w.c_str(), a);
    }
  }
  // Only a file that is there is reported.
  return GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES ? absent : refused;
}

bool keepas(const std::string &from, const std::string &to) {
  if (faultpoint()) return false;
  std::wstring wfrom = widen(from), wto = widen(to);
  if (CreateHardLinkW(wto.c_str(), wfrom.c_str(), nullptr)) return true;
  DWORD e = GetLastError();
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return false;
  // Volumes without hard links (FAT, some network shares) say so in many
  // ways: a copy then, on disk, left writable like any backup.
  if (!CopyFileW(wfrom.c_str(), wto.c_str(), TRUE)) return false;
  writable(wto);
  HANDLE h = CreateFileW(wto.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  bool ok = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!ok) DeleteFileW(wto.c_str());
  return ok;
}

// Windows refuses to replace a read-only file: its attribute goes first,
// and comes back if the move fails. The new list carries its own.
bool replacefile(const std::string &from, const std::string &to) {
  if (faultpoint()) return false;
  std::wstring wto = widen(to);
  DWORD a = writable(wto);
  if (MoveFileExW(widen(from).c_str(), wto.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  if (a != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(wto.c_str(), a);
  return false;
}

// The moves and links above are written through.
bool syncdir(std::string_view) { return !faultpoint(); }
