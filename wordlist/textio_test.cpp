#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "merge.h"
#include "testing.h"

using namespace std::string_literals;

static std::vector<std::string> lines(textin &in) {
  std::vector<std::string> got;
  for (std::string_view line = in.nextline(); !line.empty(); line = in.nextline())
    got.emplace_back(line);
  return got;
}

// Lines come in stored form whatever form the list is in, whatever the
// reads' sizes and the buffer's.
TEST(TextIn, LinesInStoredForm) {
  const std::string longline(100000, 'x');
  std::string dense;  // bare LFs only: a read grows by half again as it is stored
  for (int i = 0; i < 300; ++i) dense += "ab\n";
  struct {
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a\r\nb\r\n", {"a\r\n", "b\r\n"}},
      {"a\nb", {"a\r\n", "b\r\n"}},            // bare LF; a last line is given its newline
      {"x\r\r\ny\rz\n", {"x\r\n", "yz\r\n"}},  // every CR dropped, wherever it stands
      {"b\r", {"b\r\n"}},
      {"a\n\032b\n", {"a\r\n"}},  // 0x1A ends the content
      {"a\x1A\nb\n", {"a\r\n"}},
      {"\x1A", {}},
      {"\n\r\n\n", {"\r\n", "\r\n", "\r\n"}},
      {"a\0b\n\0\n"s, {"a\0b\r\n"s, "\0\r\n"s}},  // NUL is a byte like any
      {std::string(79, 'w') + "\r\nv\r\n", {std::string(79, 'w') + "\r\n", "v\r\n"}},
      {longline + "\r\n" + longline, {longline + "\r\n", longline + "\r\n"}},
      {dense, std::vector<std::string>(300, "ab\r\n")},
      {std::string(200, '\n'), std::vector<std::string>(200, "\r\n")},
  };
  for (const auto &c : cases)
    for (std::size_t block : {16, 1 << 18})
      for (std::size_t piece : {1, 3, 1 << 20}) {
        textin in(from(c.input, piece), block);
        EXPECT_EQ(lines(in), c.want) << "block " << block << " piece " << piece;
        EXPECT_FALSE(in.failed());
      }
}

// A cursor moves from entry to entry over empty lines, however the reads
// and the buffer cut them.
TEST(TextIn, ACursorGoesFromEntryToEntry) {
  const std::string many = "a\n" + std::string(300, '\n') + "b\r\n" + std::string(40, '\r') +
                           "\r\n\r\n" + std::string(50, 'c');
  struct {
    std::string input;
    std::vector<std::string> want;  // the first line, then the entries
  } cases[] = {
      {"\n\r\n\n", {"\r\n"}},
      {"\nab\n\n\ncd", {"\r\n", "ab\r\n", "cd\r\n"}},
      {"ab\n\n", {"ab\r\n"}},
      {many, {"a\r\n", "b\r\n", std::string(50, 'c') + "\r\n"}},
  };
  for (const auto &c : cases)
    for (std::size_t block : {16, 1 << 18})
      for (std::size_t piece : {1, 3, 1 << 20}) {
        textin in(from(c.input, piece), block);
        std::vector<std::string> got;
        cursor at = in.cursorat(in.nextline());
        for (bool more = true; more; more = at.next()) got.emplace_back(at.line);
        EXPECT_EQ(got, c.want) << "block " << block << " piece " << piece;
        EXPECT_EQ(at.line, "");
      }
}

TEST(TextIn, ALinePutBackIsReadAgain) {
  for (std::size_t block : {16, 1 << 18}) {
    const std::string list = "a\n" + std::string(40, 'b') + "\nc";
    textin in(from(list, 5), block);
    std::string_view a = in.nextline();
    in.unread(a);
    cursor at = in.cursorat(in.nextline());
    EXPECT_EQ(at.line, "a\r\n");
    EXPECT_TRUE(at.next());
    in.unread(at.line);  // the reading back from the cursor
    EXPECT_EQ(in.nextline(), std::string(40, 'b') + "\r\n");
    std::string_view c = in.nextline();
    in.unread(c);  // the last line, given its newline
    EXPECT_EQ(in.nextline(), "c\r\n");
    in.unread(in.nextline());  // the end: nothing to put back
    EXPECT_EQ(in.nextline(), "");
  }
}

TEST(TextIn, AReadErrorEndsTheContentAndIsReported) {
  int calls = 0;
  textin in([&](char *buf, std::size_t) -> std::ptrdiff_t {
    if (calls++) return -1;
    buf[0] = 'a', buf[1] = '\n', buf[2] = 'b';
    return 3;
  });
  EXPECT_EQ(lines(in), (std::vector<std::string>{"a\r\n", "b\r\n"}));
  EXPECT_TRUE(in.failed());
}

// The copy writes the content as text mode would: each newline as CR LF, a
// last line without newline left so.
TEST(TextIn, CopyWritesTheContentAsTextMode) {
  const std::string big(70000, 'b');
  struct {
    std::string input, want;
  } cases[] = {
      {"", ""},
      {"ab\r\ncd\r\n", "ab\r\ncd\r\n"},
      {"ab\r\ncd\r\r\nx\ry\n\n" + std::string(50, 'e') + "\r\x1Azz",
       "ab\r\ncd\r\nxy\r\n\r\n" + std::string(50, 'e')},
      {"a\nb\r\nc", "a\r\nb\r\nc"},
      {"\r\n\r\r\n\n\r", "\r\n\r\n\r\n"},
      {big + "\r\n" + big + "\n" + big, big + "\r\n" + big + "\r\n" + big},
  };
  for (const auto &c : cases)
    for (std::size_t block : {16, 1 << 18})
      for (std::size_t piece : {1, 5, 1 << 20}) {
        std::string got;
        textin in(from(c.input, piece), block);
        textout out(into(got), block);
        copytext(in, out);
        EXPECT_TRUE(flush(out));
        EXPECT_EQ(got, c.want) << "block " << block << " piece " << piece;
      }
}

// Lines of every length up to past the short ones' fixed-size move, into a
// buffer that fills many times over, and one that does not.
TEST(TextOut, WritesLinesAndBytesAsTheyAre) {
  std::string backing;
  std::vector<std::string_view> lines;
  for (std::size_t n = 1; n <= 40; ++n) backing += std::string(n, static_cast<char>('@' + n));
  backing += std::string(overread, '!');  // past the last line: read, never written
  std::size_t at = 0;
  for (std::size_t n = 1; n <= 40; ++n) lines.emplace_back(backing.data() + at, n), at += n;
  const std::string big(70000, 'q');
  for (std::size_t block : {16, 100, 1 << 18}) {
    std::string got, want;
    textout out(into(got), block);
    for (int round = 0; round < 3; ++round) {
      {
        linewriter w(out);
        for (auto line : lines) w.put(line), want += line;
      }
      out.write(big), want += big;
      out.write("\r\n"), want += "\r\n";
    }
    EXPECT_TRUE(flush(out));
    EXPECT_EQ(got, want) << "block " << block;
  }
}

TEST(TextOut, AFailedWriteIsReportedAtTheFlushAndEndsTheWrites) {
  int writes = 0, afterfailure = 0;
  bool failed = false;
  textout out(
      [&](const char *, std::size_t) {
        afterfailure += failed;
        failed = ++writes > 1;
        return !failed;
      },
      16);
  for (int i = 0; i < 10; ++i) out.write("0123456789\r\n");
  EXPECT_FALSE(flush(out));
  EXPECT_EQ(afterfailure, 0);
}
