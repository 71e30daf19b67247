// How many objects this thread has had changed in place: the structural
// framework counts each time it hands a uniquely held object to its type's
// in-place hook. A memo keyed by an object's address that holds no strong
// reference to it (a count of what is under it, say) holds only while this
// count stands where it stood when the memo kept its answer, since the
// object, or an object under it, may since have been changed.
#ifndef TALVEX_SUPPORT_INPLACE_CHANGES_H_
#define TALVEX_SUPPORT_INPLACE_CHANGES_H_

#include <cstdint>

namespace support {

inline constinit thread_local uint64_t t_inplace_changes = 0;

inline uint64_t inplace_changes() noexcept { return t_inplace_changes; }
inline void note_inplace_change() noexcept { ++t_inplace_changes; }

}  // namespace support

#endif  // TALVEX_SUPPORT_INPLACE_CHANGES_H_
