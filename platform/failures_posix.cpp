// Why an operation failed, on POSIX systems: errno.
#include <cerrno>
#include <cstring>

#include "failures.h"
#include "posix.h"

std::int64_t syserror() { return errno; }
void setsyserror(std::int64_t code) { errno = static_cast<int>(code); }
std::int64_t ioerror() { return EIO; }
bool notfound(std::int64_t code) { return code == ENOENT || code == ENOTDIR; }

failure nomemory() { return {cause::system, ENOMEM}; }

std::string syswords(std::int64_t code) {
  uselocale();  // the locale's language and character set
  char buf[256];
  // GNU's strerror_r: the words, in buf or its own
  const char *words = strerror_r(static_cast<int>(code), buf, sizeof buf);
  return words ? words : std::to_string(code);
}
