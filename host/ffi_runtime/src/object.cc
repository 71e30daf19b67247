// Object header, reference protocol, opaque objects and the allocator hook.
#include <atomic>
#include <cstdio>

#include "internal.h"

namespace ffirt {

// All strong references together hold one weak reference, hence the starting count of one of each.
// The memory thus outlives the last strong release until TVMFFIObjectDecRef drops that weak one.
void InitHeader(TVMFFIObject* header, int32_t type_index, void (*deleter)(void*, int)) {
  header->combined_ref_count = kOneWeak + kOneStrong;
  header->type_index = type_index;
  header->__padding = 0;
  header->deleter = deleter;
}

// Only prints; ending the process is left to the caller. The length is passed explicitly because a
// string_view need not end in NUL.
void ReportFatal(std::string_view message) {
  std::fprintf(stderr, "tvm_ffi: %.*s\n", static_cast<int>(message.size()), message.data());
}

namespace {

struct OpaqueObj {
  // Must stay first, since a handle to this object is read as a TVMFFIObject pointer.
  TVMFFIObject header;
  TVMFFIOpaqueObjectCell cell;
  void (*user_deleter)(void*);
  ~OpaqueObj() {
    if (user_deleter != nullptr) user_deleter(cell.handle);
  }
};

void* DefaultAllocate(size_t size, size_t alignment, int32_t, void*) {
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  void* p = nullptr;
  return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

TVMFFICustomAllocator g_default_allocator{&DefaultAllocate, nullptr};
TVMFFICustomAllocator* g_allocator = &g_default_allocator;

}  // namespace
}  // namespace ffirt

using namespace ffirt;

extern "C" {

void TVMFFIGetVersion(TVMFFIVersion* out_version) {
  out_version->major = 0;
  out_version->minor = 1;
  out_version->patch = 14;
}

// The handle must not be null, unlike in TVMFFIObjectDecRef. Relaxed order is enough because the
// caller already holds a reference.
int TVMFFIObjectIncRef(TVMFFIObjectHandle handle) {
  RefCount(static_cast<TVMFFIObject*>(handle)).fetch_add(kOneStrong, std::memory_order_relaxed);
  return 0;
}

int TVMFFIObjectDecRef(TVMFFIObjectHandle handle) {
  if (handle == nullptr) return 0;
  auto* obj = static_cast<TVMFFIObject*>(handle);
  auto& count = RefCount(obj);
  uint64_t old = count.fetch_sub(kOneStrong, std::memory_order_release);
  // Last strong reference and no other weak ones: one deleter call does both stages, without a
  // second atomic decrement.
  if (old == kOneWeak + kOneStrong) {
    std::atomic_thread_fence(std::memory_order_acquire);
    if (obj->deleter != nullptr) obj->deleter(obj, kTVMFFIObjectDeleterFlagBitMaskBoth);
  } else if ((old & kLowMask) == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    if (obj->deleter != nullptr) obj->deleter(obj, kTVMFFIObjectDeleterFlagBitMaskStrong);
    uint64_t old2 = count.fetch_sub(kOneWeak, std::memory_order_release);
    if (old2 == kOneWeak) {
      std::atomic_thread_fence(std::memory_order_acquire);
      if (obj->deleter != nullptr) obj->deleter(obj, kTVMFFIObjectDeleterFlagBitMaskWeak);
    }
  }
  return 0;
}

int TVMFFIObjectCreateOpaque(void* handle, int32_t type_index, void (*deleter)(void* handle),
                             TVMFFIObjectHandle* out) {
  if (type_index != kTVMFFIOpaquePyObject) {
    SetError("RuntimeError", "Only ffi.OpaquePyObject (type index 74) can be created as an opaque object");
    return -1;
  }
  auto* obj = NewObject<OpaqueObj>(type_index);
  obj->cell.handle = handle;
  obj->user_deleter = deleter;
  *out = obj;
  return 0;
}

TVMFFICustomAllocator* TVMFFIGetCustomAllocator(void) { return g_allocator; }

// Null restores the default, so g_allocator is never null. The struct is not copied and must
// outlive its use.
int TVMFFISetCustomAllocator(TVMFFICustomAllocator* allocator) {
  g_allocator = allocator != nullptr ? allocator : &g_default_allocator;
  return 0;
}

}  // extern "C"
