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
  // as Error with everything it carries.
  Any call(std::span<const AnyView> args) const { return call_handle(ptr_, args); }
  static Any call_handle(TVMFFIObject* function, std::span<const AnyView> args);
  // Arguments are passed as views (text as String, not as char pointers).
  template <class... Args>
  Any operator()(const Args&... args) const {
    const AnyView views[sizeof...(Args) + 1] = {AnyView(args)...};
    return call(std::span<const AnyView>(views, sizeof...(Args)));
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
    return Function::call_handle(handle(), std::span<const AnyView>(views, sizeof...(Args)));
  }

 private:
  const char* name_;
  TVMFFIObject* handle() const;

  mutable std::atomic<TVMFFIObject*> handle_{nullptr};
  mutable std::mutex fill_mutex_;
};

}  // namespace tvm_ffi

#endif  // TALVEX_FFI_FUNCTION_H_
