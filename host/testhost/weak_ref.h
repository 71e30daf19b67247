// Weak references by the reference-count protocol of the object header: a
// weak reference keeps an object's memory, so its address is not reused for
// another object, but not the object itself.
#ifndef TALVEX_TESTHOST_WEAK_REF_H_
#define TALVEX_TESTHOST_WEAK_REF_H_

#include <atomic>
#include <cstdint>

#include "tvm_ffi_rt/c_api.h"

namespace testhost {

inline constexpr uint64_t kOneWeakRef = uint64_t{1} << 32;
inline constexpr uint64_t kStrongRefMask = kOneWeakRef - 1;

inline std::atomic_ref<uint64_t> RefCountOf(TVMFFIObject* obj) {
  return std::atomic_ref<uint64_t>(obj->combined_ref_count);
}

inline void IncWeakRef(TVMFFIObject* obj) {
  RefCountOf(obj).fetch_add(kOneWeakRef, std::memory_order_relaxed);
}

// Frees the memory when this was the last reference of any kind.
inline void DecWeakRef(TVMFFIObject* obj) {
  if (RefCountOf(obj).fetch_sub(kOneWeakRef, std::memory_order_release) == kOneWeakRef) {
    std::atomic_thread_fence(std::memory_order_acquire);
    if (obj->deleter != nullptr) obj->deleter(obj, kTVMFFIObjectDeleterFlagBitMaskWeak);
  }
}

// Whether a strong reference still holds the object.
inline bool IsAlive(TVMFFIObject* obj) {
  return (RefCountOf(obj).load(std::memory_order_relaxed) & kStrongRefMask) != 0;
}

}  // namespace testhost

#endif  // TALVEX_TESTHOST_WEAK_REF_H_
