#include "ifchanged.h"

#include <algorithm>
#include <cstring>
#include <utility>

ifchanged::ifchanged(readatfn old, std::function<writefn()> make, std::size_t block)
    : old(std::move(old)), make(std::move(make)), size(std::max<std::size_t>(block, 1)) {}

// The old file's next bytes into buf: false at its end, or on an error.
bool ifchanged::more() {
  if (!buf) buf = std::make_unique_for_overwrite<char[]>(size);
  start += got;
  std::ptrdiff_t n = old(start, buf.get(), size);
  readerror = n < 0;
  pos = 0;
  got = n > 0 ? static_cast<std::size_t>(n) : 0;
  return n > 0;
}

// The first difference: the new file made, and given the bytes of the
// writes before, as the old file holds them.
bool ifchanged::diverge() {
  differs = true;
  sink = make();
  if (!sink) return false;
  for (std::uint64_t at = 0; at < same;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, same - at));
    std::ptrdiff_t n = old(at, buf.get(), want);
    if (n <= 0) return !(readerror = true);  // an error, or the old file got shorter
    if (!sink(buf.get(), static_cast<std::size_t>(n))) return false;
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool ifchanged::write(const char *bytes, std::size_t n) {
  if (failed) return false;
  if (!differs) {
    std::size_t at = 0;
    while (at < n && (pos < got || more())) {
      std::size_t k = std::min(n - at, got - pos);
      if (std::memcmp(bytes + at, buf.get() + pos, k) != 0) break;
      at += k, pos += k;
    }
    if (readerror) return !(failed = true);
    if (at == n) {
      same += n;
      return true;
    }
    if (!diverge()) return !(failed = true);
  }
  if (!sink(bytes, n)) failed = true;
  return !failed;
}

bool ifchanged::end() {
  if (failed) return false;
  if (differs || (pos == got && !more() && !readerror)) return true;
  if (readerror || !diverge()) failed = true;
  return !failed;
}
