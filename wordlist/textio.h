// Text-mode streams over binary I/O, the same bytes on every platform.
// Reading drops every carriage return and stops at the first 0x1A byte;
// writing turns every newline into CR LF.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

// Reads up to n bytes into buf: the count read, 0 at the end, -1 on error.
using readfn = std::function<std::ptrdiff_t(char *buf, std::size_t n)>;
// Writes all n bytes of buf, or returns false.
using writefn = std::function<bool(const char *buf, std::size_t n)>;

struct textin {
  explicit textin(readfn source, std::size_t block = std::size_t{1} << 18);
  readfn source;
  std::vector<char> buf;                   // cleaned content in [pos, end); one spare byte
  std::size_t pos = 0, end = 0, scan = 0;  // scan: no newline in [pos, scan)
  bool eof = false;                        // nothing more will come from source
  bool failed = false;                     // source reported an error
  bool endline = false;                    // give a last line without newline its newline
};

// The next line, its newline included when it has one (or when endline is
// set). False when the content has ended. The view lasts until the next
// read from the same stream.
bool rawread(textin &in, std::string_view &line);

// The next chunk of content as it stands, for copying. False at the end.
bool rawblock(textin &in, std::string_view &chunk);

// The next non-empty line: 0, or 1 once the list is exhausted.
int readline(textin &in, std::string_view &line);

struct textout {
  explicit textout(writefn sink, std::size_t block = std::size_t{1} << 18);
  writefn sink;
  std::vector<char> buf;
  std::size_t used = 0;
  bool failed = false;  // a write failed; nothing more is written
};

// Writes bytes, each newline as CR LF.
void put(textout &out, std::string_view bytes);

// Writes what is buffered; false if any write of this stream failed.
bool flush(textout &out);
