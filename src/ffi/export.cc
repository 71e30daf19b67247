/*
 * Runs an exported function behind the C calling convention. run_export checks the argument count,
 * views the cells, lets the typed invoker convert them and run the function, and then hands the
 * owned result to the caller. Whatever is thrown on the way ends in the catch block as a raised
 * error and a nonzero return.
 */
#include "ffi/export.h"

#include "ffi/error.h"
#include "ffi/function.h"
#include "support/call_cache.h"

namespace tvm_ffi::detail {
namespace {

// The one backtrace line of the adapter's own errors.
std::string adapter_frame(const char* name) {
  if (name == nullptr) return {};
  return std::string("  File \"ffi/export.cc\", in __tvm_ffi_") + name + "\n";
}

}  // namespace

void throw_argument_count_error(const char* name, int32_t arity, int32_t num_args) {
  throw Error("ValueError",
              "Expected " + std::to_string(arity) + " arguments, got " + std::to_string(num_args),
              adapter_frame(name));
}

void throw_argument_error(const char* name, AnyView value, int32_t index,
                          const std::string& expected_type) {
  throw Error("TypeError",
              "Argument #" + std::to_string(index) + ": Cannot convert from type `" +
                  value.type_name() + "` to `" + expected_type + "`",
              adapter_frame(name));
}

int run_export(const char* name, int32_t arity, ExportInvoker invoke, const TVMFFIAny* args,
               int32_t num_args, TVMFFIAny* result) noexcept {
  try {
    support::CallScope call;
    // This must precede the invoker, which indexes the views by parameter position without
    // checking their number.
    if (num_args != arity) throw_argument_count_error(name, arity, num_args);
    SafeCallArgs views(args, num_args);
    Any value;
    // `*result` is written only after the invoker returns, so a failed call leaves it untouched.
    invoke(name, views.views(), &value);
    *result = value.release();
    return 0;
  } catch (...) {
    return raise_current_exception();
  }
}

}  // namespace tvm_ffi::detail
