/*
 * Calls glibc's malloc_trim once the reported release reaches 32 MB; without glibc does nothing.
 */
#include "support/free_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace support {

void return_free_memory(size_t released_bytes) noexcept {
  if (released_bytes < kLargeRelease) return;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace support
