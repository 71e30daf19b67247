#include "support/large_block.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace support {
namespace {

// The size of a large page.
constexpr size_t kLargePage = size_t{2} << 20;

// `n` rounded up to a whole number of large pages: the length of a large
// block's mapping, or the first large page boundary at or after an address.
constexpr uintptr_t round_up_to_large_page(uintptr_t n) { return (n + kLargePage - 1) & ~(kLargePage - 1); }

}  // namespace

// A block of kOwnMappingFrom bytes or more is a mapping of its own: its
// pages are never shared with the ordinary heap, and freeing it gives them
// back at once. From kLargeBlockFrom bytes on, a table is aligned to a large
// page, so that the system can back every one of its pages with large pages;
// a text that could hold one is advised off them, so that a system that
// backs every mapping with them does not make its first byte cost 2 MB.
void* allocate_large_block(size_t bytes, Pages pages) {
#if defined(__linux__)
  if (bytes >= kOwnMappingFrom) {
#if defined(MADV_HUGEPAGE)
    if (bytes >= kLargeBlockFrom && pages == Pages::kLarge) {
      const size_t length = round_up_to_large_page(bytes);
      void* mapped = mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) throw std::bad_alloc();
      const uintptr_t begin = reinterpret_cast<uintptr_t>(mapped);
      const uintptr_t aligned = round_up_to_large_page(begin);
      if (aligned > begin) munmap(mapped, aligned - begin);
      const uintptr_t end = begin + length + kLargePage;
      if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
      void* block = reinterpret_cast<void*>(aligned);
      madvise(block, length, MADV_HUGEPAGE);
      return block;
    }
#endif
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
#if defined(MADV_NOHUGEPAGE)
    if (bytes >= kLargePage && pages == Pages::kOrdinary) madvise(mapped, bytes, MADV_NOHUGEPAGE);
#endif
    return mapped;
  }
#endif
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void free_large_block(void* block, size_t bytes, Pages pages) noexcept {
#if defined(__linux__)
  if (bytes >= kOwnMappingFrom) {
#if defined(MADV_HUGEPAGE)
    if (bytes >= kLargeBlockFrom && pages == Pages::kLarge) {
      munmap(block, round_up_to_large_page(bytes));
      return;
    }
#endif
    munmap(block, bytes);
    return;
  }
#endif
  std::free(block);
}

}  // namespace support
