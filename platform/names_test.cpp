#include "names.h"

#include <gtest/gtest.h>

#include "console.h"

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
      // bidirectional controls, which would turn the rest of the line
      // around: U+202E, U+061C, U+200E, U+200F, U+202A, U+2066, U+2069
      // NOLINTBEGIN(misc-misleading-bidirectional): they are what is shown
      {"a\xE2\x80\xAE"
       "b",
       "a\xE2\x80\xAE"
       "b",
       "a?b"},
      {"\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F", "\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F", "???"},
      {"\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9", "\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9", "???"},
      // NOLINTEND(misc-misleading-bidirectional)
      // their neighbours stay: U+061B, U+200D, U+2029, U+202F (French's
      // narrow no-break space), U+2065, U+206A
      {"\xD8\x9B\xE2\x80\x8D\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xD8\x9B\xE2\x80\x8D\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xD8\x9B\xE2\x80\x8D\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(printable(c.name, false), c.bytes) << c.name;
    EXPECT_EQ(printable(c.name, true), c.utf8) << c.name;
  }
}

TEST(Longpath, AbsoluteFormsTheSystemTakesPast260Characters) {
  struct {
    std::string cwd, path, want;
  } cases[] = {
      {"C:\\x", "JEAN\\tvign.tlx", "\\\\?\\C:\\x\\JEAN\\tvign.tlx"},
      {"C:\\", "tvign.tl0", "\\\\?\\C:\\tvign.tl0"},
      {"C:\\x\\", "JEAN", "\\\\?\\C:\\x\\JEAN"},
      {"C:\\x", "", "\\\\?\\C:\\x"},
      {"C:\\x", ".", "\\\\?\\C:\\x"},
      {"C:\\", ".", "\\\\?\\C:\\"},                         // the root directory, not the volume
      {"C:\\x\\y", "..\\z\\.\\a.", "\\\\?\\C:\\x\\z\\a."},  // a trailing dot is a name's own
      {"C:\\", "..\\..\\a", "\\\\?\\C:\\a"},
      {"C:\\x", "\\a", "\\\\?\\C:\\a"},
      {"C:\\x", "D:\\a\\b", "\\\\?\\D:\\a\\b"},
      {"\\\\srv\\share\\x", "JEAN\\tvign.tlx", "\\\\?\\UNC\\srv\\share\\x\\JEAN\\tvign.tlx"},
      {"\\\\srv\\share", "..\\a", "\\\\?\\UNC\\srv\\share\\a"},  // no way above the share
      {"\\\\srv\\share\\", "", "\\\\?\\UNC\\srv\\share\\"},
      {"C:\\x", "\\\\srv\\share\\a", "\\\\?\\UNC\\srv\\share\\a"},
      {"\\\\?\\C:\\x", "JEAN", "\\\\?\\C:\\x\\JEAN"},
      {"\\\\?\\UNC\\srv\\share\\x", "..\\..\\a", "\\\\?\\UNC\\srv\\share\\a"},
      {"C:\\x", "\\\\?\\C:\\x\\..\\a", "\\\\?\\C:\\x\\..\\a"},  // already long: as it is
      {"C:\\x", "\\\\.\\CONIN$", "\\\\.\\CONIN$"},
      {"C:\\x", "a/b", "\\\\?\\C:\\x\\a\\b"},
      {"", "JEAN\\tvign.tlx", "JEAN\\tvign.tlx"},  // no current directory known
      {"C:\\\xC3\x89l\xC3\xA8ve", "\xC3\x89t\xC3\xA9",
       "\\\\?\\C:\\\xC3\x89l\xC3\xA8ve\\\xC3\x89t\xC3\xA9"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(longpath(c.cwd, c.path), c.want) << c.cwd << " + " << c.path;
  std::string deep = "C:";
  for (int i = 0; i < 40; ++i) deep += "\\r\xC3\xA9pertoire";
  EXPECT_EQ(longpath(deep, "JEAN\\tvign.tlx"), "\\\\?\\" + deep + "\\JEAN\\tvign.tlx");
}
