#include "refresh.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "ifchanged.h"
#include "locks.h"
#include "memory.h"
#include "merge.h"
#include "moves.h"
#include "texts.h"

constexpr std::string_view listname = "tvign.tlx";
constexpr std::string_view backname = "tvign.bak";
// The program's own name for a list being written: any other file of the
// account directory may belong to another program.
constexpr std::string_view tempname = "lexi-maj.tmp";
// Where a new list is written while a leftover holds the temporary name,
// which keeps it until the list that has its words is on disk. One found
// beside a leftover is a run's that ended before its time, and holds no
// word the leftover, the list, the backup and the master lack: it goes
// unread. (Never the backup's name: a missing list is made from it.)
constexpr std::string_view newname = "lexi-maj.new";
// How often a list that changes while it is merged is merged again.
constexpr int merges = 3;

// A file as messages name it: relative to the base directory, with a
// backslash, on every platform.
static std::string shown(std::string_view dir, std::string_view name) {
  std::string s(dir);
  s += '\\';
  return s += name;
}

// The streams of a merge: what stands for the master (the master, or the
// list placed last), the list merged into it, and the new list written.
enum class side { none, master, list, output };

// The first failure a merge's reads and writes met, kept as they met it:
// the merge goes on with its other streams, whose operations tell nothing
// of it. One for each merge, which its readers and writers are given.
struct mergeio {
  side first = side::none;
  failure why;
  // got, the result of a read or write on side s, its failure kept where
  // it is the first.
  std::ptrdiff_t note(side s, std::ptrdiff_t got) {
    if (got < 0 && first == side::none) first = s, why = lastfailure();
    return got;
  }
  bool note(side s, bool done) { return note(s, done ? 0 : std::ptrdiff_t{-1}) == 0; }
};

// What cut a merge short, once it has ended: the first failure its reads
// and writes met or, where none did, a stream that ended failed all the
// same, a line or the output having outgrown the memory. side::none where
// the merge is whole.
struct mergecut {
  side at = side::none;
  failure why;
  explicit operator bool() const { return at != side::none; }
};
static mergecut cutshort(const mergeio &io, bool master, bool list, bool output) {
  if (io.first != side::none && (master || list || output)) return {io.first, io.why};
  if (master) return {side::master, nomemory()};
  if (list) return {side::list, nomemory()};
  if (output) return {side::output, nomemory()};
  return {};
}

// The line that gives a reason of the program's own.
static std::string_view ownreason(cause why) {
  switch (why) {
    case cause::link:
      return text::linkrefused;
    case cause::shared:
      return text::shareddir;
    case cause::notfile:
      return text::notfile;
    case cause::changing:
      return text::changing;
    case cause::system:
      break;
  }
  return {};
}

bool fail(std::string_view text, std::string_view what, failure why) {
  say(stream::err, text, what);
  if (why.why == cause::system)
    say(stream::err, text::reason, syswords(why.code));  // the system's words: data
  else
    say(stream::err, ownreason(why.why));
  return false;
}

// Reports what cut a merge short, the file each stream stands for named
// as given: true where nothing did.
static bool whole(const mergecut &cut, std::string_view master, std::string_view list,
                  std::string_view output) {
  switch (cut.at) {
    case side::master:
      return fail(text::cantread, master, cut.why);
    case side::list:
      return fail(text::cantread, list, cut.why);
    case side::output:
      return fail(text::cantwrite, output, cut.why);
    case side::none:
      break;
  }
  return true;
}

bool busy() {
  say(stream::err, text::running);
  return false;
}

// Reports an error that ends the account's update.
enum class outcome { done, again, failed };
static outcome stop(std::string_view text, std::string_view what, failure why = lastfailure()) {
  fail(text, what, why);
  return outcome::failed;
}

// The reason where a list kept changing while it was merged.
constexpr failure unsettled{cause::changing, 0};

