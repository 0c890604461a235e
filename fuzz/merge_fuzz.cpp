// The merge on arbitrary lists: it ends, writes nothing but the lines of
// its inputs, loses none of them, never writes the end marker unless it
// stood in a list, writes the master's header line first and once, and
// keeps sorted lists sorted.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "merge.h"

static readfn from(const std::string &s) {
  return [&s, at = std::size_t(0)](char *buf, std::size_t n) mutable {
    std::size_t k = s.copy(buf, n, at);
    at += k;
    return static_cast<std::ptrdiff_t>(k);
  };
}

static void check(bool ok) {
  if (!ok) std::abort();
}

// The lines of a list that take part in a merge: the first as it comes,
// then the non-empty ones, each with its newline.
static std::vector<std::string> entries(const std::string &list, bool dropheader) {
  textin in(from(list), 16);
  in.endline = true;
  std::vector<std::string> got;
  std::string_view line;
  if (!rawread(in, line)) return got;
  if (!(dropheader && line[0] == '#')) got.emplace_back(line);
  if (dropheader && line[0] == '#') {
    if (!rawread(in, line)) return got;
    got.emplace_back(line);
  }
  while (readline(in, line) == 0) got.emplace_back(line);
  return got;
}

static std::vector<std::string> lines(const std::string &crlf) {
  std::vector<std::string> got;
  std::size_t at = 0;
  while (at < crlf.size()) {
    std::size_t nl = crlf.find("\r\n", at);
    check(nl != std::string::npos);  // every line written ends in CR LF
    got.push_back(crlf.substr(at, nl - at) + "\n");
    at = nl + 2;
  }
  return got;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string all(reinterpret_cast<const char *>(data), size);
  std::size_t cut = all.find('|');  // master|previous
  if (cut == std::string::npos) cut = all.size();
  const std::string master = all.substr(0, cut);
  const std::string previous = cut < all.size() ? all.substr(cut + 1) : "";

  textin m(from(master), 16), p(from(previous), 16);
  std::string written;
  textout out(
      [&](const char *b, std::size_t n) {
        written.append(b, n);
        return true;
      },
      16);
  mergelists(m, p, out);
  check(flush(out));

  const auto me = entries(master, false), pe = entries(previous, true), got = lines(written);
  std::set<std::string> in(me.begin(), me.end());
  in.insert(pe.begin(), pe.end());
  const std::set<std::string> outset(got.begin(), got.end());
  check(outset == in);  // nothing lost, nothing made up: the marker included
  check(got.size() <= me.size() + pe.size());
  // the master's header line first; for sorted lists, once, and the rest
  // sorted
  const bool header = !me.empty() && me[0][0] == '#';
  if (header) check(got[0] == me[0]);
  const std::size_t from = header ? 1 : 0;
  if (std::is_sorted(me.begin() + from, me.end()) && std::is_sorted(pe.begin(), pe.end())) {
    check(std::is_sorted(got.begin() + from, got.end()));
    if (header)
      check(std::count(got.begin(), got.end(), me[0]) ==
            1 + std::count(me.begin() + 1, me.end(), me[0]));
  }
  return 0;
}
