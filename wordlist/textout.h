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

  // Writes what is buffered; false if any write of the stream failed.
  friend bool flush(textout &out);

 private:
  friend class linewriter;
  char *spill(char *at, std::string_view line);
  void drain();

  writefn sink;
  std::unique_ptr<char[]> buf;
  std::size_t size, used = 0;
  bool failed = false;  // a write failed; nothing more is written
};

bool flush(textout &out);

// Writes lines that have overread readable bytes past their end, as
// textin's do: a short one, the rule, as one fixed-size move. For a loop
// that writes as it reads: a local, its fields stay in registers, where the
// stream's own would be fetched again after every byte written. The stream
// is written through it alone while it lasts.
class linewriter {
 public:
  explicit linewriter(textout &out)
      : out(out), at(out.buf.get() + out.used), last(out.buf.get() + out.size - overread) {}
  ~linewriter() { out.used = static_cast<std::size_t>(at - out.buf.get()); }
  linewriter(const linewriter &) = delete;
  linewriter &operator=(const linewriter &) = delete;

  void put(std::string_view line) {
    if (line.size() <= overread && at <= last) [[likely]] {
      std::memcpy(at, line.data(), overread);
      at += line.size();
      return;
    }
    at = out.spill(at, line);
  }

 private:
  textout &out;
  char *at, *last;  // the next byte; the last one a fixed-size move may start at
};
