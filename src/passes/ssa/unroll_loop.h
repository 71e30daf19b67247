// Loop unrolling ("vura.UnrollLoop"): loops with a constant trip count are
// replaced by copies of their body, or marked unrolled for later stages,
// by a budget the pass context and two pragma attributes set.
#ifndef TALVEX_PASSES_SSA_UNROLL_LOOP_H_
#define TALVEX_PASSES_SSA_UNROLL_LOOP_H_

#include <cstdint>

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::ssa {

// The options under the pass-context key "vura.UnrollLoop" (a
// "vura.transform.UnrollLoopConfig"), with their defaults.
struct UnrollOptions {
  // A loop unrolls automatically when its trip count times the statements
  // counted in its body is at most this, ...
  int32_t auto_max_step = 0;
  // ... and at most this many levels of unrolled loops are nested in it, ...
  int32_t auto_max_depth = 8;
  // ... or when its trip count is at most this (1 also expands every loop
  // of trip count 0 or 1).
  int32_t auto_max_extent = 0;
  // Unrolled loops are expanded into copies; else only marked unrolled.
  bool explicit_unroll = true;
  // A loop whose variable indexes a "local" or "warp" buffer unrolls anyway.
  bool unroll_local_access = false;

  // The context's configuration, or the defaults without one. A value of
  // another type is the conversion TypeError; a number outside 32 bits the
  // ValueError "vura.UnrollLoop FIELD does not fit the native i32 field".
  static UnrollOptions from_context(const tvm::transform::PassContext& context);
};

// The function with its loops unrolled, then converted to SSA form when
// anything changed; the function itself otherwise.
tvm::vura::stmt::PrimFunc unroll_loop_with_options(tvm::vura::stmt::PrimFunc func,
                                                   const UnrollOptions& options);
// The same with the default options.
tvm::vura::stmt::PrimFunc unroll_loop_prim_func(tvm::vura::stmt::PrimFunc func);
// The function pass "vura.UnrollLoop".
tvm::transform::Pass unroll_loop();

}  // namespace passes::ssa

#endif  // TALVEX_PASSES_SSA_UNROLL_LOOP_H_
