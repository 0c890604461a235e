// The merge on arbitrary lists: it ends, writes nothing but the lines of
// its inputs, loses none of them but a previous header giving way to the
// master's, writes the header line first, and, for sorted lists, once and
// the rest sorted.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "merge.h"
#include "testing.h"

static void check(bool ok) {
  if (!ok) std::abort();
}

// A stored line as text mode reads it, which orders like the merge.
static std::string text(std::string_view stored) {
  return std::string(stored.substr(0, stored.size() - 2)) + "\n";
}

// The lines of a list that take part in a merge: the first as it comes,
// the next one too after a previous list's header line, then the entries.
static std::vector<std::string> lines(const std::string &list, bool previous) {
  textin in(from(list), 16);
  std::vector<std::string> got;
  cursor at = in.cursorat(in.nextline());
  if (at.line.empty()) return got;
  got.push_back(text(at.line));
  if (previous && at.line.starts_with('#')) {
    at = in.cursorat(in.nextline());
    if (at.line.empty()) return got;
    got.push_back(text(at.line));
  }
  while (at.next()) got.push_back(text(at.line));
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
  textout out(into(written), 16);
  mergelists(m, p, out);
  check(flush(out));

  std::vector<std::string> got;  // every line written ends in CR LF
  for (std::size_t at = 0, nl; at < written.size(); at = nl + 2) {
    nl = written.find("\r\n", at);
    check(nl != std::string::npos);
    got.push_back(written.substr(at, nl - at) + "\n");
  }

  const auto me = lines(master, false), pe = lines(previous, true);
  const bool mhead = !me.empty() && me[0][0] == '#', phead = !pe.empty() && pe[0][0] == '#';
  const std::size_t gone = mhead && phead;  // the previous header gives way
  std::set<std::string> in(me.begin(), me.end());
  in.insert(pe.begin() + static_cast<std::ptrdiff_t>(gone), pe.end());
  check(std::set<std::string>(got.begin(), got.end()) == in);  // nothing lost, nothing made up
  check(got.size() <= me.size() + pe.size() - gone);
  if (!mhead && !phead) return 0;
  const auto &own = mhead ? me : pe;  // the list whose header comes first
  check(got[0] == own[0]);
  if (std::is_sorted(me.begin() + mhead, me.end()) &&
      std::is_sorted(pe.begin() + phead, pe.end())) {
    check(std::is_sorted(got.begin() + 1, got.end()));
    check(std::count(got.begin(), got.end(), own[0]) ==
          1 + std::count(own.begin() + 1, own.end(), own[0]));
  }
  return 0;
}
