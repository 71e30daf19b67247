// Substitution of variables: the rewrite that copies a statement or an
// expression with some variables replaced, as loop unrolling does for each
// copy of a loop body.
#ifndef TALVEX_PASSES_DEFAULTS_SUBSTITUTE_H_
#define TALVEX_PASSES_DEFAULTS_SUBSTITUTE_H_

#include "ffi/any.h"
#include "passes/defaults/identity_map.h"
#include "tvm/ir/expr.h"

namespace passes::defaults {

// Replacements by variable identity.
using VarReplacements = IdentityMap<tvm::ir::Expr>;

// `value` with every occurrence of a variable that is a key of
// `replacements` replaced by its expression, which is not visited again, in
// one mutation run of its own. Everything else is the framework default:
// nodes rebuilt only when a child changed, and a variable whose type
// changes gets one new variable for all its occurrences. A subgraph shared
// by several parents is rewritten once. Errors are thrown as tvm_ffi::Error.
tvm_ffi::Any substitute_vars(tvm_ffi::Any value, const VarReplacements& replacements);

}  // namespace passes::defaults

#endif  // TALVEX_PASSES_DEFAULTS_SUBSTITUTE_H_
