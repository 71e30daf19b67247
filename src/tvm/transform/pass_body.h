// Pass bodies as TVM FFI function objects. The library allocates each body
// function itself: the object header (type "ffi.Function"), the safe-call
// entry of the body's signature, no C++ fast path, then the body's captured
// state inline. The host holds it by reference and calls it from its
// pipeline, possibly long after the export that created it returned.
//
// The entry checks the argument count ("Expected N arguments, got M") and
// converts every argument to its parameter type ("Argument #i: Cannot
// convert ..."). Only then does it take the first argument over: when the
// host passed it as an rvalue reference, the host's slot is emptied, so the
// body may hold the only reference; a conversion error leaves the slot as it
// was. The body's result goes back as the call's value; any exception is
// raised through TVM FFI.
#ifndef TALVEX_TVM_TRANSFORM_PASS_BODY_H_
#define TALVEX_TVM_TRANSFORM_PASS_BODY_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "ffi/any.h"
#include "ffi/export.h"
#include "ffi/function.h"
#include "tvm/ir/node.h"

namespace tvm::transform::detail {

// The fixed part of a library-made function object.
struct BodyFunctionHeader {
  TVMFFIObject header;
  TVMFFISafeCallType safe_call;
  void* cpp_call;  // always null: callers must use safe_call
};
static_assert(sizeof(BodyFunctionHeader) == 40);

template <class Body>
struct BodyFunctionObj {
  BodyFunctionHeader base;
  Body body;
};

// Converts and calls; `first` is the raw first argument cell.
using BodyInvoker = tvm_ffi::Any (*)(void* self, std::span<const tvm_ffi::AnyView> args,
                                     const TVMFFIAny& first);

// The untyped part of every entry: the count check, the views of the
// arguments, the result and the raised error.
int run_pass_body(int32_t arity, BodyInvoker invoke, void* self, const TVMFFIAny* args,
                  int32_t num_args, TVMFFIAny* result) noexcept;

// Empties the host's slot when `first` is an rvalue reference; the
// converted argument already holds a reference of its own.
void take_over_first_argument(const TVMFFIAny& first) noexcept;

// Wraps an object block the caller has filled in as a function object.
tvm_ffi::Function adopt_body_function(BodyFunctionHeader* block, TVMFFISafeCallType entry,
                                      void (*deleter)(void*, int)) noexcept;

template <class Signature>
struct BodyAdapter;

template <class R, class... Params>
struct BodyAdapter<R(Params...)> {
  template <class Body>
  static int entry(void* handle, const TVMFFIAny* args, int32_t num_args, TVMFFIAny* result) {
    return run_pass_body(static_cast<int32_t>(sizeof...(Params)), &invoke<Body>, handle, args,
                         num_args, result);
  }

  template <class Body>
  static tvm_ffi::Any invoke(void* self, std::span<const tvm_ffi::AnyView> args,
                             const TVMFFIAny& first) {
    return invoke_with<Body>(self, args, first, std::index_sequence_for<Params...>{});
  }

  template <class Body, size_t... I>
  static tvm_ffi::Any invoke_with(void* self, std::span<const tvm_ffi::AnyView> args,
                                  const TVMFFIAny& first, std::index_sequence<I...>) {
    // Braced initialisation converts in order, from the first argument.
    std::tuple<Params...> converted{
        tvm_ffi::detail::convert_argument<Params>(nullptr, args[I], static_cast<int32_t>(I))...};
    take_over_first_argument(first);
    const Body& body = static_cast<BodyFunctionObj<Body>*>(self)->body;
    return tvm_ffi::Any(R(std::apply(body, std::move(converted))));
  }
};

// A function object running `body` with the parameters of `Signature`.
template <class Signature, class Body>
tvm_ffi::Function make_body_function(Body body) {
  using Obj = BodyFunctionObj<Body>;
  void* block = ir::detail::allocate_node_block(sizeof(Obj));
  Obj* obj;
  try {
    obj = ::new (block) Obj{BodyFunctionHeader{}, std::move(body)};
  } catch (...) {
    ir::detail::free_node_block(block);
    throw;
  }
  return adopt_body_function(&obj->base, &BodyAdapter<Signature>::template entry<Body>,
                             &ir::detail::delete_node<Obj>);
}

}  // namespace tvm::transform::detail

#endif  // TALVEX_TVM_TRANSFORM_PASS_BODY_H_
