// lexi-maj: gives every mail account of a base directory the entries of
// the master list "tvign.tl0" in its spell checker's list "tvign.tlx".
#include <set>

#include "../platform/platform.h"
#include "refresh.h"
#include "texts.h"

int main() {
  say(conout, text::banner);
  bool found = false;
  lookup("", "ssce4132.dll", &found);
  if (!found) {
    say(conerr, text::notbase);
    return leave(1);
  }
  lookup("", "T2.exe", &found);
  if (found) {
    say(conerr, text::version2);
    return leave(1);
  }
  // Every directory of the base directory is a mail account; one reached
  // under two names (a link, a mount) is refreshed under the first alone,
  // or its backup would end up a copy of its new list.
  bool anyaccount = false;
  int status = 0;
  std::set<fileid> seen;
  listdir([&](std::string_view name, bool isdir) {
    if (!isdir || name == "." || name == "..") return true;
    if (fileid id; dirid(name, &id) && !seen.insert(id).second) return true;
    // Two runs at once would take each other's files: the first account
    // waits until this run has the base directory to itself.
    if (!anyaccount && lockbase() == busy) {
      say(conerr, text::running);
      status = 1;
      return false;
    }
    anyaccount = true;
    status = refreshaccount(name);
    return status == 0;
  });
  if (status) return leave(status);
  if (!anyaccount) {
    say(conout, text::noaccount);
    return leave(1);
  }
  say(conout, text::success);
  return leave(0);
}
