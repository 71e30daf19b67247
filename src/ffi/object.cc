#include "ffi/object.h"

#include <atomic>

#include "ffi/error.h"

namespace tvm_ffi {
namespace {

constexpr uint64_t kOneStrong = 1;
constexpr uint64_t kOneWeak = uint64_t{1} << 32;
constexpr uint64_t kStrongMask = kOneWeak - 1;

std::atomic_ref<uint64_t> counts(TVMFFIObject* obj) {
  return std::atomic_ref<uint64_t>(obj->combined_ref_count);
}

void run_deleter(TVMFFIObject* obj, int flags) {
  if (obj->deleter != nullptr) obj->deleter(obj, flags);
}

std::string_view view_of(const TVMFFIByteArray& a) {
  return a.data == nullptr ? std::string_view() : std::string_view(a.data, a.size);
}

}  // namespace

void inc_ref(TVMFFIObject* obj) noexcept { counts(obj).fetch_add(kOneStrong, std::memory_order_relaxed); }

void dec_ref(TVMFFIObject* obj) noexcept {
  if (obj == nullptr) return;
  uint64_t old = counts(obj).fetch_sub(kOneStrong, std::memory_order_release);
  if (old == kOneWeak + kOneStrong) {
    std::atomic_thread_fence(std::memory_order_acquire);
    run_deleter(obj, kTVMFFIObjectDeleterFlagBitMaskBoth);
  } else if ((old & kStrongMask) == 1) {
    // Last strong reference while weak ones remain: destroy now, free when
    // the strong owners' collective weak reference goes too.
    std::atomic_thread_fence(std::memory_order_acquire);
    run_deleter(obj, kTVMFFIObjectDeleterFlagBitMaskStrong);
    uint64_t old_weak = counts(obj).fetch_sub(kOneWeak, std::memory_order_release);
    if (old_weak == kOneWeak) {
      std::atomic_thread_fence(std::memory_order_acquire);
      run_deleter(obj, kTVMFFIObjectDeleterFlagBitMaskWeak);
    }
  }
}

uint32_t strong_count(const TVMFFIObject* obj) noexcept {
  uint64_t c = std::atomic_ref<uint64_t>(const_cast<TVMFFIObject*>(obj)->combined_ref_count)
                   .load(std::memory_order_relaxed);
  return static_cast<uint32_t>(c & kStrongMask);
}

uint32_t weak_count(const TVMFFIObject* obj) noexcept {
  uint64_t c = std::atomic_ref<uint64_t>(const_cast<TVMFFIObject*>(obj)->combined_ref_count)
                   .load(std::memory_order_relaxed);
  return static_cast<uint32_t>(c >> 32);
}

void init_object_header(TVMFFIObject* obj, int32_t type_index,
                        void (*deleter)(void* self, int flags)) noexcept {
  obj->combined_ref_count = kOneWeak + kOneStrong;
  obj->type_index = type_index;
  obj->zero_padding = 0;
  obj->deleter = deleter;
}

ObjectRef ObjectRef::borrow(TVMFFIObject* obj) noexcept {
  if (obj != nullptr) inc_ref(obj);
  return ObjectRef(obj);
}

ObjectRef::ObjectRef(const ObjectRef& other) noexcept : ptr_(other.ptr_) {
  if (ptr_ != nullptr) inc_ref(ptr_);
}

ObjectRef& ObjectRef::operator=(const ObjectRef& other) noexcept {
  if (other.ptr_ != nullptr) inc_ref(other.ptr_);
  dec_ref(std::exchange(ptr_, other.ptr_));
  return *this;
}

ObjectRef& ObjectRef::operator=(ObjectRef&& other) noexcept {
  if (this != &other) dec_ref(std::exchange(ptr_, std::exchange(other.ptr_, nullptr)));
  return *this;
}

std::string ObjectRef::type_key() const { return tvm_ffi::type_key(ptr_->type_index); }

const TVMFFITypeInfo& type_info(int32_t type_index) {
  const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(type_index);
  if (info == nullptr) throw Error("RuntimeError", "TVMFFIGetTypeInfo returned null");
  return *info;
}

std::string type_key(int32_t type_index) {
  return std::string(view_of(type_info(type_index).type_key));
}

std::optional<std::string_view> find_type_key(int32_t type_index) noexcept {
  const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(type_index);
  if (info == nullptr) return std::nullopt;
  return view_of(info->type_key);
}

int32_t type_index_of(std::string_view key) {
  TVMFFIByteArray bytes{key.data(), key.size()};
  int32_t index = -1;
  if (TVMFFITypeKeyToIndex(&bytes, &index) != 0) {
    // The host's own error is replaced by the fixed message; leaving it in the
    // slot would hand it to whichever later call reads the slot.
    TVMFFIObjectHandle raised = nullptr;
    TVMFFIErrorMoveFromRaised(&raised);
    dec_ref(static_cast<TVMFFIObject*>(raised));
    throw Error("RuntimeError", "Failed to get type index for type key: " + std::string(key));
  }
  return index;
}

bool is_instance(int32_t candidate, int32_t target) {
  if (candidate == target) return true;
  if (candidate < kTVMFFIStaticObjectBegin || target < kTVMFFIStaticObjectBegin ||
      candidate < target) {
    return false;
  }
  const TVMFFITypeInfo& target_info = type_info(target);
  const TVMFFITypeInfo& info = type_info(candidate);
  return info.type_depth > target_info.type_depth &&
         info.type_ancestors[target_info.type_depth]->type_index == target;
}

}  // namespace tvm_ffi
