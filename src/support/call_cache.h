// What a thread keeps from one walk to the next: large tables emptied for
// the next large walk, the plans of the types it met. All of it lives for
// the call from the host under way on the thread and goes when the
// thread's outermost call returns, so a host thread that stays alive
// between calls (a thread pool's) holds none of it.
//
// Every entry from the host (the exports, the function objects handed to
// the host) opens a `CallScope`, and so does every structural walk. A
// cache filled outside any of them goes at the end of the thread's next
// outermost scope, or with the thread.
#ifndef TALVEX_SUPPORT_CALL_CACHE_H_
#define TALVEX_SUPPORT_CALL_CACHE_H_

#include <optional>

namespace support {

// Open while a call from the host (or a structural walk) runs on this
// thread; the outermost one frees the thread's call caches when it closes,
// and bounds what the call's walks take of the thread's stack.
class CallScope {
 public:
  CallScope() noexcept;
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

// Whether a scope is open on this thread.
bool in_call() noexcept;

namespace detail {

struct CallCacheSlot {
  CallCacheSlot* next = nullptr;
  void (*release)(CallCacheSlot*) noexcept = nullptr;
};
// Lists `slot` for release at the end of the thread's outermost call.
void keep_until_call_ends(CallCacheSlot* slot) noexcept;

}  // namespace detail

// The thread's `T` for the call under way: value-initialised at its first
// use, destroyed when the outermost call returns. `T` is its own key, so
// each cache names a type of its own.
template <class T>
T& call_cache() {
  struct Slot : detail::CallCacheSlot {
    std::optional<T> value;
  };
  thread_local Slot slot;
  if (!slot.value) [[unlikely]] {
    slot.value.emplace();
    slot.release = [](detail::CallCacheSlot* s) noexcept { static_cast<Slot*>(s)->value.reset(); };
    detail::keep_until_call_ends(&slot);
  }
  return *slot.value;
}

}  // namespace support

#endif  // TALVEX_SUPPORT_CALL_CACHE_H_
