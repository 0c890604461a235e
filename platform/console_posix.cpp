// The console on POSIX systems.
#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "console.h"
#include "posix.h"

static void writeout(stream to, const char *p, std::size_t n) {
  const int d = to == stream::err ? 2 : 1;
  // A pipe that nobody reads any more fails the write rather than ending
  // the run: messages never decide the work.
  static const bool quiet = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)quiet;
  while (n > 0) {
    ssize_t w = ::write(d, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return lostwrite(to, w < 0 ? errno : EIO);  // told at the end
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// How the locale shows text, found once: the converter from code page
// 437 to its character set, none where iconv knows no such set or where
// the set is plain ASCII (the C and POSIX locales), which has no better
// form for the texts' letters than their own bytes; and whether names
// are UTF-8.
struct charset {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)
  bool utf8 = false;
};

// The character set that the locale's name gives, where the system has no
// such locale: UTF-8 where the name says so (fr_FR.UTF-8, passed on by ssh
// to a system where it was never made, is a UTF-8 terminal all the same),
// else none. The name is the one the system would have taken: the first
// of LC_ALL, LC_CTYPE and LANG that is set and not empty.
static const char *namedset() {
  for (const char *var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char *v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    std::string name(v);
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool utf8 = name.find("utf-8") != std::string::npos || name.find("utf8") != std::string::npos;
    return utf8 ? "UTF-8" : "ANSI_X3.4-1968";
  }
  return "ANSI_X3.4-1968";
}

static const charset &localeset() {
  static const charset set = [] {
    charset c;
    // The system's words for an error come in the locale's language only
    // where they come in its set: with a set taken from the name alone,
    // they stay English, which any set can show.
    const bool there = std::setlocale(LC_CTYPE, "") != nullptr;
    if (there) std::setlocale(LC_MESSAGES, "");
    const char *name = there ? nl_langinfo(CODESET) : namedset();
    c.utf8 = std::strcmp(name, "UTF-8") == 0;
    if (std::strcmp(name, "ANSI_X3.4-1968") != 0 && std::strcmp(name, "ASCII") != 0 &&
        std::strcmp(name, "US-ASCII") != 0)
      c.cd = iconv_open(name, "CP437");
    return c;
  }();
  return set;
}

void uselocale() { localeset(); }

// Appends code page 437 text in the locale's character set, each
// character it has no place for as "?".
static void addtext(std::string &out, std::string_view text) {
  iconv_t cd = localeset().cd;
  if (cd == reinterpret_cast<iconv_t>(-1)) {  // NOLINT(performance-no-int-to-ptr)
    out.append(text);
    return;
  }
  std::size_t at = out.size(), room = text.size() * 4 + 8;  // any set's longest form, a shift
  out.resize(at + room);
  char *in = const_cast<char *>(text.data()), *o = out.data() + at;
  std::size_t inleft = text.size(), outleft = room;
  while (inleft > 0 && iconv(cd, &in, &inleft, &o, &outleft) == static_cast<std::size_t>(-1)) {
    if (errno != EILSEQ) break;
    ++in, --inleft;  // one byte, one character
    *o++ = '?', --outleft;
  }
  iconv(cd, nullptr, nullptr, &o, &outleft);  // back to the initial state, before a name
  out.resize(static_cast<std::size_t>(o - out.data()));
}

// A name as printable() shows it; in a locale whose set is neither UTF-8
// nor plain ASCII, each character there decoded as it is, and shown as
// "?" where that set makes it a control (0x80-0x9F in Latin-1, letters in
// KOI8-R) or where the bytes make no character.
static std::string shown(std::string_view name) {
  const charset &set = localeset();
  if (set.utf8 || set.cd == reinterpret_cast<iconv_t>(-1))  // NOLINT(performance-no-int-to-ptr)
    return printable(name, set.utf8);
  std::string out;
  std::mbstate_t state{};
  for (std::size_t i = 0; i < name.size();) {
    wchar_t c = 0;
    std::size_t n = std::mbrtowc(&c, name.data() + i, name.size() - i, &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
      out += '?';  // one byte, and the decoding starts anew
      state = std::mbstate_t{};
      ++i;
      continue;
    }
    n = std::max<std::size_t>(n, 1);  // a NUL byte: a control
    if (std::iswcntrl(static_cast<wint_t>(c)))
      out += '?';
    else
      out.append(name.substr(i, n));
    i += n;
  }
  return out;
}

// Every stream, a terminal, a file or a pipe, gets the locale's character
// set: a log reads as the terminal showed it. Names are the file system's
// bytes, in the locale's set already.
void say(stream to, std::string_view text, std::string_view arg) {
  std::string out;
  std::size_t at = text.find("%s");
  addtext(out, text.substr(0, at));
  if (at != std::string_view::npos) {
    out += shown(arg);
    addtext(out, text.substr(at + 2));
  }
  writeout(to, out.data(), out.size());  // unbuffered: stays in order
}

std::string argtext(const char *arg) { return arg; }

// A terminal stays open after the program.
int leave(int status) { return status; }
