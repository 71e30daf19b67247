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

}  // namespace

void* allocate_large_block(size_t bytes) {
  void* block = nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kLargeBlockFrom) {
    if (posix_memalign(&block, kLargePage, bytes) != 0) throw std::bad_alloc();
    advise_large_pages(block, bytes);
    return block;
  }
#endif
  block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void free_large_block(void* block, size_t /*bytes*/) noexcept { std::free(block); }

void advise_large_pages(const void* data, size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes < kLargeBlockFrom) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kLargePage - 1);
  // Only advice: a system without large pages backs the block as usual.
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace support
