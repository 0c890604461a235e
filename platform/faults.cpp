// Fault points, compiled into test builds only (failures.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "failures.h"

namespace {
// Where the run stops, fails or is held.
struct fault {
  std::string point;  // the point named, or "" for the n-th of all
  long target = 0;    // which one
  bool fail = false, hold = false;
};
struct plan {
  std::vector<fault> faults;
  long count = 0;                    // operations so far
  std::map<std::string, long> each;  // operations so far, by point
  std::vector<std::string> trace;    // "point#k" of each, in order
};

// LEXIMAJ_FAULT: "N" or "point[#k]", then ":fail" or ":hold" or nothing;
// several, with commas between them. Never destroyed: the report at the
// exit reads it.
plan &theplan() {
  static plan &p = *[] {
    auto *q = new plan;  // NOLINT(cppcoreguidelines-owning-memory)
    const char *s = std::getenv("LEXIMAJ_FAULT");
    for (std::string rest = s ? s : ""; !rest.empty();) {
      std::size_t comma = std::min(rest.find(','), rest.size());
      std::string asked = rest.substr(0, comma);
      rest.erase(0, comma + 1);
      fault f;
      std::string at = asked.substr(0, asked.find(':'));
      f.fail = asked.find(":fail") != std::string::npos;
      f.hold = asked.find(":hold") != std::string::npos;
      if (at.empty()) continue;
      if (at[0] >= '0' && at[0] <= '9') {
        f.target = std::strtol(at.c_str(), nullptr, 10);
      } else {
        std::size_t hash = at.find('#');
        f.point = at.substr(0, hash);
        f.target = hash == std::string::npos ? 1 : std::strtol(at.c_str() + hash + 1, nullptr, 10);
      }
      q->faults.push_back(f);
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
  for (const fault &f : p.faults) {
    if ((f.point.empty() ? p.count : f.point == point ? k : 0) != f.target) continue;
    if (f.hold) {                    // a run caught at this point, for as long as a test likes:
      std::fputs("held\n", stderr);  // until a line comes, or the input's end
      std::fflush(stderr);
      for (int c = std::fgetc(stdin); c != EOF && c != '\n'; c = std::fgetc(stdin)) {
      }
      return false;
    }
    if (!f.fail) std::_Exit(99);  // as sudden as a kill: nothing flushed
    return true;
  }
  return false;
}
