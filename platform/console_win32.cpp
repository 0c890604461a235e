// The console on Windows: what the run says, and whether a person sees it.
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "win32.h"

std::optional<DWORD> answer(const char *standin, std::optional<DWORD> got) {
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

// user32 is loaded only here, by a run that decides on a console.
sight look() {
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
// visible counts only where the startup information asks for a visible
// one: Explorer, a shortcut or the Run box do, and a terminal that then
// shows the console in a tab of its own (a pseudoconsole) keeps its window
// hidden. A program run by another one that asks nothing has nobody to
// answer it. Of wShowWindow, STARTUPINFOW's page says: "If dwFlags
// specifies STARTF_USESHOWWINDOW, this member can be any of the values
// that can be specified in the nCmdShow parameter for the ShowWindow
// function, except for SW_SHOWDEFAULT. Otherwise, this member is ignored."
bool seen(const sight &s) {
  if (!s.version || !s.station || !s.window || (*s.version >= 6 && !s.session)) return false;
  if (service(s)) return false;
  if (*s.window) return true;
  return (s.startflags & STARTF_USESHOWWINDOW) && s.show != SW_HIDE;
}

static bool usable(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  SetLastError(NO_ERROR);  // an unknown type is no error by itself
  return GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

// Whether the standard input and output are the keyboard and screen of
// the console the program made, opened by the program itself.
bool madeboth = false;

// Whether the program opened a console of its own: started with none and
// nowhere to write (by a program that shows no console, as a launcher
// may), it shows its run in one. Its screen becomes the standard output
// and error, and its keyboard the standard input where none was given:
// before Windows 8 the handles a new console sets do not reach the
// program. A service has no desktop where anyone would see it.
bool madeconsole() {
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

// Writes all of n units at p through write, which may take fewer at a
// time, in pieces a console takes whatever its version (its buffer came
// from a shared heap of 64 KB); false, the error noted, where it fails.
template <class T, class W>
static bool writeparts(stream to, const T *p, std::size_t n, W write) {
  while (n > 0) {
    DWORD done = 0, chunk = static_cast<DWORD>(std::min<std::size_t>(n, 16384));
    if (!write(p, chunk, &done) || done == 0) {
      DWORD e = GetLastError();
      lostwrite(to, e != 0 ? e : ERROR_WRITE_FAULT);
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
  std::size_t at = text.find("%s");
  std::string_view head = text.substr(0, at), tail;
  if (at != std::string_view::npos) tail = text.substr(at + 2);
  std::wstring w = widen(head, 437) + widen(printable(arg, true)) + widen(tail, 437);
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    writeparts(to, w.data(), w.size(), [h](const wchar_t *p, DWORD n, DWORD *done) {
      return WriteConsoleW(h, p, n, done, nullptr) != 0;
    });
    return;
  }
  std::string bytes;
  for (char c : narrow(w, 437)) c == '\n' ? bytes += "\r\n" : bytes += c;
  writeparts(to, bytes.data(), bytes.size(), [h](const char *p, DWORD n, DWORD *done) {
    return WriteFile(h, p, n, done, nullptr) != 0;
  });
}

// The C runtime gives the arguments in the ANSI code page.
std::string argtext(const char *arg) { return narrow(widen(arg, CP_ACP)); }
