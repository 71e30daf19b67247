// "vura.LowerVURaDedupCuTensorMaps": a CUDA tensor map encoded again with
// the same arguments while the first one is in scope is dropped, its uses
// naming the first.
#ifndef TALVEX_PASSES_TILE_LOWER_VURA_DEDUP_TENSORMAP_H_
#define TALVEX_PASSES_TILE_LOWER_VURA_DEDUP_TENSORMAP_H_

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::tile {

// The function itself when no encoding repeats, else a new function.
tvm::vura::stmt::PrimFunc lower_vura_dedup_cu_tensor_maps_prim_func(tvm::vura::stmt::PrimFunc func);
// The host pass object running it on every function of a module.
tvm::transform::Pass lower_vura_dedup_cu_tensor_maps_pass();

}  // namespace passes::tile

#endif  // TALVEX_PASSES_TILE_LOWER_VURA_DEDUP_TENSORMAP_H_
