// "ffi.Function": calling host function objects (and global functions by
// name), and wrapping C++ callables as function objects the host can call.
#ifndef TALVEX_FFI_FUNCTION_H_
#define TALVEX_FFI_FUNCTION_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ffi/any.h"

namespace tvm_ffi {

// ---- the door every call of a function object goes through
// How far a call's callee reads what it is handed, as its caller knows it.
enum class HostReach : uint8_t {
  // As the counter's table says of the function's name: a name it does not
  // list, or a call without one, reads everything it is handed.
  kAsNamed,
  // The handed objects alone: a hook of the structural framework, or a
  // lowering rule an operator names, reads its node and leaves what is
  // under it to the walk that called it.
  kHandedOnly,
};
// What the door tells a counter of one call, before the call.
struct HostCall {
  std::string_view name;  // the global function called by name, or empty
  HostReach reach = HostReach::kAsNamed;
  // Where the counter may keep what it made of the name (a global
  // function's cell holds one): 0 until it keeps something, kKeptHandedOnly
  // for a function that reads only what it is handed, 1 for one that walks it.
  std::atomic<uint8_t>* kept = nullptr;
  static constexpr uint8_t kKeptHandedOnly = 2;

  // Whether the call reads only the objects it is handed, as far as its
  // caller or its cell tells: no counter needs to hear of it.
  bool reads_only_handed() const noexcept {
    return reach == HostReach::kHandedOnly ||
           (kept != nullptr && kept->load(std::memory_order_relaxed) == kKeptHandedOnly);
  }
};
using HostCallCounter = void (*)(const HostCall& call, std::span<const AnyView> args);

// A call of the global function `name`, which reads only the objects it is
// handed (a constructor, an operator function, a container's accessor).
constexpr HostCall handed_only(std::string_view name) { return HostCall{name, HostReach::kHandedOnly}; }

// While it lives, every call through a function object made on this thread
// is told to `counter` first (null: to none); the counter installed before
// is restored at the end. A counter may throw, which ends the call before
// it is made.
class [[nodiscard]] HostCallCounting {
 public:
  explicit HostCallCounting(HostCallCounter counter) noexcept;
  ~HostCallCounting();
  HostCallCounting(const HostCallCounting&) = delete;
  HostCallCounting& operator=(const HostCallCounting&) = delete;

  // Whether no counter was installed when this one was.
  bool outermost() const noexcept { return outer_ == nullptr; }

 private:
  HostCallCounter outer_;
};

class Function : public ObjectRef {
 public:
  using Body = std::function<Any(std::span<const AnyView> args)>;

  Function() noexcept = default;  // null
  // The caller guarantees that `ref` is an "ffi.Function".
  explicit Function(ObjectRef ref) noexcept : ObjectRef(std::move(ref)) {}

  // A function object running `body`. Whatever `body` throws reaches the
  // caller as a raised TVM FFI error, never as an exception.
  static Function from_callable(Body body);
  // The global function of that name, looked up now; nullopt when missing.
  static std::optional<Function> get_global(std::string_view name);
  // As get_global; a missing function is the RuntimeError
  // "global function `NAME` is not registered".
  static Function get_global_required(std::string_view name);

  // Calls through the function's safe-call entry; a raised error is thrown
  // as Error with everything it carries. `as` tells the counter of host
  // calls what is called: a function looked up by name gives the name.
  Any call(std::span<const AnyView> args, const HostCall& as = {}) const { return call_handle(ptr_, args, as); }
  static Any call_handle(TVMFFIObject* function, std::span<const AnyView> args, const HostCall& as = {});
  // Arguments are passed as views (text as String, not as char pointers).
  template <class... Args>
  Any operator()(const Args&... args) const {
    const AnyView views[sizeof...(Args) + 1] = {AnyView(args)...};
    return call(std::span<const AnyView>(views, sizeof...(Args)));
  }
  // The same as the call `as` says (the global function this one was
  // looked up as, and what it reads when the caller knows).
  template <class... Args>
  Any call_as(const HostCall& as, const Args&... args) const {
    const AnyView views[sizeof...(Args) + 1] = {AnyView(args)...};
    return call(std::span<const AnyView>(views, sizeof...(Args)), as);
  }
};

template <>
struct TypeTraits<Function> : ExactObjectTraits<Function, kTVMFFIFunction> {
  static std::string type_str() { return "ffi.Function"; }
};

namespace detail {

// The argument cells of a safe call as views; an object rvalue reference is
// seen as the object it refers to.
class SafeCallArgs {
 public:
  SafeCallArgs(const TVMFFIAny* args, int32_t num_args);
  SafeCallArgs(const SafeCallArgs&) = delete;
  SafeCallArgs& operator=(const SafeCallArgs&) = delete;
  std::span<const AnyView> views() const noexcept { return views_; }

 private:
  std::vector<AnyView> normalised_;
  std::span<const AnyView> views_;
};

}  // namespace detail

// A process-wide cell holding the handle of one host global function, looked
// up at first use under the cell's own once-guard and kept for the life of
// the process. A failed lookup is not remembered: the next use asks again.
// Declare it static: `static GlobalFunction simplify("sym.Simplify");`.
class GlobalFunction {
 public:
  explicit constexpr GlobalFunction(const char* name) noexcept : name_(name) {}
  GlobalFunction(const GlobalFunction&) = delete;
  GlobalFunction& operator=(const GlobalFunction&) = delete;

  const char* name() const noexcept { return name_; }
  // The RuntimeError "global function `NAME` is not registered" when missing.
  Function get() const { return Function(ObjectRef::borrow(handle())); }
  template <class... Args>
  Any operator()(const Args&... args) const {
    const AnyView views[sizeof...(Args) + 1] = {AnyView(args)...};
    return Function::call_handle(handle(), std::span<const AnyView>(views, sizeof...(Args)),
                                 HostCall{name_, HostReach::kAsNamed, &counted_as_});
  }

 private:
  const char* name_;
  TVMFFIObject* handle() const;

  mutable std::atomic<TVMFFIObject*> handle_{nullptr};
  mutable std::mutex fill_mutex_;
  mutable std::atomic<uint8_t> counted_as_{0};  // what the counter of host calls made of the name
};

}  // namespace tvm_ffi

#endif  // TALVEX_FFI_FUNCTION_H_
