// lexi-maj: gives every mail account of a base directory the entries of
// the master list "tvign.tl0" in its spell checker's list "tvign.tlx".
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console.h"
#include "files.h"
#include "locks.h"
#include "paths.h"
#include "refresh.h"
#include "texts.h"

// Every directory of the base directory is a mail account, in the order
// the file system gives them, but for hidden and system ones and the
// volume's lost+found. One reached under two names (a link) counts under
// the first alone, or its backup would end up a copy of its new list.
// False when the base directory could not be read to its end: a list of
// accounts cut short would leave some of them out unsaid.
static bool findaccounts(std::vector<std::string> *accounts) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, bool> seen;  // identity: met as an alias
  return listdir([&](std::string_view name, bool isdir) {
    if (!isdir || name == "." || name == ".." || name == "lost+found") return true;
    if (dirkey key; dirid(name, &key)) {
      auto [met, first] = seen.try_emplace({key.volume, key.index}, key.alias);
      if (!first && (met->second || key.alias)) return true;
      met->second = met->second || key.alias;
    }
    accounts->emplace_back(name);
    return true;
  });
}

// Refreshes every account with the master list, the base directory held
// for this run alone: two runs at once would take each other's files. The
// master is read, and locked, with the base directory's owner's rights: a
// link there leads only where he could read, and the master is opened for
// writing only where he could write it. The master and the lock go when
// it returns.
// A trial (dry) takes no lock: it says, for each account, what the run
// would do, and goes on to the last.
static bool refreshall(const std::vector<std::string> &accounts, bool dry) {
  account base;
  std::string name;
  file master;
  bool locked = false;
  if (openaccount("", &base)) {
    lookup(base, mastername, &name);  // not there: the open says so
    master = openread(base, name);
    locked = master && (dry || lockbase(master, name, &base));
  }
  failure why = lastfailure();  // of the open, where it failed
  ownrights(&base);
  if (!master) return fail(text::cantread, mastername, why);
  if (!locked) {
    say(stream::err, text::running);
    return false;
  }
  if (dry) {
    bool all = true;
    for (const std::string &account : accounts)
      all = tryaccount(account, base, master, name) == refreshed::done && all;
    say(stream::out, text::drydone);
    return all;
  }
  // Over other users' accounts, one user's account that fails stops no
  // other's: the run goes on, and names them all at its end. A run of the
  // user's own stops at its first error.
  const bool overothers = overusers();
  if (overothers) boundmemory();
  std::string missed;  // the accounts not refreshed, in the order met
  for (const std::string &account : accounts) {
    switch (refreshaccount(account, base, master, name)) {
      case refreshed::done:
        break;
      case refreshed::account:
        if (!overothers) return false;
        missed += missed.empty() ? account : ", " + account;
        break;
      case refreshed::run:
        return false;
    }
  }
  if (missed.empty()) return true;
#ifndef _WIN32  // (a Windows run is never over other users' accounts)
  say(stream::err, text::notrefreshed, missed);
#endif
  return false;
}

// The text an argument asks for: the usage for --help, -h and Windows' /?
// (taken everywhere), the version for --version; none for any other.
static std::string_view asked(std::string_view arg) {
  if (arg == "--help" || arg == "-h" || arg == "/?") return text::usage;
  if (arg == "--version") return text::version;
  return {};
}

static_assert(text::banner.find("version " LEXIMAJ_VERSION) != std::string_view::npos,
              "the banner names the project's version");

// The run's end. A message that could not be written (a full disk, a pipe
// nobody reads any more) never stopped the work, which stays done; the
// status says it was lost, and so does the error stream where it still
// can.
static int end(int status) {
  std::string whyout, whyerr;
  bool out = saidall(stream::out, &whyout), err = saidall(stream::err, &whyerr);
  if (!out) {
    say(stream::err, text::lostout);
    say(stream::err, text::reason, whyout);
  }
  if (!err) {
    say(stream::err, text::losterr);
    say(stream::err, text::reason, whyerr);
  }
  return leave(out && err ? status : 1);
}

static int run(bool dry) {
  say(stream::out, text::banner);
  account base;  // looked at with the run's own rights
  std::string path;
  if (!openaccount("", &base)) {
    // the base directory, as messages name files; one shared with others
    // is refused before its master is read
    fail(text::cantread, base.shared ? mastername : ".");
    return 1;
  }
  ownrights(&base);
  if (lookup(base, "ssce4132.dll", &path) != presence::present) {
    say(stream::err, text::notbase);
    return 1;
  }
  switch (lookup(base, "T2.exe", &path)) {
    case presence::present:
      say(stream::err, text::version2);
      return 1;
    case presence::unknown:  // the base directory could not be read: as its listing
      fail(text::cantread, ".");
      return 1;
    case presence::absent:
      break;
  }
  std::vector<std::string> accounts;
  if (!findaccounts(&accounts)) {
    fail(text::cantread, ".");  // the base directory, as messages name files
    return 1;
  }
  if (accounts.empty()) {
    say(stream::out, text::noaccount);
    return 1;
  }
  if (!refreshall(accounts, dry)) return 1;
  if (!dry) say(stream::out, text::success);
  return 0;
}

int main(int argc, char **argv) {
  // An argument that is none of the options may be one the user takes for
  // another (a trial run that would write): refused before anything is
  // said or done.
  std::string_view t;
  bool dry = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-n" || arg == "--dry-run") {
      dry = true;
      continue;
    }
    std::string_view a = asked(arg);
    if (a.empty()) {
      say(stream::err, text::badarg, argtext(argv[i]));
      return end(1);
    }
    if (t.empty()) t = a;  // the first asked for
  }
  // Asked for a text, the program shows it and touches no file.
  if (!t.empty()) {
    say(stream::out, t);
    return end(0);
  }
  return end(run(dry));
}
