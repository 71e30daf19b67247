// "vura.StorageRewrite": buffers whose lifetimes do not overlap share
// storage, which fixes how much memory (shared memory above all) a kernel
// allocates.
#ifndef TALVEX_PASSES_STORAGE_STORAGE_REWRITE_H_
#define TALVEX_PASSES_STORAGE_STORAGE_REWRITE_H_

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::storage {

// The rewritten function; with `reuse` off, storages are shared only in
// place and by tagged merging, never by reusing a dead allocation.
tvm::vura::stmt::PrimFunc storage_rewrite_with_reuse(tvm::vura::stmt::PrimFunc func, bool reuse);

// The pass with reuse on, applied at once.
tvm::vura::stmt::PrimFunc storage_rewrite_prim_func(tvm::vura::stmt::PrimFunc func);
// The host pass object: reuse is on unless the pass context's
// "vura.merge_static_smem" is true.
tvm::transform::Pass storage_rewrite_pass();

}  // namespace passes::storage

#endif  // TALVEX_PASSES_STORAGE_STORAGE_REWRITE_H_
