#include "support/large_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace large_block_test {
namespace {

constexpr uintptr_t kLargePage = uintptr_t{2} << 20;

// Blocks of the sizes the tables of a large kernel reach, odd sizes among
// them: each one is writable to its last byte, a large one starts on a
// large page, and blocks alive together never overlap.
TEST(LargeBlock, BlocksOfEverySizeAreWholeAndApart) {
  const size_t sizes[] = {0, 1, 4096, support::kLargeBlockFrom - 1, support::kLargeBlockFrom,
                          support::kLargeBlockFrom + 1, 3 * kLargePage + 12345, 40u << 20};
  std::vector<std::pair<unsigned char*, size_t>> blocks;
  for (size_t bytes : sizes) {
    auto* block = static_cast<unsigned char*>(support::allocate_large_block(bytes));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
    if (bytes >= support::kLargeBlockFrom) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kLargePage, 0u) << bytes;
    }
    std::memset(block, static_cast<int>(blocks.size() + 1), bytes);
    blocks.emplace_back(block, bytes);
  }
  for (size_t k = 0; k < blocks.size(); ++k) {
    const auto [block, bytes] = blocks[k];
    if (bytes == 0) continue;
    for (size_t at : {size_t{0}, bytes / 2, bytes - 1}) {
      ASSERT_EQ(block[at], k + 1) << "block of " << bytes << " bytes at " << at;
    }
  }
  for (const auto& [block, bytes] : blocks) support::free_large_block(block, bytes);
}

// A vector grown by doubling far past the large-block size keeps every
// element through each move into a new block, and again after shrinking.
TEST(LargeBlock, VectorKeepsItsElementsThroughGrowth) {
  support::LargeVector<uint64_t> values;
  const uint64_t count = 3 * support::kLargeBlockFrom / sizeof(uint64_t) + 7;
  for (uint64_t i = 0; i < count; ++i) values.push_back(i * 2654435761u);
  ASSERT_EQ(values.size(), count);
  for (uint64_t i = 0; i < count; ++i) ASSERT_EQ(values[i], i * 2654435761u) << i;
  values.resize(count / 5);
  values.shrink_to_fit();
  for (uint64_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i * 2654435761u) << i;
  support::LargeVector<uint64_t> copy = values;
  EXPECT_EQ(copy, values);
}

// The resident bytes of `bytes` bytes at `block`.
size_t resident_bytes(const void* block, size_t bytes) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((bytes + page - 1) / page);
  if (mincore(const_cast<void*>(block), bytes, pages.data()) != 0) return static_cast<size_t>(-1);
  size_t resident = 0;
  for (unsigned char p : pages) resident += (p & 1) * page;
  return resident;
}

// A text reserved far past what is written (a module's room to grow, texts
// held one after another) keeps only the pages written resident: on large
// pages its first byte alone would keep 2 MB.
TEST(LargeBlock, TextKeepsOnlyWhatIsWrittenResident) {
  for (size_t reserved : {size_t{8} << 20, size_t{40} << 20}) {
    support::LargeString text;
    text.reserve(reserved);
    text.append(1000, 'x');
    EXPECT_LE(resident_bytes(text.data(), text.capacity()), size_t{64} << 10) << reserved;
    text.append(3u << 20, 'y');
    EXPECT_LE(resident_bytes(text.data(), text.capacity()), (size_t{3} << 20) + (size_t{64} << 10)) << reserved;
    EXPECT_EQ(text.size(), 1000 + (3u << 20));
    EXPECT_EQ(text[999], 'x');
    EXPECT_EQ(text.back(), 'y');
  }
}

}  // namespace
}  // namespace large_block_test
