// Owned references to TVM FFI objects and the type-registry queries every
// layer needs (type keys, type indices by key, subtype tests).
#ifndef TALVEX_FFI_OBJECT_H_
#define TALVEX_FFI_OBJECT_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ffi/c_api.h"

namespace tvm_ffi {

// The reference-count protocol on the object header, done inline as every
// library sharing objects with the host must: strong count in the low 32
// bits, weak count in the high 32 bits, the deleter called with the flags of
// the protocol when the counts reach zero.
// Every visited node takes and drops references, so the common paths are
// inline; only a count reaching zero calls out.
namespace detail {
inline constexpr uint64_t kOneStrongRef = 1;
inline constexpr uint64_t kOneWeakRef = uint64_t{1} << 32;
inline std::atomic_ref<uint64_t> ref_counts(const TVMFFIObject* obj) noexcept {
  return std::atomic_ref<uint64_t>(const_cast<TVMFFIObject*>(obj)->combined_ref_count);
}
// The release of a reference that was the last strong one.
void dec_ref_last_strong(TVMFFIObject* obj, uint64_t old_counts) noexcept;
}  // namespace detail

inline void inc_ref(TVMFFIObject* obj) noexcept {
  detail::ref_counts(obj).fetch_add(detail::kOneStrongRef, std::memory_order_relaxed);
}
inline void dec_ref(TVMFFIObject* obj) noexcept {  // ignores nullptr
  if (obj == nullptr) return;
  const uint64_t old = detail::ref_counts(obj).fetch_sub(detail::kOneStrongRef, std::memory_order_release);
  if ((old & (detail::kOneWeakRef - 1)) == 1) detail::dec_ref_last_strong(obj, old);
}
inline uint32_t strong_count(const TVMFFIObject* obj) noexcept {
  return static_cast<uint32_t>(detail::ref_counts(obj).load(std::memory_order_relaxed));
}
inline uint32_t weak_count(const TVMFFIObject* obj) noexcept {
  return static_cast<uint32_t>(detail::ref_counts(obj).load(std::memory_order_relaxed) >> 32);
}
// A weak reference keeps an object's block, and so its address, from being
// reused while the object itself may be freed.
inline void inc_weak_ref(TVMFFIObject* obj) noexcept {
  detail::ref_counts(obj).fetch_add(detail::kOneWeakRef, std::memory_order_relaxed);
}
inline void dec_weak_ref(TVMFFIObject* obj) noexcept {
  const uint64_t old = detail::ref_counts(obj).fetch_sub(detail::kOneWeakRef, std::memory_order_release);
  if (old == detail::kOneWeakRef) {
    std::atomic_thread_fence(std::memory_order_acquire);
    obj->deleter(obj, kTVMFFIObjectDeleterFlagBitMaskWeak);
  }
}

// Initial header of an object the library allocates: one strong and one weak
// reference, the type index, the deleter.
void init_object_header(TVMFFIObject* obj, int32_t type_index,
                        void (*deleter)(void* self, int flags)) noexcept;

using ObjectRelease = void (*)(void* self, int flags);
// What every deleter of the library does: `release(self, flags)` at once,
// unless a release already runs on this thread; then the object is queued
// and released by that outermost one, so freeing a deep graph never
// recurses (a destroyed node's children are queued, not released inside).
void release_object(void* self, int flags, ObjectRelease release) noexcept;

// One strong reference to an object, or null.
class ObjectRef {
 public:
  ObjectRef() noexcept = default;
  // Takes over a reference the caller owns.
  static ObjectRef adopt(TVMFFIObject* owned) noexcept { return ObjectRef(owned); }
  // Takes a new reference.
  static ObjectRef borrow(TVMFFIObject* obj) noexcept;

  ObjectRef(const ObjectRef& other) noexcept;
  ObjectRef(ObjectRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ObjectRef& operator=(const ObjectRef& other) noexcept;
  ObjectRef& operator=(ObjectRef&& other) noexcept;
  ~ObjectRef() { dec_ref(ptr_); }

  TVMFFIObject* get() const noexcept { return ptr_; }
  // Gives the reference up to the caller.
  TVMFFIObject* release() noexcept { return std::exchange(ptr_, nullptr); }
  bool defined() const noexcept { return ptr_ != nullptr; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  bool same_as(const ObjectRef& other) const noexcept { return ptr_ == other.ptr_; }

  // The following require a defined reference.
  int32_t type_index() const noexcept { return ptr_->type_index; }
  uint32_t use_count() const noexcept { return strong_count(ptr_); }
  std::string type_key() const;

 protected:
  explicit ObjectRef(TVMFFIObject* owned) noexcept : ptr_(owned) {}

  TVMFFIObject* ptr_ = nullptr;
};

// Type information of an index; a host without it is a host fault
// (RuntimeError "TVMFFIGetTypeInfo returned null").
const TVMFFITypeInfo& type_info(int32_t type_index);
// The registered key of a type index ("int", "ffi.Array", "ir.Call", ...).
std::string type_key(int32_t type_index);
// The same without a failure: nullopt when the host has no type information
// for the index. The view lives as long as the host's type table.
std::optional<std::string_view> find_type_key(int32_t type_index) noexcept;
// The index of a registered key; an unregistered key is a host fault
// (RuntimeError "Failed to get type index for type key: " + key; the host's own
// raised error is taken out of the slot and dropped).
int32_t type_index_of(std::string_view key);
// True when `candidate` is `target` or an object type whose ancestors hold
// `target` at target's depth. Missing type information, or a missing
// ancestor entry, answers false.
bool is_instance(int32_t candidate, int32_t target) noexcept;
// True when the host's type information of `candidate` lists `target` as its
// ancestor at `depth`; false when the host gives no such entry.
bool has_ancestor_at(int32_t candidate, int32_t target, int32_t depth) noexcept;

}  // namespace tvm_ffi

#endif  // TALVEX_FFI_OBJECT_H_
