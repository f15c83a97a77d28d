/*
 * Checks mbus::Allocator. It hands out ids from the range [first, limit) in ascending order. Once
 * the range is used up, it reuses freed ids in the order they were freed. It ignores double frees
 * and ids it never handed out.
 */
#include "mbus/allocator.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Allocator, HandsOutTheRangeInOrderThenTheLeastRecentlyFreed) {
  // The range 10 to 15 yields 10 through 14: the limit itself is never handed out.
  mbus::Allocator a(10, 15);
  std::vector<uint32_t> got;
  while (a.available()) got.push_back(a.allocate());
  EXPECT_EQ(got, (std::vector<uint32_t>{10, 11, 12, 13, 14}));
  // The freed ids queue in order 13, 11, 14. 13 is taken first, and 12, freed later, joins behind
  // 14.
  a.free(13);
  a.free(11);
  a.free(14);
  EXPECT_EQ(a.allocate(), 13u);  // freed first, reused first
  a.free(12);
  EXPECT_EQ(a.allocate(), 11u);
  EXPECT_EQ(a.allocate(), 14u);
  EXPECT_EQ(a.allocate(), 12u);
  EXPECT_FALSE(a.available());
}

TEST(Allocator, ExhaustionAndRecovery) {
  mbus::Allocator a(0, 65000);
  // Asking available() repeatedly consumes nothing.
  for (int i = 0; i < 65000; ++i) ASSERT_TRUE(a.available());
  for (uint32_t i = 0; i < 65000; ++i) ASSERT_EQ(a.allocate(), i);
  EXPECT_FALSE(a.available());
  EXPECT_EQ(a.freeCount(), 0u);
  a.free(64999);
  ASSERT_TRUE(a.available());
  EXPECT_EQ(a.allocate(), 64999u);
  EXPECT_FALSE(a.available());
}

TEST(Allocator, DoubleFreeAndForeignIdsAreIgnored) {
  mbus::Allocator a(100, 103);
  const uint32_t x = a.allocate();  // 100
  a.free(x);
  a.free(x);      // twice: must not be handed out twice
  a.free(101);    // never handed out
  a.free(99);     // below the range
  a.free(103);    // at the limit
  a.free(50000);  // far outside
  // The count is 3: 101 and 102, never handed out, plus 100 freed once. The second free of 100 and
  // every foreign id left the count alone.
  EXPECT_EQ(a.freeCount(), 3u);
  std::vector<uint32_t> got;
  while (a.available()) got.push_back(a.allocate());
  // The untouched part of the range, 101 and 102, comes before the freed 100.
  EXPECT_EQ(got, (std::vector<uint32_t>{101, 102, 100}));
}

}  // namespace
