// What every platform's console keeps of its failures.
#include "console.h"

#include "failures.h"

// The first failure to write each stream, as the system gave it; 0 while
// every text got through.
static std::int64_t lost[2];

void lostwrite(stream s, std::int64_t code) {
  std::int64_t &first = lost[s == stream::err ? 1 : 0];
  if (first == 0) first = code;
}

bool saidall(stream s, std::string *why) {
  std::int64_t e = lost[s == stream::err ? 1 : 0];
  if (e != 0) *why = syswords(e);
  return e == 0;
}
