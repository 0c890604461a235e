// File services and console on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <iconv.h>
#include <langinfo.h>
#include <linux/magic.h>
#include <malloc.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <vector>

#include "operation.h"
#include "platform.h"

// ---- console ----

// The first failure to write each stream (standard output, standard
// error), as errno gave it; 0 while every text got through.
static int lost[2];

static void writeout(int fd, const char *p, std::size_t n) {
  // A pipe that nobody reads any more fails the write rather than ending
  // the run: messages never decide the work.
  static const bool quiet = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)quiet;
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {  // noted, and told at the end
      int &first = lost[fd == 2 ? 1 : 0];
      if (first == 0) first = w < 0 ? errno : EIO;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// How the locale shows text, found once: the converter from code page
// 437 to its character set, none where iconv knows no such set or where
// the set is plain ASCII (the C and POSIX locales), which has no better
// form for the texts' letters than their own bytes; and whether names
// are UTF-8.
struct charset {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)
  bool utf8 = false;
};

static const charset &localeset() {
  static const charset set = [] {
    charset c;
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");  // the system's words for an error
    const char *name = nl_langinfo(CODESET);
    c.utf8 = std::strcmp(name, "UTF-8") == 0;
    if (std::strcmp(name, "ANSI_X3.4-1968") != 0 && std::strcmp(name, "ASCII") != 0 &&
        std::strcmp(name, "US-ASCII") != 0)
      c.cd = iconv_open(name, "CP437");
    return c;
  }();
  return set;
}

// Appends code page 437 text in the locale's character set, each
// character it has no place for as "?".
static void addtext(std::string &out, std::string_view text) {
  iconv_t cd = localeset().cd;
  if (cd == reinterpret_cast<iconv_t>(-1)) {  // NOLINT(performance-no-int-to-ptr)
    out.append(text);
    return;
  }
  std::size_t at = out.size(), room = text.size() * 4 + 8;  // any set's longest form, a shift
  out.resize(at + room);
  char *in = const_cast<char *>(text.data()), *o = out.data() + at;
  std::size_t inleft = text.size(), outleft = room;
  while (inleft > 0 && iconv(cd, &in, &inleft, &o, &outleft) == static_cast<std::size_t>(-1)) {
    if (errno != EILSEQ) break;
    ++in, --inleft;  // one byte, one character
    *o++ = '?', --outleft;
  }
  iconv(cd, nullptr, nullptr, &o, &outleft);  // back to the initial state, before a name
  out.resize(static_cast<std::size_t>(o - out.data()));
}

// A name as printable() shows it; in a locale whose set is neither UTF-8
// nor plain ASCII, each character there decoded as it is, and shown as
// "?" where that set makes it a control (0x80-0x9F in Latin-1, letters in
// KOI8-R) or where the bytes make no character.
static std::string shown(std::string_view name) {
  const charset &set = localeset();
  if (set.utf8 || set.cd == reinterpret_cast<iconv_t>(-1))  // NOLINT(performance-no-int-to-ptr)
    return printable(name, set.utf8);
  std::string out;
  std::mbstate_t state{};
  for (std::size_t i = 0; i < name.size();) {
    wchar_t c = 0;
    std::size_t n = std::mbrtowc(&c, name.data() + i, name.size() - i, &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
      out += '?';  // one byte, and the decoding starts anew
      state = std::mbstate_t{};
      ++i;
      continue;
    }
    n = std::max<std::size_t>(n, 1);  // a NUL byte: a control
    if (std::iswcntrl(static_cast<wint_t>(c)))
      out += '?';
    else
      out.append(name.substr(i, n));
    i += n;
  }
  return out;
}

// Every stream, a terminal, a file or a pipe, gets the locale's character
// set: a log reads as the terminal showed it. Names are the file system's
// bytes, in the locale's set already.
void say(stream to, std::string_view text, std::string_view arg) {
  std::string out;
  std::size_t at = text.find("%s");
  addtext(out, text.substr(0, at));
  if (at != std::string_view::npos) {
    out += shown(arg);
    addtext(out, text.substr(at + 2));
  }
  writeout(to == stream::err ? 2 : 1, out.data(), out.size());  // unbuffered: stays in order
}

bool saidall(stream s, std::string *why) {
  int e = lost[s == stream::err ? 1 : 0];
  if (e != 0) *why = syswords(e);
  return e == 0;
}

std::string argtext(const char *arg) { return arg; }