static textin reader(file &f, mergeio &io, side s) {
  return textin([&f, &io, s](char *buf, std::size_t n) { return io.note(s, readsome(f, buf, n)); });
}

// n, or less where only left bytes are wanted.
static std::size_t clamp(std::size_t n, std::uint64_t left) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
}

static textout writer(file &f, mergeio &io) {
  return textout([&f, &io](const char *buf, std::size_t n) {
    return io.note(side::output, writeall(f, buf, n));
  });
}

// A new list written under a temporary name: it takes the list's name only
// once complete and on disk, and is removed if the run ends before. Where a
// leftover holds the temporary name, the new list is written under a name
// of its own, and then takes the list's (a creation) or the temporary one
// (an update).
struct tempfile {
  const account &a;
  std::string name{tempname};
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
    if (ours) removefile(a, name);
    ours = false;
  }
  ~tempfile() { drop(); }
};

// Clears name, a file of the program's own that a run left: false, said,
// where a live run has it, or it stays. *removed: it was there.
static bool cleared(const account &a, std::string_view name, bool *removed = nullptr) {
  switch (removetemp(a, name)) {
    case removal::held:
      return busy();
    case removal::refused:
      return fail(text::cantremove, shown(a.path, name));
    case removal::removed:
      if (removed) *removed = true;
      break;
    case removal::absent:
      break;
  }
  return true;
}

// Creates the account's temporary file. One there already is a leftover of
// a run that ended before its time, which goes, or the file of a run at
// work, of either program, from another base directory that leads here.
static bool opentemp(tempfile &t, const file *like) {
  const account &a = t.a;
  if (!cleared(a, t.name)) return false;
  t.f = createnew(a, t.name, like);
  if (!t.f) return fail(text::cantcreate, shown(a.path, listname));
  // Not ours where another run found it first, unlocked, and took it for a
  // leftover: that run works in the account now.
  if (!holdnew(a, t.name, t.f, &t.lock)) return busy();
  t.ours = true;
  return true;
}

// The names given in the account made last: the list's name is only as
// safe as the directory that holds it.
static bool settle(const account &a) {
  if (syncdir(a)) return true;
  return fail(text::cantwrite, shown(a.path, listname));
}

// Whether two looks saw the same file, whatever its names. Both are names
// of one directory, on one volume: a volume not told (Wine, through a
// handle to a file renamed since) is taken for it.
static bool samefile(const filestamp &x, const filestamp &y) {
  return (x.volume == y.volume || x.volume == 0 || y.volume == 0) && x.index == y.index;
}

// Whether a look at a list saw it as it was read: the same file, its size
// and time of last change. Its change time is left out: the backup's link
// and a swap change it too.
static bool asread(const filestamp &now, const filestamp &read) {
  return samefile(now, read) && now.size == read.size && now.modified == read.modified;
}

// A temporary file found in the account, which may hold words no list has
// yet: a list a swap brought out of the list's name, or one a run or a
// power cut left. Open, locked, until its words are in the list.
struct leftfile {
  file f;
  std::string words;  // its complete lines: a last one without line end is cut short
};

// Takes the words of the leftover open as left: false, said, on an error.
// A leftover larger than a string can hold (2 GiB in the 32-bit Windows
// program) or than the memory to be had is one that cannot be read.
static bool takewords(const account &a, leftfile *left) {
  char buf[1 << 16];
  std::string &w = left->words;
  for (;;) {
    std::ptrdiff_t got = readsome(left->f, buf, sizeof buf);
    if (got < 0) return fail(text::cantread, shown(a.path, tempname));
    if (got == 0) break;
    if (!appendwhole(w, buf, static_cast<std::size_t>(got)))
      return fail(text::cantread, shown(a.path, tempname), nomemory());
  }
  w.resize(w.rfind('\n') + 1);  // npos + 1: nothing
  // Its header counts for nothing: the list keeps its own, or the master's.
  if (!w.empty() && w[0] == '#') w.erase(0, w.find('\n') + 1);
  return true;
}

