// Host tensor-map preludes: a host function that fills CUDA tensor-map
// descriptors on its stack before its one top-level device entry becomes a
// kernel with one trailing TensorMap parameter per descriptor, and what the
// prelude computed for each is kept as the records of the attribute
// "talvex.implicit_tensor_maps", from which the generated module rebuilds the
// descriptors at run time.
#ifndef TALVEX_FRONTEND_EMIT_TMA_HOST_PRELUDE_H_
#define TALVEX_FRONTEND_EMIT_TMA_HOST_PRELUDE_H_

#include "ffi/map.h"
#include "ffi/string.h"
#include "frontend/analyze/base/failure.h"
#include "tvm/vura/prim_func.h"

namespace frontend::emit::raw_tma::host_prelude {

// The kernel-only function, or `func` itself when it has no tensor-map
// prelude or already carries valid records. Integer expressions of the
// records are semantic IR JSON written with `version`. Every refusal is an
// Unsupported failure and leaves `func` untouched.
analyze::Result<tvm::vura::stmt::PrimFunc> normalize(const tvm::vura::stmt::PrimFunc& func,
                                                     const tvm_ffi::String& version);

}  // namespace frontend::emit::raw_tma::host_prelude

namespace frontend {

// The export body: the service result of `normalize`.
tvm_ffi::Map normalize_host_tensor_maps(tvm::vura::stmt::PrimFunc func, tvm_ffi::String version);

}  // namespace frontend

#endif  // TALVEX_FRONTEND_EMIT_TMA_HOST_PRELUDE_H_
