// Kinds that exist only for kind tests: an object kind registered before
// "ir.Expr" (so its index is lower), a kind under "ir.Var" at depth 3, and
// kinds under the final kinds "ir.Call" and "ir.PrimType".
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
  };
  return rows;
}

}  // namespace testhost