// A reader of bytes held in memory.
static textin frombytes(std::string_view bytes) {
  return textin([bytes](char *buf, std::size_t n) mutable {
    n = std::min(n, bytes.size());
    std::copy_n(bytes.data(), n, buf);
    bytes.remove_prefix(n);
    return static_cast<std::ptrdiff_t>(n);
  });
}

// The master merged with the leftover's words, in memory: what the merge
// into the list then takes as its master. False, said, on an error.
static bool withleftover(file &master, const leftfile &left, std::string *merged) {
  if (!seekstart(master)) return fail(text::cantread, mastername);
  mergeio io;
  textin m = reader(master, io, side::master), w = frombytes(left.words);
  bool enough = true;
  textout out([merged, &enough](const char *buf, std::size_t n) {
    return enough = enough && appendwhole(*merged, buf, n);
  });
  mergelists(m, w, out);
  const bool written = flush(out) && enough;
  if (mergecut cut = cutshort(io, m.failed(), false, !written))
    return fail(text::cantread, mastername, cut.why);
  return true;
}

// Whether every entry of the leftover is in the master or in the list
// named list already: it then adds nothing, and goes as it is, the list's
// backup kept as for any update. The leftover's own header counts for
// nothing, as the merge leaves it out.
static bool addsnothing(const account &a, file &master, std::string_view list, const leftfile &left,
                        bool *nothing) {
  std::set<std::string, std::less<>> entries;
  auto strike = [&entries](textin &in) {
    for (std::string_view l = in.nextline(); !l.empty() && !entries.empty(); l = in.nextline())
      if (auto at = entries.find(l); at != entries.end()) entries.erase(at);
  };
  try {
    textin w = frombytes(left.words);
    bool first = true;
    for (std::string_view l = w.nextline(); !l.empty(); l = w.nextline(), first = false)
      if (l.size() > 2 && !(first && l[0] == '#')) entries.emplace(l);
  } catch (const std::bad_alloc &) {
    *nothing = false;  // the merge then takes them all
    return true;
  }
  if (!entries.empty()) {
    if (!seekstart(master)) return fail(text::cantread, mastername);
    mergeio io;
    textin m = reader(master, io, side::master);
    strike(m);
    if (mergecut cut = cutshort(io, m.failed(), false, false))
      return fail(text::cantread, mastername, cut.why);
  }
  if (!entries.empty()) {
    file l = openread(a, list);
    if (!l) return fail(text::cantread, shown(a.path, listname));
    mergeio io;
    textin p = reader(l, io, side::list);
    strike(p);
    if (mergecut cut = cutshort(io, false, p.failed(), false))
      return fail(text::cantread, shown(a.path, listname), cut.why);
  }
  *nothing = entries.empty();
  return true;
}

