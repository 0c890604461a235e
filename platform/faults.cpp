// Fault points, compiled into test builds only (failures.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "failures.h"

namespace {
struct plan {
  std::string point;  // the point named, or "" for the n-th of all
  long target = 0;    // which one: 0 for none
  bool fail = false, hold = false;
  long count = 0;                    // operations so far
  std::map<std::string, long> each;  // operations so far, by point
  std::vector<std::string> trace;    // "point#k" of each, in order
};

// LEXIMAJ_FAULT: "N" or "point[#k]", then ":fail" or ":hold" or nothing.
// Never destroyed: the report at the exit reads it.
plan &theplan() {
  static plan &p = *[] {
    auto *q = new plan;  // NOLINT(cppcoreguidelines-owning-memory)
    const char *s = std::getenv("LEXIMAJ_FAULT");
    if (s && *s) {
      std::string asked(s);
      std::string at = asked.substr(0, asked.find(':'));
      q->fail = asked.find(":fail") != std::string::npos;
      q->hold = asked.find(":hold") != std::string::npos;
      if (at[0] >= '0' && at[0] <= '9') {
        q->target = std::strtol(at.c_str(), nullptr, 10);
      } else {
        std::size_t hash = at.find('#');
        q->point = at.substr(0, hash);
        q->target = hash == std::string::npos ? 1 : std::strtol(at.c_str() + hash + 1, nullptr, 10);
      }
    }
    if (std::getenv("LEXIMAJ_FAULTCOUNT") || std::getenv("LEXIMAJ_FAULTTRACE"))
      std::atexit([] {  // for the walks
        const plan &p = theplan();
        if (const char *name = std::getenv("LEXIMAJ_FAULTCOUNT"))
          if (FILE *f = std::fopen(name, "w")) {
            std::fprintf(f, "%ld\n", p.count);
            std::fclose(f);
          }
        if (const char *name = std::getenv("LEXIMAJ_FAULTTRACE"))
          if (FILE *f = std::fopen(name, "w")) {
            for (const std::string &t : p.trace) std::fprintf(f, "%s\n", t.c_str());
            std::fclose(f);
          }
      });
    return q;
  }();
  return p;
}
}  // namespace

bool faultpoint(std::string_view point) {
  plan &p = theplan();
  long k = ++p.each[std::string(point)];
  ++p.count;
  if (std::getenv("LEXIMAJ_FAULTTRACE"))
    p.trace.push_back(std::string(point) + "#" + std::to_string(k));
  if (p.target == 0 || (p.point.empty() ? p.count : p.point == point ? k : 0) != p.target)
    return false;
  if (p.hold) {  // a run caught at this point, for as long as a test likes
    std::fputs("held\n", stderr);
    std::fflush(stderr);
    while (std::fgetc(stdin) != EOF) {
    }
    return false;
  }
  if (!p.fail) std::_Exit(99);  // as sudden as a kill: nothing flushed
  return true;
}
