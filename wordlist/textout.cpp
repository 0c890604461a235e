#include "textout.h"

#include <algorithm>

textout::textout(writefn sink, std::size_t block)
    : sink(std::move(sink)), size(std::max<std::size_t>(block, overread)) {
  buf = std::make_unique_for_overwrite<char[]>(size);
}

void textout::drain() {
  if (used && !failed && !sink(buf.get(), used)) failed = true;
  used = 0;
}

void textout::write(std::string_view bytes) {
  if (used + bytes.size() > size) {
    drain();
    if (bytes.size() >= size / 2) {  // large: straight from where it lies
      if (!failed && !sink(bytes.data(), bytes.size())) failed = true;
      return;
    }
  }
  std::memcpy(buf.get() + used, bytes.data(), bytes.size());
  used += bytes.size();
}

// A line written the slow way, for a linewriter whose next byte is at: the
// new place of its next byte.
[[gnu::noinline]] char *textout::spill(char *at, std::string_view line) {
  used = static_cast<std::size_t>(at - buf.get());
  write(line);
  return buf.get() + used;
}

bool flush(textout &out) {
  out.drain();
  return !out.failed;
}
