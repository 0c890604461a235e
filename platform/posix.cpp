// File services and console on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstring>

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

// A terminal that shows UTF-8 gets the texts converted; files and pipes
// get the program's own code page 437 bytes.
static bool utf8tty(int fd) {
  static const bool utf8 = [] {
    std::setlocale(LC_CTYPE, "");
    return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  }();
  return utf8 && isatty(fd);
}

static void addtext(std::string &out, std::string_view text, bool convert) {
  static iconv_t cd = iconv_open("UTF-8", "CP437");
  if (!convert || cd == reinterpret_cast<iconv_t>(-1)) {  // NOLINT(performance-no-int-to-ptr)
    out.append(text);
    return;
  }
  std::size_t at = out.size();
  out.resize(at + text.size() * 3);  // at most 3 bytes a character
  char *in = const_cast<char *>(text.data()), *o = out.data() + at;
  std::size_t inleft = text.size(), outleft = text.size() * 3;
  iconv(cd, &in, &inleft, &o, &outleft);
  out.resize(static_cast<std::size_t>(o - out.data()));
}

void say(int stream, std::string_view text, std::string_view arg) {
  int fd = stream == conerr ? 2 : 1;
  bool convert = utf8tty(fd);
  std::string out;
  std::size_t at = text.find("%s");
  if (at == std::string_view::npos) {
    addtext(out, text, convert);
  } else {
    addtext(out, text.substr(0, at), convert);
    out.append(printable(arg, convert));
    addtext(out, text.substr(at + 2), convert);
  }
  writeout(fd, out.data(), out.size());  // unbuffered: stays in order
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

std::string lookup(std::string_view dir, std::string_view name, bool *found) {
  std::string path = join(dir, name);
  struct stat st;
  *found = !faultpoint() && lstat(path.c_str(), &st) == 0;
  if (*found) return path;
  std::string best;
  dirstream ds(dir.empty() ? "." : std::string(dir).c_str());
  if (!ds.d) return path;
  std::string want(name);
  while (dirent *e = readdir(ds.d))
    if (strcasecmp(e->d_name, want.c_str()) == 0 && (best.empty() || best > e->d_name))
      best = e->d_name;
  if (best.empty()) return path;
  *found = true;
  return join(dir, best);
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

void listdir(const std::function<bool(std::string_view, bool)> &each) {
  if (faultpoint()) return;
  dirstream ds(".");
  if (!ds.d) return;
  while (dirent *e = readdir(ds.d)) {
    if (e->d_name[0] == '.') continue;  // hidden here, "." and ".." too
    bool isdir = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      isdir = stat(e->d_name, &st) == 0 && S_ISDIR(st.st_mode);
    }
    // hidden (0x2) or system (0x4) for Windows programs run under Wine
    if (isdir && (dosattrib(e->d_name) & 0x6)) continue;
    if (!each(e->d_name, isdir)) return;
  }
}

bool dirid(std::string_view name, fileid *id) {
  struct stat st;
  if (stat(std::string(name).c_str(), &st) != 0) return false;
  *id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

// ---- one run at a time ----

// A lock on the base directory itself: no file to leave behind, and the
// system drops it with the last descriptor, when the process ends.
int lockbase() {
  int d = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return locked;  // listed a moment ago: nothing a lock could guard
  while (flock(d, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      ::close(d);
      return busy;
    }
    if (errno != EINTR) break;  // no locks on this file system (NFS and the like)
  }
  return locked;  // d stays open for the rest of the run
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

file createnew(const std::string &path, const file *like) {
  if (faultpoint()) return file();
  int d = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (d < 0) return file();
  file f(d);
  struct stat st;
  if (like && *like && fstat(fd(*like), &st) == 0) fchmod(d, st.st_mode & 07777);
  return f;
}

std::ptrdiff_t readsome(file &f, char *buf, std::size_t n) {
  if (faultpoint()) return -1;
  for (;;) {
    ssize_t r = ::read(fd(f), buf, n);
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

int removefile(const std::string &path) {
  if (faultpoint()) return refused;
  if (unlink(path.c_str()) == 0) return removed;
  // A read-only volume or a directory that may not be searched refuses
  // before it looks: only a file that is there is reported.
  struct stat st;
  return errno == ENOENT || lstat(path.c_str(), &st) != 0 ? absent : refused;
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

bool keepas(const std::string &from, const std::string &to) {
  if (faultpoint()) return false;
  if (link(from.c_str(), to.c_str()) == 0) return true;
  // Volumes without hard links (FAT and the like) get a copy.
  if (errno == EPERM || errno == EXDEV || errno == ENOTSUP || errno == EMLINK || errno == ENOSYS)
    return copyfile(from, to);
  return false;
}

bool replacefile(const std::string &from, const std::string &to) {
  if (faultpoint()) return false;
  return rename(from.c_str(), to.c_str()) == 0;
}
