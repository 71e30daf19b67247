// Texts held apart from the heap: each copy reads back as given while it is
// held, and a block is unmapped once every text in it has been let go.
#include "support/held_texts.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/large_block.h"

namespace held_texts_test {
namespace {

using support::HeldTexts;

TEST(HeldTexts, CopiesReadBackUntilLetGo) {
  HeldTexts held;
  std::vector<std::string> texts;
  std::vector<std::string_view> copies;
  // Texts that fill three blocks, then one larger than a block and an
  // empty one.
  constexpr size_t kSmall = 3 * support::kLargeBlockFrom / 1000;
  for (size_t i = 0; i < kSmall; ++i) texts.push_back(std::string(1000 - i % 7, static_cast<char>('a' + i % 26)));
  texts.push_back(std::string(support::kLargeBlockFrom + 1, 'z'));
  texts.push_back("");
  for (const std::string& text : texts) copies.push_back(held.hold(text));
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(copies[i], texts[i]) << i;
  EXPECT_EQ(held.mapped_bytes(), 4 * support::kLargeBlockFrom + 1);
  // The large one alone in its block.
  held.let_go(copies[kSmall]);
  EXPECT_EQ(held.mapped_bytes(), 3 * support::kLargeBlockFrom);
  // In the order they were held: each block goes with its last text, and
  // the texts still held read back unchanged.
  size_t unmapped = 0;
  for (size_t i = 0; i < kSmall; ++i) {
    const size_t before = held.mapped_bytes();
    held.let_go(copies[i]);
    if (held.mapped_bytes() < before) ++unmapped;
    if (i + 1 < kSmall) {
      ASSERT_EQ(copies[i + 1], texts[i + 1]) << i;
    }
  }
  EXPECT_EQ(unmapped, 3u);
  held.let_go(copies.back());
  EXPECT_EQ(held.mapped_bytes(), 0u);
  // Texts held afterwards go to a new block.
  EXPECT_EQ(held.hold("again"), "again");
  EXPECT_EQ(held.mapped_bytes(), support::kLargeBlockFrom);
}

// Texts dropped newest first and held again, as a lowering that goes back
// does: their bytes, and the block they emptied, take the new ones; a text
// taken back out of turn is let go, and the block goes with its last text.
TEST(HeldTexts, TextsTakenBackGiveTheirBytesToTheNext) {
  HeldTexts held;
  const std::string_view kept = held.hold("kept");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string_view a = held.hold("first");
    const std::string_view b = held.hold("second");
    EXPECT_EQ(a.data(), kept.data() + kept.size());
    held.take_back(b);
    held.take_back(a);
  }
  held.take_back(kept);
  EXPECT_EQ(held.mapped_bytes(), support::kLargeBlockFrom);
  const std::string_view again = held.hold("again");
  const std::string_view next = held.hold("next");
  EXPECT_EQ(again.data(), kept.data());
  held.take_back(again);
  EXPECT_EQ(next, "next");
  EXPECT_EQ(held.mapped_bytes(), support::kLargeBlockFrom);
  held.let_go(next);
  EXPECT_EQ(held.mapped_bytes(), 0u);
}

// The resident bytes of the pages wholly inside `text`.
size_t resident_inside(std::string_view text) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(text.data());
  const uintptr_t first = (begin + page - 1) & ~(page - 1);
  const uintptr_t end = (begin + text.size()) & ~(page - 1);
  if (end <= first) return 0;
  std::vector<unsigned char> pages((end - first) / page);
  if (mincore(reinterpret_cast<void*>(first), end - first, pages.data()) != 0) return static_cast<size_t>(-1);
  size_t resident = 0;
  for (unsigned char p : pages) resident += (p & 1) * page;
  return resident;
}

// A text let go while others in its block are still held gives its pages
// back at once, so that what is held shrinks as the texts written from it
// grow; its neighbours, on the pages it shares with them, read back
// unchanged, and bytes taken back and refilled read as written.
TEST(HeldTexts, ATextLetGoGivesBackItsPagesAtOnce) {
  HeldTexts held;
  const std::string before(1000, 'b'), large(300000, 'l'), after(1000, 'a');
  const std::string_view b = held.hold(before);
  const std::string_view l = held.hold(large);
  const std::string_view a = held.hold(after);
  ASSERT_GE(resident_inside(l), size_t{290000});
  held.let_go(l);
  EXPECT_EQ(resident_inside(l), 0u);
  EXPECT_EQ(b, before);
  EXPECT_EQ(a, after);
  EXPECT_EQ(held.mapped_bytes(), support::kLargeBlockFrom);
  const std::string newest(200000, 'n');
  const std::string_view n = held.hold(newest);
  held.take_back(n);
  const std::string refill(200000, 'r');
  EXPECT_EQ(held.hold(refill), refill);
}

}  // namespace
}  // namespace held_texts_test
