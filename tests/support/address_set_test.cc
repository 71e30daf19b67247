#include "support/address_set.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <utility>
#include <vector>

#include "support/call_cache.h"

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

// Addresses laid out as the table's hashing sees them: `count` addresses
// `stride` bytes apart from the start of one block of memory.
std::vector<const void*> Addresses(const std::vector<char>& block, size_t count, size_t stride) {
  std::vector<const void*> addresses;
  for (size_t i = 0; i < count; ++i) addresses.push_back(block.data() + i * stride);
  return addresses;
}

TEST(AddressSet, DenseAndPageStridedAddresses) {
  // Neighbours in one page share a run of slots; addresses one page apart
  // share their offset bits and differ only by the page's hash.
  struct Case {
    const char* name;
    size_t count;
    size_t stride;
  };
  const Case cases[] = {
      {"8 bytes apart", 40000, 8},
      {"24 bytes apart", 40000, 24},
      {"one page apart", 3000, 4096},
      {"one page and 8 bytes apart", 3000, 4104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> block(c.count * c.stride);
    const std::vector<const void*> addresses = Addresses(block, c.count, c.stride);
    support::AddressSet set;
    for (const void* a : addresses) ASSERT_TRUE(set.insert(a));
    for (const void* a : addresses) ASSERT_FALSE(set.insert(a));
    EXPECT_EQ(set.size(), c.count);
    EXPECT_FALSE(set.contains(block.data() + 4));
  }
}

TEST(AddressSet, LargeSetsOneAfterAnotherStartEmpty) {
  // Large enough for the thread to keep the table for the next large set:
  // that set must find none of the first one's addresses.
  std::vector<int64_t> cells(300000);
  {
    support::AddressSet first;
    for (const int64_t& cell : cells) ASSERT_TRUE(first.insert(&cell));
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    support::AddressSet next;
    for (size_t i = 0; i < cells.size(); i += 2) ASSERT_FALSE(next.contains(&cells[i]));
    for (size_t i = 0; i < cells.size(); i += 2) ASSERT_TRUE(next.insert(&cells[i]));
    for (size_t i = 1; i < cells.size(); i += 2) ASSERT_FALSE(next.contains(&cells[i]));
    EXPECT_EQ(next.size(), cells.size() / 2);
  }
}

TEST(AddressSet, MovedSetKeepsItsAddresses) {
  std::vector<int64_t> cells(100000);
  support::AddressSet set;
  for (const int64_t& cell : cells) set.insert(&cell);
  support::AddressSet moved(std::move(set));
  EXPECT_EQ(moved.size(), cells.size());
  EXPECT_TRUE(moved.contains(&cells.back()));
  support::AddressSet assigned;
  assigned.insert(&cells[0]);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.size(), cells.size());
  EXPECT_FALSE(assigned.insert(&cells[12345]));
}

// The bytes of the process's address space.
size_t MappedBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Once a call's walks over a whole graph are done, the table the thread
// kept for its next large set is unmapped, not only emptied.
TEST(AddressSet, ReleasingTheKeptTableUnmapsIt) {
  std::vector<int64_t> cells(300000);  // a table of 2^20 slots, 8 MB
  support::CallScope call;
  {
    support::AddressSet set;
    for (const int64_t& cell : cells) ASSERT_TRUE(set.insert(&cell));
  }
  const size_t kept = MappedBytes();
  support::release_kept_address_table();
  EXPECT_GE(kept - MappedBytes(), size_t{8} << 20);
  // The next large set starts from a table of its own.
  support::AddressSet next;
  for (const int64_t& cell : cells) ASSERT_TRUE(next.insert(&cell));
  EXPECT_EQ(next.size(), cells.size());
}

}  // namespace
}  // namespace address_set_test
