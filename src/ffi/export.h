// The export adapter: turns a C++ function with typed parameters into a
// `__tvm_ffi_<name>` safe-call entry. One line defines an export:
//
//   TALVEX_FFI_EXPORT(talvex_frontend_identity, frontend::frontend_identity)
//
// The entry checks the argument count (ValueError "Expected N arguments, got
// M"), converts each argument with its parameter type's TypeTraits (TypeError
// "Argument #i: Cannot convert from type `G` to `E`", i counted from 0),
// runs the function, and writes its result as one owned value (None for a
// void function). Every exception is caught: an Error is raised unchanged,
// anything else as a "RuntimeError" with its what() text.
#ifndef TALVEX_FFI_EXPORT_H_
#define TALVEX_FFI_EXPORT_H_

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ffi/any.h"

namespace tvm_ffi::detail {

using ExportInvoker = void (*)(const char* name, std::span<const AnyView> args, Any* result);

// The untyped core of every export.
int run_export(const char* name, int32_t arity, ExportInvoker invoke, const TVMFFIAny* args,
               int32_t num_args, TVMFFIAny* result) noexcept;

// The calling contract's errors, shared with the library's other safe-call
// entries: `name` (an export's, without the prefix) gives the error the
// adapter's backtrace line, null gives it none.
[[noreturn]] void throw_argument_count_error(const char* name, int32_t arity, int32_t num_args);
[[noreturn]] void throw_argument_error(const char* name, AnyView value, int32_t index,
                                       const std::string& expected_type);

template <class T>
T convert_argument(const char* name, AnyView value, int32_t index) {
  if (std::optional<T> converted = try_convert<T>(value)) return *std::move(converted);
  throw_argument_error(name, value, index, TypeTraits<T>::type_str());
}

template <auto Fn>
struct ExportAdapter;

template <class R, class... Params, R (*Fn)(Params...)>
struct ExportAdapter<Fn> {
  static constexpr int32_t kArity = static_cast<int32_t>(sizeof...(Params));

  static void invoke(const char* name, std::span<const AnyView> args, Any* result) {
    invoke_with(name, args, result, std::index_sequence_for<Params...>{});
  }

  template <size_t... I>
  static void invoke_with([[maybe_unused]] const char* name,
                          [[maybe_unused]] std::span<const AnyView> args, Any* result,
                          std::index_sequence<I...>) {
    // Braced initialisation converts in order, from the first argument.
    std::tuple<std::decay_t<Params>...> converted{
        convert_argument<std::decay_t<Params>>(name, args[I], static_cast<int32_t>(I))...};
    if constexpr (std::is_void_v<R>) {
      std::apply(Fn, std::move(converted));
    } else {
      *result = Any(std::apply(Fn, std::move(converted)));
    }
  }

  static int call(const char* name, const TVMFFIAny* args, int32_t num_args,
                  TVMFFIAny* result) noexcept {
    return run_export(name, static_cast<int32_t>(sizeof...(Params)), &invoke, args, num_args,
                      result);
  }
};

}  // namespace tvm_ffi::detail

#define TALVEX_FFI_EXPORT(name, function)                                                      \
  extern "C" __attribute__((visibility("default"))) int __tvm_ffi_##name(                      \
      void* /*handle*/, const TVMFFIAny* args, int32_t num_args, TVMFFIAny* result) {          \
    return ::tvm_ffi::detail::ExportAdapter<&function>::call(#name, args, num_args, result); \
  }

#endif  // TALVEX_FFI_EXPORT_H_
