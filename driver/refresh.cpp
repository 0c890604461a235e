#include "refresh.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ifchanged.h"
#include "locks.h"
#include "memory.h"
#include "merge.h"
#include "moves.h"
#include "texts.h"

constexpr std::string_view listname = "tvign.tlx";
constexpr std::string_view backname = "tvign.bak";
// The program's own names: any other file of the account directory may
// belong to another program. A new list is written under newname, and
// only once flushed takes tempname, on its way to the list's name: a file
// under tempname is therefore always whole, a list that came out of the
// list's name or a new list on disk, and its words are merged whenever a
// run finds it (a leftover). One found under newname was being written
// when a run ended: it may be torn by a power cut, and holds no word that
// the list, the backup, a leftover and the master lack, so it goes unread.
// (Never the backup's name: a missing list is made from it.)
constexpr std::string_view tempname = "lexi-maj.tmp";
constexpr std::string_view newname = "lexi-maj.new";
// How many rounds an account's refresh may take, a round being a merge and
// the move that gives its list the name: the mail client saving the list
// in every one of them keeps it changing, and the run gives up on it.
constexpr int rounds = 5;

// A file as messages name it: relative to the base directory, with a
// backslash, on every platform.
static std::string shown(std::string_view dir, std::string_view name) {
  std::string s(dir);
  s += '\\';
  return s += name;
}

