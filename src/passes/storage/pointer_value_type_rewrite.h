// "vura.PointerValueTypeRewrite": buffer and pointer variables re-typed to
// the vector type through which a function accesses them. Storage planning
// ends with the same rewrite under options of its own.
#ifndef TALVEX_PASSES_STORAGE_POINTER_VALUE_TYPE_REWRITE_H_
#define TALVEX_PASSES_STORAGE_POINTER_VALUE_TYPE_REWRITE_H_

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::storage {

struct ValueTypeRewriteOptions {
  // Pointers to void are declared, and a void element type takes the
  // element of the first access.
  bool infer_untyped_pointers;
  // Which declarations may be re-typed.
  bool retype_buffer_params;
  bool retype_pointer_params;
  bool retype_allocations;
  // Loads, stores and calls follow their re-typed buffers; without it only
  // definitions change and the accessed variables are substituted.
  bool retype_accesses;
  bool retype_pointer_bindings;  // variables of lets and binds
  // A read at a scalar last index counts by its alignment, not as a scalar
  // access.
  bool track_scalar_reads;
};

// The options of the pass's own exports.
inline constexpr ValueTypeRewriteOptions kPointerValueTypeRewriteOptions{
    .infer_untyped_pointers = false,
    .retype_buffer_params = true,
    .retype_pointer_params = true,
    .retype_allocations = true,
    .retype_accesses = true,
    .retype_pointer_bindings = true,
    .track_scalar_reads = true,
};

// The options storage rewriting ends with: its merged storages may be
// untyped, and parameters keep their types.
inline constexpr ValueTypeRewriteOptions kStorageRewriteRetypeOptions{
    .infer_untyped_pointers = true,
    .retype_buffer_params = false,
    .retype_pointer_params = false,
    .retype_allocations = true,
    .retype_accesses = true,
    .retype_pointer_bindings = true,
    .track_scalar_reads = false,
};

// The rewritten function (parameters replaced by their re-typed variables).
tvm::vura::stmt::PrimFunc pointer_value_type_rewrite_with_options(
    tvm::vura::stmt::PrimFunc func, const ValueTypeRewriteOptions& options);

// The pass with kPointerValueTypeRewriteOptions: applied at once, and as
// the host pass object running it on every function of a module.
tvm::vura::stmt::PrimFunc pointer_value_type_rewrite_prim_func(tvm::vura::stmt::PrimFunc func);
tvm::transform::Pass pointer_value_type_rewrite_pass();

}  // namespace passes::storage

#endif  // TALVEX_PASSES_STORAGE_POINTER_VALUE_TYPE_REWRITE_H_
