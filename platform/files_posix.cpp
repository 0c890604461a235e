// Files on POSIX systems, each step through the account directory's handle.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <string>

#include "files.h"
#include "posix.h"

void closehandle(std::intptr_t h, bool) {
  if (h != -1) ::close(static_cast<int>(h));  // a lock held through it goes too
}

bool idof(const file &f, fileid *id) {
  struct stat st;
  if (fstat(fd(f), &st) != 0) return false;
  *id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

bool idof(const account &a, std::string_view name, fileid *id) {
  struct stat st;
  if (fstatat(at(a), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  *id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

file openread(const account &a, std::string_view name) {
  operation op("open", filekind(name));
  if (op.fault) return file();
  // Non-blocking, so that a pipe in the list's place is refused, not waited on.
  int d = openat(at(a), std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (d < 0) return file();
  file f(d, filekind(name));
  struct stat st;
  if (fstat(d, &st) != 0) return file();
  if (!S_ISREG(st.st_mode)) return refuse(cause::notfile), file();
  return f;
}

file openlook(const account &a, std::string_view name) { return openread(a, name); }

bool seekstart(file &f) {
  operation op("seek", f.kind);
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

// Made for the run's user alone, it is open to nobody else before it has
// its owner and group: only then does it take its permissions.
file createnew(const account &a, std::string_view name, const file *like) {
  operation op("create", filekind(name));
  if (op.fault) return file();
  int d = openat(at(a), std::string(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (d < 0) return file();
  file f(d, filekind(name));
  // Locked while none but its maker may open it: once others may read it,
  // a reader's lock could keep the run's out (locks.h's "new list").
  bytelock(d);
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

std::ptrdiff_t readsome(file &f, char *buf, std::size_t n) {
  operation op("read", f.kind);
  if (op.fault) return -1;
  for (;;) {
    ssize_t r = ::read(fd(f), buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

std::ptrdiff_t readat(file &f, std::uint64_t at, char *buf, std::size_t n) {
  operation op("read", f.kind);
  if (op.fault) return -1;
  if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  for (;;) {
    ssize_t r = ::pread(fd(f), buf, n, static_cast<off_t>(at));
    if (r >= 0 || errno != EINTR) return r;
  }
}

bool writeall(file &f, const char *buf, std::size_t n) {
  operation op("write", f.kind);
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
  operation op("flush", f.kind);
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
  operation op("stat", f.kind);
  if (op.fault || fstat(fd(f), &st) != 0) return false;
  *s = stamp(st);
  return true;
}

bool stampof(const account &a, std::string_view name, filestamp *s) {
  struct stat st;
  operation op("look", filekind(name));
  if (op.fault || fstatat(at(a), std::string(name).c_str(), &st, 0) != 0) return false;
  *s = stamp(st);
  return true;
}

removal removefile(const account &a, std::string_view name) {
  operation op("remove", filekind(name));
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

void doneread(file *) {}

bool readsagain() { return true; }

bool readonly(file *f) {
  if ((fcntl(fd(*f), F_GETFL) & O_ACCMODE) == O_RDONLY) return true;
  file r = reopen(*f, O_RDONLY);
  if (!r) return false;
  *f = std::move(r);
  return true;
}

// A read lease: granted only while no one has the file open to write, and
// broken by the first open to write that comes while it is held, which
// waits until it is let go. Its break is told by SIGIO, which would end
// the run: the run has no use for that signal and ignores it.
bool quietlook(file *f, const std::function<bool()> &look) {
  static const bool ignored = signal(SIGIO, SIG_IGN) != SIG_ERR;
  if (!ignored) return look();
  if (!readonly(f)) return look();
  for (long wait = 1;; wait *= 2) {  // 1 ms, doubled: about 1 s in all
    const bool last = wait > 512;
    if (fcntl(fd(*f), F_SETLEASE, F_RDLCK) == 0) {
      const bool ok = look();
      const bool kept = fcntl(fd(*f), F_GETLEASE) == F_RDLCK;
      fcntl(fd(*f), F_SETLEASE, F_UNLCK);
      if (!ok || kept || last) return ok;
    } else if (errno != EAGAIN || last) {
      return look();
    }
    const timespec t{0, wait * 1000000};
    nanosleep(&t, nullptr);
  }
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

// A quarter of the machine's memory, as address space: under
// AddressSanitizer, whose shadow takes terabytes of it, nothing.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LEXIMAJ_SHADOWED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LEXIMAJ_SHADOWED 1
#endif
void boundmemory() {
#ifndef LEXIMAJ_SHADOWED
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return;
  rlim_t machine = static_cast<rlim_t>(pages) * static_cast<rlim_t>(page);
#ifdef LEXIMAJ_FAULTS
  // the test build: the machine's memory as a test gives it
  if (const char *m = std::getenv("LEXIMAJ_MEMORY")) machine = std::strtoull(m, nullptr, 10);
#endif
  struct rlimit r;
  if (getrlimit(RLIMIT_AS, &r) != 0) return;
  const rlim_t share = machine / 4;
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur <= share) return;  // bounded closer already
  r.rlim_cur = share;
  setrlimit(RLIMIT_AS, &r);  // where it cannot, the run goes on as it would have
#endif
}
