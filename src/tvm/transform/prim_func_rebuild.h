// New `PrimFunc`s from old ones: another body, one attribute set or removed.
// A rebuilt function shares every field it does not replace with the old
// one; nothing is validated and the function type is not derived again.
#ifndef TALVEX_TVM_TRANSFORM_PRIM_FUNC_REBUILD_H_
#define TALVEX_TVM_TRANSFORM_PRIM_FUNC_REBUILD_H_

#include <string_view>

#include "ffi/any.h"
#include "ffi/error.h"
#include "tvm/vura/prim_func.h"

namespace tvm::transform::utils {

using vura::stmt::PrimFunc;

// The error of a function without a body, the one every export raises for
// it: the RuntimeError "PrimFunc has no body" (the host always gives a
// function a body, so this is a broken invariant, not an input error).
tvm_ffi::Error missing_body_error();
// The function's body; a function without one is `missing_body_error()`.
vura::Stmt prim_func_body(const PrimFunc& func);
// `func` with `body` (a function without a body gets one).
PrimFunc with_prim_func_body(const PrimFunc& func, vura::Stmt body);
// `func` whose attribute dictionary holds `value` under `key`, as its last
// entry (an earlier entry of the same key is dropped). Every TVM FFI value is
// stored as it is: an integer as an int, a boolean as a bool, a string as a
// string, a handle or an array as its object.
PrimFunc with_prim_func_attr(const PrimFunc& func, std::string_view key, tvm_ffi::Any value);
// `func` without an attribute `key`; a new function even when it had none.
PrimFunc without_prim_func_attr(const PrimFunc& func, std::string_view key);

}  // namespace tvm::transform::utils

#endif  // TALVEX_TVM_TRANSFORM_PRIM_FUNC_REBUILD_H_
