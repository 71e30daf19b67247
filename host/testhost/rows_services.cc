// Service kinds whose layout is the host's own: analysis results, sets,
// name supplies, targets, passes, pass contexts and pass configurations.
// Each row holds the fields that the library reads by name (or at the
// offsets it reads); the analyzer, name supply and pass are handles only and
// compare by identity.
#include "node_rows.h"

namespace testhost {

using enum FieldKind;

const std::vector<NodeRow>& ServiceRows() {
  static const std::vector<NodeRow> rows = {
      {"sym.Analyzer", nullptr, 24, kUnique, {}},
      {"sym.ConstIntBound", nullptr, 40, kTree, {{"lower_bound", 24, kI64}, {"upper_bound", 32, kI64}}},
      {"sym.ModularSet", nullptr, 40, kTree, {{"coeff", 24, kI64}, {"base", 32, kI64}}},
      {"ir.IntSet", nullptr, 24, kTree, {}},
      {"ir.UniqueNameSupply", nullptr, 24, kUnique, {}},
      {"target.Target", nullptr, 48, kTree, {{"keys", 24, kRef, "Array<ffi.String>"}, {"host", 32, kOptRef, "target.Target"}, {"attrs", 40, kRef, "Map<ffi.String, Any>"}}},
      {"transform.Pass", nullptr, 24, kUnique, {}},
      {"transform.PassContext", nullptr, 32, kTree, {{"config", 24, kRef, "Map<ffi.String, Any>"}}},
      {"vura.transform.RemoveNoOpConfig", nullptr, 40, kTree, {{"max_simplification_steps", 24, kI64}, {"ignore_profiler_call", 32, kBool}}},
      {"vura.transform.StmtSimplifyConfig", nullptr, 32, kTree, {{"transitively_prove_inequalities", 24, kBool}, {"convert_boolean_to_and_of_ors", 25, kBool}, {"apply_constraints_to_boolean_branches", 26, kBool}}},
      {"vura.transform.UnrollLoopConfig", nullptr, 40, kTree, {{"auto_max_step", 24, kI32}, {"auto_max_depth", 28, kI32}, {"auto_max_extent", 32, kI32}, {"explicit_unroll", 36, kBool}, {"unroll_local_access", 37, kBool}}},
  };
  return rows;
}

}  // namespace testhost
