// Names made safe to show, the same on every platform.
#include "platform.h"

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

std::string printable(std::string_view name, bool utf8) {
  std::string shown;
  shown.reserve(name.size());
  const auto *p = reinterpret_cast<const unsigned char *>(name.data());
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = p[i];
    // one byte, or a whole character on UTF-8; 0 for a byte out of place
    std::size_t len = !utf8 || c < 0x80 ? 1 : utf8char(p + i, name.size() - i);
    bool control = c < 0x20 || c == 0x7F || (c == 0xC2 && len == 2 && p[i + 1] < 0xA0);  // C1
    if (len == 0 || control)
      shown += '?';
    else
      shown.append(name.substr(i, len));
    i += len == 0 ? 1 : len;
  }
  return shown;
}
