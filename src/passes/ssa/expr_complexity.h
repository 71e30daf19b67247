// The expression-count query: how large a function is, as the number of
// expression-node occurrences a structural walk of it reaches.
#ifndef TALVEX_PASSES_SSA_EXPR_COMPLEXITY_H_
#define TALVEX_PASSES_SSA_EXPR_COMPLEXITY_H_

#include <cstdint>

#include "tvm/vura/prim_func.h"

namespace passes::ssa {

// Every occurrence counts: an expression reached along two paths counts
// twice, with everything inside it. The function itself is an expression
// node ("ir.BaseFunc" derives from "ir.Expr") and counts once. Saturates at
// the largest signed 64-bit count.
int64_t expr_complexity(tvm::vura::stmt::PrimFunc func);

}  // namespace passes::ssa

#endif  // TALVEX_PASSES_SSA_EXPR_COMPLEXITY_H_
