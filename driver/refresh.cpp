#include "refresh.h"

#include <string>

#include "../platform/platform.h"
#include "../wordlist/merge.h"
#include "texts.h"

constexpr std::string_view mastername = "tvign.tl0";
constexpr std::string_view listname = "tvign.tlx";
constexpr std::string_view backname = "tvign.bak";
// The program's own name for a list being written: any other file of the
// account directory may belong to another program.
constexpr std::string_view tempname = "lexi-maj.tmp";

// A file as messages name it: relative to the base directory, with a
// backslash, on every platform.
static std::string shown(std::string_view dir, std::string_view name) {
  std::string s(dir);
  s += '\\';
  return s += name;
}

static textin reader(file &f) {
  return textin([&f](char *buf, std::size_t n) { return readsome(f, buf, n); });
}

static textout writer(file &f) {
  return textout([&f](const char *buf, std::size_t n) { return writeall(f, buf, n); });
}

// A new list written under a temporary name: it takes the list's name only
// once complete and on disk, and is removed if the run ends before.
struct tempfile {
  std::string path;
  file f;
  bool ours = false;  // created by us, and not yet given the list's name
  ~tempfile() {
    f = file();  // closed first: an open file may not be removable
    if (ours) removefile(path);
  }
};

// Creates dir's temporary file. The run holds the base directory, so a file
// of that name can only be the leftover of an interrupted run: it goes.
static int opentemp(std::string_view dir, tempfile &t, const file *like) {
  t.path = join(dir, tempname);
  if (removefile(t.path) == refused) {
    say(conerr, text::cantremove, shown(dir, tempname));
    return 1;
  }
  t.f = createnew(t.path, like);
  if (!t.f) {
    say(conerr, text::cantcreate, shown(dir, listname));
    return 1;
  }
  t.ours = true;
  return 0;
}

// Ends writing the temporary file: every byte on disk, or an error.
static int finish(std::string_view dir, tempfile &t, textout &out) {
  if (flush(out) && commit(t.f)) return 0;
  say(conerr, text::cantwrite, shown(dir, listname));
  return 1;
}

// Gives the new list the list's name, for good.
static int putinplace(std::string_view dir, tempfile &t, const std::string &listpath) {
  if (replacefile(t.path, listpath)) {
    t.ours = false;  // the list's now, whatever follows
    if (syncdir(dir)) return 0;
  }
  say(conerr, text::cantwrite, shown(dir, listname));
  return 1;
}

static int createlist(std::string_view dir, file &master) {
  say(conout, text::creating, dir);
  tempfile t;
  if (opentemp(dir, t, nullptr)) return 1;
  textin in = reader(master);
  textout out = writer(t.f);
  copytext(in, out);
  if (in.failed) {
    say(conerr, text::cantread, mastername);
    return 1;
  }
  if (finish(dir, t, out)) return 1;
  return putinplace(dir, t, join(dir, listname));
}

// The new list is written aside and flushed; only then is the previous list
// given the backup's name as well (a link, or a copy) and the new one moved
// onto the list's name in one step. Killed at any moment, the account keeps
// its complete previous list under "tvign.tlx" or its complete new one, and
// its previous list under "tvign.tlx" or "tvign.bak".
static int updatelist(std::string_view dir, file &master, const std::string &listpath) {
  say(conout, text::updating, dir);
  file previous = openread(listpath);
  if (!previous) {
    say(conerr, text::cantread, shown(dir, listname));
    return 1;
  }
  tempfile t;
  if (opentemp(dir, t, &previous)) return 1;
  textin m = reader(master), p = reader(previous);
  textout out = writer(t.f);
  mergelists(m, p, out);
  // A list read short would lose entries: no new list then.
  if (m.failed || p.failed) {
    say(conerr, text::cantread, m.failed ? std::string(mastername) : shown(dir, listname));
    return 1;
  }
  if (finish(dir, t, out)) return 1;
  previous = file();

  bool found = false;
  std::string backpath = lookup(dir, backname, &found);
  if (found && removefile(backpath) == refused) {
    say(conerr, text::cantremove, shown(dir, backname));
    return 1;
  }
  if (!keepas(listpath, backpath)) {
    say(conerr, text::cantcreate, shown(dir, backname));
    return 1;
  }
  // The backup's name on disk before the list's name leaves the old list.
  if (!syncdir(dir)) {
    say(conerr, text::cantwrite, shown(dir, listname));
    return 1;
  }
  return putinplace(dir, t, listpath);
}

int refreshaccount(std::string_view dir) {
  // The master's name is looked up once a run: without regard to case that
  // may mean reading the whole base directory.
  static bool looked = false;
  static std::string masterpath;
  if (!looked) {
    bool found = false;
    masterpath = lookup("", mastername, &found);
    looked = true;
  }
  file master = openread(masterpath);
  if (!master) {
    say(conerr, text::cantread, mastername);
    return 1;
  }
  bool found = false;
  std::string listpath = lookup(dir, listname, &found);
  return found ? updatelist(dir, master, listpath) : createlist(dir, master);
}
