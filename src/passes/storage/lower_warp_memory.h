// "vura.LowerWarpMemory": buffers of storage scope "warp" lowered to
// per-lane "local" buffers read through warp shuffles.
#ifndef TALVEX_PASSES_STORAGE_LOWER_WARP_MEMORY_H_
#define TALVEX_PASSES_STORAGE_LOWER_WARP_MEMORY_H_

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::storage {

// The lowered function; `func` itself when its target has no warp size or
// a warp of one lane.
tvm::vura::stmt::PrimFunc lower_warp_memory_prim_func(tvm::vura::stmt::PrimFunc func);
// The host pass object running it on every function of a module.
tvm::transform::Pass lower_warp_memory_pass();

}  // namespace passes::storage

#endif  // TALVEX_PASSES_STORAGE_LOWER_WARP_MEMORY_H_
