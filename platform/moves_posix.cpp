// Moves on POSIX systems, through the account directory's handle.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "moves.h"
#include "posix.h"

bool syncdir(const account &a) {
  operation op("sync", filekind());
  if (op.fault) return false;
  // ENOTSUP: EOPNOTSUPP too; EBADF: a directory opened where it may not be read
  return fsync(at(a)) == 0 || errno == EINVAL || errno == ENOTSUP || errno == EBADF;
}

// A copy, where the volume has no links: a file of the run's own, made
// like from, which goes again where it cannot be completed.
static bool copyfile(const account &a, std::string_view from, std::string_view to, operation &op) {
  file in = op.step("copy.open") ? file() : openread(a, from);
  if (!in) return false;
  file out = op.step("copy.create") ? file() : createnew(a, to, &in);
  if (!out) return false;
  if (copybytes(in, out, op) && !op.step("copy.flush") && commit(out)) return true;
  int e = errno;  // the failure's, not the cleanup's
  out = file();
  unlinkat(at(a), std::string(to).c_str(), 0);
  errno = e;
  return false;
}

// exFAT's magic number, which older kernel headers lack.
constexpr decltype(statfs::f_type) exfatmagic = 0x2011BAB0;

// Volumes without hard links (FAT and the like) say so in these ways.
static bool nolinks(int e) {
  return e == EPERM || e == EXDEV || e == ENOTSUP || e == EMLINK || e == ENOSYS;
}

// A second name, as linkat() gives it.
static bool linked(const account &a, std::string_view from, std::string_view to) {
#ifdef LEXIMAJ_FAULTS
  // test builds: the system's answer on a volume without hard links
  if (std::getenv("LEXIMAJ_NOLINKS")) return errno = EPERM, false;
#endif
  return linkat(at(a), std::string(from).c_str(), at(a), std::string(to).c_str(), 0) == 0;
}

bool keepas(const account &a, std::string_view from, std::string_view to) {
  operation op("link", filekind(to));
  if (op.fault) return false;
  if (linked(a, from, to)) return true;
  return nolinks(errno) && copyfile(a, from, to, op);
}

bool replacefile(const account &a, std::string_view from, std::string_view to) {
  operation op("move", filekind(to));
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
  operation op("swap", filekind(y));
  if (op.fault) return exchange::failed;
  if (fatvolume(at(a))) return exchange::unable;
  if (renameat2(at(a), std::string(x).c_str(), at(a), std::string(y).c_str(), RENAME_EXCHANGE) == 0)
    return exchange::done;
  return errno == EINVAL || errno == ENOSYS || errno == ENOTSUP ? exchange::unable
                                                                : exchange::failed;
}

// Linux has its swap, and where it has none (FAT), no move that also
// keeps the file replaced: the caller keeps the backup itself.
bool movekeeps() { return false; }

handover replacekeeping(const account &, std::string_view, std::string_view, std::string_view,
                        file *) {
  return handover::unable;
}

placement placenew(const account &a, std::string_view from, std::string_view to) {
  operation op("place", filekind(to));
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
