// What the platforms' paths share.
#include "paths.h"

#ifdef _WIN32
constexpr char separator = '\\';
#else
constexpr char separator = '/';
#endif

std::string join(std::string_view dir, std::string_view name) {
  std::string path;
  if (!dir.empty()) (path = dir) += separator;
  return path += name;
}
