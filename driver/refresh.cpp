#include "refresh.h"

#include "merge.h"
#include "texts.h"

constexpr std::string_view listname = "tvign.tlx";
constexpr std::string_view backname = "tvign.bak";
// The program's own name for a list being written: any other file of the
// account directory may belong to another program.
constexpr std::string_view tempname = "lexi-maj.tmp";
// How often a list that changes while it is merged is merged again.
constexpr int merges = 3;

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
  void drop() {
    f = file();  // closed first: an open file may not be removable
    if (ours) removefile(path);
    ours = false;
  }
  ~tempfile() { drop(); }
};

// Creates dir's temporary file. The run holds the account directory, so a
// file of that name can only be the leftover of an interrupted run: it goes.
static bool opentemp(std::string_view dir, tempfile &t, const file *like) {
  t.path = join(dir, tempname);
  if (removefile(t.path) == removal::refused) {
    say(stream::err, text::cantremove, shown(dir, tempname));
    return false;
  }
  t.f = createnew(t.path, like);
  if (!t.f) {
    say(stream::err, text::cantcreate, shown(dir, listname));
    return false;
  }
  t.ours = true;
  return true;
}

// Ends writing the temporary file: every byte on disk, or an error.
static bool finish(std::string_view dir, tempfile &t, textout &out) {
  if (flush(out) && commit(t.f)) return true;
  say(stream::err, text::cantwrite, shown(dir, listname));
  return false;
}

// The names given in dir made last: the list's name is only as safe as the
// directory that holds it.
static bool settle(std::string_view dir) {
  if (syncdir(dir)) return true;
  say(stream::err, text::cantwrite, shown(dir, listname));
  return false;
}

// A first list, a copy of the master. It never replaces a list that came
// meanwhile (the mail client's, made while the copy was written).
static bool createlist(std::string_view dir, file &master, const std::string &listpath) {
  say(stream::out, text::creating, dir);
  if (!seekstart(master)) {
    say(stream::err, text::cantread, mastername);
    return false;
  }
  tempfile t;
  if (!opentemp(dir, t, nullptr)) return false;
  textin in = reader(master);
  textout out = writer(t.f);
  copytext(in, out);
  if (in.failed()) {
    say(stream::err, text::cantread, mastername);
    return false;
  }
  if (!finish(dir, t, out)) return false;
  switch (placenew(t.path, listpath)) {
    case placement::placed:
      t.ours = false;
      return settle(dir);
    case placement::exists:
      say(stream::err, text::cantcreate, shown(dir, listname));
      return false;
    case placement::failed:
      break;
  }
  say(stream::err, text::cantwrite, shown(dir, listname));
  return false;
}

enum class merged { done, changed, failed };

// Writes the merge of the master and the list at listpath into t, flushed
// to disk: changed when the list is no longer the file that was read (the
// mail client added a word meanwhile).
static merged mergeinto(std::string_view dir, file &master, const std::string &listpath,
                        tempfile &t) {
  file previous = openread(listpath);
  filestamp read, now;
  if (!previous || !stampof(previous, &read)) {
    say(stream::err, text::cantread, shown(dir, listname));
    return merged::failed;
  }
  if (!seekstart(master)) {
    say(stream::err, text::cantread, mastername);
    return merged::failed;
  }
  if (!opentemp(dir, t, &previous)) return merged::failed;
  textin m = reader(master), p = reader(previous);
  textout out = writer(t.f);
  mergelists(m, p, out);
  // A list read short would lose entries: no new list then.
  if (m.failed() || p.failed()) {
    say(stream::err, text::cantread, m.failed() ? std::string(mastername) : shown(dir, listname));
    return merged::failed;
  }
  if (!finish(dir, t, out)) return merged::failed;
  previous = file();
  if (!stampof(listpath, &now)) {
    say(stream::err, text::cantread, shown(dir, listname));
    return merged::failed;
  }
  return now == read ? merged::done : merged::changed;
}

// The new list is written aside and flushed; only then is the previous list
// given the backup's name as well (a link, or a copy) and the new one moved
// onto the list's name in one step. Killed at any moment, the account keeps
// its complete previous list under "tvign.tlx" or its complete new one, and
// its previous list under "tvign.tlx" or "tvign.bak".
static bool updatelist(std::string_view dir, file &master, const std::string &listpath) {
  say(stream::out, text::updating, dir);
  tempfile t;
  for (int round = 1;; ++round) {
    merged got = mergeinto(dir, master, listpath, t);
    if (got == merged::failed) return false;
    if (got == merged::done) break;
    if (round == merges) {  // it keeps changing: another program is at work on it
      say(stream::err, text::cantread, shown(dir, listname));
      return false;
    }
    t.drop();
  }
  std::string backpath;
  if (lookup(dir, backname, &backpath) != presence::absent &&
      removefile(backpath) == removal::refused) {
    say(stream::err, text::cantremove, shown(dir, backname));
    return false;
  }
  if (!keepas(listpath, backpath)) {
    say(stream::err, text::cantcreate, shown(dir, backname));
    return false;
  }
  // The backup's name on disk before the list's name leaves the old list.
  if (!settle(dir)) return false;
  if (!replacefile(t.path, listpath)) {
    say(stream::err, text::cantwrite, shown(dir, listname));
    return false;
  }
  t.ours = false;  // the list's now, whatever follows
  return settle(dir);
}

bool refreshaccount(std::string_view dir, file &master, const std::string &masterpath) {
  owner rights;
  std::string listpath;
  if (!actas(dir, &rights)) {
    say(stream::err, text::cantread, shown(dir, listname));
    return false;
  }
  // Nothing goes into the account that its owner could not read.
  if (rights.taken && !canread(masterpath)) {
    say(stream::err, text::cantread, mastername);
    return false;
  }
  hold lock;
  if (!lockaccount(dir, &lock)) {
    say(stream::err, text::running);
    return false;
  }
  switch (lookup(dir, listname, &listpath)) {
    case presence::present:
      return updatelist(dir, master, listpath);
    case presence::absent:
      return createlist(dir, master, listpath);
    case presence::unknown:
      break;
  }
  // Whether the account has a list cannot be told: a list taken for
  // missing would be replaced by a copy of the master.
  say(stream::err, text::cantread, shown(dir, listname));
  return false;
}
