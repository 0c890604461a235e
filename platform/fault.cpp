// Fault injection, compiled into test builds only.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

bool faultpoint() {
  static long count = 0, target = -1;
  static bool fail = false, hold = false;
  if (target < 0) {
    const char *s = std::getenv("LEXIMAJ_FAULT");
    target = s ? std::strtol(s, nullptr, 10) : 0;
    fail = s && std::strstr(s, ":fail");
    hold = s && std::strstr(s, ":hold");
    if (std::getenv("LEXIMAJ_FAULTCOUNT"))
      std::atexit([] {  // for the walk
        if (FILE *f = std::fopen(std::getenv("LEXIMAJ_FAULTCOUNT"), "w")) {
          std::fprintf(f, "%ld\n", count);
          std::fclose(f);
        }
      });
  }
  if (++count != target) return false;
  if (hold) {  // a run caught at this point, for as long as a test likes
    std::fputs("held\n", stderr);
    std::fflush(stderr);
    while (std::fgetc(stdin) != EOF) {
    }
    return false;
  }
  if (!fail) std::_Exit(99);  // as sudden as a kill: nothing flushed
  return true;
}