// A terminal stays open after the program.
int leave(int status) { return status; }

// ---- why an operation failed ----

std::int64_t syserror() { return errno; }
void setsyserror(std::int64_t code) { errno = static_cast<int>(code); }
std::int64_t ioerror() { return EIO; }

failure nomemory() { return {cause::system, ENOMEM}; }

std::string syswords(std::int64_t code) {
  localeset();  // the locale's language and character set, once
  char buf[256];
  // GNU's strerror_r: the words, in buf or its own
  const char *words = strerror_r(static_cast<int>(code), buf, sizeof buf);
  return words ? words : std::to_string(code);
}

// ---- names ----

std::string join(std::string_view dir, std::string_view name) {
  std::string path;
  if (!dir.empty()) (path = dir) += '/';
  return path += name;
}

// Errors that say a name is not there; any other leaves it unknown.
static bool notfound(int e) { return e == ENOENT || e == ENOTDIR; }

static int fd(const file &f) { return static_cast<int>(f.h); }

// Closes a directory stream when it goes.
struct dirstream {
  DIR *d;
  explicit dirstream(DIR *d) : d(d) {}
  dirstream(const dirstream &) = delete;
  dirstream &operator=(const dirstream &) = delete;
  ~dirstream() {
    if (d) closedir(d);
  }
};

// The account's directory, the handle every step goes through.
static int at(const account &a) { return fd(a.dir); }

