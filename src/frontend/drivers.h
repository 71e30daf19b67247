// The compile and analyze drivers: the exports that run the front end's
// analysis over kernels. Flags and schema errors are raised; a modelled
// failure of a kernel's analysis comes back as the service result's
// failure payload.
#ifndef TALVEX_FRONTEND_DRIVERS_H_
#define TALVEX_FRONTEND_DRIVERS_H_

#include "ffi/array.h"
#include "ffi/map.h"
#include "frontend/surface.h"
#include "tvm/ir/var.h"
#include "tvm/vura/prim_func.h"

namespace frontend {

using Kernels = tvm_ffi::TypedArray<tvm::vura::stmt::PrimFunc>;
using CompileFlags = tvm_ffi::TypedMap<tvm_ffi::String, tvm_ffi::Any>;
using LaunchValues = tvm_ffi::TypedMap<tvm::ir::Var, tvm_ffi::Any>;

// Value: [manifest text, per-kernel node arrays, host ABI facts text,
// module source or None, rendering failure payload or None].
tvm_ffi::Map compile_module(Kernels kernels, CompileSchema compile_schema, CompileFlags flags);
// Value: [manifest text, per-kernel node arrays, host ABI facts text].
tvm_ffi::Map analyze_module(Kernels kernels, CompileSchema compile_schema);
// Value: a map from each statement the compilation lowered to how many
// times it was lowered (empty when some kernel is unsupported). The
// compilation is that of `compile_module`; its module is not returned. An
// instrument of the tests: exported by the checking library alone.
tvm_ffi::Map lowering_counts(Kernels kernels, CompileSchema compile_schema, CompileFlags flags);
// Value: the launch topology as compact JSON text. A launch value that is
// no boolean, integer or float is the raised ValueError
// "launch scalar values must be bool, integer or float".
tvm_ffi::Map launch_topology(tvm::vura::stmt::PrimFunc kernel, CompileSchema compile_schema,
                             LaunchValues values);

}  // namespace frontend

#endif  // TALVEX_FRONTEND_DRIVERS_H_
