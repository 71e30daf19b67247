// Giving memory the allocator holds free back to the system. A large kernel
// is emitted as millions of small texts (lines, helper bodies) that are
// joined into a few large ones and freed; the allocator keeps the freed
// pages resident for later requests, so the large texts written next would
// come on top of them. Only a large release is worth the walk over the heap.
#ifndef TALVEX_SUPPORT_FREE_MEMORY_H_
#define TALVEX_SUPPORT_FREE_MEMORY_H_

#include <cstddef>

namespace support {

// The pages of free heap memory go back to the system when `released_bytes`
// (what the caller just freed) is at least `kLargeRelease`; otherwise, and
// with an allocator that cannot, nothing happens.
inline constexpr size_t kLargeRelease = size_t{32} << 20;
void return_free_memory(size_t released_bytes) noexcept;

// Asks the system to back the whole 2 MB pages inside a large block not yet
// written with huge pages, so that writing it takes one page fault per 2 MB
// rather than one per 4 KB. Blocks below `kLargeBlock` are left alone, and
// so is everything where the system has no such advice.
inline constexpr size_t kLargeBlock = size_t{8} << 20;
void prefer_large_pages(const void* data, size_t size) noexcept;

}  // namespace support

#endif  // TALVEX_SUPPORT_FREE_MEMORY_H_
