// "vura.RemapThreadAxis": the launch axes of a function replaced by tag.
#ifndef TALVEX_PASSES_TILE_REMAP_THREAD_AXIS_H_
#define TALVEX_PASSES_TILE_REMAP_THREAD_AXIS_H_

#include "ffi/map.h"
#include "ffi/string.h"
#include "tvm/transform/pass.h"
#include "tvm/vura/iter_var.h"
#include "tvm/vura/prim_func.h"

namespace passes::tile {

// Thread tag ("threadIdx.x", ...) to the axis that replaces it.
using ThreadAxisRemap = tvm_ffi::TypedMap<tvm_ffi::String, tvm::vura::IterVar>;

// A new function in which every "thread_extent" statement whose axis has a
// tag of `remap` launches the replacement axis instead, uses of the old
// axis's variable after it name the new one, and the entries of the
// attribute "vura.kernel_launch_params" are replaced by tag.
tvm::vura::stmt::PrimFunc remap_thread_axis_prim_func(tvm::vura::stmt::PrimFunc func,
                                                      ThreadAxisRemap remap);
// The host pass object holding `remap`, running it on every function.
tvm::transform::Pass remap_thread_axis_pass(ThreadAxisRemap remap);

}  // namespace passes::tile

#endif  // TALVEX_PASSES_TILE_REMAP_THREAD_AXIS_H_
