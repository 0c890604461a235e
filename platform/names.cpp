// Names made safe to show, the same on every platform.
#include "names.h"

#include "console.h"

// The length of the valid UTF-8 character at p[0, n), or 0.
static std::size_t utf8char(const unsigned char *p, std::size_t n) {
  unsigned char c = p[0];
  std::size_t len = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
  if (len == 0 || len > n) return 0;
  for (std::size_t i = 1; i < len; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  // no overlong forms, no surrogates, nothing past U+10FFFF
  if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F) || (c == 0xF0 && p[1] < 0x90) ||
      (c == 0xF4 && p[1] > 0x8F))
    return 0;
  return len;
}

// The character of the valid UTF-8 form p[0, len).
static std::uint32_t codepoint(const unsigned char *p, std::size_t len) {
  std::uint32_t c = len == 1 ? p[0] : p[0] & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) c = c << 6 | (p[i] & 0x3F);
  return c;
}

// Whether c is a bidirectional control, which a terminal that follows them
// lets turn the rest of a line around.
static bool reorders(std::uint32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string printable(std::string_view name, bool utf8) {
  std::string shown;
  shown.reserve(name.size());
  const auto *p = reinterpret_cast<const unsigned char *>(name.data());
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = p[i];
    // one byte, or a whole character on UTF-8; 0 for a byte out of place
    std::size_t len = !utf8 || c < 0x80 ? 1 : utf8char(p + i, name.size() - i);
    bool control = c < 0x20 || c == 0x7F || (c == 0xC2 && len == 2 && p[i + 1] < 0xA0) ||  // C1
                   (len > 1 && reorders(codepoint(p + i, len)));
    if (len == 0 || control)
      shown += '?';
    else
      shown.append(name.substr(i, len));
    i += len == 0 ? 1 : len;
  }
  return shown;
}

static bool slash(char c) { return c == '\\' || c == '/'; }

// Appends to out the root of the absolute path p, without a trailing
// backslash ("C:", "UNC\srv\share", "Volume{...}"); returns where p's
// components begin.
static std::size_t addroot(std::string &out, std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') {
    out.append(p.substr(0, 2));
    return p.size() > 2 && slash(p[2]) ? 3 : 2;
  }
  std::size_t at = 0;
  int parts = 1;  // components the root spans after its prefix
  if (p.size() >= 4 && slash(p[0]) && slash(p[1]) && (p[2] == '?' || p[2] == '.') && slash(p[3])) {
    at = 4;
    std::string_view first = p.substr(4, 4);
    if (first.size() == 4 && (first.substr(0, 3) == "UNC" || first.substr(0, 3) == "unc") &&
        slash(first[3]))
      parts = 3;
  } else if (p.size() >= 2 && slash(p[0]) && slash(p[1])) {
    out += "UNC\\";
    at = 2;
    parts = 2;
  }
  for (; parts > 0; --parts) {
    std::size_t end = at;
    while (end < p.size() && !slash(p[end])) ++end;
    out.append(p.substr(at, end - at));
    at = end < p.size() ? end + 1 : end;
    if (parts > 1) out += '\\';
  }
  return at;
}

// Appends p's components to out, whose first rootlen bytes are the root.
static void addparts(std::string &out, std::size_t rootlen, std::string_view p) {
  while (!p.empty()) {
    std::size_t end = 0;
    while (end < p.size() && !slash(p[end])) ++end;
    std::string_view part = p.substr(0, end);
    p.remove_prefix(end < p.size() ? end + 1 : end);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.size() > rootlen) out.resize(out.rfind('\\'));
      continue;
    }
    (out += '\\').append(part);
  }
}

std::string longpath(std::string_view cwd, std::string_view path) {
  bool device = path.size() >= 4 && slash(path[0]) && slash(path[1]) &&
                (path[2] == '?' || path[2] == '.') && slash(path[3]);
  bool unc = path.size() >= 2 && slash(path[0]) && slash(path[1]);
  bool drive = path.size() >= 2 && path[1] == ':';
  if (device || (cwd.empty() && !unc && !drive)) return std::string(path);
  std::string out = "\\\\?\\";
  std::string_view base = unc || drive ? path : cwd;
  std::size_t at = addroot(out, base);
  std::size_t rootlen = out.size();
  if (!unc && !drive) {
    // relative to the current directory, or (a leading backslash) to its root
    if (path.empty() || !slash(path[0])) addparts(out, rootlen, cwd.substr(at));
    addparts(out, rootlen, path);
  } else {
    addparts(out, rootlen, path.substr(at));
  }
  if (out.size() == rootlen) out += '\\';  // the root directory, not the volume
  return out;
}
