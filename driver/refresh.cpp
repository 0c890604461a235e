#include "refresh.h"

#include <algorithm>
#include <cstdint>
#include <utility>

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
  const account &a;
  file f;
  // Tells another run that this is no leftover and, once it is the list,
  // that a run is at work on the list: held until the run leaves it.
  file lock;
  bool ours = false;  // created by us, and not yet given the list's name
  explicit tempfile(const account &a) : a(a) {}
  // It has the list's name now.
  void placed() { ours = false; }
  void drop() {
    f = file();  // closed first: an open file may not be removable
    lock = file();
    if (ours) removefile(a, tempname);
    ours = false;
  }
  ~tempfile() { drop(); }
};

// Creates the account's temporary file. One there already is a leftover of
// a run that ended before its time, which goes, or the file of a run at
// work, of either program, from another base directory that leads here.
static bool opentemp(tempfile &t, const file *like) {
  const account &a = t.a;
  switch (removetemp(a, tempname)) {
    case removal::held:
      return fail(text::running, {});
    case removal::refused:
      return fail(text::cantremove, shown(a.path, tempname));
    case removal::removed:
    case removal::absent:
      break;
  }
  t.f = createnew(a, tempname, like);
  if (!t.f) return fail(text::cantcreate, shown(a.path, listname));
  // Not ours where another run found it first, unlocked, and took it for a
  // leftover: that run works in the account now.
  if (!holdnew(a, tempname, t.f, &t.lock)) return fail(text::running, {});
  t.ours = true;
  return true;
}

// Ends writing the temporary file: every byte on disk, or an error.
static bool finish(tempfile &t, textout &out) {
  if (flush(out) && commit(t.f)) return true;
  return fail(text::cantwrite, shown(t.a.path, listname));
}

// The names given in the account made last: the list's name is only as
// safe as the directory that holds it.
static bool settle(const account &a) {
  if (syncdir(a)) return true;
  return fail(text::cantwrite, shown(a.path, listname));
}

// A first list, a copy of the master. It never replaces a list that came
// meanwhile (the mail client's, made while the copy was written).
static bool createlist(const account &a, file &master) {
  say(stream::out, text::creating, a.path);
  if (!seekstart(master)) return fail(text::cantread, mastername);
  tempfile t(a);
  if (!opentemp(t, nullptr)) return false;
  textin in = reader(master);
  textout out = writer(t.f);
  copytext(in, out);
  if (in.failed()) return fail(text::cantread, mastername);
  if (!finish(t, out)) return false;
  switch (placenew(a, tempname, listname)) {
    case placement::placed:
      t.placed();
      return settle(a);
    case placement::exists:
      return fail(text::cantcreate, shown(a.path, listname));
    case placement::failed:
      break;
  }
  return fail(text::cantwrite, shown(a.path, listname));
}

// The list as the merge read it: open, and its state then.
struct readlist {
  file f;
  filestamp stamp;
};

// Writes the merge of the master and the list named list into t, flushed
// to disk, where it differs from the list by a byte; where it gives the
// list's own bytes, t is never made (t.ours stays false). The list read
// stays open as *previous. *changed: the list is no longer the file that
// was read (the mail client added a word meanwhile).
static bool mergeinto(account &a, file &master, std::string_view list, readlist *previous,
                      tempfile &t, bool *changed) {
  previous->f = openread(a, list);
  file &old = previous->f;
  filestamp now;
  if (!old) return fail(text::cantread, shown(a.path, listname));
  // A run of the other program that reaches the account from another base
  // directory is met here, before either has written a byte.
  if (!marklist(old, &a)) return fail(text::running, {});
  if (!stampof(old, &previous->stamp)) return fail(text::cantread, shown(a.path, listname));
  if (!seekstart(master)) return fail(text::cantread, mastername);
  // The list is read as far as its size when it was looked at: where it
  // has grown since, the look after the merge tells, and it is merged again.
  // A read past that size would cost a call for every account.
  const std::uint64_t size = previous->stamp.size;
  textin m = reader(master);
  textin p([&old, size, at = std::uint64_t{0}](char *buf, std::size_t n) mutable {
    std::ptrdiff_t got = at < size ? readsome(old, buf, clamp(n, size - at)) : 0;
    at += got > 0 ? static_cast<std::uint64_t>(got) : 0;
    return got;
  });
  bool said = false;  // the temporary file could not be made, and it was said why
  ifchanged to(
      [&old, size](std::uint64_t at, char *buf, std::size_t n) {
        return at < size ? readat(old, at, buf, clamp(n, size - at)) : 0;
      },
      [&]() -> writefn {
        if (!opentemp(t, &old)) return said = true, writefn();
        return [&t](const char *buf, std::size_t n) { return writeall(t.f, buf, n); };
      });
  textout out([&to](const char *buf, std::size_t n) { return to.write(buf, n); });
  mergelists(m, p, out);
  const bool written = flush(out) && to.end();
  if (said) return false;
  // A list read short would lose entries: no new list then.
  if (m.failed()) return fail(text::cantread, mastername);
  if (p.failed() || to.oldfailed()) return fail(text::cantread, shown(a.path, listname));
  if (!written || (to.made() && !commit(t.f)))
    return fail(text::cantwrite, shown(a.path, listname));
  if (!stampof(a, list, &now)) return fail(text::cantread, shown(a.path, listname));
  *changed = now != previous->stamp;
  return true;
}

