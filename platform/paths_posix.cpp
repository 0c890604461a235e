// Paths and rights on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <vector>

#include "paths.h"
#include "posix.h"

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

// Whether the run's own rights are root's: as they were at its start, the
// first thing it asks (an account's owner's rights come and go since).
static bool rootrun() {
  static const bool root = geteuid() == 0;
  return root;
}

presence lookup(const account &a, std::string_view name, std::string *found) {
  *found = name;
  operation op("find", filekind(name));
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
  operation op("list", filekind());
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

bool overusers() { return rootrun(); }

bool maywrite(const account &a) {
  operation op;  // a look, no fault point
  return faccessat(at(a), ".", W_OK, AT_EACCESS) == 0;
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
  return {::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC), filekind()};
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
  operation op;
  a->path = path;
  const bool root = rootrun();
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
    file next(openat(fd(cur), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), filekind());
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
  a->dir = d < 0 ? std::move(cur) : file(d, filekind());
  if (fstat(at(*a), &st) != 0) return false;
  a->id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
  if (!root) return true;
  // The last directory: the user's met on the way, else root's or the
  // owner's of the directory the path began at.
  if (a->rights.taken) return st.st_uid == static_cast<uid_t>(a->rights.uid) || refuse(cause::link);
  return meet(false);
}

file reopen(const file &f, int flags) {
#ifdef LEXIMAJ_FAULTS
  // test builds: the system's answer where /proc is not mounted
  if (std::getenv("LEXIMAJ_NOPROC")) {
    errno = ENOENT;
    return {};
  }
#endif
  std::string self = "/proc/self/fd/" + std::to_string(fd(f));
  return {::open(self.c_str(), flags | O_CLOEXEC | O_NONBLOCK), f.kind};
}

// Only the system can tell, from the open it checks: the permission bits
// alone would miss what an access list says.
bool canread(const file &f, const account &base, std::string_view name) {
  operation op;
  file r = reopen(f, O_RDONLY);
  if (!r && errno == ENOENT) {
    // Without /proc: by its name, with the base directory's search right
    // asked as well, which can only refuse more.
    r = {openat(at(base), std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), f.kind};
    fileid mine, there;
    if (r && (!idof(f, &mine) || !idof(r, &there))) return false;
    if (r && mine != there) return refuse(cause::changing);  // another file by that name now
  }
  return static_cast<bool>(r);
}
