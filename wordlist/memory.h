// Bytes kept in memory whole: a file's, which may be longer than a string
// can hold where size_t is 32 bits wide (the 32-bit Windows program, whose
// strings stop short of 2 GiB), taken in pieces.
#pragma once

#include <cstddef>
#include <new>

// Appends the n bytes at p to s, or nothing where s cannot hold them: past
// its max_size() (never a length that wraps round), or where memory runs
// out. False then.
template <class String>
bool appendwhole(String &s, const char *p, std::size_t n) {
  if (n > s.max_size() - s.size()) return false;
  try {
    s.append(p, n);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}
