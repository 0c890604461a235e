// lexi-maj: gives every mail account of a base directory the entries of
// the master list "tvign.tl0" in its spell checker's list "tvign.tlx".
#include "../platform/platform.h"
#include "refresh.h"
#include "texts.h"

int main() {
  say(conout, text::banner);
  bool found = false;
  lookup("", "ssce4132.dll", &found);
  if (!found) {
    say(conerr, text::notbase);
    return 1;
  }
  lookup("", "T2.exe", &found);
  if (found) {
    say(conerr, text::version2);
    return 1;
  }
  // Every directory of the base directory is a mail account.
  bool anyaccount = false;
  int status = 0;
  listdir([&](std::string_view name, bool isdir) {
    if (!isdir || name == "." || name == "..") return true;
    anyaccount = true;
    status = refreshaccount(name);
    return status == 0;
  });
  if (status) return status;
  if (!anyaccount) {
    say(conout, text::noaccount);
    return 1;
  }
  say(conout, text::success);
  return 0;
}
