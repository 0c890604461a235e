#include "bytes.h"

#include <gtest/gtest.h>

#include <string>

// Every length, and a difference at every place, before the end and past
// it: whichever sixteen bytes a comparison looks at, or skips, shows.
TEST(Bytes, CmpbytesOrdersByTheFirstDifference) {
  for (std::size_t n = 0; n <= 70; ++n)
    for (std::size_t at = 0; at < n + overread; ++at) {
      std::string a(n + overread, 'k'), b = a;
      b[at] = '\xE9';  // above 'k' unsigned, below it signed
      int want = at < n ? -1 : 0;
      EXPECT_EQ(cmpbytes(a.data(), b.data(), n) < 0 ? -1 : 0, want) << n << " " << at;
      int back = cmpbytes(b.data(), a.data(), n);
      EXPECT_EQ(back > 0 ? 1 : back, -want) << n << " " << at;
    }
}

TEST(Bytes, FindnlFindsTheFirstNewlineBeforeTheEnd) {
  for (std::size_t n = 0; n <= 40; ++n)
    for (std::size_t at = 0; at < n + overread; ++at) {
      std::string s(n + overread, 'x');
      s[at] = '\n';
      if (at + 1 < s.size()) s[at + 1] = '\n';
      const char *got = findnl(s.data(), s.data() + n);
      EXPECT_EQ(got, at < n ? s.data() + at : nullptr) << n << " " << at;
    }
}

TEST(Bytes, FindbreakFindsTheFirstCrOrNewline) {
  for (char c : {'\r', '\n'})
    for (std::size_t at = 0; at < 32; ++at) {
      std::string s(32, '\x8D');  // CR with its high bit set
      s[at] = c;
      s[(at + 3) % 32] = c == '\r' ? '\n' : '\r';
      std::size_t want = 0;
      while (want < 16 && s[want] != '\r' && s[want] != '\n') ++want;
      EXPECT_EQ(findbreak(s.data()), want) << at;
    }
}

// Checked against the definition, byte by byte, over every region of a set
// of strings, at every start and length.
TEST(Bytes, StoredformHoldsOfCrLfAloneWithoutEndMarker) {
  auto stored = [](std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == 0x1A) return false;
      if (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n')) return false;
      if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
    }
    return true;
  };
  const std::string texts[] = {
      "abc\r\ndef\r\n" + std::string(70, 'g') + "\r\nh\r\n",
      std::string(40, 'a') + "\r\n\r\n" + std::string(30, 'b') + "\n" + std::string(30, 'c'),
      std::string(50, 'a') + "\r" + std::string(30, 'b') + "\r\n",
      std::string(66, 'z') + "\x1A" + std::string(20, 'z') + "\r\n",
  };
  for (const auto &text : texts)
    for (std::size_t from = 0; from < text.size(); ++from)
      for (std::size_t n = 1; from + n <= text.size(); ++n) {
        std::string padded = text.substr(from, n) + std::string(overread, '\n');
        ASSERT_EQ(storedform(padded.data(), n), stored(std::string_view(padded).substr(0, n)))
            << from << " " << n;
      }
}
