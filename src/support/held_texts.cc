#include "support/held_texts.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "support/large_block.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace support {
namespace {

// A block's size: a large block, unless a text needs more.
constexpr size_t kHeldBlock = kLargeBlockFrom;
// A block is always a mapping of its own, whose pages may be given back.
static_assert(kHeldBlock >= kOwnMappingFrom);

// The whole pages inside a text let go are given back at once, so that the
// texts held shrink as the texts written from them grow, though the block
// stays until its last text goes. Nothing else lies on those pages; a byte
// written there again (a block taken back and refilled) faults in a fresh
// page.
void release_pages_within(std::string_view text) noexcept {
#if defined(__linux__)
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(text.data());
  const uintptr_t first = (begin + page - 1) & ~(page - 1);
  const uintptr_t end = (begin + text.size()) & ~(page - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
#else
  (void)text;
#endif
}

}  // namespace

HeldTexts::HeldTexts(HeldTexts&& other) noexcept
    : blocks_(std::move(other.blocks_)), open_(std::exchange(other.open_, 0)) {
  other.blocks_.clear();
}

HeldTexts& HeldTexts::operator=(HeldTexts&& other) noexcept {
  if (this != &other) {
    free_blocks();
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    open_ = std::exchange(other.open_, 0);
  }
  return *this;
}

HeldTexts::~HeldTexts() { free_blocks(); }

void HeldTexts::free_blocks() noexcept {
  for (Block& block : blocks_) {
    if (block.data != nullptr) free_large_block(block.data, block.size, Pages::kOrdinary);
  }
  blocks_.clear();
  open_ = 0;
}

std::string_view HeldTexts::hold(std::string_view text) {
  if (text.empty()) return {};
  const bool fits = open_ < blocks_.size() && blocks_[open_].data != nullptr &&
                    blocks_[open_].size - blocks_[open_].used >= text.size();
  if (!fits) {
    blocks_.reserve(blocks_.size() + 1);
    const size_t size = std::max(kHeldBlock, text.size());
    blocks_.push_back(Block{static_cast<char*>(allocate_large_block(size, Pages::kOrdinary)), size, 0, 0});
    open_ = blocks_.size() - 1;
  }
  Block& block = blocks_[open_];
  char* copy = block.data + block.used;
  std::memcpy(copy, text.data(), text.size());
  block.used += text.size();
  return {copy, text.size()};
}

void HeldTexts::let_go(std::string_view text) noexcept {
  if (text.empty()) return;
  // Texts are mostly let go in the order they were held: the search starts
  // at the newest block and the blocks are few (one per 4 MB).
  for (size_t i = blocks_.size(); i-- > 0;) {
    Block& block = blocks_[i];
    if (block.data == nullptr || text.data() < block.data || text.data() >= block.data + block.used) continue;
    block.let_go += text.size();
    if (block.let_go == block.used) {
      free_large_block(block.data, block.size, Pages::kOrdinary);
      block.data = nullptr;
    } else {
      release_pages_within(text);
    }
    return;
  }
}

void HeldTexts::take_back(std::string_view text) noexcept {
  if (text.empty()) return;
  if (open_ < blocks_.size()) {
    Block& block = blocks_[open_];
    if (block.data != nullptr && text.data() >= block.data && text.data() + text.size() == block.data + block.used) {
      block.used -= text.size();
      // Every text left in the block was let go: it starts over.
      if (block.used == block.let_go) {
        block.used = 0;
        block.let_go = 0;
      }
      return;
    }
  }
  let_go(text);
}

size_t HeldTexts::mapped_bytes() const noexcept {
  size_t bytes = 0;
  for (const Block& block : blocks_) {
    if (block.data != nullptr) bytes += block.size;
  }
  return bytes;
}

}  // namespace support
