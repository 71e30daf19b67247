// Memory for the large flat tables of walks over large graphs (sets of met
// objects, node numberings, lines), in mappings of their own, which the
// system backs with large pages once they are large enough.
//
// A block of 128 KB or more comes from a mapping of the library's own rather
// than from the allocator: the C library's allocator maps such a block
// itself, and when it is freed raises the size it maps from for the whole
// process, so that every thread's heap then keeps up to twice that much
// after its calls return.
//
// A table of tens of megabytes is zeroed and then written at every page, so
// each of its 4 KB pages costs a page fault, and on a virtual machine a fault
// costs about as much as hashing a few hundred nodes: a fresh 32 MB table
// costs some 90 ms that way and a few with 2 MB pages. Small blocks come
// from the ordinary allocator.
#ifndef TALVEX_SUPPORT_LARGE_BLOCK_H_
#define TALVEX_SUPPORT_LARGE_BLOCK_H_

#include <cstddef>
#include <new>
#include <string>
#include <vector>

namespace support {

// The smallest block given a mapping of its own.
inline constexpr size_t kOwnMappingFrom = size_t{128} << 10;
// The smallest block worth placing on large pages.
inline constexpr size_t kLargeBlockFrom = size_t{4} << 20;

// What pages a block of kLargeBlockFrom bytes or more is advised onto: a
// table, written whole when it is made, onto large pages; a text, written
// from its start as it fills (a kernel's lines, texts held one after
// another) and often reserved as room to grow, off them, since a large page
// is resident whole once its first byte is written.
enum class Pages : bool { kLarge, kOrdinary };

// A block of at least `bytes` bytes (aligned for any object), or throws
// std::bad_alloc; freed by free_large_block with the same size and pages.
void* allocate_large_block(size_t bytes, Pages pages = Pages::kLarge);
void free_large_block(void* block, size_t bytes, Pages pages = Pages::kLarge) noexcept;

// The allocator of the containers that hold such blocks.
template <class T, Pages P = Pages::kLarge>
struct LargeBlockAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = LargeBlockAllocator<U, P>;
  };

  LargeBlockAllocator() = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U, P>&) noexcept {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_large_block(n * sizeof(T), P));
  }
  void deallocate(T* block, size_t n) noexcept { free_large_block(block, n * sizeof(T), P); }

  template <class U>
  bool operator==(const LargeBlockAllocator<U, P>&) const noexcept {
    return true;
  }
};

// A vector whose storage, once large, sits on large pages.
template <class T>
using LargeVector = std::vector<T, LargeBlockAllocator<T>>;

// A text that may grow large (a kernel's lines, a module): its storage,
// once 128 KB or more, is a mapping of its own, on ordinary pages.
using LargeString = std::basic_string<char, std::char_traits<char>, LargeBlockAllocator<char, Pages::kOrdinary>>;

}  // namespace support

#endif  // TALVEX_SUPPORT_LARGE_BLOCK_H_
