// What the platforms' locks share.
#include "locks.h"

removal removetemp(const account &a, std::string_view name) {
  file f;
  switch (openleftover(a, name, &f)) {
    case leftover::none:
      return removal::absent;
    case leftover::held:
      return removal::held;
    case leftover::failed:
      return removal::refused;
    case leftover::found:
      break;
  }
  return dropleftover(a, name, &f);
}
