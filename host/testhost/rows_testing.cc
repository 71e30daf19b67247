// Kinds that exist only for kind tests: an object kind registered before
// "ir.Expr" (so its index is lower), kinds under "ir.Var" and "ir.OpaqueExpr"
// at depth 3, and kinds under the final kinds "ir.Call", "ir.PrimType",
// "ir.IntImm" and "vura.For"; and for tests of the structural services, a
// DAG kind and a kind for structural hooks.
#include "node_rows.h"

namespace testhost {

const std::vector<NodeRow>& EarlyTestRows() {
  static const std::vector<NodeRow> rows = {
      {"testhost.EarlyObject", nullptr, 24, kTree, {}},
  };
  return rows;
}

const std::vector<NodeRow>& TestRows() {
  static const std::vector<NodeRow> rows = {
      {"testhost.DerivedVar", "ir.Var", 56, kFreeVar, {}},
      {"testhost.DerivedCall", "ir.Call", 72, kTree, {}},
      {"testhost.DerivedPrimType", "ir.PrimType", 40, kConstTree, {}},
      {"testhost.DerivedOpaqueExpr", "ir.OpaqueExpr", 40, kTree, {}},
      {"testhost.DerivedIntImm", "ir.IntImm", 56, kConstTree, {}},
      {"testhost.DerivedFor", "vura.For", 96, kTree, {}},
      {"testhost.DagNode", nullptr, 40, kDag, {{"value", 24, FieldKind::kAny}}},
      {"testhost.HookedNode", nullptr, 40, kTree, {{"value", 24, FieldKind::kAny}}},
  };
  return rows;
}

}  // namespace testhost
