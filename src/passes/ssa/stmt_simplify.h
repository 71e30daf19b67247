// "vura.StmtSimplify": every primitive expression of a function replaced by
// the host analyzer's simplification of it under the facts that hold where
// it stands, decided branches folded, and stores of a just-loaded value
// back to the same place dropped.
#ifndef TALVEX_PASSES_SSA_STMT_SIMPLIFY_H_
#define TALVEX_PASSES_SSA_STMT_SIMPLIFY_H_

#include <cstdint>

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::ssa {

// The analyzer extensions the pass enables; all off by default.
struct StmtSimplifyOptions {
  bool transitively_prove_inequalities = false;
  bool convert_boolean_to_and_of_ors = false;
  bool apply_constraints_to_boolean_branches = false;

  // The analyzer's extension mask: bits 1, 2 and 4, in field order.
  int64_t extension_mask() const;
  // The fields of the "vura.StmtSimplify" configuration object of the pass
  // context (a `vura.transform.StmtSimplifyConfig`); the defaults when the
  // key is absent.
  static StmtSimplifyOptions from_context(const tvm::transform::PassContext& ctx);
};

// A new function whose body is the simplified body (a new function even
// when nothing changed).
tvm::vura::stmt::PrimFunc stmt_simplify_with_options(tvm::vura::stmt::PrimFunc func,
                                                     StmtSimplifyOptions options);

// The exports: the pass applied at once with the default options, and the
// host pass object, whose body reads the options from its pass context.
tvm::vura::stmt::PrimFunc stmt_simplify(tvm::vura::stmt::PrimFunc func);
tvm::transform::Pass stmt_simplify_pass();

}  // namespace passes::ssa

#endif  // TALVEX_PASSES_SSA_STMT_SIMPLIFY_H_
