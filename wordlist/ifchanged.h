// A new file written only where it would differ from the old one it is to
// replace: its bytes are compared with the old file's as they come, and
// the new file is made at the first byte that differs. A run that finds
// every entry in place writes, flushes and replaces nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "textout.h"

// Reads up to n bytes into buf from the byte at offset at on: the count
// read, 0 at the end, -1 on error.
using readatfn = std::function<std::ptrdiff_t(std::uint64_t at, char *buf, std::size_t n)>;

class ifchanged {
 public:
  // old reads the old file; make creates the new file and gives its sink,
  // or an empty one where it cannot be made.
  ifchanged(readatfn old, std::function<writefn()> make, std::size_t block = std::size_t{1} << 16);

  // The next bytes of the new file, as a textout hands them to its sink.
  // While they are the old file's, they are only compared; at the first
  // difference the new file is made, given the bytes so far, read again
  // from the old file, and from then on written. False once a read of the
  // old file, the making or a write failed.
  bool write(const char *buf, std::size_t n);

  // After the last bytes: the new file is made now where the old one has
  // more. False as write().
  bool end();

  // Whether the new file was made: its bytes differ from the old one's.
  bool made() const { return static_cast<bool>(sink); }
  // Whether it failed for the old file: a read failed, or the second
  // reading found fewer bytes than the first.
  bool oldfailed() const { return readerror; }

 private:
  bool more();
  bool diverge();

  readatfn old;
  std::function<writefn()> make;
  writefn sink;
  std::unique_ptr<char[]> buf;         // the old file's bytes from offset start on
  std::size_t size, pos = 0, got = 0;  // buf's bytes compared; read
  std::uint64_t start = 0;
  std::uint64_t same = 0;  // the bytes of the writes so far, all the old file's
  bool differs = false, failed = false, readerror = false;
};
