#include "merge.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "testing.h"

using namespace std::string_literals;

static std::string crlf(const std::string &s) {
  std::string r;
  for (char c : s) c == '\n' ? r += "\r\n" : r += c;
  return r;
}

// Merges two lists given as they are stored; the result as written.
static std::string mergeraw(const std::string &master, const std::string &previous,
                            std::size_t block) {
  textin m(from(master), block), p(from(previous), block);
  std::string got;
  textout out(into(got), block);
  mergelists(m, p, out);
  EXPECT_TRUE(flush(out));
  return got;
}

// Merges two lists given in LF form, stored as CR LF; the result as written.
static std::string merge(const std::string &master, const std::string &previous,
                         std::size_t block = 1 << 18) {
  return mergeraw(crlf(master), crlf(previous), block);
}

TEST(Merge, UnionInOrderTheHeaderFirst) {
  const std::string huge(100000, 'h'), w79(79, 'w'), head80 = "#" + std::string(85, 'H');
  struct {
    const char *what;
    std::string master, previous, want;
  } cases[] = {
      {"same lists", "#h\na\nb\n", "#h\na\nb\n", "#h\na\nb\n"},
      {"own entries at their places", "#h\nb\nd\n", "#h\na\nb\nc\nd\ne\n", "#h\na\nb\nc\nd\ne\n"},
      {"the master's header wins", "#new\nb\n", "#old\na\n", "#new\na\nb\n"},
      {"no header in previous", "#h\nb\n", "a\nc\n", "#h\na\nb\nc\n"},
      {"no header in the master: the previous list's stays first", "abeille\nmaison\n",
       "#LID 24941\nchat\n", "#LID 24941\nabeille\nchat\nmaison\n"},
      {"no header anywhere", "b\nd\n", "a\nc\n", "a\nb\nc\nd\n"},
      {"case and accents", "#h\nabc\n\202t\202\n", "Abc\nzoo\n", "#h\nAbc\nabc\nzoo\n\202t\202\n"},
      {"one list ends early", "#h\na\n", "b\nc\nd\n", "#h\na\nb\nc\nd\n"},
      {"repeats within a list kept", "a\na\nb\n", "a\n", "a\na\nb\n"},
      {"empty lines dropped but a first one", "\nb\n\nc\n", "a\n\nx\n\n", "\na\nb\nc\nx\n"},
      {"the first line after the previous list's header", "\nb\n\nc\n", "#h\n\na\n\n",
       "#h\n\na\nb\nc\n"},
      {"empty master", "", "#h\na\n", "#h\na\n"},
      {"empty previous", "#h\na\n", "", "#h\na\n"},
      {"previous holds its header only", "#h\na\n", "#old\n", "#h\na\n"},
      {"both empty", "", "", ""},
      {"only empty lines", "\n\n", "\n", "\n"},
      {"a long entry is one entry", "#h\n" + huge + "\n", "a\n" + huge + "\nz\n",
       "#h\na\n" + huge + "\nz\n"},
      {"a 79-byte entry stays whole", "#h\n" + w79 + "\n", "#h\n" + w79 + "\nx\n",
       "#h\n" + w79 + "\nx\n"},
      {"long headers", head80 + "\na\n", head80 + "X\nb\n", head80 + "\na\nb\n"},
      {"last lines without newline", "a\nc", "b", "a\nb\nc\n"},
      {"the same last line, with and without newline", "a\nb", "b\n", "a\nb\n"},
      {"NUL inside entries", "a\0c\n"s, "a\0b\n"s, "a\0b\na\0c\n"s},
      {"lines past the end marker's rank", "a\n\255\n", "\254\254\254\nb\n",
       "a\n\254\254\254\nb\n\255\n"},
      {"a line equal to the end marker", "", "\254\254\254", "\254\254\254\n"},
      // the newline ranks as LF, between TAB and VT, wherever it is stored as CR LF
      {"bytes around the newline", "#h\nab\nab\v\n", "ab\t\nab\f\n", "#h\nab\t\nab\nab\v\nab\f\n"},
      {"the same, lists swapped", "#h\nab\t\nab\f\n", "ab\nab\v\n", "#h\nab\t\nab\nab\v\nab\f\n"},
      // the header first and once, whatever ranks before it
      {"an entry of both below the header", "#LID 24941\n!promo\nmot\n", "!promo\n",
       "#LID 24941\n!promo\nmot\n"},
      {"entries of the previous list below it", "#Liste commune\nbonjour\n",
       " espace\n!exclam\n\"guillemet\nabc\n",
       "#Liste commune\n espace\n!exclam\n\"guillemet\nabc\nbonjour\n"},
      {"entries of the master below it", "#h\n!a\n\"b\n", "#old\n c\n", "#h\n c\n!a\n\"b\n"},
      {"entries of the master below the previous list's", "!a\n\"b\n", "#old\n c\n",
       "#old\n c\n!a\n\"b\n"},
      {"control bytes below it", "#h\nz\n",
       "\x01"
       "a\n\tb\n",
       "#h\n\x01"
       "a\n\tb\nz\n"},
      {"the header among the previous list's entries", "#h\nb\n", " a\n#h\nc\n", "#h\n a\nb\nc\n"},
      {"the previous list's header among the master's", " a\n#h\nc\n", "#h\nb\n", "#h\n a\nb\nc\n"},
      {"the previous list's first empty line", "#h\na\n", "\nb\n", "#h\n\na\nb\n"},
      {"no header: merged like any entry", "a\n!b\n", " c\n", " c\na\n!b\n"},
      {"the header alone", "#h\n", "!a\n", "#h\n!a\n"},
      {"the previous list's header alone", "!a\n", "#h\n", "#h\n!a\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(merge(c.master, c.previous), crlf(c.want)) << c.what;
    EXPECT_EQ(merge(c.master, c.previous, 16), crlf(c.want)) << c.what << ", small buffers";
  }
}

// For sorted lists without repeats the merge is the sorted union, a header
// first. Entries up to 48 bytes, many sharing up to 32 first bytes: every
// part of a long comparison decides some order.
TEST(Merge, SortedListsGiveTheSortedUnion) {
  std::mt19937 rng(20261216);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::string alphabet = "aAbz09-'\202\205\240\245 !\v\t\0"s;
  auto word = [&](int len) {
    std::string w;
    for (int k = 0; k < len; ++k)
      w += alphabet[static_cast<std::size_t>(pick(0, static_cast<int>(alphabet.size()) - 1))];
    return w;
  };
  for (int round = 0; round < 400; ++round) {
    const std::string prefixes[] = {word(pick(17, 32)), word(pick(17, 32)), word(pick(17, 32))};
    auto list = [&] {
      std::set<std::string> words;
      int n = pick(0, 40);
      for (int i = 0; i < n; ++i) {
        std::string w;  // a shared prefix, any part of it
        if (pick(0, 3)) w = prefixes[pick(0, 2)].substr(0, static_cast<std::size_t>(pick(1, 32)));
        w += word(pick(w.empty() ? 1 : 0, 48 - static_cast<int>(w.size())));
        words.insert(w + "\n");  // ordered as lines, newline included
      }
      return words;
    };
    auto master = list(), previous = list();
    const bool mhead = round % 4 < 2, phead = round % 2;
    std::string m = mhead ? "#master\n" : "", p = phead ? "#mine\n" : "";
    for (const auto &w : master) m += w;
    for (const auto &w : previous) p += w;
    std::set<std::string> all = master;
    all.insert(previous.begin(), previous.end());
    std::string want = mhead ? "#master\n" : phead ? "#mine\n" : "";
    for (const auto &w : all) want += w;
    ASSERT_EQ(merge(m, p, round % 3 ? 1 << 18 : 16), crlf(want)) << "round " << round;
  }
}

// Lists stored with bare LFs, stray CRs or a 0x1A merge as their text-mode
// lines do.
TEST(Merge, ListsInAnyLineEndForm) {
  struct {
    std::string master, previous, want;
  } cases[] = {
      {"#h\nb\nd\n", "a\r\nc\ne\r\r\n", "#h\r\na\r\nb\r\nc\r\nd\r\ne\r\n"},
      {"#h\r\nb\rx\r\n\x1A\r\nz\r\n", "#p\na\n\nbx\n", "#h\r\na\r\nbx\r\n"},
      {"\r\n\n\r", "\n\rq", "\r\nq\r\n"},
  };
  for (const auto &c : cases)
    for (std::size_t block : {16, 1 << 18})
      EXPECT_EQ(mergeraw(c.master, c.previous, block), c.want) << "block " << block;
}

// A third list merged in with the master: its entries at their places, its
// header and empty lines left out, a read error of either kept in its
// stream; lines longer than the buffers read through.
TEST(Merge, AThirdListJoinsTheMaster) {
  const std::string huge(300, 'h');
  struct {
    const char *what;
    std::string master, extra, previous, want;
  } cases[] = {
      {"entries of all three", "#h\nb\ne\n", "a\nd\n", "#p\nc\ne\n", "#h\na\nb\nc\nd\ne\n"},
      {"the extra list's header never counts", "b\n", "#x\na\n", "c\n", "a\nb\nc\n"},
      {"nor where the others have none", "", "#x\na\n", "", "a\n"},
      {"the master's header stays first", "#h\n", " a\n!b\n", "#p\n", "#h\n a\n!b\n"},
      {"an entry all three hold once", "#h\nb\n", "b\n", "b\n", "#h\nb\n"},
      {"empty lines of the extra list dropped", "#h\nb\n", "\n\na\n\n", "", "#h\na\nb\n"},
      {"the master's empty first line, as mergelists keeps it", "\nb\n", "a\n", "", "\na\nb\n"},
      {"an empty extra list", "#h\nb\n", "", "a\n", "#h\na\nb\n"},
      {"NUL bytes in an entry are the entry's", "#h\nb\n", "a\0z\n"s, "", "#h\na\0z\nb\n"s},
      {"long lines whole", "#h\n" + huge + "a\n", huge + "b\n", "",
       "#h\n" + huge + "a\n" + huge + "b\n"},
  };
  for (const auto &c : cases)
    for (std::size_t block : {16, 1 << 18}) {
      const std::string master = crlf(c.master), extra = crlf(c.extra), previous = crlf(c.previous);
      textin m(from(master), block), x(from(extra), block);
      joined j(m, x);
      textin both([&j](char *buf, std::size_t n) { return j.read(buf, n); }, block);
      textin p(from(previous), block);
      std::string got;
      textout out(into(got), block);
      mergelists(both, p, out);
      EXPECT_TRUE(flush(out));
      EXPECT_EQ(got, crlf(c.want)) << c.what << ", block " << block;
      EXPECT_FALSE(m.failed() || x.failed()) << c.what;
    }
  // a read error of the extra list: the lines before it, the error kept
  const std::string master = crlf("#h\nb\n");
  textin m(from(master)), x([n = 0](char *buf, std::size_t) mutable {
    return n++ ? std::ptrdiff_t{-1} : (std::copy_n("a\r\n", 3, buf), std::ptrdiff_t{3});
  });
  joined j(m, x);
  std::string got(64, '\0');
  got.resize(static_cast<std::size_t>(j.read(got.data(), got.size())));
  EXPECT_EQ(got, "#h\r\na\r\nb\r\n");
  EXPECT_TRUE(x.failed());
  EXPECT_FALSE(m.failed());
}