// The streams of a merge: what stands for the master (the master, or the
// list placed last), the list merged into it, and the new list written.
enum class side { none, master, list, leftover, output };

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
static mergecut cutshort(const mergeio &io, bool master, bool list, bool output,
                         bool leftover = false) {
  if (io.first != side::none && (master || list || output || leftover)) return {io.first, io.why};
  if (master) return {side::master, nomemory()};
  if (list) return {side::list, nomemory()};
  if (leftover) return {side::leftover, nomemory()};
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
// as given: true where nothing did. *masterbad: the master did, where the
// master list stands for it.
static bool whole(const mergecut &cut, std::string_view master, std::string_view list,
                  std::string_view output, std::string_view leftover = {},
                  bool *masterbad = nullptr) {
  switch (cut.at) {
    case side::master:
      if (masterbad) *masterbad = true;
      return fail(text::cantread, master, cut.why);
    case side::list:
      return fail(text::cantread, list, cut.why);
    case side::leftover:
      return fail(text::cantread, leftover, cut.why);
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

// Where a new list's bytes go, its failures kept as the output's.
static writefn sinkof(file &f, mergeio &io) {
  return [&f, &io](const char *buf, std::size_t n) {
    return io.note(side::output, writeall(f, buf, n));
  };
}

static textout writer(file &f, mergeio &io) { return textout(sinkof(f, io)); }

// A reader of f at offsets below end, its failures kept as side s's.
static readatfn readerat(file &f, mergeio &io, side s,
                         std::uint64_t end = std::numeric_limits<std::uint64_t>::max()) {
  return [&f, &io, s, end](std::uint64_t at, char *buf, std::size_t n) {
    return at < end ? io.note(s, readat(f, at, buf, clamp(n, end - at))) : 0;
  };
}

// A new list, written under newname: it takes the temporary name only once
// complete and on disk, and the list's after that. Removed where the run
// ends before it holds words that no other file of the account has.
struct tempfile {
  const account &a;
  std::string name{newname};
  file f;
  // Tells another run that this is no leftover and, once it is the list,
  // that a run is at work on the list: held until the run leaves it.
  file lock;
  bool ours = false;  // made by us, and holding no word that is ours alone
  bool kept = false;  // its move made the backup: the file that held the name then
  explicit tempfile(const account &a) : a(a) {}
  // It holds words that are nowhere else now, or has the list's name.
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

// Creates the account's new list. One there already is a run's that ended
// while writing it, which goes unread, or the file of a run at work, of
// either program, from another base directory that leads here.
static bool opentemp(tempfile &t, const file *like) {
  const account &a = t.a;
  if (!cleared(a, t.name)) return false;
  t.f = createnew(a, t.name, like);
  if (!t.f) return fail(text::cantcreate, shown(a.path, listname));
  // Not ours where another run found it first, unlocked, and took it for
  // its own leftover: that run works in the account now.
  if (!holdnew(a, t.name, t.f, &t.lock)) return busy();
  t.ours = true;
  return true;
}

// A writer of the new list t that makes it only once its bytes differ from
// the old file's, which old reads (a list that would come out the same is
// left as it is): t is made then, like the file like. *said: it could not
// be made, and it was said why.
static ifchanged changedinto(tempfile &t, const file *like, mergeio &io, readatfn old, bool *said) {
  return ifchanged(std::move(old), [&t, like, &io, said]() -> writefn {
    if (!opentemp(t, like)) return *said = true, writefn();
    return sinkof(t.f, io);
  });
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

// The temporary file found in the account: a list that came out of the
// list's name, or a new one a run left on disk. Its words may be in no list
// yet: they are merged, read as one more sorted list, to its last line end
// (a line without one may be cut short, and is left out).
struct leftfile {
  file f;  // open and locked, until its words are read
  std::uint64_t end = 0;
  filestamp stamp;  // as it was when its end was found
  // Under the temporary name; else a list carried over from a round, whose
  // words the new list takes in: it has no name (the client put his list
  // in its place), and its open is all that keeps its words.
  bool named = true;
};

// Finds where the leftover's last complete line ends, reading back from its
// end: memory stays the same whatever its size. False, said, on an error.
static bool wholelines(const account &a, leftfile *left) {
  filestamp &st = left->stamp;
  if (!stampof(left->f, &st)) return fail(text::cantread, shown(a.path, tempname));
  char buf[1 << 16];
  for (std::uint64_t to = st.size; to > 0;) {
    std::size_t n = clamp(sizeof buf, to);
    std::ptrdiff_t got = readat(left->f, to - n, buf, n);
    if (got < 0) return fail(text::cantread, shown(a.path, tempname));
    if (got == 0) break;  // shorter than it was: read as far as it goes
    const std::string_view seen(buf, static_cast<std::size_t>(got));
    if (std::size_t nl = seen.rfind('\n'); nl != std::string_view::npos) {
      left->end = to - n + nl + 1;
      return true;
    }
    to -= n;
  }
  left->end = 0;
  return true;
}

// A reader of f from its start to end, its failures kept as side s's,
// wherever f's own position stands (a list carried over from a round may
// be read through the handle it was written by).
static textin upto(file &f, mergeio &io, side s, std::uint64_t end) {
  return textin([&f, &io, s, end, at = std::uint64_t{0}](char *buf, std::size_t n) mutable {
    std::ptrdiff_t got = at < end ? io.note(s, readat(f, at, buf, clamp(n, end - at))) : 0;
    at += got > 0 ? static_cast<std::uint64_t>(got) : 0;
    return got;
  });
}

// What stands for the master in a merge: the master list, with a leftover's
// words where there is one, each read as it goes.
struct source {
  mergeio &io;
  textin master;
  std::optional<textin> left;
  std::optional<joined> both;
  std::optional<textin> in;  // what the merge reads
  source(file &m, leftfile &l, mergeio &io) : io(io), master(reader(m, io, side::master)) {
    if (l.f) {
      left.emplace(upto(l.f, io, side::leftover, l.end));
      both.emplace(master, *left);
      in.emplace([this](char *buf, std::size_t n) { return both->read(buf, n); });
    }
  }
  source(const source &) = delete;
  source &operator=(const source &) = delete;
  textin &get() { return in ? *in : master; }
  // (the joined reader fails only where a line outgrew the memory)
  bool masterfailed() const { return master.failed() || (in && in->failed()); }
  bool leftfailed() const { return left && left->failed(); }
};

// A first list: a copy of the master or, where the account keeps a backup
// (a list removed, or a move that a power cut left half done), the master
// merged into that backup, which stays. A leftover's words come in too: it
// keeps its name, and goes once the list that holds them is on disk. It
// never replaces a list that came meanwhile (the mail client's, made while
// it was written).
static bool createlist(const account &a, file &master, leftfile &left, bool *masterbad) {
  if (left.f && !wholelines(a, &left)) return false;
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
  if (!seekstart(master)) return *masterbad = true, fail(text::cantread, mastername);
  tempfile t(a);
  if (!opentemp(t, backup ? &backup : nullptr)) return false;
  mergeio io;
  source in(master, left, io);
  textout out = writer(t.f, io);
  bool backupcut = false;
  if (backup) {
    textin p = reader(backup, io, side::list);
    mergelists(in.get(), p, out);
    backupcut = p.failed();
  } else {
    copytext(in.get(), out);
  }
  const bool written = flush(out);
  if (!whole(cutshort(io, in.masterfailed(), backupcut, !written, in.leftfailed()), mastername,
             shown(a.path, backname), shown(a.path, listname), shown(a.path, tempname), masterbad))
    return false;
  if (!commit(t.f)) return fail(text::cantwrite, shown(a.path, listname));
  switch (placenew(a, t.name, listname)) {
    case placement::placed:
      t.placed();
      if (!settle(a)) return false;
      if (!left.f || !left.named) return true;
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

// An account's update: what one round of it has found, read and made. A
// round merges the master, the list and a leftover into a new list, and
// moves the list's name to it; rounds go forward only, each starting from
// what the last left in the account.
struct update {
  account &a;
  file &master;
  std::string list;        // the list's name, as found
  std::string back;        // the backup's, as found
  leftfile left;           // the leftover, if any
  readlist previous;       // the list as read
  tempfile t;              // the new list
  int &round;              // of the account's refresh
  bool masterbad = false;  // it failed for the master, not for the account
  // A new list that held a leftover's words, and that the client replaced
  // since it took the name: open still, for another round to merge.
  file carried;
  update(account &a, file &master, std::string list, int &round)
      : a(a), master(master), list(std::move(list)), t(a), round(round) {}
};

// The round's leftover where it is a second name of the list itself: its
// words are there, and it goes. Else where its lines end.
static outcome settleleftover(update &u) {
  if (!u.left.f) return outcome::done;
  filestamp l, there;
  if (u.left.named && stampof(u.left.f, &l) && stampof(u.a, u.list, &there) && samefile(l, there)) {
    if (dropleftover(u.a, tempname, &u.left.f) == removal::refused)
      return stop(text::cantremove, shown(u.a.path, tempname));
    return outcome::done;
  }
  return wholelines(u.a, &u.left) ? outcome::done : outcome::failed;
}

// Writes the merge of the master, the leftover and the list into the new
// list, flushed to disk, where it differs from the list by a byte; where
// it gives the list's own bytes, none is made (t.ours stays false). The
// list read stays open. again: the list is no longer the file that was
// read (the mail client added a word meanwhile).
static outcome mergeround(update &u) {
  account &a = u.a;
  readlist &previous = u.previous;
  tempfile &t = u.t;
  previous.f = openread(a, u.list);
  file &old = previous.f;
  if (!old) return stop(text::cantread, shown(a.path, listname));
  // A run of the other program that reaches the account from another base
  // directory is met here, before either has written a byte.
  if (!marklist(old, u.list, &a)) return busy(), outcome::failed;
  if (!stampof(old, &previous.stamp)) return stop(text::cantread, shown(a.path, listname));
  if (!seekstart(u.master)) return u.masterbad = true, stop(text::cantread, mastername);
  // The list is read as far as its size when it was looked at: where it
  // has grown since, the look after the merge tells, and it is merged again.
  // A read past that size would cost a call for every account.
  const std::uint64_t size = previous.stamp.size;
  mergeio io;
  source m(u.master, u.left, io);
  textin p = upto(old, io, side::list, size);
  bool said = false;  // the new list could not be made, and it was said why
  ifchanged to = changedinto(t, &old, io, readerat(old, io, side::list, size), &said);
  textout out([&to](const char *buf, std::size_t n) { return to.write(buf, n); });
  mergelists(m.get(), p, out);
  const bool written = flush(out) && to.end();
  if (said) return outcome::failed;
  // A list read short would lose entries: no new list then.
  if (!whole(cutshort(io, m.masterfailed(), p.failed() || to.oldfailed(), !written, m.leftfailed()),
             mastername, shown(a.path, listname), shown(a.path, listname), shown(a.path, tempname),
             &u.masterbad))
    return outcome::failed;
  if (to.made() && !commit(t.f)) return stop(text::cantwrite, shown(a.path, listname));
  filestamp now;
  if (!stampof(a, u.list, &now)) return stop(text::cantread, shown(a.path, listname));
  return now == previous.stamp ? outcome::done : outcome::again;
}

// Whether the leftover merged is as it was read, looked at with no writer
// at it: a save by append that the mail client began before the list
// came out of its name may still be writing there. again where it wrote:
// the next round merges the leftover whole.
static outcome leftmerged(update &u) {
  if (!u.left.f) return outcome::done;
  bool same = false;
  if (!quietlook(&u.left.f, [&] {
        filestamp now;
        if (!stampof(u.left.f, &now)) return false;
        same = asread(now, u.left.stamp);
        return true;
      }))
    return stop(text::cantread, shown(u.a.path, tempname));
  if (!same && !u.left.named) u.carried = std::move(u.left.f);  // merged whole next round
  return same ? outcome::done : outcome::again;
}

// Where the rounds run out, the mail client adding to a list that has left
// the name as often as it is merged, that list's words are given the
// temporary name, a leftover the next run merges: copied whole, as text
// mode reads it, into a new list of the run's, on disk before it takes
// that name. None is there: the round that made one ended there.
static bool keepunmerged(const account &a, file &f) {
  const std::string list = shown(a.path, listname);
  if (!seekstart(f)) return fail(text::cantread, list);
  tempfile t(a);
  if (!opentemp(t, &f)) return false;
  mergeio io;
  textin in = reader(f, io, side::list);
  textout out = writer(t.f, io);
  copytext(in, out);
  const bool written = flush(out);
  if (!whole(cutshort(io, false, in.failed(), !written), {}, list, shown(a.path, tempname)))
    return false;
  if (!commit(t.f)) return fail(text::cantwrite, shown(a.path, tempname));
  switch (placenew(a, t.name, tempname)) {
    case placement::placed:
      t.placed();
      return settle(a);
    case placement::exists:
      return fail(text::cantcreate, shown(a.path, tempname));
    case placement::failed:
      break;
  }
  return fail(text::cantwrite, shown(a.path, tempname));
}

// Removes a leftover whose words are in the list, on disk.
static outcome droptemp(const account &a) {
  bool removed = false;
  if (!cleared(a, tempname, &removed)) return outcome::failed;
  return !removed || settle(a) ? outcome::done : outcome::failed;
}

// Gives the new list, flushed, the temporary name: in one step with the
// leftover there, whose words it holds, which goes after. From then on it
// holds words that may be nowhere else, unless it had no leftover's. Where
// names do not swap, it keeps its own beside a leftover: a move that
// replaced the leftover could be cut half done (FAT), the leftover gone and
// the new list under a name that is removed unread. It then takes the
// list's name from there, and the leftover goes after.
static outcome totemp(const account &a, tempfile &t, bool hadleft) {
  if (!hadleft) {
    switch (placenew(a, t.name, tempname)) {
      case placement::placed:  // on disk with the backup's name, which comes next
        t.name = tempname;
        return outcome::done;
      case placement::exists:  // a leftover came meanwhile: the next round has it
        return outcome::again;
      case placement::failed:
        return stop(text::cantwrite, shown(a.path, listname));
    }
  }
  switch (swapnames(a, t.name, tempname)) {
    case exchange::done:
      // It is the leftover now; what came out has its words in it, on disk.
      t.name = tempname;
      t.placed();
      if (!settle(a)) return outcome::failed;
      if (removefile(a, newname) == removal::refused)
        return stop(text::cantremove, shown(a.path, newname));
      return settle(a) ? outcome::done : outcome::failed;
    case exchange::unable:
      return outcome::done;
    case exchange::failed:
      break;
  }
  return stop(text::cantwrite, shown(a.path, listname));
}

// Whether the list named list is still the one read, looked at just before
// a move that would replace it: again where the client saved it since.
static outcome stillread(const account &a, std::string_view list, const filestamp &read) {
  filestamp now;
  if (!stampof(a, list, &now)) return stop(text::cantread, shown(a.path, listname));
  return asread(now, read) ? outcome::done : outcome::again;
}

// The previous list given the backup's name as well, a link or a copy, on
// disk before the list's name leaves it. A list the client replaced
// meanwhile is merged in the next round. Where the move makes the backup
// (Windows), only the one there goes.
static outcome keepbackup(update &u) {
  const account &a = u.a;
  std::string *back = &u.back;
  if (lookup(a, backname, back) != presence::absent && removefile(a, *back) == removal::refused)
    return stop(text::cantremove, shown(a.path, backname));
  if (movekeeps()) return outcome::done;  // the move makes it
  if (!keepas(a, u.list, *back)) {
    const failure why = lastfailure();
    if (outcome o = stillread(a, u.list, u.previous.stamp); o != outcome::done) return o;
    return stop(text::cantcreate, shown(a.path, backname), why);
  }
  return settle(a) ? outcome::done : outcome::failed;
}

// Where the list's name came to a new list by a swap, the file that comes
// out under the temporary name is the list as it was at that moment. Where
// that is the list that was merged, as it was read, it goes: the backup
// holds it. Else the mail client saved the list meanwhile: what came out
// is never put back under the list's name, which the new list keeps (the
// client may have saved to it already); it stays under the temporary name,
// a leftover whose words the next round merges.
static outcome cameout(account &a, const filestamp &read) {
  filestamp out;
  file back = openread(a, tempname);
  bool same = back && stampof(back, &out) && asread(out, read);
  back = file();
  if (!same) {
    a.listmark = file();  // it marks what is no longer the list, but a leftover
    return settle(a) ? outcome::again : outcome::failed;
  }
  if (removefile(a, tempname) == removal::refused)
    return stop(text::cantremove, shown(a.path, tempname));
  return settle(a) ? outcome::done : outcome::failed;
}

// Gives the new list the list's name by the move that makes the backup:
// what held the name then is under the backup's name, and the catch-up
// merges what it holds. Where the system makes it as two moves and the
// client saved a list between them, his list keeps the name, and the next
// round merges it. The backup holds the list that was: where the new list
// is under the temporary name holding nothing more than it and the
// master, the backup takes its place, a leftover. Else the new list stays
// a leftover, or goes unread beside one whose words it holds, and the
// backup stays: the next round's move replaces it, and with it a word the
// client added to the list after it was read and before that move (the
// window left there).
// False where the system will not: the caller moves as where it cannot.
static bool handback(account &a, tempfile &t, std::string_view list, std::string_view back,
                     outcome *o) {
  // the move lets go of the new list's lock: it opens the file sharing nothing
  switch (replacekeeping(a, t.name, list, back, &t.lock)) {
    case handover::done:
      t.placed();
      t.kept = true;
      *o = settle(a) ? outcome::done : outcome::failed;
      return true;
    case handover::vacated:
      if (t.name == tempname && t.ours) {
        if (!replacefile(a, back, tempname))
          return *o = stop(text::cantwrite, shown(a.path, listname)), true;
        t.placed();  // replaced: nothing of this run's is under its name
      }
      *o = settle(a) ? outcome::again : outcome::failed;
      return true;
    case handover::unable:
      return false;
    case handover::failed:
      break;
  }
  *o = stop(text::cantwrite, shown(a.path, listname));
  return true;
}

// Gives the new list, under the temporary name, the list's: by a swap,
// which brings the list that held it out under the temporary name; where
// names do not swap, by the move that makes the backup, or else by a
// move, the list looked at just before it.
static outcome givename(account &a, tempfile &t, std::string_view list, const filestamp &read,
                        std::string_view back) {
  // The list is looked at just before the move. One the client saved since
  // it was read is merged in the next round, the new list a leftover till
  // then, where it holds words of its own: a move would replace it (no
  // swap), and a swap would leave the client a list without his last save
  // until that round, to build his next one on.
  if (outcome o = stillread(a, list, read); o != outcome::done) return o;
  // (only from the temporary name: what comes out must be under it)
  switch (t.name == tempname ? swapnames(a, tempname, list) : exchange::unable) {
    case exchange::done:
      t.placed();  // what is under the temporary name now is the list that was
      return cameout(a, read);
    case exchange::unable:
      if (movekeeps()) {
        if (outcome o; handback(a, t, list, back, &o)) return o;
        // a list reached through a link: its backup a copy, made here
        if (!keepas(a, list, back)) return stop(text::cantcreate, shown(a.path, backname));
        if (!settle(a)) return outcome::failed;
      }
      // and again, the nearer the move
      if (outcome o = stillread(a, list, read); o != outcome::done) return o;
      if (!replacefile(a, t.name, list)) return stop(text::cantwrite, shown(a.path, listname));
      t.placed();  // the list's now, whatever follows
      return settle(a) ? outcome::done : outcome::failed;
    case exchange::failed:
      break;
  }
  return stop(text::cantwrite, shown(a.path, listname));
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

// Merges into the list what the previous list holds now: a word added there
// after it was read, up to the move, ends in the list. The new list's
// header stands, as it comes first. Each catch-up is a round: a merge,
// written aside, that takes the name as a round's does. held: the lock of
// the list placed last, which goes to each new one.
static outcome catchup(update &u) {
  const account &a = u.a;
  readlist &previous = u.previous;
  file &held = u.t.lock;
  for (bool behind = false;;) {
    // (a look made again, where a save came during it, tells what the first saw)
    if (!quietlook(&previous.f, [&] {
          bool changed = false;
          if (!grown(a, previous, &changed)) return false;
          behind = behind || changed;
          return true;
        }))
      return outcome::failed;
    if (!behind) return outcome::done;
    if (++u.round > rounds) {
      if (!keepunmerged(a, previous.f)) return outcome::failed;
      return stop(text::cantread, shown(a.path, listname), unsettled);
    }
    // The list placed last is read through its lock's handle where another
    // open would meet that handle's. A list the client put in its place
    // meanwhile is opened.
    readlist current;
    filestamp named;
    const bool placed = !readsagain() && held && stampof(held, &current.stamp) &&
                        stampof(a, u.list, &named) && samefile(current.stamp, named);
    if (placed) {
      current.stamp = named;  // as the name tells it, to compare with the name's later
    } else {
      current.f = openread(a, u.list);
      if (!current.f || !stampof(current.f, &current.stamp))
        return stop(text::cantread, shown(a.path, listname));
    }
    file &now = placed ? held : current.f;
    if (!seekstart(now) || !seekstart(previous.f))
      return stop(text::cantread, shown(a.path, listname));
    // Where the list holds every word already, byte for byte (what was
    // looked at had changed, not its words), no new list is made.
    tempfile t(a);
    mergeio io;
    textin m = reader(now, io, side::master), p = reader(previous.f, io, side::list);
    bool said = false;  // the new list could not be made, and it was said why
    ifchanged to = changedinto(t, &now, io, readerat(now, io, side::master), &said);
    textout out([&to](const char *buf, std::size_t n) { return to.write(buf, n); });
    mergelists(m, p, out);
    const bool written = flush(out) && to.end();
    if (said) return outcome::failed;
    const std::string lists = shown(a.path, listname);  // both lists and the new one
    if (!whole(cutshort(io, m.failed() || to.oldfailed(), p.failed(), !written), lists, lists,
               lists))
      return outcome::failed;
    if (!to.made()) {
      behind = false;
      continue;
    }
    if (!commit(t.f)) return stop(text::cantwrite, shown(a.path, listname));
    if (!stampof(a, u.list, &named) || named != current.stamp) continue;  // changed again
    // The list placed last is let go where a file open may not be replaced
    // (Windows). The new one's lock stands for it from the move on.
    file &last = placed ? held : current.f;
    doneread(&last);
    if (outcome o = totemp(a, t, false); o != outcome::done) return o;
    // It holds words of the previous list that no list has: a leftover
    // from now on, should the round end before the move (the list saved
    // again).
    t.placed();
    if (movekeeps()) {
      // The move makes the backup anew: the one there, whose words the
      // new list holds, goes first, let go so that it can.
      previous.f = file();
      if (removefile(a, u.back) == removal::refused)
        return stop(text::cantremove, shown(a.path, backname));
    }
    if (outcome o = givename(u.a, t, u.list, named, u.back); o != outcome::done) return o;
    // The list it replaced, where still open and no backup, is the one
    // watched from now on: a word the client wrote to it after the look
    // before the move is merged in another round.
    if (last && !t.kept) {
      previous.f = std::move(last);
      previous.stamp = named;
    }
    held = std::move(t.lock);
    behind = false;
    if (t.kept) {  // what held the name at the move: the list merged, or the client's since
      previous.f = openread(a, u.back);
      previous.stamp = named;
      if (!previous.f) return stop(text::cantread, shown(a.path, backname));
    }
  }
}

// The new list is written aside and flushed; only then is the previous list
// given the backup's name as well (a link, or a copy) and the new one given
// the list's name in one step. Killed at any moment, the account keeps its
// complete previous list under "tvign.tlx" or its complete new one, and its
// previous list under "tvign.tlx" or "tvign.bak". A list that already holds
// the merge, byte for byte, stays as it is, and so does its backup. A
// leftover's words are merged too; where the list holds them already, it
// goes. The steps of a round, each of which may end it early: done where
// the account is up to date, again where the next round has more to merge.
static outcome updatelist(update &u) {
  if (outcome o = settleleftover(u); o != outcome::done) return o;
  if (outcome o = mergeround(u); o != outcome::done) return o;
  // a leftover under the temporary name, or a list carried over
  const bool hadleft = u.left.f && u.left.named, carried = u.left.f && !u.left.named;
  if (outcome o = leftmerged(u); o != outcome::done) return o;
  // Read: let go, as an open file keeps a second name of it from going
  // (Windows). Its name stays until its words are in a list on disk.
  u.left.f = file();
  if (!u.t.ours) return hadleft ? droptemp(u.a) : outcome::done;  // the list has every word
  doneread(&u.previous.f);
  if (outcome o = totemp(u.a, u.t, hadleft); o != outcome::done) return o;
  // The carried list's words are in the new list alone now: a leftover,
  // should the round end before the move.
  if (carried) u.t.placed();
  if (outcome o = keepbackup(u); o != outcome::done) return o;
  const bool leftstays =
      hadleft && u.t.name == newname;  // no swap: it goes once the list is on disk
  if (outcome o = givename(u.a, u.t, u.list, u.previous.stamp, u.back); o != outcome::done)
    return o;
  if (leftstays) {
    if (outcome o = droptemp(u.a); o != outcome::done) return o;
  }
  // A list the client put in the new one's place, built on the list before
  // it, lacks the words the new one took from a leftover, which is gone
  // now: they are merged in another round, read through an open of the new
  // list's own, which reads it still (one to read only, where one may be
  // had). The catch-up comes first: what the list that was merged holds
  // now is in no list either.
  bool carry = false;
  if ((hadleft || carried) && u.t.lock) {
    filestamp mine, now;
    if (stampof(u.t.lock, &mine) && stampof(u.a, u.list, &now) && !samefile(mine, now)) {
      u.carried = std::move(u.t.lock);
      readonly(&u.carried);
      carry = true;
    }
  }
  // The list's mark goes with its name: the new list's lock marks the
  // list now, and the mark's open, which may write, would count as a
  // writer at the list that was when the catch-up looks at it.
  u.a.listmark = file();
  // Where the list was let go once merged (Windows), the backup is what
  // held the name at the move: a word the client added to the list up to
  // then is there, and so is a list he saved in its place.
  if (!u.previous.f) {
    u.previous.f = openread(u.a, u.back);
    if (!u.previous.f) return stop(text::cantread, shown(u.a.path, backname));
  }
  // A word written to the previous list after it was read, up to now.
  const outcome o = catchup(u);
  return o == outcome::done && carry ? outcome::again : o;
}

// Refreshes one account, an error said; false after one.
static bool refreshone(account &a, std::string_view dir, const account &base, file &master,
                       std::string_view name, bool *masterbad) {
  // Nothing goes into the account that its owner could not read: the
  // master itself, not what its name leads to now.
  if (a.rights.taken && !canread(master, base, name)) return fail(text::cantread, mastername);
  // Lists replaced since they took the name, whose words are to be merged,
  // one a round.
  std::vector<file> carried;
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
    update u(a, master, list, round);
    switch (openleftover(a, tempname, &u.left.f)) {
      case leftover::held:
        return busy();
      case leftover::failed:
        return fail(text::cantremove, shown(dir, tempname));
      case leftover::none:
      case leftover::found:
        break;
    }
    // A new list a run was writing when it ended goes unread: it may be
    // torn, and holds nothing the files above and the master lack.
    if (!cleared(a, newname)) return false;
    if (!u.left.f && !carried.empty()) {
      u.left.named = false;
      u.left.f = std::move(carried.back());
      carried.pop_back();
    }
    if (there == presence::absent) return createlist(a, master, u.left, masterbad);
    const outcome o = updatelist(u);
    *masterbad = u.masterbad;
    if (u.carried) carried.push_back(std::move(u.carried));
    switch (o) {
      case outcome::done:
        if (carried.empty()) return true;
        break;  // its words are yet to come in
      case outcome::failed:
        return false;
      case outcome::again:
        break;
    }
    // The client saves the list as often as it is merged.
    if (round >= rounds) {
      for (file &f : carried)
        if (!keepunmerged(a, f)) return false;
      return fail(text::cantread, shown(dir, listname), unsettled);
    }
  }
}

// Opens the account dir and does work there, its errors said: how it ended.
// Memory running out inside an account (a run over other users' files keeps
// it to a share, files.h) is that account's error.
static refreshed inaccount(std::string_view dir,
                           const std::function<bool(account &, bool *masterbad)> &work) {
  account a;
  if (!openaccount(dir, &a)) {
    fail(text::cantread, shown(dir, listname));
    return refreshed::account;
  }
  bool masterbad = false;
  try {
    if (work(a, &masterbad)) return refreshed::done;
  } catch (const std::bad_alloc &) {
    fail(text::cantread, shown(dir, listname), nomemory());
  }
  return masterbad ? refreshed::run : refreshed::account;
}

refreshed refreshaccount(std::string_view dir, const account &base, file &master,
                         std::string_view name) {
  return inaccount(dir, [&](account &a, bool *masterbad) {
    return refreshone(a, dir, base, master, name, masterbad);
  });
}

// ---- a trial run ----
// It reads what a run would read, with the same rights, and merges as it
// would, into counts alone: it opens nothing for writing, takes no lock
// and makes, moves or removes no name. A run at work elsewhere is asked
// for, never waited for.

// Counts the entries of a list as it is written: its lines but a header
// first and empty ones.
struct entrycount {
  std::uint64_t entries = 0;
  bool linestart = true, first = true, skip = false;
  void add(const char *buf, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (linestart) {
        skip = c == '\r' || c == '\n' || (first && c == '#');
        linestart = false;
      }
      if (c == '\n') {
        entries += skip ? 0 : 1;
        linestart = true;
        first = false;
      }
    }
  }
  writefn sink() {
    return [this](const char *buf, std::size_t n) {
      add(buf, n);
      return true;
    };
  }
};

// What a merge would give: whether it differs from the list it would
// replace (made), and its entries. list: the list, or for a first list the
// backup it would be merged with (none: a copy of the master); replaced:
// whether it is the list. False, said, where a read failed.
struct trial {
  bool made = false;
  std::uint64_t entries = 0;
};
static bool trymerge(account &a, file &master, leftfile &left, file *list, std::uint64_t size,
                     bool replaced, trial *t) {
  const std::string listshown = shown(a.path, replaced ? listname : backname);
  if (!seekstart(master)) return fail(text::cantread, mastername);
  mergeio io;  // (the list is read at offsets)
  source m(master, left, io);
  entrycount count;
  if (!list) {  // a copy of the master, with a leftover's words
    textout out(count.sink());
    copytext(m.get(), out);
    flush(out);
    t->made = true;
    t->entries = count.entries;
    return whole(cutshort(io, m.masterfailed(), false, false, m.leftfailed()), mastername, {}, {},
                 shown(a.path, tempname));
  }
  textin p = upto(*list, io, side::list, size);
  ifchanged to(readerat(*list, io, side::list, size),
               []() -> writefn { return [](const char *, std::size_t) { return true; }; });
  textout out([&to, &count, replaced](const char *buf, std::size_t n) {
    count.add(buf, n);
    return !replaced || to.write(buf, n);
  });
  mergelists(m.get(), p, out);
  flush(out);
  if (replaced) to.end();
  t->made = !replaced || to.made();
  t->entries = count.entries;
  return whole(cutshort(io, m.masterfailed(), p.failed() || (replaced && to.oldfailed()), false,
                        m.leftfailed()),
               mastername, listshown, {}, shown(a.path, tempname));
}

// The entries of the file open as f, to its end.
static bool entriesof(account &a, file &f, std::string_view name, std::uint64_t *n) {
  if (!seekstart(f)) return fail(text::cantread, shown(a.path, name));
  mergeio io;
  textin in = reader(f, io, side::list);
  entrycount count;
  textout out(count.sink());
  copytext(in, out);
  flush(out);
  *n = count.entries;
  return whole(cutshort(io, false, in.failed(), false), {}, shown(a.path, name), {});
}

// Says how many entries come from where: one text for one, another for more.
static void saycount(std::string_view one, std::string_view more, std::uint64_t n) {
  if (n == 1)
    say(stream::out, one);
  else
    say(stream::out, more, std::to_string(n));
}

static bool tryone(account &a, std::string_view dir, const account &base, file &master,
                   std::string_view name) {
  if (a.rights.taken && !canread(master, base, name)) return fail(text::cantread, mastername);
  std::string list;
  presence there = lookup(a, listname, &list);
  if (there == presence::unknown) return fail(text::cantread, shown(dir, listname));
  say(stream::out, there == presence::present ? text::updating : text::creating, a.path);
  // Another run at work here, of either program, holds one of these.
  for (std::string_view n : {std::string_view(list), newname, tempname})
    if (file f = openlook(a, n); f && atwork(f)) {
      say(stream::out, text::dryatwork);
      return false;
    }
  if (atwork(master)) {
    say(stream::out, text::dryatwork);
    return false;
  }
  // A leftover a run would merge: a file of its own under the name, not a link.
  leftfile left;
  if (file f = openlook(a, tempname); f && whereleads(a, tempname, f) == leads::mine) {
    left.f = std::move(f);
    if (!wholelines(a, &left)) return false;
  }
  leftfile none;
  trial with, without;
  if (there == presence::absent) {
    std::string back;
    const presence b = lookup(a, backname, &back);
    if (b == presence::unknown) return fail(text::cantread, shown(a.path, backname));
    file backup;
    if (b == presence::present && !(backup = openlook(a, back)))
      return fail(text::cantread, shown(a.path, backname));
    std::uint64_t size = 0;
    if (filestamp st; backup) {
      if (!stampof(backup, &st)) return fail(text::cantread, shown(a.path, backname));
      size = st.size;
    }
    file *from = backup ? &backup : nullptr;
    if (!trymerge(a, master, left, from, size, false, &with) ||
        (left.f && !trymerge(a, master, none, from, size, false, &without)))
      return false;
    if (!maywrite(a)) return fail(text::cantcreate, shown(a.path, listname));
    say(stream::out, backup ? text::drycreatedbak : text::drycreated);
  } else {
    file old = openlook(a, list);
    filestamp st;
    if (!old || !stampof(old, &st)) return fail(text::cantread, shown(a.path, listname));
    std::uint64_t had = 0;
    if (!trymerge(a, master, left, &old, st.size, true, &with) ||
        (left.f && !trymerge(a, master, none, &old, st.size, true, &without)) ||
        !entriesof(a, old, listname, &had))
      return false;
    if (!with.made) {
      say(stream::out, text::dryuptodate);
      return true;
    }
    if (!maywrite(a)) return fail(text::cantcreate, shown(a.path, listname));
    saycount(text::drygain1, text::drygains, with.entries - std::min(had, with.entries));
  }
  if (left.f) saycount(text::dryleft1, text::drylefts, with.entries - without.entries);
  return true;
}

refreshed tryaccount(std::string_view dir, const account &base, file &master,
                     std::string_view name) {
  return inaccount(dir, [&](account &a, bool *) { return tryone(a, dir, base, master, name); });
}
