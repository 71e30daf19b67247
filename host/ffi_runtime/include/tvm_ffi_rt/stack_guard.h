// The stack guard of the stand-ins' recursive walks, and the release of
// objects that never nests.
//
// A walk calls GuardRecursion(body) once per level. The level is counted
// against the depth limit, and when the thread's stack runs low the body runs
// on a fresh stack segment of the same thread (segments chain as the walk
// goes deeper). Past the limit the level throws the RuntimeError "IR nesting
// reached N levels, beyond the walk depth limit of L levels".
//
// The state lives in libtvm_ffi.so, one per thread for the runtime and the
// test host together.
#ifndef TVM_FFI_RT_STACK_GUARD_H_
#define TVM_FFI_RT_STACK_GUARD_H_

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "tvm_ffi_rt/host.h"

#define TVM_FFI_RT_SHARED __attribute__((visibility("default")))

namespace ffi_host {

inline constexpr size_t kDefaultDepthLimit = 1000000;

// The depth limit of every thread (tests lower it); returns the previous one.
TVM_FFI_RT_SHARED size_t SetDepthLimit(size_t limit) noexcept;
TVM_FFI_RT_SHARED size_t DepthLimit() noexcept;

// What a deleter does: `release(self, flags)` at once, unless a release
// already runs on this thread; then the object is queued and released by that
// outermost one, so freeing a deep graph never nests.
TVM_FFI_RT_SHARED void ReleaseObject(void* self, int flags, void (*release)(void*, int)) noexcept;

namespace stack_guard {

enum class Room { kEnough, kMove, kTooDeep };

// Opens a level on the calling thread (none is open when kTooDeep).
TVM_FFI_RT_SHARED Room EnterLevel() noexcept;
TVM_FFI_RT_SHARED void LeaveLevel() noexcept;
// Runs `fn(arg)` on a fresh stack segment; rethrows what it threw.
TVM_FFI_RT_SHARED void RunOnFreshStack(void (*fn)(void*), void* arg);
// How many bodies the calling thread has run on fresh stack segments, so
// that a test can tell how often a walk moved.
TVM_FFI_RT_SHARED size_t FreshStacks() noexcept;

[[noreturn]] inline void ThrowDepthLimit() {
  const size_t limit = DepthLimit();
  throw Error("RuntimeError", "IR nesting reached " + std::to_string(limit + 1) +
                                  " levels, beyond the walk depth limit of " +
                                  std::to_string(limit) + " levels");
}

class Level {
 public:
  Level() : room_(EnterLevel()) {
    if (room_ == Room::kTooDeep) ThrowDepthLimit();
  }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  ~Level() { LeaveLevel(); }
  bool must_move() const { return room_ == Room::kMove; }

 private:
  Room room_;
};

template <class G>
void Run(void* g) {
  (*static_cast<G*>(g))();
}

}  // namespace stack_guard

// Runs one level of a recursive walk: `body()` on enough stack, counted
// against the depth limit. Returns what `body` returns (a value, or void).
template <class F>
auto GuardRecursion(F&& body) -> decltype(body()) {
  using R = decltype(body());
  static_assert(!std::is_reference_v<R>, "a guarded level returns a value");
  stack_guard::Level level;
  if (!level.must_move()) return body();
  if constexpr (std::is_void_v<R>) {
    stack_guard::RunOnFreshStack(&stack_guard::Run<std::remove_reference_t<F>>, &body);
  } else {
    std::optional<R> result;
    auto run = [&] { result.emplace(body()); };
    stack_guard::RunOnFreshStack(&stack_guard::Run<decltype(run)>, &run);
    return std::move(*result);
  }
}

}  // namespace ffi_host

#endif  // TVM_FFI_RT_STACK_GUARD_H_
