#include "ffi/object.h"

#include <atomic>
#include <cstring>
#include <cstdlib>

#include "ffi/error.h"
#include "ffi/type_answers.h"
#include "support/large_block.h"

namespace tvm_ffi {
namespace {

constexpr uint64_t kOneStrong = 1;
constexpr uint64_t kOneWeak = uint64_t{1} << 32;

std::atomic_ref<uint64_t> counts(TVMFFIObject* obj) {
  return std::atomic_ref<uint64_t>(obj->combined_ref_count);
}

void run_deleter(TVMFFIObject* obj, int flags) {
  if (obj->deleter != nullptr) obj->deleter(obj, flags);
}

// Releases queued on this thread while an outer release runs. Trivially
// destructible, so that a release during the thread's exit still finds it.
struct PendingRelease {
  void* self;
  int flags;  // kHoldsWeak: the queue keeps the block alive with a weak reference
  ObjectRelease release;
};
constexpr int kHoldsWeak = 4;
constexpr size_t kInlinePending = 32;

struct ReleaseQueue {
  bool running;
  size_t size;
  size_t capacity;  // of `spill`
  PendingRelease* spill;  // beyond the inline items; freed when the queue empties
  PendingRelease inline_items[kInlinePending];

  PendingRelease& at(size_t i) noexcept {
    return i < kInlinePending ? inline_items[i] : spill[i - kInlinePending];
  }
  bool push(const PendingRelease& item) noexcept {
    if (size >= kInlinePending + capacity) {
      // Grown as a large block (a mapping of its own once large), so that
      // freeing it moves no threshold of the process's allocator.
      size_t grown = capacity == 0 ? kInlinePending : capacity * 2;
      void* block = nullptr;
      try {
        block = support::allocate_large_block(grown * sizeof(PendingRelease));
      } catch (const std::bad_alloc&) {
        return false;
      }
      if (capacity > 0) std::memcpy(block, spill, capacity * sizeof(PendingRelease));
      support::free_large_block(spill, capacity * sizeof(PendingRelease));
      spill = static_cast<PendingRelease*>(block);
      capacity = grown;
    }
    at(size++) = item;
    return true;
  }
};
thread_local constinit ReleaseQueue t_release_queue{};

// By value: a nested release can grow the queue and move the slot it came from.
void run_release(PendingRelease item) noexcept {
  item.release(item.self, item.flags & kTVMFFIObjectDeleterFlagBitMaskBoth);
  if ((item.flags & kHoldsWeak) == 0) return;
  auto* obj = static_cast<TVMFFIObject*>(item.self);
  if (counts(obj).fetch_sub(kOneWeak, std::memory_order_release) == kOneWeak) {
    std::atomic_thread_fence(std::memory_order_acquire);
    item.release(item.self, kTVMFFIObjectDeleterFlagBitMaskWeak);
  }
}

std::string_view view_of(const TVMFFIByteArray& a) {
  return a.data == nullptr ? std::string_view() : std::string_view(a.data, a.size);
}

struct TypeInfos;

}  // namespace

// The host's lookup takes a lock, while the subtype test asks for the
// information at nearly every node.

const TVMFFITypeInfo* known_type_info(int32_t type_index) noexcept {
  return TypeAnswers<TypeInfos, const TVMFFITypeInfo*>::get_kept_if(
      type_index, [&] { return TVMFFIGetTypeInfo(type_index); },
      [](const TVMFFITypeInfo* info) { return info != nullptr; });
}

void detail::dec_ref_last_strong(TVMFFIObject* obj, uint64_t old) noexcept {
  std::atomic_thread_fence(std::memory_order_acquire);
  if (old == kOneWeak + kOneStrong) {
    run_deleter(obj, kTVMFFIObjectDeleterFlagBitMaskBoth);
    return;
  }
  // Last strong reference while weak ones remain: destroy now, free when
  // the strong owners' collective weak reference goes too.
  run_deleter(obj, kTVMFFIObjectDeleterFlagBitMaskStrong);
  uint64_t old_weak = counts(obj).fetch_sub(kOneWeak, std::memory_order_release);
  if (old_weak == kOneWeak) {
    std::atomic_thread_fence(std::memory_order_acquire);
    run_deleter(obj, kTVMFFIObjectDeleterFlagBitMaskWeak);
  }
}

void init_object_header(TVMFFIObject* obj, int32_t type_index,
                        void (*deleter)(void* self, int flags)) noexcept {
  obj->combined_ref_count = kOneWeak + kOneStrong;
  obj->type_index = type_index;
  obj->zero_padding = 0;
  obj->deleter = deleter;
}

void release_object(void* self, int flags, ObjectRelease release) noexcept {
  ReleaseQueue& queue = t_release_queue;
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskStrong) == 0) {
    release(self, flags);  // only the block goes: nothing nested
    return;
  }
  PendingRelease item{self, flags, release};
  if (queue.running) {
    // Weak references outlive the fields: the block must outlive the queue.
    if (flags == kTVMFFIObjectDeleterFlagBitMaskStrong) {
      counts(static_cast<TVMFFIObject*>(self)).fetch_add(kOneWeak, std::memory_order_relaxed);
      item.flags |= kHoldsWeak;
    }
    if (queue.push(item)) return;
    run_release(item);  // no memory to queue it: released here, nested
    return;
  }
  queue.running = true;
  run_release(item);
  while (queue.size > 0) run_release(queue.at(--queue.size));
  support::free_large_block(std::exchange(queue.spill, nullptr), queue.capacity * sizeof(PendingRelease));
  queue.capacity = 0;
  queue.running = false;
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
  const TVMFFITypeInfo* info = known_type_info(type_index);
  if (info == nullptr) throw Error("RuntimeError", "TVMFFIGetTypeInfo returned null");
  return *info;
}

std::string type_key(int32_t type_index) {
  return std::string(view_of(type_info(type_index).type_key));
}

std::optional<std::string_view> find_type_key(int32_t type_index) noexcept {
  const TVMFFITypeInfo* info = known_type_info(type_index);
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

bool is_instance(int32_t candidate, int32_t target) noexcept {
  if (candidate == target) return true;
  if (candidate < kTVMFFIStaticObjectBegin || target < kTVMFFIStaticObjectBegin ||
      candidate < target) {
    return false;
  }
  const TVMFFITypeInfo* target_info = known_type_info(target);
  return target_info != nullptr && has_ancestor_at(candidate, target, target_info->type_depth);
}

bool has_ancestor_at(int32_t candidate, int32_t target, int32_t depth) noexcept {
  const TVMFFITypeInfo* info = known_type_info(candidate);
  if (info == nullptr || info->type_depth <= depth || info->type_ancestors == nullptr) return false;
  const TVMFFITypeInfo* ancestor = info->type_ancestors[depth];
  return ancestor != nullptr && ancestor->type_index == target;
}

}  // namespace tvm_ffi
