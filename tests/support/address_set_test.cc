#include "support/address_set.h"

#include <gtest/gtest.h>

#include <vector>

namespace address_set_test {
namespace {

TEST(AddressSet, EachAddressOnceThroughGrowth) {
  // Enough addresses to grow the table several times, each inserted twice.
  std::vector<int64_t> cells(5000);
  support::AddressSet set;
  EXPECT_FALSE(set.contains(&cells[0]));
  for (const int64_t& cell : cells) EXPECT_TRUE(set.insert(&cell));
  for (const int64_t& cell : cells) EXPECT_FALSE(set.insert(&cell));
  EXPECT_EQ(set.size(), cells.size());
  for (const int64_t& cell : cells) ASSERT_TRUE(set.contains(&cell));
  int64_t outside = 0;
  EXPECT_FALSE(set.contains(&outside));
}

}  // namespace
}  // namespace address_set_test
