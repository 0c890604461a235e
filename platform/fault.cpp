// Fault injection, compiled into test builds only.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

bool faultpoint() {
  static long count = 0, target = -1;
  static bool fail = false;
  if (target < 0) {
    const char *s = std::getenv("LEXIMAJ_FAULT");
    target = s ? std::strtol(s, nullptr, 10) : 0;
    fail = s && std::strstr(s, ":fail");
    if (std::getenv("LEXIMAJ_FAULTCOUNT"))
      std::atexit([] {  // for the walk
        if (FILE *f = std::fopen(std::getenv("LEXIMAJ_FAULTCOUNT"), "w")) {
          std::fprintf(f, "%ld\n", count);
          std::fclose(f);
        }
      });
  }
  if (++count != target) return false;
  if (!fail) std::_Exit(99);  // as sudden as a kill: nothing flushed
  return true;
}