// Whether two looks saw the same file.
static bool same(const struct stat &x, const struct stat &y) {
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

presence lookup(const account &a, std::string_view name, std::string *found) {
  *found = name;
  operation op(__func__);
  if (op.fault) return presence::unknown;
  struct stat st;
  if (fstatat(at(a), found->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return presence::present;
  if (!notfound(errno)) return presence::unknown;
  // Another spelling: read through a handle of the listing's own, from the start.
  int d = openat(at(a), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  dirstream ds(d < 0 ? nullptr : fdopendir(d));
  if (!ds.d) {
    if (d >= 0) ::close(d);
    return presence::unknown;
  }
  std::string best;
  errno = 0;
  while (dirent *e = readdir(ds.d))
    if (strcasecmp(e->d_name, found->c_str()) == 0 && (best.empty() || best > e->d_name))
      best = e->d_name;
  if (errno != 0) return presence::unknown;
  if (best.empty()) return presence::absent;
  *found = best;
  return presence::present;
}

// Little-endian numbers of a Samba attribute blob.
static std::uint32_t le(const unsigned char *p, int n) {
  std::uint32_t v = 0;
  while (n--) v = v << 8 | p[n];
  return v;
}

// The DOS attributes that Wine and Samba keep in "user.DOSATTRIB": Wine's
// text "0x..." (also the head of Samba's older versions), else Samba's
// binary form after its empty text: version (16 bits), the same again,
// padding to 4, then the attribute itself (versions 1 and 0xFFFF) or valid
// flags then the attribute (versions 2 to 5). 0 when none can be read.
static std::uint32_t dosattrib(const char *path) {
  unsigned char v[64];
  ssize_t n = getxattr(path, "user.DOSATTRIB", v, sizeof v);
  if (n <= 0) return 0;  // none, none allowed, or not one of these
  if (n > 2 && v[0] == '0' && v[1] == 'x') {
    std::uint32_t a = 0;
    const char *text = reinterpret_cast<const char *>(v);
    return std::from_chars(text + 2, text + n, a, 16).ec == std::errc() ? a : 0;
  }
  if (n < 16 || v[0] != 0) return 0;
  std::uint32_t version = le(v + 2, 2);
  if (version != le(v + 4, 2)) return 0;
  if (version == 1 || version == 0xFFFF) return le(v + 8, 4);
  if (version >= 2 && version <= 5 && (version == 2 || (le(v + 8, 4) & 1))) return le(v + 12, 4);
  return 0;
}

bool listdir(const std::function<bool(std::string_view, bool)> &each) {
  operation op(__func__);
  if (op.fault) return false;
  dirstream ds(opendir("."));
  if (!ds.d) return false;
  for (;;) {
    errno = 0;  // readdir() tells its end from an error by it alone
    dirent *e = readdir(ds.d);
    if (!e) return errno == 0;
    if (e->d_name[0] == '.') continue;  // hidden here, "." and ".." too
    bool isdir = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      isdir = stat(e->d_name, &st) == 0 && S_ISDIR(st.st_mode);
    }
    // hidden (0x2) or system (0x4) for Windows programs run under Wine
    if (isdir && (dosattrib(e->d_name) & 0x6)) continue;
    if (!each(e->d_name, isdir)) return true;
  }
}

bool dirid(std::string_view name, dirkey *key) {
  struct stat st;
  if (stat(std::string(name).c_str(), &st) != 0) return false;
  // Inode numbers are unique on a device: any two names compare.
  *key = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
  return true;
}

// ---- files ----

// A lock held through the file goes with its close.
file &file::operator=(file &&o) noexcept {
  if (this != &o) {
    if (h != -1) ::close(static_cast<int>(h));
    h = o.h;
    locked = o.locked;
    o.h = -1;
    o.locked = false;
  }
  return *this;
}

file::~file() {
  if (h != -1) ::close(static_cast<int>(h));
}

file openread(const account &a, std::string_view name) {
  operation op(__func__);
  if (op.fault) return file();
  // Non-blocking, so that a pipe in the list's place is refused, not waited on.
  int d = openat(at(a), std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (d < 0) return file();
  file f(d);
  struct stat st;
  if (fstat(d, &st) != 0) return file();
  if (!S_ISREG(st.st_mode)) return refuse(cause::notfile), file();
  return f;
}

bool seekstart(file &f) {
  operation op(__func__);
  return !op.fault && lseek(fd(f), 0, SEEK_SET) == 0;
}

// The mode a new file gets from open() with 0666: what the user lets
// others have. The mask can only be read by setting it.
static mode_t usermode() {
  static const mode_t mode = [] {
    mode_t mask = umask(077);
    umask(mask);
    return 0666 & ~mask;
  }();
  return mode;
}

// A write lock on the lock byte, as fcntl() is asked for it.
static struct flock onlockbyte() {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = static_cast<off_t>(lockbyte);
  l.l_len = 1;
  return l;
}

// A write lock (or type) on the lock byte of the file open as d, through
// the open itself: true when taken, or where the file system keeps no
// record locks; false when another open (of either program) has one there
// that keeps it out.
static bool lockbyteof(int d, short type = F_WRLCK) {
  struct flock l = onlockbyte();
  l.l_type = type;
  while (fcntl(d, F_OFD_SETLK, &l) != 0) {
    if (errno == EAGAIN || errno == EACCES) return false;
    if (errno != EINTR) break;  // no record locks here
  }
  return true;
}

// Made for the run's user alone, it is open to nobody else before it has
// its owner and group: only then does it take its permissions.
file createnew(const account &a, std::string_view name, const file *like) {
  operation op(__func__);
  if (op.fault) return file();
  int d = openat(at(a), std::string(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (d < 0) return file();
  file f(d);
  struct stat st;
  mode_t mode = usermode();
  if (like && *like && fstat(fd(*like), &st) == 0) {
    // The list stays its owner's, where this run may say so (root, or the
    // owner's own group); set-ID bits never come along: a list is no program.
    if (fchown(d, st.st_uid, st.st_gid) != 0 && fchown(d, static_cast<uid_t>(-1), st.st_gid) != 0) {
      // another owner's list: the new one is this run's, as any file it makes
    }
    mode = st.st_mode & 0777;
  }
  // A file system that keeps no permissions says so (FAT: the kernel's
  // refuses a mode it cannot store, FUSE's has no call): the file has what
  // it gives. Where it fails otherwise, the file stays, empty, as a run
  // that ended here would leave it: removed by name, it could be another
  // run's by then.
  if (fchmod(d, mode) != 0 && errno != EPERM && errno != ENOSYS && errno != ENOTSUP) return file();
  return f;
}

// The lock is the open file description's: a second descriptor keeps it
// after the first is closed. Once it is held, a run that has not removed
// the file yet no longer can: the name still leading to it tells.
bool holdnew(const account &a, std::string_view name, const file &f, file *lock) {
  operation op(__func__);
  if (op.fault) return false;
  struct stat mine, there;
  if (!lockbyteof(fd(f)) || fstat(fd(f), &mine) != 0 ||
      fstatat(at(a), std::string(name).c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same(mine, there))
    return false;
  *lock = file(fcntl(fd(f), F_DUPFD_CLOEXEC, 0));
  return true;
}

std::ptrdiff_t readsome(file &f, char *buf, std::size_t n) {
  operation op(__func__);
  if (op.fault) return -1;
  for (;;) {
    ssize_t r = ::read(fd(f), buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

std::ptrdiff_t readat(file &f, std::uint64_t at, char *buf, std::size_t n) {
  operation op(__func__);
  if (op.fault) return -1;
  if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  for (;;) {
    ssize_t r = ::pread(fd(f), buf, n, static_cast<off_t>(at));
    if (r >= 0 || errno != EINTR) return r;
  }
}

bool writeall(file &f, const char *buf, std::size_t n) {
  operation op(__func__);
  if (op.fault) return false;
  while (n > 0) {
    ssize_t w = ::write(fd(f), buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) errno = EIO;  // nothing written, and no error said
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool commit(file &f) {
  operation op(__func__);
  if (op.fault) return false;
  bool ok = fsync(fd(f)) == 0;
  ok = ::close(fd(f)) == 0 && ok;
  f.h = -1;
  return ok;
}

static std::int64_t nanoseconds(const timespec &t) {
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

static filestamp stamp(const struct stat &st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

bool stampof(const file &f, filestamp *s) {
  struct stat st;
  operation op(__func__);
  if (op.fault || fstat(fd(f), &st) != 0) return false;
  *s = stamp(st);
  return true;
}

bool stampof(const account &a, std::string_view name, filestamp *s) {
  struct stat st;
  operation op(__func__);
  if (op.fault || fstatat(at(a), std::string(name).c_str(), &st, 0) != 0) return false;
  *s = stamp(st);
  return true;
}

removal removefile(const account &a, std::string_view name) {
  operation op(__func__);
  if (op.fault) return removal::refused;
  std::string n(name);
  if (unlinkat(at(a), n.c_str(), 0) == 0) return removal::removed;
  // A read-only volume or a directory that may not be searched refuses
  // before it looks: only a file that is there is reported.
  struct stat st;
  return errno == ENOENT || fstatat(at(a), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
             ? removal::absent
             : removal::refused;
}

// Whether another open of the file open as d holds a lock on its lock
// byte: a live run's, of this program (a write lock) or of the Windows one
// under Wine (which makes a read lock of a lock taken through a handle
// that may only read). Asked, not taken: d may only read.
static bool lockedelsewhere(int d) {
  struct flock l = onlockbyte();
  while (fcntl(d, F_OFD_GETLK, &l) != 0)
    if (errno != EINTR) return false;  // no record locks here
  return l.l_type != F_UNLCK;
}

// The file is opened as it is, never through a link, under a lock of the
// opener's own that a run which has just made it meets when it takes its
// own (holdnew): a new one made under the name since is a run at work.
leftover openleftover(const account &a, std::string_view name, file *f) {
  operation op(__func__);
  if (op.fault) return leftover::failed;
  std::string n(name);
  int d = openat(at(a), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (d < 0) {
    if (errno == ENOENT) return leftover::none;
    // a link or a name that cannot be opened holds no words of a list here
    removal r = removefile(a, name);
    return r == removal::removed || r == removal::absent ? leftover::none : leftover::failed;
  }
  file own(d);
  struct stat mine, there;
  // a read lock: all that an open that may only read can take
  if (!lockbyteof(d, F_RDLCK) || lockedelsewhere(d)) return leftover::held;
  if (fstat(d, &mine) != 0) return leftover::failed;
  if (!S_ISREG(mine.st_mode)) return refuse(cause::notfile), leftover::failed;
  if (fstatat(at(a), n.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? leftover::none : leftover::failed;
  if (!same(mine, there)) return leftover::held;
  *f = std::move(own);
  return leftover::found;
}

// Only the file looked at goes: another one under the name since is not it.
static removal droplooked(const account &a, const std::string &n, int d) {
  struct stat mine, there;
  if (fstat(d, &mine) != 0) return removal::refused;
  if (fstatat(at(a), n.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !same(mine, there))
    return errno == ENOENT || errno == 0 ? removal::absent : removal::refused;
  if (unlinkat(at(a), n.c_str(), 0) == 0) return removal::removed;
  return errno == ENOENT ? removal::absent : removal::refused;
}

removal dropleftover(const account &a, std::string_view name, file *f) {
  operation op(__func__);
  if (op.fault) return removal::refused;
  errno = 0;
  removal r = droplooked(a, std::string(name), fd(*f));
  *f = file();
  return r;
}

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

bool syncdir(const account &a) {
  operation op(__func__);
  if (op.fault) return false;
  // ENOTSUP: EOPNOTSUPP too; EBADF: a directory opened where it may not be read
  return fsync(at(a)) == 0 || errno == EINVAL || errno == ENOTSUP || errno == EBADF;
}

static bool copyfile(const account &a, std::string_view from, std::string_view to) {
  file in = openread(a, from);
  if (!in) return false;
  file out = createnew(a, to, &in);
  if (!out) return false;
  std::string n(to);
  char buf[1 << 16];
  for (;;) {
    std::ptrdiff_t got = readsome(in, buf, sizeof buf);
    if (got == 0) break;
    if (got < 0 || !writeall(out, buf, static_cast<std::size_t>(got))) {
      out = file();
      break;
    }
  }
  if (out && commit(out)) return true;
  int e = errno;  // the failure's, not the cleanup's
  unlinkat(at(a), n.c_str(), 0);
  errno = e;
  return false;
}

// exFAT's magic number, which older kernel headers lack.
constexpr decltype(statfs::f_type) exfatmagic = 0x2011BAB0;

// Volumes without hard links (FAT and the like) say so in these ways.
static bool nolinks(int e) {
  return e == EPERM || e == EXDEV || e == ENOTSUP || e == EMLINK || e == ENOSYS;
}

void doneread(file *) {}

bool keepas(const account &a, std::string_view from, std::string_view to) {
  operation op(__func__);
  if (op.fault) return false;
  if (linkat(at(a), std::string(from).c_str(), at(a), std::string(to).c_str(), 0) == 0) return true;
  return nolinks(errno) && copyfile(a, from, to);
}

bool replacefile(const account &a, std::string_view from, std::string_view to) {
  operation op(__func__);
  if (op.fault) return false;
  return renameat(at(a), std::string(from).c_str(), at(a), std::string(to).c_str()) == 0;
}

// FAT keeps a name in the entry of its file: a swap is two entries written
// one after the other, and a power cut between them leaves one file under
// both names, the other under none.
static bool fatvolume(int d) {
  struct statfs fs;
  if (fstatfs(d, &fs) != 0) return false;
#ifdef LEXIMAJ_FAULTS
  // test builds: the system's answer as a FAT volume would give it
  if (std::getenv("LEXIMAJ_FAT")) fs.f_type = MSDOS_SUPER_MAGIC;
#endif
  return fs.f_type == MSDOS_SUPER_MAGIC || fs.f_type == exfatmagic;
}

exchange swapnames(const account &a, std::string_view x, std::string_view y) {
  operation op(__func__);
  if (op.fault) return exchange::failed;
  if (fatvolume(at(a))) return exchange::unable;
  if (renameat2(at(a), std::string(x).c_str(), at(a), std::string(y).c_str(), RENAME_EXCHANGE) == 0)
    return exchange::done;
  return errno == EINVAL || errno == ENOSYS || errno == ENOTSUP ? exchange::unable
                                                                : exchange::failed;
}

placement placenew(const account &a, std::string_view from, std::string_view to) {
  operation op(__func__);
  if (op.fault) return placement::failed;
  std::string f(from), t(to);
  if (renameat2(at(a), f.c_str(), at(a), t.c_str(), RENAME_NOREPLACE) == 0)
    return placement::placed;
  if (errno == EEXIST) return placement::exists;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return placement::failed;
  // A file system that cannot be asked not to replace: a second name made
  // by a link fails where the name exists, as the move should.
  if (linkat(at(a), f.c_str(), at(a), t.c_str(), 0) == 0) {
    unlinkat(at(a), f.c_str(), 0);  // a leftover the next run removes, if it stays
    return placement::placed;
  }
  if (errno == EEXIST) return placement::exists;
  if (!nolinks(errno)) return placement::failed;
  // Neither (FAT through FUSE): looked at just before the move.
  struct stat st;
  if (fstatat(at(a), t.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return errno = EEXIST, placement::exists;
  return renameat(at(a), f.c_str(), at(a), t.c_str()) == 0 ? placement::placed : placement::failed;
}

// ---- a directory the run works in ----

// The run's own rights back, as takerights() found them.
static void backtoroot(const owner &o) {
  std::vector<gid_t> groups(o.owngroups.begin(), o.owngroups.end());
  if (seteuid(0) != 0 || setegid(static_cast<gid_t>(o.owngid)) != 0 ||
      setgroups(groups.size(), groups.data()) != 0) {
    // still the owner's rights: less than root's, never more
  }
}

owner::~owner() {
  if (taken) backtoroot(*this);
}

void ownrights(account *a) {
  if (a->rights.taken) backtoroot(a->rights);
  a->rights.taken = false;
}

// Root works in a user's directory as that user: it then makes nothing
// there that the user could not make, reads nothing for him that he could
// not read, and what it makes is his.
static bool takerights(owner *o) {
  o->owngid = getegid();
  std::vector<gid_t> own(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)) + 1);
  int had = getgroups(static_cast<int>(own.size()), own.data());
  own.resize(static_cast<std::size_t>(std::max(had, 0)));
  o->owngroups.assign(own.begin(), own.end());
  const auto uid = static_cast<uid_t>(o->uid);
  // A uid the system names nobody for has no group of its own: it gets
  // the group that holds nothing, never the directory's, never root's.
  const group *none = getgrnam("nogroup");
  gid_t gid = none ? none->gr_gid : 65534;
  std::vector<gid_t> groups{gid};
  if (const passwd *pw = getpwuid(uid)) {
    gid = pw->pw_gid;
    int n = 64;
    groups.resize(static_cast<std::size_t>(n));
    if (getgrouplist(pw->pw_name, gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<std::size_t>(n));
      getgrouplist(pw->pw_name, gid, groups.data(), &n);
    }
    groups.resize(static_cast<std::size_t>(n));
  }
  o->gid = gid;
  o->taken = true;
  // false: o gives root back
  return setgroups(groups.size(), groups.data()) == 0 && setegid(gid) == 0 && seteuid(uid) == 0;
}

// Opens "/" or the current directory, where a path begins.
static file startof(std::string_view path) {
  return file(::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The most links one path may lead through, as the system allows.
constexpr int maxlinks = 40;

// The path is walked one name at a time, each opened as itself, never
// through a link, and looked at before the next: a link is read and its
// way walked in turn. A user may change whatever he owns, and where it
// leads: from the first link or directory of a user's on the way, the
// walk and all the work after it have his rights, and root's directories
// met later (an absolute link's "/") give no more. A second user on the
// way could lead the first where he may not go: refused. So is a
// directory of root's that others may write in, met with root's rights.
bool openaccount(std::string_view path, account *a) {
  operation op(__func__, false);
  a->path = path;
  const bool root = geteuid() == 0;
  std::string rest = path.empty() ? std::string(".") : std::string(path);
  file cur = startof(rest);
  struct stat st;
  // Whether what the walk meets, owned as st says, may be gone through
  // (through: a directory the walk goes on from).
  auto meet = [&](bool through) {
    if (!root) return true;
    if (a->rights.taken)
      return st.st_uid == 0 || st.st_uid == static_cast<uid_t>(a->rights.uid) ||
             refuse(cause::link);
    if (st.st_uid == 0) {
      // Others may put a name here, which root would follow; but a name of
      // root's in a sticky directory stays root's.
      bool sticky = through && (st.st_mode & S_ISVTX);
      a->shared = S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky;
      return !a->shared || refuse(cause::shared);
    }
    a->rights.uid = st.st_uid;
    return takerights(&a->rights);
  };
  int links = 0;
  while (cur && !rest.empty()) {
    std::size_t end = std::min(rest.find('/'), rest.size());
    std::string name = rest.substr(0, end);
    rest.erase(0, end + 1);
    if (name.empty() || name == ".") continue;
    file next(openat(fd(cur), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next || fstat(fd(next), &st) != 0) return false;
    if (!meet(!rest.empty())) return false;
    if (S_ISDIR(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    char to[PATH_MAX];
    ssize_t n = S_ISLNK(st.st_mode) ? readlinkat(fd(next), "", to, sizeof to) : -1;
    if (n < 0) return false;
    // as the system says of a path it would not follow
    if (++links > maxlinks || n == 0 || n == sizeof to)
      return errno = n == sizeof to ? ENAMETOOLONG : n == 0 ? ENOENT : ELOOP, false;
    std::string way(to, static_cast<std::size_t>(n));
    if (way[0] == '/') cur = startof(way);
    if (!rest.empty()) (way += '/') += rest;
    rest = std::move(way);
  }
  if (!cur) return false;
  // one that may not be read is still worked in, by name through it
  int d = openat(fd(cur), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0 && errno != EACCES) return false;
  a->dir = d < 0 ? std::move(cur) : file(d);
  if (fstat(at(*a), &st) != 0) return false;
  a->id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
  if (!root) return true;
  // The last directory: the user's met on the way, else root's or the
  // owner's of the directory the path began at.
  if (a->rights.taken) return st.st_uid == static_cast<uid_t>(a->rights.uid) || refuse(cause::link);
  return meet(false);
}

// A new open of the file f is open on, whatever its names now, through
// /proc: the system checks it against the rights the run has now, as any
// open. -1 where it refuses, or without /proc (ENOENT).
static int reopen(const file &f, int flags) {
#ifdef LEXIMAJ_FAULTS
  // test builds: the system's answer where /proc is not mounted
  if (std::getenv("LEXIMAJ_NOPROC")) {
    errno = ENOENT;
    return -1;
  }
#endif
  std::string self = "/proc/self/fd/" + std::to_string(fd(f));
  return ::open(self.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
}

// Only the system can tell, from the open it checks: the permission bits
// alone would miss what an access list says.
bool canread(const file &f, const account &base, std::string_view name) {
  operation op(__func__, false);
  file r(reopen(f, O_RDONLY));
  if (!r && errno == ENOENT) {
    // Without /proc: by its name, with the base directory's search right
    // asked as well, which can only refuse more.
    r = file(openat(at(base), std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat mine, there;
    if (r && (fstat(fd(f), &mine) != 0 || fstat(fd(r), &there) != 0)) return false;
    if (r && !same(mine, there)) return refuse(cause::changing);  // another file by that name now
  }
  return static_cast<bool>(r);
}

// ---- runs that meet ----

// A writable open of the file f is open on, as name in a: through /proc,
// else by the name, as long as it still leads to f. -1 where the rights
// the run has now refuse it, or where the name leads elsewhere now.
static int reopenwritable(const file &f, const account &a, std::string_view name) {
  int w = reopen(f, O_WRONLY);
  if (w >= 0 || errno != ENOENT) return w;
  w = openat(at(a), std::string(name).c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat mine, there;
  if (w >= 0 && (fstat(fd(f), &mine) != 0 || fstat(w, &there) != 0 || !same(mine, there))) {
    ::close(w);
    return -1;
  }
  return w;
}

// A write lock on the list's lock byte through a writable open of its own,
// made with the owner's rights; where he may only read it, another run's
// mark is still asked for.
bool marklist(file &f, std::string_view name, account *a) {
  int w = reopenwritable(f, *a, name);
  if (w < 0) return !lockedelsewhere(fd(f));
  a->listmark = file(w);
  return lockbyteof(w);
}

// An exclusive lock on the directory open as d, through its open file
// description: false when another one has it. It goes with the handle.
static bool lockdir(const file &d) {
  while (flock(fd(d), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    // no locks on this file system (NFS and the like), or a directory that
    // may not be read: nothing to lock with
    if (errno != EINTR) return true;
  }
  return true;
}

// Two Linux runs meet at a lock on the base directory itself: no file to
// leave behind, and the system drops it with the process. LEXI-MAJ.EXE
// under Wine locks the lock byte of the master list, which Wine makes a
// record lock on that byte: a write lock there, taken through an open file
// description of its own, keeps the two apart both ways where this run may
// write the master. Where it may not, they meet at the temporary files.
bool lockbase(const file &master, std::string_view name, account *base) {
  if (!lockdir(base->dir)) return false;
  int w = reopenwritable(master, *base, name);
  if (w < 0) return true;
  base->masterlock = file(w);
  return lockbyteof(w);
}

// A run works in an account directory under that directory's lock, so
// that a run from another base directory that reaches it through a link
// never takes its temporary file for a leftover.
bool lockaccount(account *a, const account &base) {
  if (a->id.volume == base.id.volume && a->id.index == base.id.index)
    return true;  // an account that is the base directory itself, locked already
  return lockdir(a->dir);
}

// ---- memory ----
// Each account's refresh makes and frees the same few buffers of some
// hundred KiB. glibc would hand them back to the system after every account
// and fault them in anew for the next, which costs more than the work on a
// short list: they stay in the heap instead, made once for the whole run.
#ifdef M_TRIM_THRESHOLD
[[maybe_unused]] static const bool heapkept =
    mallopt(M_MMAP_THRESHOLD, 1 << 20) != 0 && mallopt(M_TRIM_THRESHOLD, 16 << 20) != 0;
#endif
