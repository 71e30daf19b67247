/*
 * Untyped half of the pass body functions, shared by the typed templates: it runs a call and turns
 * exceptions into a return code, empties the caller's slot, and finishes the function object.
 */
#include "tvm/transform/pass_body.h"

#include "ffi/error.h"

namespace tvm::transform::detail {

int run_pass_body(int32_t arity, BodyInvoker invoke, void* self, const TVMFFIAny* args,
                  int32_t num_args, TVMFFIAny* result) noexcept {
  try {
    if (num_args != arity) tvm_ffi::detail::throw_argument_count_error(nullptr, arity, num_args);
    tvm_ffi::detail::SafeCallArgs views(args, num_args);
    // With no arguments there is no args[0] to read, so an empty cell stands in.
    tvm_ffi::Any value = invoke(self, views.views(), num_args > 0 ? args[0] : TVMFFIAny{});
    *result = value.release();
    return 0;
  } catch (...) {
    return tvm_ffi::raise_current_exception();
  }
}

void take_over_first_argument(const TVMFFIAny& first) noexcept {
  if (first.type_index != kTVMFFIObjectRValueRef) return;
  auto* slot = static_cast<TVMFFIObject**>(first.v_ptr);
  // The slot is already null when the reference drops, so a deleter run by the drop cannot find
  // the old pointer there.
  if (slot != nullptr) tvm_ffi::dec_ref(std::exchange(*slot, nullptr));
}

tvm_ffi::Function adopt_body_function(BodyFunctionHeader* block, TVMFFISafeCallType entry,
                                      void (*deleter)(void*, int)) noexcept {
  tvm_ffi::init_object_header(&block->header, kTVMFFIFunction, deleter);
  block->safe_call = entry;
  block->cpp_call = nullptr;
  // Adopting adds no reference, so the returned handle owns the block.
  return tvm_ffi::Function(tvm_ffi::ObjectRef::adopt(&block->header));
}

}  // namespace tvm::transform::detail
