// Giving memory the allocator holds free back to the system. A large kernel
// is emitted as millions of small texts (lines, helper bodies) that are
// joined into a few large ones and freed; the allocator keeps the freed
// pages resident for later requests, so the large texts written next would
// come on top of them. Only a large release is worth the walk over the heap,
// and only where the next steps do not take the memory up again: memory given
// back returns one page fault at a time.
#ifndef TALVEX_SUPPORT_FREE_MEMORY_H_
#define TALVEX_SUPPORT_FREE_MEMORY_H_

#include <cstddef>

namespace support {

// The pages of free heap memory go back to the system when `released_bytes`
// (what the caller just freed) is at least `kLargeRelease`; otherwise, and
// with an allocator that cannot, nothing happens.
inline constexpr size_t kLargeRelease = size_t{32} << 20;
void return_free_memory(size_t released_bytes) noexcept;

}  // namespace support

#endif  // TALVEX_SUPPORT_FREE_MEMORY_H_
