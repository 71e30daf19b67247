// "vura.LowerIntrin": the operators of a function lowered for its target.
// Operator calls become what the target's lowering rules (operator
// attributes) return, integer floor division and remainder become shifts,
// masks or truncating forms under facts the host's analyzer proves, float
// multiply-adds are offered to the target's fused multiply-add rule, and
// access pointers become addresses of one-dimensional loads.
#ifndef TALVEX_PASSES_LEGALIZE_LOWER_INTRIN_H_
#define TALVEX_PASSES_LEGALIZE_LOWER_INTRIN_H_

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::legalize {

// A new function around the lowered body (every other field shared with
// `func`, even when nothing changed). The target is the function's "target"
// attribute (ValueError "LowerIntrin requires the target attribute"); with
// fast math the target's ".fastmath" rules come first.
tvm::vura::stmt::PrimFunc lower_intrin_prim_func_with_config(tvm::vura::stmt::PrimFunc func,
                                                             bool enable_fast_math);
// The same with fast math off.
tvm::vura::stmt::PrimFunc lower_intrin_prim_func(tvm::vura::stmt::PrimFunc func);
// The function pass "vura.LowerIntrin", fast math from the pass context's
// "vura.enable_fast_math" (false when absent).
tvm::transform::Pass lower_intrin();

}  // namespace passes::legalize

#endif  // TALVEX_PASSES_LEGALIZE_LOWER_INTRIN_H_
