// The stack guard every recursive walk over IR goes through.
//
// A walk calls `guard_recursion(body)` once per level. The guard counts the
// level and, when the stack lent to the walk runs low, runs `body` on a fresh,
// larger stack segment on the same thread (so thread-local state stays
// valid); segments chain as the walk goes deeper. Past the depth limit the
// walk stops with a `DepthLimitError`, which the export boundary raises as a
// "RuntimeError". Depth is thus bounded by memory, never by the host's stack.
//
// A call from the host is lent at most four times the reserve of a level
// (1 MB) of the thread's own stack below where it started, less where the
// thread has less: pages of a thread's stack stay resident once touched, so
// a deep walk there would leave a pool thread holding its whole stack. The
// segments go when the thread's outermost call returns; a walk outside any
// call is lent the same from its first level, which gives it all back.
#ifndef TALVEX_SUPPORT_STACK_GUARD_H_
#define TALVEX_SUPPORT_STACK_GUARD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace support {

// Nesting levels one thread's walks may reach together, by default.
inline constexpr std::size_t kDefaultDepthLimit = 1000000;

// Raised when a walk goes deeper than the depth limit.
class DepthLimitError : public std::runtime_error {
 public:
  explicit DepthLimitError(std::size_t limit);
  std::size_t limit() const noexcept { return limit_; }

 private:
  std::size_t limit_;
};

// The depth limit of every thread (tests lower it); returns the previous one.
std::size_t set_depth_limit(std::size_t limit) noexcept;
std::size_t depth_limit() noexcept;

namespace detail {

// The running stack as the guard sees it. A level starting in [low, high)
// runs at once; any other goes through `must_move`, which moves it to a fresh
// segment when it starts below `floor` or at or above `high` (a stack the
// guard cannot measure). All zero: nothing lent yet, the next level measures
// out what the call may use.
struct ThreadStack {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  std::size_t depth = 0;  // guarded levels open on this thread
  std::uintptr_t floor = 0;
  bool deep = false;  // the running segment is used below its kept top
};

// Trivially constructed, so that reading it costs no initialisation check.
extern thread_local constinit ThreadStack t_thread_stack;

// Whether a level starting at `sp` outside [low, high) goes through
// `run_on_fresh_stack`: one that moves to a segment, and the first level of
// a walk outside any call.
bool must_move(ThreadStack& s, std::uintptr_t sp) noexcept;
// Runs `fn(arg)` on a fresh stack segment (the first level of a walk outside
// any call: here if it fits, then ends the loan); rethrows what it threw.
void run_on_fresh_stack(void (*fn)(void*), void* arg);
// The thread's outermost call from the host starts with its frame at `sp`
// and returns; the call scopes say so.
void begin_call(std::uintptr_t sp) noexcept;
void end_call() noexcept;
[[noreturn]] void throw_depth_limit();
extern std::atomic<std::size_t> g_depth_limit;

class DepthScope {
 public:
  explicit DepthScope(ThreadStack& s) : s_(s) {
    if (__builtin_expect(++s_.depth > g_depth_limit.load(std::memory_order_relaxed), 0)) {
      --s_.depth;
      throw_depth_limit();
    }
  }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
  ~DepthScope() { --s_.depth; }

 private:
  ThreadStack& s_;
};

template <class F>
decltype(auto) run_body_on_fresh_stack(F& body) {
  using R = decltype(body());
  if constexpr (std::is_void_v<R>) {
    run_on_fresh_stack([](void* p) { (*static_cast<F*>(p))(); }, &body);
  } else if constexpr (std::is_reference_v<R>) {
    struct Pack {
      F* body;
      std::remove_reference_t<R>* result;
    } pack{&body, nullptr};
    run_on_fresh_stack([](void* p) {
      auto* pk = static_cast<Pack*>(p);
      pk->result = &(*pk->body)();
    }, &pack);
    return static_cast<R>(*pack.result);
  } else {
    struct Pack {
      F* body;
      std::optional<R> result;
    } pack{&body, std::nullopt};
    run_on_fresh_stack([](void* p) {
      auto* pk = static_cast<Pack*>(p);
      pk->result.emplace((*pk->body)());
    }, &pack);
    return R(std::move(*pack.result));
  }
}

}  // namespace detail

// The calling thread's stack as the guard sees it, for a walk that opens
// many levels and looks it up once (`guard_recursion(stack, body)`).
inline detail::ThreadStack& this_thread_stack() noexcept { return detail::t_thread_stack; }

// Runs one level of a recursive walk: `body()` on enough stack, counted
// against the depth limit. Returns what `body` returns. `s` is the calling
// thread's stack (`this_thread_stack`).
template <class F>
inline decltype(auto) guard_recursion(detail::ThreadStack& s, F&& body) {
  detail::DepthScope scope(s);
  const auto sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (__builtin_expect(sp < s.low || sp >= s.high, 0) && detail::must_move(s, sp)) {
    return detail::run_body_on_fresh_stack(body);
  }
  return body();
}

template <class F>
inline decltype(auto) guard_recursion(F&& body) {
  return guard_recursion(detail::t_thread_stack, std::forward<F>(body));
}

// The guarded levels open on the calling thread.
std::size_t current_depth() noexcept;

}  // namespace support

#endif  // TALVEX_SUPPORT_STACK_GUARD_H_
