#include "refresh.h"

#include <algorithm>
#include <cstdint>

#include "ifchanged.h"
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

// Reports an error, which ends the run: false, for the caller to return.
static bool fail(std::string_view text, std::string_view what) {
  say(stream::err, text, what);
  return false;
}

static textin reader(file &f) {
  return textin([&f](char *buf, std::size_t n) { return readsome(f, buf, n); });
}

// n, or less where only left bytes are wanted.
static std::size_t clamp(std::size_t n, std::uint64_t left) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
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
  if (removefile(t.path) == removal::refused) return fail(text::cantremove, shown(dir, tempname));
  t.f = createnew(t.path, like);
  if (!t.f) return fail(text::cantcreate, shown(dir, listname));
  t.ours = true;
  return true;
}

// Ends writing the temporary file: every byte on disk, or an error.
static bool finish(std::string_view dir, tempfile &t, textout &out) {
  if (flush(out) && commit(t.f)) return true;
  return fail(text::cantwrite, shown(dir, listname));
}

// The names given in dir made last: the list's name is only as safe as the
// directory that holds it.
static bool settle(std::string_view dir) {
  if (syncdir(dir)) return true;
  return fail(text::cantwrite, shown(dir, listname));
}

// A first list, a copy of the master. It never replaces a list that came
// meanwhile (the mail client's, made while the copy was written).
static bool createlist(std::string_view dir, file &master, const std::string &listpath) {
  say(stream::out, text::creating, dir);
  if (!seekstart(master)) return fail(text::cantread, mastername);
  tempfile t;
  if (!opentemp(dir, t, nullptr)) return false;
  textin in = reader(master);
  textout out = writer(t.f);
  copytext(in, out);
  if (in.failed()) return fail(text::cantread, mastername);
  if (!finish(dir, t, out)) return false;
  switch (placenew(t.path, listpath)) {
    case placement::placed:
      t.ours = false;
      return settle(dir);
    case placement::exists:
      return fail(text::cantcreate, shown(dir, listname));
    case placement::failed:
      break;
  }
  return fail(text::cantwrite, shown(dir, listname));
}

// Writes the merge of the master and the list at listpath into t, flushed
// to disk, where it differs from the list by a byte; where it gives the
// list's own bytes, t is never made (t.ours stays false). *changed: the
// list is no longer the file that was read (the mail client added a word
// meanwhile).
static bool mergeinto(std::string_view dir, file &master, const std::string &listpath, tempfile &t,
                      bool *changed) {
  file previous = openread(listpath);
  filestamp read, now;
  if (!previous || !stampof(previous, &read)) return fail(text::cantread, shown(dir, listname));
  if (!seekstart(master)) return fail(text::cantread, mastername);
  // The list is read as far as its size when it was looked at: where it
  // has grown since, the look after the merge tells, and it is merged again.
  // A read past that size would cost a call for every account.
  const std::uint64_t size = read.size;
  textin m = reader(master);
  textin p([&previous, size, at = std::uint64_t{0}](char *buf, std::size_t n) mutable {
    std::ptrdiff_t got = at < size ? readsome(previous, buf, clamp(n, size - at)) : 0;
    at += got > 0 ? static_cast<std::uint64_t>(got) : 0;
    return got;
  });
  bool said = false;  // the temporary file could not be made, and it was said why
  ifchanged to(
      [&previous, size](std::uint64_t at, char *buf, std::size_t n) {
        return at < size ? readat(previous, at, buf, clamp(n, size - at)) : 0;
      },
      [&]() -> writefn {
        if (!opentemp(dir, t, &previous)) return said = true, writefn();
        return [&t](const char *buf, std::size_t n) { return writeall(t.f, buf, n); };
      });
  textout out([&to](const char *buf, std::size_t n) { return to.write(buf, n); });
  mergelists(m, p, out);
  const bool written = flush(out) && to.end();
  if (said) return false;
  // A list read short would lose entries: no new list then.
  if (m.failed()) return fail(text::cantread, mastername);
  if (p.failed() || to.oldfailed()) return fail(text::cantread, shown(dir, listname));
  if (!written || (to.made() && !commit(t.f))) return fail(text::cantwrite, shown(dir, listname));
  previous = file();
  if (!stampof(listpath, &now)) return fail(text::cantread, shown(dir, listname));
  *changed = now != read;
  return true;
}

// The new list is written aside and flushed; only then is the previous list
// given the backup's name as well (a link, or a copy) and the new one moved
// onto the list's name in one step. Killed at any moment, the account keeps
// its complete previous list under "tvign.tlx" or its complete new one, and
// its previous list under "tvign.tlx" or "tvign.bak". A list that already
// holds the merge, byte for byte, stays as it is, and so does its backup.
static bool updatelist(std::string_view dir, file &master, const std::string &listpath) {
  say(stream::out, text::updating, dir);
  tempfile t;
  for (int round = 1;; ++round) {
    bool changed = false;
    if (!mergeinto(dir, master, listpath, t, &changed)) return false;
    if (!changed) break;
    // It keeps changing: another program is at work on it.
    if (round == merges) return fail(text::cantread, shown(dir, listname));
    t.drop();
  }
  if (!t.ours) return true;
  std::string backpath;
  if (lookup(dir, backname, &backpath) != presence::absent &&
      removefile(backpath) == removal::refused)
    return fail(text::cantremove, shown(dir, backname));
  if (!keepas(listpath, backpath)) return fail(text::cantcreate, shown(dir, backname));
  // The backup's name on disk before the list's name leaves the old list.
  if (!settle(dir)) return false;
  if (!replacefile(t.path, listpath)) return fail(text::cantwrite, shown(dir, listname));
  t.ours = false;  // the list's now, whatever follows
  return settle(dir);
}

bool refreshaccount(std::string_view dir, file &master, const std::string &masterpath) {
  owner rights;
  std::string listpath;
  if (!actas(dir, &rights)) return fail(text::cantread, shown(dir, listname));
  // Nothing goes into the account that its owner could not read.
  if (rights.taken && !canread(masterpath)) return fail(text::cantread, mastername);
  hold lock;
  if (!lockaccount(dir, &lock)) return fail(text::running, {});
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
  return fail(text::cantread, shown(dir, listname));
}
