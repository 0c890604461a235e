// Lists in memory, for the tests, the fuzz targets and the benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "textin.h"
#include "textout.h"

// A source handing out bytes in pieces of at most `piece` bytes; the bytes
// must outlast it.
inline readfn from(std::string_view bytes, std::size_t piece = SIZE_MAX) {
  return [bytes, piece, at = std::size_t{0}](char *buf, std::size_t n) mutable {
    std::size_t k = std::min({n, piece, bytes.size() - at});
    bytes.copy(buf, k, at);
    at += k;
    return static_cast<std::ptrdiff_t>(k);
  };
}

// A sink appending to s.
inline writefn into(std::string &s) {
  return [&s](const char *buf, std::size_t n) {
    s.append(buf, n);
    return true;
  };
}