// Whether the previous list, still open, was written to since it was read:
// a mail client that had it open goes on adding there, whatever name it
// has now. Its change time is left out: the backup's link and the move
// change it too.
static bool grown(const account &a, readlist &previous, bool *changed) {
  filestamp now;
  if (!stampof(previous.f, &now)) return fail(text::cantread, shown(a.path, listname));
  *changed = now.size != previous.stamp.size || now.modified != previous.stamp.modified;
  previous.stamp = now;
  return true;
}

// Merges into the new list named list what the previous list holds now: a
// word added there after it was read, up to the move, ends in the list.
// The new list's header stands, as it comes first. held: the lock of the
// list placed last, which goes to each new one.
static bool catchup(const account &a, std::string_view list, readlist &previous, file &held) {
  bool behind = false;  // the list lacks something the previous one has now
  for (int round = 1;; ++round) {
    bool changed = false;
    if (!grown(a, previous, &changed)) return false;
    behind = behind || changed;
    if (!behind) return true;
    if (round > merges) return fail(text::cantread, shown(a.path, listname));
    readlist current;
    current.f = openread(a, list);
    if (!current.f || !stampof(current.f, &current.stamp) || !seekstart(previous.f))
      return fail(text::cantread, shown(a.path, listname));
    tempfile t(a);
    if (!opentemp(t, &current.f)) return false;
    textin m = reader(current.f), p = reader(previous.f);
    textout out = writer(t.f);
    mergelists(m, p, out);
    if (m.failed() || p.failed()) return fail(text::cantread, shown(a.path, listname));
    if (!finish(t, out)) return false;
    filestamp now;
    if (!stampof(a, list, &now) || now != current.stamp) continue;  // changed again: once more
    if (!replacefile(a, tempname, list)) return fail(text::cantwrite, shown(a.path, listname));
    t.placed();
    held = std::move(t.lock);
    if (!settle(a)) return false;
    behind = false;
  }
}

// The new list is written aside and flushed; only then is the previous list
// given the backup's name as well (a link, or a copy) and the new one moved
// onto the list's name in one step. Killed at any moment, the account keeps
// its complete previous list under "tvign.tlx" or its complete new one, and
// its previous list under "tvign.tlx" or "tvign.bak". A list that already
// holds the merge, byte for byte, stays as it is, and so does its backup.
static bool updatelist(account &a, file &master, std::string_view list) {
  say(stream::out, text::updating, a.path);
  tempfile t(a);
  readlist previous;
  for (int round = 1;; ++round) {
    bool changed = false;
    if (!mergeinto(a, master, list, &previous, t, &changed)) return false;
    if (!changed) break;
    // It keeps changing: another program is at work on it.
    if (round == merges) return fail(text::cantread, shown(a.path, listname));
    t.drop();
  }
  if (!t.ours) return true;
  doneread(&previous.f);
  std::string back;
  if (lookup(a, backname, &back) != presence::absent && removefile(a, back) == removal::refused)
    return fail(text::cantremove, shown(a.path, backname));
  if (!keepas(a, list, back)) return fail(text::cantcreate, shown(a.path, backname));
  // The backup's name on disk before the list's name leaves the old list.
  if (!settle(a)) return false;
  if (!replacefile(a, tempname, list)) return fail(text::cantwrite, shown(a.path, listname));
  t.placed();  // the list's now, whatever follows
  // Where the previous list had to be let go once merged (Windows), nobody
  // could write it while it was open; the moment after is not looked at.
  return settle(a) && (!previous.f || catchup(a, list, previous, t.lock));
}

bool refreshaccount(std::string_view dir, file &master) {
  account a;
  if (!openaccount(dir, &a)) return fail(text::cantread, shown(dir, listname));
  // Nothing goes into the account that its owner could not read: the
  // master itself, not what its name leads to now.
  if (a.rights.taken && !canread(master)) return fail(text::cantread, mastername);
  if (!lockaccount(&a)) return fail(text::running, {});
  std::string list;
  switch (lookup(a, listname, &list)) {
    case presence::present:
      return updatelist(a, master, list);
    case presence::absent:
      return createlist(a, master);
    case presence::unknown:
      break;
  }
  // Whether the account has a list cannot be told: a list taken for
  // missing would be replaced by a copy of the master.
  return fail(text::cantread, shown(dir, listname));
}
