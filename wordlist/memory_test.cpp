#include "memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

// An allocator whose strings hold at most Max bytes, as a 32-bit program's
// hold at most 2 GiB; or one that has no memory to give past Max.
template <class T, std::size_t Max, bool Fails = false>
struct smallalloc {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = smallalloc<U, Max, Fails>;
  };
  smallalloc() = default;
  template <class U>
  smallalloc(const smallalloc<U, Max, Fails> &) {}
  T *allocate(std::size_t n) {
    if (Fails && n > Max) throw std::bad_alloc();
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T *p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  std::size_t max_size() const { return Fails ? std::numeric_limits<std::size_t>::max() : Max; }
  bool operator==(const smallalloc &) const { return true; }
};

// Pieces that fit are kept whole; the first that would pass the limit is
// refused and the string left as it was, however large the piece: a count
// near SIZE_MAX would wrap round a sum of the sizes.
TEST(Memory, AppendwholeKeepsWhatFitsAndRefusesWhatWouldPassTheLimit) {
  using small = std::basic_string<char, std::char_traits<char>, smallalloc<char, 100>>;
  const std::size_t limit = small().max_size(), huge = std::numeric_limits<std::size_t>::max();
  ASSERT_GT(limit, 10u);
  ASSERT_LT(limit, 100u);
  const std::string bytes(200, 'x');  // more than any piece read
  struct piece {
    std::size_t have, add;
    bool kept;
  };
  for (piece c : {piece{0, 0, true}, piece{0, limit, true}, piece{limit - 10, 10, true},
                  piece{limit - 10, 11, false}, piece{0, limit + 1, false}, piece{1, huge, false},
                  piece{10, huge - 9, false}}) {
    small s(c.have, 'a');
    EXPECT_EQ(appendwhole(s, bytes.data(), c.add), c.kept) << c.have << " + " << c.add;
    EXPECT_EQ(s.size(), c.kept ? c.have + c.add : c.have) << c.have << " + " << c.add;
  }
}

TEST(Memory, AppendwholeRefusesWhereMemoryRunsOut) {
  using scarce = std::basic_string<char, std::char_traits<char>, smallalloc<char, 64, true>>;
  const std::string bytes(200, 'x');
  scarce s;
  EXPECT_TRUE(appendwhole(s, bytes.data(), 50));
  EXPECT_FALSE(appendwhole(s, bytes.data(), 150));
  EXPECT_EQ(s, scarce(50, 'x'));
}
