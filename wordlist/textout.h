// A list written as text mode writes it: the lines handed out by textin
// are in that form already, each ending in CR LF.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "bytes.h"

// Writes all n bytes of buf, or returns false.
using writefn = std::function<bool(const char *buf, std::size_t n)>;

class textout {
 public:
  explicit textout(writefn sink, std::size_t block = std::size_t{1} << 17);

  // Writes the bytes as they are.
  void write(std::string_view bytes);

  // Writes a line that has overread readable bytes past its end, as
  // textin's lines do: a short one, the rule, as one fixed-size move.
  void writeline(std::string_view line) {
    if (line.size() <= overread && used <= size - overread) [[likely]] {
      std::memcpy(buf.get() + used, line.data(), overread);
      used += line.size();
      return;
    }
    write(line);
  }

  // Writes what is buffered; false if any write of the stream failed.
  friend bool flush(textout &out);

 private:
  void drain();

  writefn sink;
  std::unique_ptr<char[]> buf;
  std::size_t size, used = 0;
  bool failed = false;  // a write failed; nothing more is written
};

bool flush(textout &out);
