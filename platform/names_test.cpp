#include <gtest/gtest.h>

#include "platform.h"

TEST(Printable, ControlBytesAndBadUtf8) {
  struct {
    std::string name, bytes, utf8;  // as given; shown as bytes; shown on UTF-8
  } cases[] = {
      {"JEAN", "JEAN", "JEAN"},
      {"%s%n", "%s%n", "%s%n"},
      {"\xC3\x89l\xC3\xA8ve", "\xC3\x89l\xC3\xA8ve", "\xC3\x89l\xC3\xA8ve"},  // Élève
      {"Alice\x1b[2K\rOK", "Alice?[2K?OK", "Alice?[2K?OK"},
      {"\x1b]0;x\x07", "?]0;x?", "?]0;x?"},
      {"a\nErreur : b\n", "a?Erreur : b?", "a?Erreur : b?"},
      {std::string("a\0b\x7f", 4), "a?b?", "a?b?"},
      {"\xff\xfe latin", "\xff\xfe latin", "?? latin"},
      {"\xC2\x9B"
       "31m",
       "\xC2\x9B"
       "31m",
       "?31m"},                              // C1 CSI, one character
      {"\xC2\xA0", "\xC2\xA0", "\xC2\xA0"},  // no-break space stays
      {"\xC3", "\xC3", "?"},                 // cut short
      {"\xC3"
       "A",
       "\xC3"
       "A",
       "?A"},
      {"\xC0\xAF", "\xC0\xAF", "??"},                    // overlong "/"
      {"\xED\xA0\x80", "\xED\xA0\x80", "???"},           // a surrogate
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80", "????"},  // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE2\x80\x8B", "\xE2\x80\x8B", "\xE2\x80\x8B"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(printable(c.name, false), c.bytes) << c.name;
    EXPECT_EQ(printable(c.name, true), c.utf8) << c.name;
  }
}
