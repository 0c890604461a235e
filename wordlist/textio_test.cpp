#include "textio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

// A source handing out s in pieces of at most `piece` bytes.
static readfn from(const std::string &s, std::size_t piece = 1 << 20) {
  auto at = std::make_shared<std::size_t>(0);
  return [s, piece, at](char *buf, std::size_t n) -> std::ptrdiff_t {
    std::size_t k = std::min({n, piece, s.size() - *at});
    s.copy(buf, k, *at);
    *at += k;
    return static_cast<std::ptrdiff_t>(k);
  };
}

static std::vector<std::string> lines(textin &in) {
  std::vector<std::string> got;
  std::string_view line;
  while (rawread(in, line)) got.emplace_back(line);
  return got;
}

TEST(TextIn, RawReadsWholeLinesInTextMode) {
  const std::string longline(100000, 'x');
  std::string dense;  // bare LFs only: a read grows by half again as it is stored
  for (int i = 0; i < 300; ++i) dense += "ab\n";
  struct {
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a\r\nb\r\n", {"a\n", "b\n"}},
      {"a\nb", {"a\n", "b"}},              // bare LF; last line kept without newline
      {"x\r\r\ny\rz\n", {"x\n", "yz\n"}},  // every CR dropped, wherever it stands
      {"a\n\032b\n", {"a\n"}},             // 0x1A ends the content
      {"a\x1A\nb\n", {"a"}},
      {"\x1A", {}},
      {"\n\r\n\n", {"\n", "\n", "\n"}},
      {"a\0b\n\0\n"s, {"a\0b\n"s, "\0\n"s}},  // NUL is a byte like any
      {std::string(79, 'w') + "\r\nv\r\n", {std::string(79, 'w') + "\n", "v\n"}},
      {longline + "\r\n" + longline, {longline + "\n", longline}},
      {dense, std::vector<std::string>(300, "ab\n")},
      {std::string(200, '\n'), std::vector<std::string>(200, "\n")},
  };
  for (const auto &c : cases)
    for (std::size_t block : {16, 1 << 18})
      for (std::size_t piece : {1, 3, 1 << 20}) {
        textin in(from(c.input, piece), block);
        EXPECT_EQ(lines(in), c.want) << "block " << block << " piece " << piece;
        EXPECT_FALSE(in.failed);
      }
}

TEST(TextIn, EndlineEndsTheLastLine) {
  textin in(from("a\nb\r"), 16);
  in.endline = true;
  EXPECT_EQ(lines(in), (std::vector<std::string>{"a\n", "b\n"}));
}

TEST(TextIn, ReadErrorEndsTheContentAndIsFlagged) {
  int calls = 0;
  textin in([&](char *buf, std::size_t) -> std::ptrdiff_t {
    if (calls++) return -1;
    buf[0] = 'a', buf[1] = '\n', buf[2] = 'b';
    return 3;
  });
  EXPECT_EQ(lines(in), (std::vector<std::string>{"a\n", "b"}));
  EXPECT_TRUE(in.failed);
}

TEST(TextIn, ReadlineSkipsEmptyLinesAndStaysAtTheEnd) {
  std::string_view line;
  textin empties(from("\n\r\n\n"));
  EXPECT_EQ(readline(empties, line), 1);

  textin in(from("\nab\n\n\ncd"));
  EXPECT_EQ(readline(in, line), 0);
  EXPECT_EQ(line, "ab\n");
  EXPECT_EQ(readline(in, line), 0);
  EXPECT_EQ(line, "cd");
  EXPECT_EQ(readline(in, line), 1);
  EXPECT_EQ(readline(in, line), 1);
}

// The copy writes what line-by-line reads and writes would.
TEST(TextIn, CopyWritesTheContentAsTextMode) {
  const std::string big(70000, 'b');
  const std::string inputs[] = {
      "",          "ab\r\ncd\r\n",   "ab\r\ncd\r\r\nx\ry\n\n" + std::string(50, 'e') + "\r\x1Azz",
      "a\nb\r\nc", "\r\n\r\r\n\n\r", big + "\r\n" + big + "\n" + big,
  };
  for (const auto &input : inputs)
    for (std::size_t block : {16, 1 << 18})
      for (std::size_t piece : {1, 5, 1 << 20}) {
        std::string want, got;
        textin lines(from(input, piece), block);
        std::string_view line;
        while (rawread(lines, line)) {
          want += line.substr(0, line.size() - (line.back() == '\n'));
          if (line.back() == '\n') want += "\r\n";
        }
        textin in(from(input, piece), block);
        textout out([&](const char *p, std::size_t n) { return got.append(p, n), true; }, block);
        copytext(in, out);
        EXPECT_TRUE(flush(out));
        EXPECT_EQ(got, want) << "block " << block << " piece " << piece;
      }
}

TEST(TextOut, WritesEveryNewlineAsCrLf) {
  const std::string big(70000, 'q');
  struct {
    std::vector<std::string> puts;
    std::string want;
  } cases[] = {
      {{"a\nb\n"}, "a\r\nb\r\n"},       {{"a", "b\n", "\n"}, "ab\r\n\r\n"},
      {{"x\r\n", "\r\n"}, "x\r\n\r\n"},  // a stored CR LF stays one line end
      {{"\0\n"s}, "\0\r\n"s},           {{big + "\n", "z"}, big + "\r\nz"},
  };
  for (const auto &c : cases) {
    std::string got;
    textout out([&](const char *p, std::size_t n) { return got.append(p, n), true; }, 16);
    for (const auto &s : c.puts) put(out, s);
    EXPECT_TRUE(flush(out));
    EXPECT_EQ(got, c.want);
  }
}

TEST(TextOut, AFailedWriteIsReportedAtTheFlush) {
  int writes = 0;
  textout out([&](const char *, std::size_t) { return ++writes > 1 ? false : true; }, 16);
  for (int i = 0; i < 10; ++i) put(out, "0123456789\n");
  EXPECT_FALSE(flush(out));
  EXPECT_EQ(writes, 2);  // nothing more is tried after the failure
}
