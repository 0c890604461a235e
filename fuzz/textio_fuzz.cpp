// The text-mode reader and writer on arbitrary bytes: lines cover the
// cleaned content exactly, and written lines read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "textio.h"

static readfn from(const std::string &s, std::size_t piece) {
  return [&s, piece, at = std::size_t(0)](char *buf, std::size_t n) mutable {
    std::size_t k = s.copy(buf, std::min(n, piece), at);
    at += k;
    return static_cast<std::ptrdiff_t>(k);
  };
}

static void check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const std::size_t block = 16 + data[0] % 64, piece = 1 + data[1] % 200;
  const std::string input(reinterpret_cast<const char *>(data) + 2, size - 2);

  std::string clean;  // what text mode lets through
  for (char c : input) {
    if (c == 0x1A) break;
    if (c != '\r') clean += c;
  }

  textin in(from(input, piece), block);
  std::vector<std::string> lines;
  std::string joined;
  std::string_view line;
  while (rawread(in, line)) {
    check(!line.empty());
    check(line.find('\n') == line.size() - 1 || line.find('\n') == std::string_view::npos);
    lines.emplace_back(line);
    joined += line;
  }
  check(joined == clean);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) check(lines[i].back() == '\n');

  std::string written;
  textout out(
      [&](const char *p, std::size_t n) {
        written.append(p, n);
        return true;
      },
      block);
  for (const auto &l : lines) put(out, l);
  check(flush(out));
  textin back(from(written, piece), block);
  std::size_t i = 0;
  while (rawread(back, line)) check(i < lines.size() && line == lines[i++]);
  check(i == lines.size());
  return 0;
}
