// A list read as text mode reads it, the same bytes on every platform:
// every CR dropped, the content ended at the first 0x1A byte.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "bytes.h"

// Reads up to n bytes into buf: the count read, 0 at the end, -1 on error.
using readfn = std::function<std::ptrdiff_t(char *buf, std::size_t n)>;

class textin;

// A list's current entry, for a loop that writes as it reads: held by value,
// its fields stay in registers, where the reader's own would be fetched again
// after every byte written. While it is in use, its reader is read through
// it alone; putting its line back (unread) hands the reading back.
struct cursor {
  std::string_view line;  // the current line; empty once the list has ended
  const char *end;        // of the content in the buffer
  textin *in;

  // Moves to the next entry, a line that is not empty: false once the list
  // has ended. Not to be called again then.
  bool next();
};

// Lines are handed out in stored form, the form lists are saved in: each
// ends in CR LF (a last line without newline is given one), and no other
// CR is left. Lists saved that way are read without a copy, and a line can
// be compared and written where it lies; overread bytes past its end may be
// read. A line lasts until the next read.
class textin {
 public:
  explicit textin(readfn source, std::size_t block = std::size_t{1} << 17);

  // The next line, empty or not; an empty view once the list has ended.
  std::string_view nextline() {
    char *p = buf.get();
    if (const char *nl = findnl(p + pos, p + end)) {
      std::size_t from = pos;
      pos = static_cast<std::size_t>(nl + 1 - p);
      return {p + from, pos - from};
    }
    return moreline();
  }

  // A cursor on line, the one the last read gave.
  cursor cursorat(std::string_view line) { return {line, buf.get() + end, this}; }

  // Puts back the line the last read gave, to be read again.
  void unread(std::string_view line) {
    if (!line.empty()) pos = static_cast<std::size_t>(line.data() - buf.get());
  }

  // The rest of the content as it comes, in pieces; empty once it has ended.
  // The last line is left as it is, with or without newline.
  std::string_view nextbytes();

  // Whether the source reported an error, or a line outgrew the memory:
  // the content has ended there and is not whole.
  bool failed() const { return readerror; }

 private:
  friend struct cursor;
  std::string_view moreline();  // nextline() when the buffer holds no newline
  cursor refill(const char *from);
  void fill();
  std::size_t tostored(std::size_t n);

  readfn source;
  std::unique_ptr<char[]> buf;  // content, two spare bytes, overread bytes
  std::size_t size;
  std::size_t pos = 0, end = 0;  // the content not yet handed out
  bool eof = false;              // nothing more will come from source
  bool readerror = false;
  bool heldcr = false;  // the last read ended in a CR, not yet in the buffer
};

inline bool cursor::next() {
  const char *p = line.data() + line.size();
  for (;;) {
    if (const char *nl = findnl(p, end)) [[likely]] {
      line = {p, static_cast<std::size_t>(nl + 1 - p)};
    } else {
      *this = in->refill(p);
      if (line.empty()) return false;
    }
    if (line.size() > 2) [[likely]]
      return true;
    p = line.data() + 2;  // an empty line
  }
}