// A first list: a copy of the master or, where the account keeps a backup
// (a list removed, or a move that a power cut left half done), the master
// merged into that backup, which stays. A leftover's words come in too: it
// keeps its name, and goes once the list that holds them is on disk. It
// never replaces a list that came meanwhile (the mail client's, made while
// it was written).
static bool createlist(const account &a, file &master, leftfile &left) {
  std::string more;
  if (left.f && (!takewords(a, &left) || !withleftover(master, left, &more))) return false;
  std::string back;
  file backup;
  switch (lookup(a, backname, &back)) {
    case presence::present:
      backup = openread(a, back);
      if (!backup) return fail(text::cantread, shown(a.path, backname));
      break;
    case presence::absent:
      break;
    case presence::unknown:
      return fail(text::cantread, shown(a.path, backname));
  }
  if (more.empty() && !seekstart(master)) return fail(text::cantread, mastername);
  tempfile t(a);
  if (left.f) t.name = newname;
  if (!opentemp(t, backup ? &backup : nullptr)) return false;
  mergeio io;
  textin in = more.empty() ? reader(master, io, side::master) : frombytes(more);
  textout out = writer(t.f, io);
  bool backupcut = false;
  if (backup) {
    textin p = reader(backup, io, side::list);
    mergelists(in, p, out);
    backupcut = p.failed();
  } else {
    copytext(in, out);
  }
  const bool written = flush(out);
  if (!whole(cutshort(io, in.failed(), backupcut, !written), mastername, shown(a.path, backname),
             shown(a.path, listname)))
    return false;
  if (!commit(t.f)) return fail(text::cantwrite, shown(a.path, listname));
  switch (placenew(a, t.name, listname)) {
    case placement::placed:
      t.placed();
      if (!settle(a)) return false;
      if (!left.f) return true;
      // its words are in the list, on disk
      if (dropleftover(a, tempname, &left.f) == removal::refused)
        return fail(text::cantremove, shown(a.path, tempname));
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

// Writes the merge of the master (or of more, the master with a leftover's
// words) and the list named list into t, flushed to disk, where it differs
// from the list by a byte; where it gives the list's own bytes, t is never
// made (t.ours stays false). The list read stays open as *previous.
// *changed: the list is no longer the file that was read (the mail client
// added a word meanwhile).
static bool mergeinto(account &a, file &master, const std::string &more, std::string_view list,
                      readlist *previous, tempfile &t, bool *changed) {
  previous->f = openread(a, list);
  file &old = previous->f;
  filestamp now;
  if (!old) return fail(text::cantread, shown(a.path, listname));
  // A run of the other program that reaches the account from another base
  // directory is met here, before either has written a byte.
  if (!marklist(old, list, &a)) return busy();
  if (!stampof(old, &previous->stamp)) return fail(text::cantread, shown(a.path, listname));
  if (more.empty() && !seekstart(master)) return fail(text::cantread, mastername);
  // The list is read as far as its size when it was looked at: where it
  // has grown since, the look after the merge tells, and it is merged again.
  // A read past that size would cost a call for every account.
  const std::uint64_t size = previous->stamp.size;
  mergeio io;
  textin m = more.empty() ? reader(master, io, side::master) : frombytes(more);
  textin p([&old, &io, size, at = std::uint64_t{0}](char *buf, std::size_t n) mutable {
    std::ptrdiff_t got =
        at < size ? io.note(side::list, readsome(old, buf, clamp(n, size - at))) : 0;
    at += got > 0 ? static_cast<std::uint64_t>(got) : 0;
    return got;
  });
  bool said = false;  // the temporary file could not be made, and it was said why
  ifchanged to(
      [&old, &io, size](std::uint64_t at, char *buf, std::size_t n) {
        return at < size ? io.note(side::list, readat(old, at, buf, clamp(n, size - at))) : 0;
      },
      [&]() -> writefn {
        if (!opentemp(t, &old)) return said = true, writefn();
        return [&t, &io](const char *buf, std::size_t n) {
          return io.note(side::output, writeall(t.f, buf, n));
        };
      });
  textout out([&to](const char *buf, std::size_t n) { return to.write(buf, n); });
  mergelists(m, p, out);
  const bool written = flush(out) && to.end();
  if (said) return false;
  // A list read short would lose entries: no new list then.
  if (!whole(cutshort(io, m.failed(), p.failed() || to.oldfailed(), !written), mastername,
             shown(a.path, listname), shown(a.path, listname)))
    return false;
  if (to.made() && !commit(t.f)) return fail(text::cantwrite, shown(a.path, listname));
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
// list placed last, which goes to each new one. Each new one takes the
// name by a swap where names swap: the list placed last comes out, and
// goes where it is as it was looked at before the swap; one the client
// saved to since stays, a leftover for the next round (again).
static outcome catchup(const account &a, std::string_view list, readlist &previous, file &held) {
  bool behind = false;  // the list lacks something the previous one has now
  for (int round = 1;; ++round) {
    bool changed = false;
    if (!grown(a, previous, &changed)) return outcome::failed;
    behind = behind || changed;
    if (!behind) return outcome::done;
    if (round > merges) return stop(text::cantread, shown(a.path, listname), unsettled);
    // The list placed last is read through its lock's handle, which may
    // read it: another open, sharing no writes, would meet that handle's
    // (Windows). A list the client put in its place meanwhile is opened.
    readlist current;
    filestamp named;
    const bool placed = held && stampof(held, &current.stamp) && stampof(a, list, &named) &&
                        samefile(current.stamp, named);
    if (placed) {
      current.stamp = named;  // as the name tells it, to compare with the name's later
    } else {
      current.f = openread(a, list);
      if (!current.f || !stampof(current.f, &current.stamp))
        return stop(text::cantread, shown(a.path, listname));
    }
    file &now = placed ? held : current.f;
    if (!seekstart(now) || !seekstart(previous.f))
      return stop(text::cantread, shown(a.path, listname));
    tempfile t(a);
    if (!opentemp(t, &now)) return outcome::failed;
    mergeio io;
    textin m = reader(now, io, side::master), p = reader(previous.f, io, side::list);
    textout out = writer(t.f, io);
    mergelists(m, p, out);
    const std::string lists = shown(a.path, listname);  // both lists and the new one
    if (!whole(cutshort(io, m.failed(), p.failed(), !flush(out)), lists, lists, lists))
      return outcome::failed;
    if (!commit(t.f)) return stop(text::cantwrite, shown(a.path, listname));
    if (!stampof(a, list, &named) || named != current.stamp) continue;  // changed again: once more
    // The list placed last is let go: a file open may not be replaced
    // (Windows). The new one's lock stands for it from the move on.
    held = file();
    current.f = file();
    switch (swapnames(a, tempname, list)) {
      case exchange::done: {
        t.placed();
        held = std::move(t.lock);
        if (!settle(a)) return outcome::failed;
        filestamp out;
        if (!stampof(a, tempname, &out)) return stop(text::cantread, shown(a.path, listname));
        if (!asread(out, named)) return outcome::again;
        if (removefile(a, tempname) == removal::refused)
          return stop(text::cantremove, shown(a.path, tempname));
        break;
      }
      case exchange::unable:
        if (!replacefile(a, tempname, list)) return stop(text::cantwrite, shown(a.path, listname));
        t.placed();
        held = std::move(t.lock);
        break;
      case exchange::failed:
        return stop(text::cantwrite, shown(a.path, listname));
    }
    if (!settle(a)) return outcome::failed;
    behind = false;
  }
}

// Removes a leftover whose words are in the list, on disk.
static outcome droptemp(const account &a) {
  bool removed = false;
  if (!cleared(a, tempname, &removed)) return outcome::failed;
  return !removed || settle(a) ? outcome::done : outcome::failed;
}

// Whether the list named list is still the one read, looked at just before
// a move that would replace it: again where the client saved it since.
static outcome stillread(const account &a, std::string_view list, const filestamp &read) {
  filestamp now;
  if (!stampof(a, list, &now)) return stop(text::cantread, shown(a.path, listname));
  return asread(now, read) ? outcome::done : outcome::again;
}

// Where the list's name came to a new list by a swap, the file that comes
// out under the temporary name is the list as it was at that moment. Where
// that is the list that was merged, as it was read, it goes: the backup
// holds it. Else the mail client saved the list meanwhile: what came out
// is never put back under the list's name, which the new list keeps (the
// client may have saved to it already); it stays under the temporary name,
// a leftover whose words the next round merges.
static outcome cameout(account &a, const readlist &previous) {
  filestamp out;
  file back = openread(a, tempname);
  bool same = back && stampof(back, &out) && asread(out, previous.stamp);
  back = file();
  if (!same) {
    a.listmark = file();  // it marks what is no longer the list, but a leftover
    return settle(a) ? outcome::again : outcome::failed;
  }
  if (removefile(a, tempname) == removal::refused)
    return stop(text::cantremove, shown(a.path, tempname));
  return settle(a) ? outcome::done : outcome::failed;
}

// The new list is written aside and flushed; only then is the previous list
// given the backup's name as well (a link, or a copy) and the new one given
// the list's name in one step. Killed at any moment, the account keeps its
// complete previous list under "tvign.tlx" or its complete new one, and its
// previous list under "tvign.tlx" or "tvign.bak". A list that already holds
// the merge, byte for byte, stays as it is, and so does its backup. A
// leftover's words are merged too; where the list holds them already, it
// goes.
static outcome updatelist(account &a, file &master, std::string_view list, leftfile &left) {
  std::string more;
  bool staged = false;     // a leftover's words are merged: it goes only once they are in the list
  bool dropafter = false;  // a leftover that adds nothing: it goes once the list is marked
  if (left.f) {
    filestamp l, there;
    // a second name of the list itself: its words are there
    if (stampof(left.f, &l) && stampof(a, list, &there) && samefile(l, there)) {
      if (dropleftover(a, tempname, &left.f) == removal::refused)
        return stop(text::cantremove, shown(a.path, tempname));
    } else {
      if (!takewords(a, &left)) return outcome::failed;
      bool nothing = false;
      if (!addsnothing(a, master, list, left, &nothing)) return outcome::failed;
      if (nothing) {
        // it goes once the list is marked, so that a run that meets another
        // there has touched nothing
        dropafter = true;
        left.words.clear();
      } else {
        if (!withleftover(master, left, &more)) return outcome::failed;
        staged = true;
      }
      // Read: let go, as an open file keeps a second name of it (the
      // backup) from going (Windows). Its name stays until its words are in
      // the list.
      left.f = file();
    }
  }
  tempfile t(a);
  // The leftover keeps the temporary name until the new list, which has its
  // words, takes it from it: that is written under a name of its own, never
  // the backup's, from which a missing list is made.
  std::string back;
  if (staged) t.name = newname;
  readlist previous;
  for (int round = 1;; ++round) {
    bool changed = false;
    if (!mergeinto(a, master, more, list, &previous, t, &changed)) return outcome::failed;
    // (where the merge made a new list, making it took the name from it)
    if (dropafter && !t.ours) {
      if (outcome o = droptemp(a); o != outcome::done) return o;
    }
    dropafter = false;
    if (!changed) break;
    // It keeps changing: another program is at work on it.
    if (round == merges) return stop(text::cantread, shown(a.path, listname), unsettled);
    t.drop();
  }
  if (!t.ours) return staged ? droptemp(a) : outcome::done;  // the list has every word
  doneread(&previous.f);
  if (staged) {
    // The new list takes the temporary name from the leftover in one step:
    // a cut then leaves it, with the leftover's words, as the leftover.
    switch (swapnames(a, t.name, tempname)) {
      case exchange::done:
        // It is the leftover now, whose words only it holds: an error from
        // here on leaves it for the next run, never removes it. What came
        // out, the leftover that was, has its words in it, on disk.
        t.name = tempname;
        t.placed();
        if (!settle(a)) return outcome::failed;
        if (removefile(a, newname) == removal::refused)
          return stop(text::cantremove, shown(a.path, newname));
        if (!settle(a)) return outcome::failed;
        break;
      case exchange::unable:
        // No swap here: the new list, which holds every word of the list and
        // of the leftover, takes the backup's name, then replaces the list,
        // and the leftover goes once it is on disk. A move cut half done
        // (FAT) leaves no list, the new one under the backup's name and the
        // leftover, all of which the next run merges: a missing list is made
        // from the backup. The list it replaced is kept under no name.
        if (lookup(a, backname, &back) == presence::unknown)
          return stop(text::cantread, shown(a.path, backname));
        if (!replacefile(a, t.name, back)) return stop(text::cantwrite, shown(a.path, listname));
        t.name = back;
        if (!settle(a)) return outcome::failed;
        // The list looked at just before the move, as below: one the client
        // saved since it was read is merged in a next round, the leftover
        // still there, the new list staying the backup.
        if (outcome o = stillread(a, list, previous.stamp); o != outcome::done) {
          t.placed();
          return o;
        }
        if (!replacefile(a, t.name, list)) return stop(text::cantwrite, shown(a.path, listname));
        t.placed();
        return settle(a) ? droptemp(a) : outcome::failed;
      case exchange::failed:
        return stop(text::cantwrite, shown(a.path, listname));
    }
  }
  if (lookup(a, backname, &back) != presence::absent && removefile(a, back) == removal::refused)
    return stop(text::cantremove, shown(a.path, backname));
  if (!keepas(a, list, back)) return stop(text::cantcreate, shown(a.path, backname));
  // The backup's name on disk before the list's name leaves the old list.
  if (!settle(a)) return outcome::failed;
  switch (swapnames(a, tempname, list)) {
    case exchange::done:
      t.placed();  // what is under the temporary name now is the list that was
      if (outcome o = cameout(a, previous); o != outcome::done) return o;
      break;
    case exchange::unable: {
      // No swap: the list is looked at just before the move, which would
      // replace a list the client saved since it was read.
      if (outcome o = stillread(a, list, previous.stamp); o != outcome::done) {
        t.drop();
        return o;
      }
      if (!replacefile(a, tempname, list)) return stop(text::cantwrite, shown(a.path, listname));
      t.placed();  // the list's now, whatever follows
      if (!settle(a)) return outcome::failed;
      // Where the list was let go once merged (Windows), the backup is it
      // under a second name, where the volume has links: a word the client
      // added to it up to the move is there.
      if (!previous.f) {
        previous.f = openread(a, back);
        filestamp b;
        if (!previous.f || !stampof(previous.f, &b) || !samefile(b, previous.stamp))
          previous.f = file();  // a copy, made when it was as read
      }
      break;
    }
    case exchange::failed:
      return stop(text::cantwrite, shown(a.path, listname));
  }
  // A word written to the previous list after it was read, up to now.
  return previous.f ? catchup(a, list, previous, t.lock) : outcome::done;
}

bool refreshaccount(std::string_view dir, const account &base, file &master,
                    std::string_view name) {
  account a;
  if (!openaccount(dir, &a)) return fail(text::cantread, shown(dir, listname));
  // Nothing goes into the account that its owner could not read: the
  // master itself, not what its name leads to now.
  if (a.rights.taken && !canread(master, base, name)) return fail(text::cantread, mastername);
  if (!lockaccount(&a, base)) return busy();
  for (int round = 1;; ++round) {
    std::string list;
    presence there = lookup(a, listname, &list);
    // Whether the account has a list cannot be told: a list taken for
    // missing would be replaced by a copy of the master.
    if (there == presence::unknown) return fail(text::cantread, shown(dir, listname));
    if (round == 1)
      say(stream::out, there == presence::present ? text::updating : text::creating, a.path);
    // A leftover is looked at before the list is opened, which keeps a
    // second name of it from going (Windows).
    leftfile left;
    switch (openleftover(a, tempname, &left.f)) {
      case leftover::held:
        return busy();
      case leftover::failed:
        return fail(text::cantremove, shown(dir, tempname));
      case leftover::none:
        break;
      case leftover::found:
        // A new list that a run was making beside it, cut short, may be
        // there too: it holds nothing the leftover, the list, the backup and
        // the master lack.
        if (!cleared(a, newname)) return false;
        break;
    }
    if (there == presence::absent) return createlist(a, master, left);
    switch (updatelist(a, master, list, left)) {
      case outcome::done:
        return true;
      case outcome::failed:
        return false;
      case outcome::again:
        break;
    }
    // The client saves the list as often as it is merged.
    if (round == merges) return fail(text::cantread, shown(dir, listname), unsettled);
  }
}
