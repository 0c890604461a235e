// File services and console on Windows, through the wide-character Win32
// calls. Names and paths are UTF-8 inside the program; the calls get them
// as absolute "\\?\" paths, which may be longer than 260 characters.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include "names.h"
#include "operation.h"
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

// path as the system calls get it. The run never changes its current
// directory: it is read once.
static std::wstring syspath(std::string_view path) {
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

// ---- console ----

// A function that Windows XP lacks, or one of user32, which a run loads
// only to decide about its console, looked up rather than linked: null
// where there is none.
template <class F>
static F *later(const char *name, const wchar_t *dll = L"kernel32.dll") {
  HMODULE m = GetModuleHandleW(dll);
  if (m == nullptr) m = LoadLibraryW(dll);
  if (m == nullptr) return nullptr;
  return reinterpret_cast<F *>(reinterpret_cast<void (*)()>(GetProcAddress(m, name)));
}

// An answer of the system about who can see the console, or none where
// the call failed. The test build takes it from the environment variable
// named, where one is set ("none": the call failed): Wine shows no session
// 0, no station nobody sees and no other version than its own.
static std::optional<DWORD> answer(const char *standin, std::optional<DWORD> got) {
#ifdef LEXIMAJ_FAULTS
  if (const char *s = std::getenv(standin)) {
    if (std::strcmp(s, "none") == 0) return std::nullopt;
    return static_cast<DWORD>(std::strtoul(s, nullptr, 0));
  }
#else
  (void)standin;
#endif
  return got;
}

// What the system says about who can see the program's console.
struct sight {
  std::optional<DWORD> version;  // the major version: 5 for XP, 6 from Vista on
  std::optional<DWORD> session;
  std::optional<DWORD> station;    // the window station's flags
  std::optional<DWORD> window;     // whether the console's window is visible
  DWORD startflags = 0, show = 0;  // the startup information: how to show it
};

// user32 is loaded only here, by a run that decides on a console.
static sight look() {
  sight s;
  s.version = answer("LEXIMAJ_WINVER", LOBYTE(LOWORD(GetVersion())));
  static const auto sessionof = later<decltype(ProcessIdToSessionId)>("ProcessIdToSessionId");
  DWORD session;
  if (sessionof != nullptr && sessionof(GetCurrentProcessId(), &session)) s.session = session;
  s.session = answer("LEXIMAJ_SESSION", s.session);
  auto station = later<decltype(GetProcessWindowStation)>("GetProcessWindowStation", L"user32.dll");
  auto about =
      later<decltype(GetUserObjectInformationW)>("GetUserObjectInformationW", L"user32.dll");
  USEROBJECTFLAGS flags{};
  DWORD size;
  HWINSTA ws = station != nullptr ? station() : nullptr;  // the process's own: not closed
  if (ws != nullptr && about != nullptr && about(ws, UOI_FLAGS, &flags, sizeof flags, &size))
    s.station = flags.dwFlags;
  s.station = answer("LEXIMAJ_STATION", s.station);
  auto visible = later<decltype(IsWindowVisible)>("IsWindowVisible", L"user32.dll");
  HWND w = GetConsoleWindow();
  if (w != nullptr && visible != nullptr) s.window = visible(w) != 0;
  s.window = answer("LEXIMAJ_WINDOW", s.window);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  GetStartupInfoW(&start);
  s.startflags = answer("LEXIMAJ_STARTFLAGS", start.dwFlags).value_or(0);
  s.show = answer("LEXIMAJ_SHOWWINDOW", start.wShowWindow).value_or(0);
  return s;
}

// A service runs on a desktop nobody sees: in a window station that is not
// visible or, from Vista on, where services have session 0 to themselves,
// in session 0. Before Vista the first user to log on works in session 0
// too, beside the services, whose stations are the ones not visible.
static bool service(const sight &s) {
  if (s.station && !(*s.station & WSF_VISIBLE)) return true;
  return s.version && *s.version >= 6 && s.session && *s.session == 0;
}

// Whether a person sees the console and can answer it. Every answer it
// takes is needed: in doubt, nobody does. A console window that is not
// visible still counts unless the program was asked to start hidden: a
// terminal that shows the console in a tab of its own (a pseudoconsole)
// keeps its window hidden, and says nothing else of itself.
static bool seen(const sight &s) {
  if (!s.version || !s.station || !s.window || (*s.version >= 6 && !s.session)) return false;
  if (service(s)) return false;
  bool hidden = (s.startflags & STARTF_USESHOWWINDOW) && s.show == SW_HIDE;
  return *s.window || !hidden;
}

static bool usable(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  SetLastError(NO_ERROR);  // an unknown type is no error by itself
  return GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

// Whether the standard input and output are the keyboard and screen of
// the console the program made, opened by the program itself.
static bool madeboth = false;

// Whether the program opened a console of its own: started with none and
// nowhere to write (by a program that shows no console, as a launcher
// may), it shows its run in one. Its screen becomes the standard output
// and error, and its keyboard the standard input where none was given:
// before Windows 8 the handles a new console sets do not reach the
// program. A service has no desktop where anyone would see it.
static bool madeconsole() {
  static const bool made = [] {
    DWORD ids[1];
    if (GetConsoleWindow() != nullptr || GetConsoleProcessList(ids, 1) != 0) return false;
    if (usable(STD_OUTPUT_HANDLE) || usable(STD_ERROR_HANDLE) || service(look())) return false;
    bool given = usable(STD_INPUT_HANDLE);
    if (!AllocConsole()) return false;
    auto open = [](const wchar_t *name) {
      return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
    };
    HANDLE screen = open(L"CONOUT$");
    if (screen == INVALID_HANDLE_VALUE) return true;
    SetStdHandle(STD_OUTPUT_HANDLE, screen);
    SetStdHandle(STD_ERROR_HANDLE, screen);
    HANDLE keys = given ? INVALID_HANDLE_VALUE : open(L"CONIN$");
    madeboth = keys != INVALID_HANDLE_VALUE && SetStdHandle(STD_INPUT_HANDLE, keys);
    return true;
  }();
  return made;
}

// The first failure to write each stream (standard output, standard
// error), as GetLastError gave it; 0 while every text got through.
static DWORD lost[2];

// Writes all of n units at p through write, which may take fewer at a
// time, in pieces a console takes whatever its version (its buffer came
// from a shared heap of 64 KB); false, the error noted, where it fails.
template <class T, class W>
static bool writeparts(DWORD &first, const T *p, std::size_t n, W write) {
  while (n > 0) {
    DWORD done = 0, chunk = static_cast<DWORD>(std::min<std::size_t>(n, 16384));
    if (!write(p, chunk, &done) || done == 0) {
      DWORD e = GetLastError();
      if (first == 0) first = e != 0 ? e : ERROR_WRITE_FAULT;
      return false;
    }
    p += done;
    n -= done;
  }
  return true;
}

// A console gets wide characters, right whatever its code page; a file or
// a pipe gets code page 437 bytes with CR LF, as a DOS program writes them.
// A write that fails is noted and told at the end (saidall); the run goes
// on.
void say(stream to, std::string_view text, std::string_view arg) {
  madeconsole();
  HANDLE h = GetStdHandle(to == stream::err ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;  // started with nowhere to write
  DWORD &first = lost[to == stream::err ? 1 : 0];
  std::size_t at = text.find("%s");
  std::string_view head = text.substr(0, at), tail;
  if (at != std::string_view::npos) tail = text.substr(at + 2);
  std::wstring w = widen(head, 437) + widen(printable(arg, true)) + widen(tail, 437);
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    writeparts(first, w.data(), w.size(), [h](const wchar_t *p, DWORD n, DWORD *done) {
      return WriteConsoleW(h, p, n, done, nullptr) != 0;
    });
    return;
  }
  std::string bytes;
  for (char c : narrow(w, 437)) c == '\n' ? bytes += "\r\n" : bytes += c;
  writeparts(first, bytes.data(), bytes.size(), [h](const char *p, DWORD n, DWORD *done) {
    return WriteFile(h, p, n, done, nullptr) != 0;
  });
}

bool saidall(stream s, std::string *why) {
  DWORD e = lost[s == stream::err ? 1 : 0];
  if (e != 0) *why = syswords(e);
  return e == 0;
}

// The C runtime gives the arguments in the ANSI code page.
std::string argtext(const char *arg) { return narrow(widen(arg, CP_ACP)); }

static bool onconsole(DWORD which) {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

// Whether the console waits for a key before its window closes: it is the
// program's alone, whoever started the program (not shared with cmd, a
// batch file or an editor, which keep the window), a person sees it, and
// the program's input and output are that console, not a file or a pipe:
// for a console the program made, the handles it opened for it.
static bool waitforkey() {
  DWORD ids[2];
  if (GetConsoleProcessList(ids, 2) != 1) return false;
  if (madeconsole() ? !madeboth : (!onconsole(STD_INPUT_HANDLE) || !onconsole(STD_OUTPUT_HANDLE)))
    return false;
  return seen(look());
}

// Keys that are held down with others, or that switch a lock: pressed
// alone (Alt on the way to Alt+Tab, Shift before a letter), they do not
// end the wait. AltGr comes as Ctrl and Alt.
static bool heldkey(WORD key) {
  static constexpr WORD keys[] = {VK_SHIFT,    VK_LSHIFT, VK_RSHIFT,  VK_CONTROL, VK_LCONTROL,
                                  VK_RCONTROL, VK_MENU,   VK_LMENU,   VK_RMENU,   VK_LWIN,
                                  VK_RWIN,     VK_APPS,   VK_CAPITAL, VK_NUMLOCK, VK_SCROLL};
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// A wait that nobody answers (a run that is unattended after all) ends by
// itself after 10 minutes: long enough to read a few lines, or to come back
// to them after a moment away, and a run that found the window gone can
// be made again at no cost.
constexpr DWORD waitlimit = 10 * 60 * 1000;

// The milliseconds since start. The test build takes them from
// LEXIMAJ_ELAPSED where it is set.
static DWORD since(DWORD start) {
  return answer("LEXIMAJ_ELAPSED", GetTickCount() - start).value_or(waitlimit);
}

#ifdef LEXIMAJ_FAULTS
// The test build's stand-in for a person at the keyboard: the virtual keys
// LEXIMAJ_KEYS lists (numbers, commas between them), each pressed and let
// go, put in the console's input.
static void typein(HANDLE in) {
  const char *s = std::getenv("LEXIMAJ_KEYS");
  while (s != nullptr && *s != '\0') {
    char *end;
    WORD key = static_cast<WORD>(std::strtoul(s, &end, 0));
    INPUT_RECORD r[2]{};
    for (int i = 0; i < 2; ++i) {
      r[i].EventType = KEY_EVENT;
      r[i].Event.KeyEvent.bKeyDown = i == 0;
      r[i].Event.KeyEvent.wRepeatCount = 1;
      r[i].Event.KeyEvent.wVirtualKeyCode = key;
    }
    DWORD n;
    WriteConsoleInputW(in, r, 2, &n);
    s = *end == ',' ? end + 1 : "";
  }
}
#endif

// Waits for a key that ends the wait; that key, or 0 where the time ran
// out or the console would not answer.
static WORD waitkey() {
  say(stream::out, "Appuyez sur une touche pour fermer cette fen\210tre.\n");
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  FlushConsoleInputBuffer(in);
#ifdef LEXIMAJ_FAULTS
  typein(in);
#endif
  DWORD start = GetTickCount();
  for (;;) {
    DWORD spent = since(start);
    if (spent >= waitlimit || WaitForSingleObject(in, waitlimit - spent) != WAIT_OBJECT_0) return 0;
    INPUT_RECORD r;
    DWORD n;
    if (!ReadConsoleInputW(in, &r, 1, &n) || n != 1) return 0;
    const KEY_EVENT_RECORD &k = r.Event.KeyEvent;
    if (r.EventType == KEY_EVENT && k.bKeyDown && !heldkey(k.wVirtualKeyCode))
      return k.wVirtualKeyCode;
  }
}

int leave(int status) {
  bool wait = waitforkey();
#ifdef LEXIMAJ_FAULTS
  // The test build says what it decided. It waits only where keys stand in
  // for a person's (LEXIMAJ_KEYS), and says which one ended the wait.
  if (const char *report = std::getenv("LEXIMAJ_DECISION")) {
    bool keys = wait && std::getenv("LEXIMAJ_KEYS") != nullptr;
    WORD key = keys ? waitkey() : 0;
    if (FILE *f = std::fopen(report, "w")) {
      std::fputs(wait ? "wait\n" : "go\n", f);
      if (keys) key ? std::fprintf(f, "key %u\n", unsigned{key}) : std::fputs("time\n", f);
      std::fclose(f);
    }
    return status;
  }
#endif
  if (wait) waitkey();
  return status;
}

// ---- a file held a moment ----

constexpr DWORD shareall = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether error e, met on path, may be another program holding the file a
// moment (a virus scanner, an indexer, a sync client looking at a file just
// written or renamed): a sharing or lock violation; or access denied on a
// file that is neither read-only nor a directory, or on one that cannot
// even be looked at (deleted while another program still has it open).
// Missing rights look the same on such a file: they cost the wait, then
// the usual error.
static bool held(DWORD e, const std::wstring &path) {
  if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) return true;
  if (e != ERROR_ACCESS_DENIED) return false;
  DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_ACCESS_DENIED;
  return (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

// Runs step until it succeeds or fails otherwise than on a file held, as
// busy(error) tells: waits growing from 50 ms, about 3 s in all. The last
// error stays the step's.
template <class Step, class Busy>
static bool retriedif(Step step, Busy busy) {
  DWORD waited = 0;
  for (DWORD wait = 50;; wait *= 2) {
    if (step()) return true;
    DWORD e = GetLastError();
    bool again = waited < 3000 && busy(e);
    SetLastError(e);
    if (!again) return false;
    wait = std::min<DWORD>(wait, 3000 - waited);
    Sleep(wait);
    waited += wait;
  }
}

// The same, for a step on path.
template <class Step>
static bool retried(Step step, const std::wstring &path) {
  return retriedif(step, [&](DWORD e) { return held(e, path); });
}

// CreateFileW, retried while the file is held.
static HANDLE opened(const std::wstring &path, DWORD access, DWORD share, DWORD how, DWORD flags) {
  HANDLE h = INVALID_HANDLE_VALUE;
  retried(
      [&] {
        h = CreateFileW(path.c_str(), access, share, nullptr, how, flags, nullptr);
        return h != INVALID_HANDLE_VALUE;
      },
      path);
  return h;
}

// ---- why an operation failed ----

std::int64_t syserror() { return GetLastError(); }
void setsyserror(std::int64_t code) { SetLastError(static_cast<DWORD>(code)); }
std::int64_t ioerror() { return ERROR_IO_DEVICE; }

failure nomemory() { return {cause::system, ERROR_NOT_ENOUGH_MEMORY}; }

// In the user's language (language 0: the system's choice for him).
std::string syswords(std::int64_t code) {
  wchar_t *words = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t *>(&words), 0, nullptr);
  std::wstring w(words != nullptr ? words : L"", n);
  LocalFree(words);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
  return w.empty() ? std::to_string(code) : narrow(w);  // a code the system has no words for
}

// ---- names ----

// A 64-bit number the system gives in two halves.
static std::uint64_t wide(DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; }

std::string join(std::string_view dir, std::string_view name) {
  std::string path;
  if (!dir.empty()) (path = dir) += '\\';
  return path += name;
}

// Errors that say a name is not there; any other leaves it unknown.
static bool notfound(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

// The file system finds names whatever their case.
presence lookup(const account &a, std::string_view name, std::string *found) {
  *found = name;
  operation op(__func__);
  if (op.fault) return presence::unknown;
  std::wstring w = syspath(join(a.path, name));
  if (retried([&] { return GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES; }, w))
    return presence::present;
  return notfound(GetLastError()) ? presence::absent : presence::unknown;
}

bool listdir(const std::function<bool(std::string_view, bool)> &each) {
  operation op(__func__);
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

// ---- files ----

static HANDLE handle(const file &f) {
  return reinterpret_cast<HANDLE>(f.h);  // NOLINT(performance-no-int-to-ptr)
}

static file wrap(HANDLE h) {
  return h == INVALID_HANDLE_VALUE ? file() : file(reinterpret_cast<std::intptr_t>(h));
}

static OVERLAPPED lockedbyte() {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(lockbyte);
  at.OffsetHigh = static_cast<DWORD>(lockbyte >> 32);
  return at;
}

// Locks the lock byte through h: false where another handle, of this
// program or (under Wine) of the Linux one, has it.
static bool lockthrough(HANDLE h) {
  OVERLAPPED at = lockedbyte();
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

static void unlockthrough(HANDLE h) {
  OVERLAPPED at = lockedbyte();
  UnlockFileEx(h, 0, 1, 0, &at);
}

// A lock is let go before its handle closes, as the system asks: left to
// the close, it would go only when the system gets round to it.
static void closefile(std::intptr_t h, bool locked) {
  if (h == -1) return;
  HANDLE w = reinterpret_cast<HANDLE>(h);  // NOLINT(performance-no-int-to-ptr)
  if (locked) unlockthrough(w);
  CloseHandle(w);
}

// Locks the lock byte through f until f is closed: false only where
// another handle has it (the run goes on unlocked where the file system
// keeps no locks).
static bool lockkept(file &f) {
  if (!lockthrough(handle(f))) return GetLastError() != ERROR_LOCK_VIOLATION;
  f.locked = true;
  return true;
}

file &file::operator=(file &&o) noexcept {
  if (this != &o) {
    closefile(h, locked);
    h = o.h;
    locked = o.locked;
    o.h = -1;
    o.locked = false;
  }
  return *this;
}

file::~file() { closefile(h, locked); }

// The mail client may not add to a list while it is read.
file openread(const account &a, std::string_view name) {
  operation op(__func__);
  if (op.fault) return file();
  file f = wrap(opened(syspath(join(a.path, name)), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN));
  if (f && GetFileType(handle(f)) != FILE_TYPE_DISK)
    return refuse(cause::notfile), file();  // a device by that name
  return f;
}

bool seekstart(file &f) {
  operation op(__func__);
  return !op.fault && SetFilePointerEx(handle(f), LARGE_INTEGER{}, nullptr, FILE_BEGIN);
}

// Whether the file open as h is the one that name leads to now.
static bool stillnamed(HANDLE h, const std::wstring &name) {
  file there = wrap(CreateFileW(name.c_str(), 0, shareall, nullptr, OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION mine, theirs;
  return there && GetFileInformationByHandle(h, &mine) &&
         GetFileInformationByHandle(handle(there), &theirs) &&
         mine.dwVolumeSerialNumber == theirs.dwVolumeSerialNumber &&
         mine.nFileIndexHigh == theirs.nFileIndexHigh && mine.nFileIndexLow == theirs.nFileIndexLow;
}

// A new list is read-only where the previous one was: the attribute bars
// later opens for writing, not the handles made here. Other programs may
// read it meanwhile; none may delete or move it. Its lock byte tells a run
// of the Linux program under the same Wine that it is no leftover.
file createnew(const account &a, std::string_view name, const file *like) {
  operation op(__func__);
  if (op.fault) return file();
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  BY_HANDLE_FILE_INFORMATION info;
  if (like && *like && GetFileInformationByHandle(handle(*like), &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
    attributes = FILE_ATTRIBUTE_READONLY;
  std::wstring w = syspath(join(a.path, name));
  // shared for writing with the lock's handle alone (holdnew): nobody else
  // knows its name
  return wrap(opened(w, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_NEW, attributes));
}

// The lock is taken through a handle of its own, which lets the file be
// moved once the one it is written through is closed. It may write where
// the file is not read-only, so that Wine makes it a write lock, which a
// Linux run's own lock meets; else Wine makes it a read lock, which the
// Linux program asks for as well. Once it is held, a run that has not
// removed the file yet no longer can: the name still leading to it tells.
bool holdnew(const account &a, std::string_view name, const file &f, file *lock) {
  operation op(__func__);
  if (op.fault) return false;
  std::wstring w = syspath(join(a.path, name));
  for (DWORD access : {GENERIC_READ | GENERIC_WRITE, DWORD{GENERIC_READ}}) {
    *lock = wrap(CreateFileW(w.c_str(), access, shareall, nullptr, OPEN_EXISTING, 0, nullptr));
    if (*lock) break;
  }
  // unlocked, as where there are no locks, where no handle but f may be had
  if (*lock && !lockkept(*lock)) return false;
  return stillnamed(handle(f), w);
}

std::ptrdiff_t readsome(file &f, char *buf, std::size_t n) {
  operation op(__func__);
  if (op.fault) return -1;
  DWORD got = 0;
  if (!ReadFile(handle(f), buf, static_cast<DWORD>(std::min<std::size_t>(n, 1 << 30)), &got,
                nullptr))
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return got;
}

// A read at an offset moves a synchronous handle's position too: it is put
// back after.
std::ptrdiff_t readat(file &f, std::uint64_t at, char *buf, std::size_t n) {
  operation op(__func__);
  if (op.fault) return -1;
  LARGE_INTEGER here;
  if (!SetFilePointerEx(handle(f), LARGE_INTEGER{}, &here, FILE_CURRENT)) return -1;
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  DWORD got = 0;
  bool ok = ReadFile(handle(f), buf, static_cast<DWORD>(std::min<std::size_t>(n, 1 << 30)), &got,
                     &where) != 0;
  bool end = !ok && GetLastError() == ERROR_HANDLE_EOF;
  if (!SetFilePointerEx(handle(f), here, nullptr, FILE_BEGIN)) return -1;
  return ok ? static_cast<std::ptrdiff_t>(got) : end ? 0 : -1;
}

bool writeall(file &f, const char *buf, std::size_t n) {
  operation op(__func__);
  if (op.fault) return false;
  while (n > 0) {
    DWORD done = 0;
    if (!WriteFile(handle(f), buf, static_cast<DWORD>(std::min<std::size_t>(n, 1 << 30)), &done,
                   nullptr))
      return false;
    if (done == 0) return SetLastError(ERROR_WRITE_FAULT), false;  // nothing written, no error said
    buf += done;
    n -= done;
  }
  return true;
}

bool commit(file &f) {
  operation op(__func__);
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
  operation op(__func__);
  return !op.fault && stampof(handle(f), s);
}

bool stampof(const account &a, std::string_view name, filestamp *s) {
  operation op(__func__);
  if (op.fault) return false;
  file f = wrap(opened(syspath(join(a.path, name)), 0, shareall, OPEN_EXISTING, 0));
  return f && stampof(handle(f), s);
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
static removal deletefile(const std::wstring &w, HANDLE locked = INVALID_HANDLE_VALUE) {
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
  operation op(__func__);
  if (op.fault) return removal::refused;
  return deletefile(syspath(join(a.path, name)));
}

// A live run's temporary file is open for writing, sharing no delete, and
// its lock byte is locked: where another run has it so (this program's
// or, under Wine, the Linux one's), the lock byte tells. A leftover goes.
removal removetemp(const account &a, std::string_view name) {
  operation op(__func__);
  if (op.fault) return removal::refused;
  std::wstring w = syspath(join(a.path, name));
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, shareall, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return deletefile(w);
  // Deleted under the remover's own lock, which a run that has just made
  // the file meets when it takes its own.
  if (!lockthrough(h) && GetLastError() == ERROR_LOCK_VIOLATION) {
    CloseHandle(h);
    return removal::held;
  }
  return deletefile(w, h);
}

// The handle of f, given up by f with its lock still held.
static HANDLE giveup(file *f) {
  HANDLE h = handle(*f);
  f->h = -1;
  f->locked = false;
  return h;
}

// A handle that shares everything, a delete included, so that the name
// can go while the lock is held.
leftover openleftover(const account &a, std::string_view name, file *f) {
  operation op(__func__);
  if (op.fault) return leftover::failed;
  std::wstring w = syspath(join(a.path, name));
  file own = wrap(CreateFileW(w.c_str(), GENERIC_READ, shareall, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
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
  operation op(__func__);
  if (op.fault) return removal::refused;
  return deletefile(syspath(join(a.path, name)), giveup(f));
}

// Windows has no swap of two names in one step.
exchange swapnames(const account &, std::string_view, std::string_view) { return exchange::unable; }

// The path the system reaches through h, links resolved, or "".
static std::wstring finalpath(HANDLE h) {
  // looked up, not linked: a system without it (before Vista) copies
  static const auto get = later<decltype(GetFinalPathNameByHandleW)>("GetFinalPathNameByHandleW");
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
static bool copyfile(const std::wstring &from, const std::wstring &to) {
  file in =
      wrap(opened(from, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN));
  if (!in) return false;
  file out = wrap(opened(to, GENERIC_WRITE, shareall, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
  if (!out) return false;
  static char buf[1 << 16];
  bool ok = true;
  for (;;) {
    std::ptrdiff_t n = readsome(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 || !writeall(out, buf, static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
  }
  FILETIME changed;
  if (ok && GetFileTime(handle(in), nullptr, nullptr, &changed))
    SetFileTime(handle(out), nullptr, nullptr, &changed);
  ok = ok && FlushFileBuffers(handle(out));
  DWORD e = GetLastError();  // the failure's, not the cleanup's
  out = file();
  if (!ok) DeleteFileW(to.c_str());
  SetLastError(e);
  return ok;
}

// A file open keeps a name of it removed until it is closed (the backup, a
// link to the list), and a move that would replace it waits for it. The
// mail client can write the list again from here on.
void doneread(file *f) { *f = file(); }

bool keepas(const account &a, std::string_view from, std::string_view to) {
  operation op(__func__);
  if (op.fault) return false;
  std::wstring wfrom = syspath(join(a.path, from)), wto = syspath(join(a.path, to));
  if (!inplace(wfrom)) return copyfile(wfrom, wto);
  // Access denied also means no hard links here (FAT under Wine): only a
  // backup's name that cannot even be looked at (deleted, still held) is
  // waited for.
  auto link = [&] { return CreateHardLinkW(wto.c_str(), wfrom.c_str(), nullptr) != 0; };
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
  return copyfile(wfrom, wto);
}

// Windows refuses to replace a read-only file: its attribute goes first,
// and comes back if the move fails. The new list carries its own.
bool replacefile(const account &a, std::string_view from, std::string_view to) {
  operation op(__func__);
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
  operation op(__func__);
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
  operation op(__func__);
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

// ---- a directory the run works in ----

// A Windows run works with its user's own rights, which a name swapped
// meanwhile cannot add to: steps go by path, and the handle, which shares
// everything, only marks the directory as in use.
bool openaccount(std::string_view path, account *a) {
  operation op(__func__, false);
  a->path = path;
  HANDLE h = CreateFileW(syspath(path).c_str(), 0, shareall, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  a->dir = wrap(h);
  return true;
}

// A Windows run has its user's rights, no more.
owner::~owner() {}
void ownrights(account *) {}

// Rights do not change during a Windows run.
bool canread(const file &, const account &, std::string_view) { return true; }

// ---- runs that meet ----

// Two runs meet at a lock on the lock byte of the master list, taken
// through a handle of its own to the master's open file: Wine makes
// it a record lock on that byte, which the Linux program takes too.
bool lockbase(const file &master, std::string_view, account *base) {
  HANDLE self = GetCurrentProcess(), dup = nullptr;
  if (DuplicateHandle(self, handle(master), self, &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    base->masterlock = wrap(dup);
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
