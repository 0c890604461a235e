#include "ifchanged.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing.h"

using namespace std::string_literals;

// An old file in memory, read through an ifchanged, and the new file it
// makes, if it makes one.
struct files {
  std::string old, made;
  std::size_t piece;
  int makes = 0, rereads = 0;  // reads from the start after the first
  bool failread = false, failmake = false, failwrite = false;

  ifchanged writer(std::size_t block) {
    return ifchanged(
        [this, first = true](std::uint64_t at, char *buf, std::size_t n) mutable -> std::ptrdiff_t {
          if (failread) return -1;
          rereads += at == 0 && !first;
          first = false;
          if (at >= old.size()) return 0;
          std::size_t k = std::min({n, piece, old.size() - at});
          old.copy(buf, k, at);
          return static_cast<std::ptrdiff_t>(k);
        },
        [this]() -> writefn {
          ++makes;
          if (failmake) return {};
          return [this](const char *buf, std::size_t n) {
            made.append(buf, n);
            return !failwrite;
          };
        },
        block);
  }
};

// The new bytes written in pieces of `part`.
static bool feed(ifchanged &w, const std::string &bytes, std::size_t part) {
  bool ok = true;
  for (std::size_t i = 0; i < bytes.size(); i += part)
    ok = w.write(bytes.data() + i, std::min(part, bytes.size() - i)) && ok;
  return w.end() && ok;
}

// The new file is made where a byte differs or the lengths do, and holds
// the new bytes, whatever the pieces the old file is read in and the new
// one written in; otherwise nothing is made. The bytes before a difference
// are read again from the old file only where they are no longer at hand.
TEST(IfChanged, MakesTheNewFileExactlyWhereTheBytesDiffer) {
  std::string many;
  for (int i = 0; i < 500; ++i) many += "mot" + std::to_string(i) + "\r\n";
  std::string late = many;
  late[late.size() - 3] = 'x';
  // the old file's bytes, the new ones
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {many, many},
      {"a\r\n\0b\r\n"s, "a\r\n\0b\r\n"s},
      {"", "a\r\n"},
      {"a\r\n", ""},
      {"b\r\n", "a\r\n"},
      {"a\r\nb\r\n", "a\r\n"},  // the new bytes end first
      {"a\r\n", "a\r\nb\r\n"},  // the old ones do
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb", "a\r\nb\r\n"},
      {"a\r\nb\r\n\x1A", "a\r\nb\r\n"},
      {"a\r\nb\r\n\x1Azz", "a\r\nb\r\n"},
      {"#autre\r\nb\r\n", "#m\r\nb\r\n"},
      {many, late},
      {late, many},
      {many + "x", many},
      {many, many + "x"},
      {many, "y" + many.substr(1)},
  };
  const std::size_t whole = SIZE_MAX;  // the new bytes in one write
  for (const auto &[old, now] : cases)
    for (std::size_t block : {1, 7, 1 << 16})
      for (std::size_t piece : {std::size_t{1}, std::size_t{5}, whole})
        for (std::size_t part : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, whole}) {
          files f{old, "", piece};
          ifchanged w = f.writer(block);
          const bool ok = feed(w, now, part == whole ? std::max<std::size_t>(now.size(), 1) : part);
          const bool differ = old != now;
          // in one write, the bytes before a difference are at hand but
          // where the old file is found longer at the end
          const bool reread = !now.empty() && old.size() > now.size() && old.starts_with(now);
          std::string where = "old " + std::to_string(old.size()) + " new " +
                              std::to_string(now.size()) + " block " + std::to_string(block) +
                              " piece " + std::to_string(piece) + " part " + std::to_string(part);
          EXPECT_TRUE(ok) << where;
          EXPECT_FALSE(w.oldfailed()) << where;
          EXPECT_EQ(w.made(), differ) << where;
          EXPECT_EQ(f.makes, differ ? 1 : 0) << where;
          EXPECT_EQ(f.made, differ ? now : "") << where;
          EXPECT_LE(f.rereads, 1) << where;
          if (part == whole) {
            EXPECT_EQ(f.rereads, reread ? 1 : 0) << where;
          }
        }
}

TEST(IfChanged, FailuresAreReportedAndEndTheWrites) {
  const std::string bytes = "a\r\nb\r\nc\r\n";
  {  // the old file cannot be read: nothing made
    files f{bytes, "", SIZE_MAX};
    f.failread = true;
    ifchanged w = f.writer(16);
    EXPECT_FALSE(feed(w, bytes, 3));
    EXPECT_TRUE(w.oldfailed());
    EXPECT_EQ(f.makes, 0);
  }
  {  // the new file cannot be made
    files f{"a\r\nz\r\n", "", SIZE_MAX};
    f.failmake = true;
    ifchanged w = f.writer(16);
    EXPECT_FALSE(feed(w, bytes, 3));
    EXPECT_FALSE(w.made());
    EXPECT_FALSE(w.oldfailed());
    EXPECT_EQ(f.makes, 1);
  }
  {  // a write fails: nothing more is written
    files f{"z", "", SIZE_MAX};
    f.failwrite = true;
    ifchanged w = f.writer(16);
    EXPECT_FALSE(feed(w, bytes, 3));
    EXPECT_FALSE(w.oldfailed());
    EXPECT_EQ(f.made, "a\r\n");
  }
  {  // the old file got shorter before the bytes before a difference were
     // read again from it
    files f{bytes + "d\r\n", "", SIZE_MAX};
    ifchanged w = f.writer(16);
    EXPECT_TRUE(w.write(bytes.data(), bytes.size()));
    f.old.resize(4);
    EXPECT_FALSE(w.end());
    EXPECT_TRUE(w.oldfailed());
  }
}
