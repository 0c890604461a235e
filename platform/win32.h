// What the Windows files of the platform share among themselves. Names and
// paths are UTF-8 inside the program; the calls get them as absolute
// "\\?\" paths, which may be longer than 260 characters.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files.h"
#include "paths.h"

std::wstring widen(std::string_view s, UINT codepage = CP_UTF8);
std::string narrow(std::wstring_view w, UINT codepage = CP_UTF8);
// path as the system calls get it.
std::wstring syspath(std::string_view path);
// A 64-bit number the system gives in two halves.
inline std::uint64_t wide(DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; }
// The most bytes one ReadFile or WriteFile is given: a count a DWORD holds,
// and one a 32-bit program's std::ptrdiff_t holds as it is returned.
// Offsets go to the system as 64-bit numbers, in two halves.
constexpr DWORD maxio = DWORD{1} << 30;
static_assert(maxio <= PTRDIFF_MAX);
inline DWORD iocount(std::size_t n) { return static_cast<DWORD>(std::min<std::size_t>(n, maxio)); }

// A function that Windows XP lacks, or one of user32, which a run loads
// only to decide about its console, looked up rather than linked: null
// where there is none.
template <class F>
inline F *later(const char *name, const wchar_t *dll = L"kernel32.dll") {
  HMODULE m = GetModuleHandleW(dll);
  if (m == nullptr) m = LoadLibraryW(dll);
  if (m == nullptr) return nullptr;
  return reinterpret_cast<F *>(reinterpret_cast<void (*)()>(GetProcAddress(m, name)));
}

// An answer of the system about who can see the console, or none where
// the call failed. The test build takes it from the environment variable
// named, where one is set ("none": the call failed): Wine shows no session
// 0, no station nobody sees and no other version than its own.
std::optional<DWORD> answer(const char *standin, std::optional<DWORD> got);

// ---- the console: who can see it ----
// What the system says about who can see the program's console.
struct sight {
  std::optional<DWORD> version;  // the major version: 5 for XP, 6 from Vista on
  std::optional<DWORD> session;
  std::optional<DWORD> station;    // the window station's flags
  std::optional<DWORD> window;     // whether the console's window is visible
  DWORD startflags = 0, show = 0;  // the startup information: how to show it
};

// user32 is loaded only here, by a run that decides on a console.
sight look();
// Whether a person sees the console and can answer it.
bool seen(const sight &s);
// Whether the program opened a console of its own, and whether the
// standard input and output are that console's keyboard and screen.
bool madeconsole();
extern bool madeboth;

// ---- files ----
constexpr DWORD shareall = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline HANDLE handle(const file &f) {
  return reinterpret_cast<HANDLE>(f.h);  // NOLINT(performance-no-int-to-ptr)
}
inline file wrap(HANDLE h, filekind kind) {
  return h == INVALID_HANDLE_VALUE ? file() : file(reinterpret_cast<std::intptr_t>(h), kind);
}

// Whether error e, met on path, may be another program holding the file a
// moment (a virus scanner, an indexer, a sync client looking at a file just
// written or renamed): a sharing or lock violation; or access denied on a
// file that is neither read-only nor a directory, or on one that cannot
// even be looked at (deleted while another program still has it open).
// Missing rights look the same on such a file: they cost the wait, then
// the usual error.
bool held(DWORD e, const std::wstring &path);

// Runs step until it succeeds or fails otherwise than on a file held, as
// busy(error) tells: waits growing from 50 ms, about 3 s in all. The last
// error stays the step's.
template <class Step, class Busy>
inline bool retriedif(Step step, Busy busy) {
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
inline bool retried(Step step, const std::wstring &path) {
  return retriedif(step, [&](DWORD e) { return held(e, path); });
}

// CreateFileW, retried while the file is held.
HANDLE opened(const std::wstring &path, DWORD access, DWORD share, DWORD how, DWORD flags);

// Locks the lock byte through h: false where another handle, of this
// program or (under Wine) of the Linux one, has it.
bool lockthrough(HANDLE h);
void unlockthrough(HANDLE h);
// Locks the lock byte through f until f is closed: false only where
// another handle has it (the run goes on unlocked where the file system
// keeps no locks).
bool lockkept(file &f);

// Clears a file's read-only attribute; its attributes before, or
// INVALID_FILE_ATTRIBUTES where it has none to clear.
DWORD writable(const std::wstring &path);

// Only the program's own files are removed: a backup or a new list that
// kept the list's read-only attribute goes all the same. One whose name
// stays taken is refused. locked: the remover's handle on the file, which
// holds its lock byte through the delete, unlocked and closed before the
// name is looked at (the handle would keep it).
removal deletefile(const std::wstring &w, HANDLE locked = INVALID_HANDLE_VALUE);

// The handle of f, given up by f with its lock still held.
HANDLE giveup(file *f);
