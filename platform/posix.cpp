// File services and console on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <iconv.h>
#include <langinfo.h>
#include <malloc.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstring>
#include <limits>
#include <vector>

#include "platform.h"

// ---- console ----

static void writeout(int fd, const char *p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere else to tell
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

// Every stream, a terminal, a file or a pipe, gets the locale's character
// set: a log reads as the terminal showed it. Names are the file system's
// bytes, in the locale's set already.
void say(stream to, std::string_view text, std::string_view arg) {
  std::string out;
  std::size_t at = text.find("%s");
  addtext(out, text.substr(0, at));
  if (at != std::string_view::npos) {
    out += printable(arg, localeset().utf8);
    addtext(out, text.substr(at + 2));
  }
  writeout(to == stream::err ? 2 : 1, out.data(), out.size());  // unbuffered: stays in order
}

// A terminal stays open after the program.
int leave(int status) { return status; }

// ---- names ----

std::string join(std::string_view dir, std::string_view name) {
  std::string path;
  if (!dir.empty()) (path = dir) += '/';
  return path += name;
}

// Closes a directory stream when it goes.
struct dirstream {
  DIR *d;
  explicit dirstream(const char *path) : d(opendir(path)) {}
  ~dirstream() {
    if (d) closedir(d);
  }
};

// Errors that say a name is not there; any other leaves it unknown.
static bool notfound(int e) { return e == ENOENT || e == ENOTDIR; }

presence lookup(std::string_view dir, std::string_view name, std::string *path) {
  *path = join(dir, name);
  if (faultpoint()) return presence::unknown;
  struct stat st;
  if (lstat(path->c_str(), &st) == 0) return presence::present;
  if (!notfound(errno)) return presence::unknown;
  std::string best;
  dirstream ds(dir.empty() ? "." : std::string(dir).c_str());
  if (!ds.d) return notfound(errno) ? presence::absent : presence::unknown;
  std::string want(name);
  errno = 0;
  while (dirent *e = readdir(ds.d))
    if (strcasecmp(e->d_name, want.c_str()) == 0 && (best.empty() || best > e->d_name))
      best = e->d_name;
  if (errno != 0) return presence::unknown;
  if (best.empty()) return presence::absent;
  *path = join(dir, best);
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
  if (faultpoint()) return false;
  dirstream ds(".");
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

file &file::operator=(file &&o) noexcept {
  if (this != &o) {
    if (h != -1) ::close(static_cast<int>(h));
    h = o.h;
    o.h = -1;
  }
  return *this;
}

file::~file() {
  if (h != -1) ::close(static_cast<int>(h));
}

static int fd(const file &f) { return static_cast<int>(f.h); }

file openread(const std::string &path) {
  if (faultpoint()) return file();
  // Non-blocking, so that a pipe in the list's place is refused, not waited on.
  int d = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (d < 0) return file();
  file f(d);
  struct stat st;
  if (fstat(d, &st) != 0 || !S_ISREG(st.st_mode)) return file();
  return f;
}

bool seekstart(file &f) { return !faultpoint() && lseek(fd(f), 0, SEEK_SET) == 0; }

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

// Made for the run's user alone, it is open to nobody else before it has
// its owner and group: only then does it take its permissions.
file createnew(const std::string &path, const file *like) {
  if (faultpoint()) return file();
  int d = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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
  fchmod(d, mode);
  return f;
}

std::ptrdiff_t readsome(file &f, char *buf, std::size_t n) {
  if (faultpoint()) return -1;
  for (;;) {
    ssize_t r = ::read(fd(f), buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

std::ptrdiff_t readat(file &f, std::uint64_t at, char *buf, std::size_t n) {
  if (faultpoint()) return -1;
  if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  for (;;) {
    ssize_t r = ::pread(fd(f), buf, n, static_cast<off_t>(at));
    if (r >= 0 || errno != EINTR) return r;
  }
}

bool writeall(file &f, const char *buf, std::size_t n) {
  if (faultpoint()) return false;
  while (n > 0) {
    ssize_t w = ::write(fd(f), buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool commit(file &f) {
  if (faultpoint()) return false;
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
  if (faultpoint() || fstat(fd(f), &st) != 0) return false;
  *s = stamp(st);
  return true;
}

bool stampof(const std::string &path, filestamp *s) {
  struct stat st;
  if (faultpoint() || stat(path.c_str(), &st) != 0) return false;
  *s = stamp(st);
  return true;
}

removal removefile(const std::string &path) {
  if (faultpoint()) return removal::refused;
  if (unlink(path.c_str()) == 0) return removal::removed;
  // A read-only volume or a directory that may not be searched refuses
  // before it looks: only a file that is there is reported.
  struct stat st;
  return errno == ENOENT || lstat(path.c_str(), &st) != 0 ? removal::absent : removal::refused;
}

bool syncdir(std::string_view dir) {
  if (faultpoint()) return false;
  int d = ::open(dir.empty() ? "." : std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return true;  // a directory that may not be read cannot be asked
  bool ok = fsync(d) == 0 || errno == EINVAL || errno == ENOTSUP;  // ENOTSUP: EOPNOTSUPP too
  ::close(d);
  return ok;
}

static bool copyfile(const std::string &from, const std::string &to) {
  file in = openread(from);
  if (!in) return false;
  file out = createnew(to, &in);
  if (!out) return false;
  char buf[1 << 16];
  for (;;) {
    std::ptrdiff_t n = readsome(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 || !writeall(out, buf, static_cast<std::size_t>(n))) {
      out = file();
      unlink(to.c_str());
      return false;
    }
  }
  if (commit(out)) return true;
  unlink(to.c_str());
  return false;
}

// Volumes without hard links (FAT and the like) say so in these ways.
static bool nolinks(int e) {
  return e == EPERM || e == EXDEV || e == ENOTSUP || e == EMLINK || e == ENOSYS;
}

bool keepas(const std::string &from, const std::string &to) {
  if (faultpoint()) return false;
  if (link(from.c_str(), to.c_str()) == 0) return true;
  return nolinks(errno) && copyfile(from, to);
}

bool replacefile(const std::string &from, const std::string &to) {
  if (faultpoint()) return false;
  return rename(from.c_str(), to.c_str()) == 0;
}

placement placenew(const std::string &from, const std::string &to) {
  if (faultpoint()) return placement::failed;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return placement::placed;
  if (errno == EEXIST) return placement::exists;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return placement::failed;
  // A file system that cannot be asked not to replace: a second name made
  // by a link fails where the name exists, as the move should.
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());  // a leftover the next run removes, if it stays
    return placement::placed;
  }
  if (errno == EEXIST) return placement::exists;
  if (!nolinks(errno)) return placement::failed;
  // Neither (FAT through FUSE): looked at just before the move.
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) return placement::exists;
  return rename(from.c_str(), to.c_str()) == 0 ? placement::placed : placement::failed;
}

// ---- runs that meet ----

// The base directory, as the lock on it saw it.
static struct stat basedir;

// An exclusive lock on the directory dir, false when another open of it
// has one. The base directory is locked once, by lockbase().
static bool lockdir(const char *dir, file *held) {
  int d = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return true;  // a directory that may not be read: nothing to lock with
  file f(d);
  struct stat st;
  if (fstat(d, &st) == 0 && st.st_dev == basedir.st_dev && st.st_ino == basedir.st_ino)
    return true;  // an account that is the base directory itself, locked already
  while (flock(d, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return true;  // no locks on this file system (NFS and the like)
  }
  *held = std::move(f);
  return true;
}

// Two Linux runs meet at a lock on the base directory itself: no file to
// leave behind, and the system drops it with the process. LEXI-MAJ.EXE
// under Wine locks one byte of the master list far past its end, which
// Wine makes a record lock on that byte: a write lock there, taken through
// an open file description of its own, keeps the two apart both ways.
bool lockbase(const file &master, hold *h) {
  if (!lockdir(".", &h->first)) return false;
  if (h->first) fstat(fd(h->first), &basedir);
  std::string self = "/proc/self/fd/" + std::to_string(fd(master));
  int w = ::open(self.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (w < 0) return true;  // a master this run may not write: Linux runs alone see it
  h->second = file(w);
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = 0xFFFFFFFE;
  l.l_len = 1;
  while (fcntl(w, F_OFD_SETLK, &l) != 0) {
    if (errno == EAGAIN || errno == EACCES) return false;
    if (errno != EINTR) break;  // no record locks here
  }
  return true;
}

// A run works in an account directory under that directory's lock, so
// that a run from another base directory that reaches it through a link
// never takes its temporary file for a leftover.
bool lockaccount(std::string_view dir, hold *h) {
  return lockdir(std::string(dir).c_str(), &h->first);
}

// ---- rights ----

// Root's own groups, taken back after each account.
static std::vector<gid_t> rootgroups;
static gid_t rootgid = 0;

static void backtoroot() {
  if (seteuid(0) != 0 || setegid(rootgid) != 0 ||
      setgroups(rootgroups.size(), rootgroups.data()) != 0) {
    // still the owner's rights: less than root's, never more
  }
}

owner::~owner() {
  if (taken) backtoroot();
}

// Root works in a user's directory as that user: it then makes nothing
// there that the user could not make, reads nothing for him that he could
// not read, and what it makes is his.
bool actas(std::string_view dir, owner *o) {
  if (geteuid() != 0) return true;
  std::string path(dir);
  struct stat st, link;
  if (stat(path.c_str(), &st) != 0 || lstat(path.c_str(), &link) != 0) return false;
  // A link a user made is his, wherever it leads.
  if (S_ISLNK(link.st_mode) && link.st_uid != 0) st.st_uid = link.st_uid, st.st_gid = link.st_gid;
  if (st.st_uid == 0) return true;
  if (rootgroups.empty()) {
    rootgid = getegid();
    int n = getgroups(0, nullptr);
    rootgroups.resize(static_cast<std::size_t>(std::max(n, 0)) + 1);
    n = getgroups(n, rootgroups.data());
    rootgroups.resize(static_cast<std::size_t>(std::max(n, 0)));
    if (rootgroups.empty()) rootgroups.push_back(rootgid);
  }
  gid_t gid = st.st_gid;
  std::vector<gid_t> groups{gid};
  if (const passwd *pw = getpwuid(st.st_uid)) {
    gid = pw->pw_gid;
    int n = 64;
    groups.resize(static_cast<std::size_t>(n));
    if (getgrouplist(pw->pw_name, gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<std::size_t>(n));
      getgrouplist(pw->pw_name, gid, groups.data(), &n);
    }
    groups.resize(static_cast<std::size_t>(n));
  }
  o->taken = true;
  if (setgroups(groups.size(), groups.data()) != 0 || setegid(gid) != 0 || seteuid(st.st_uid) != 0)
    return false;  // o gives root back
  return true;
}

bool canread(const std::string &path) {
  int d = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (d < 0) return false;
  ::close(d);
  return true;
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
