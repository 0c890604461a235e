// Holds a file open as another program would (an indexer, a virus
// scanner), for the tests of lexi-maj meeting such files.
//
//     holder PATH ACCESS SHARING MS
//
// ACCESS: "r" (read), "rw" (read and write) or "-" (attributes only).
// SHARING: letters among r, w, d (read, write, delete), or "-" for none.
// MS: how long to hold it, in milliseconds; -1 holds it until the
// standard input ends. Writes "holding" once the file is open, then
// "released"; status 2 and the system's error code when it cannot open it.
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

int main(void) {
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 5) {
    fputs("usage: holder PATH r|rw|- SHARING MS\n", stderr);
    return 2;
  }
  DWORD access = 0, share = 0;
  if (wcschr(argv[2], L'r')) access |= GENERIC_READ;
  if (wcschr(argv[2], L'w')) access |= GENERIC_WRITE;
  if (!access) access = FILE_READ_ATTRIBUTES;
  if (wcschr(argv[3], L'r')) share |= FILE_SHARE_READ;
  if (wcschr(argv[3], L'w')) share |= FILE_SHARE_WRITE;
  if (wcschr(argv[3], L'd')) share |= FILE_SHARE_DELETE;
  long ms = wcstol(argv[4], NULL, 10);

  HANDLE h = CreateFileW(argv[1], access, share, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) {
    printf("cannot open: %lu\n", GetLastError());
    return 2;
  }
  puts("holding");
  fflush(stdout);
  if (ms >= 0) {
    Sleep((DWORD)ms);
  } else {
    char buf[256];
    DWORD got = 0;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(in, buf, sizeof buf, &got, NULL) && got) {
    }
  }
  CloseHandle(h);
  puts("released");
  fflush(stdout);
  return 0;
}
