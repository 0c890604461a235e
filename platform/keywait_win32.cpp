// The wait for a key before a console window of the program's own closes
// (Windows).
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "console.h"
#include "win32.h"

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
