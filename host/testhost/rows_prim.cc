// "prim." kinds and the expression kinds of "te.": vectors, casts, selects,
// lets, the two-operand and one-operand operators, and reductions. All are
// tree nodes; a let and a reducer define their variables.
#include "node_rows.h"

namespace testhost {

using enum FieldKind;

// Each row gives a type key, its parent key or null, the object size in bytes, the structural
// kind, and the fields the kind adds itself. Inherited fields are not repeated: "span" and "ty"
// come from the "ir.Expr" row in IrRows, which ends at byte 40, so own fields of its children
// start there.
const std::vector<NodeRow>& PrimRows() {
  // Local, not namespace-scope: rows are read during start-up of the library.
  static const std::vector<FieldRow> kBinary = {{"lhs", 40, kRef, "ir.Expr"}, {"rhs", 48, kRef, "ir.Expr"}};
  // One 8-byte reference after the 40-byte base gives the size 48 of the one-operand rows; the two
  // in kBinary give 56. The printing hooks look these fields up by name, so "operand", "lhs" and
  // "rhs" must match there. Both lists must be built before the rows that use them.
  static const std::vector<FieldRow> kUnary = {{"operand", 40, kRef, "ir.Expr"}};
  // Offsets and sizes must agree: in "te.Reduce" the 4-byte "value_index" at 80 ends at 84, and
  // the size rounds up to 88 for 8-byte alignment. "prim.Cast" has no field for its target type,
  // which is the inherited "ty". Variables marked kDefNonRec are definitions, which RenewDefs
  // replaces; an unmarked variable field counts as a use.
  static const std::vector<NodeRow> rows = {
      {"prim.Ramp", "ir.Expr", 64, kTree, {{"base", 40, kRef, "ir.Expr"}, {"stride", 48, kRef, "ir.Expr"}, {"lanes", 56, kRef, "ir.Expr"}}},
      {"prim.Broadcast", "ir.Expr", 56, kTree, {{"value", 40, kRef, "ir.Expr"}, {"lanes", 48, kRef, "ir.Expr"}}},
      {"prim.Shuffle", "ir.Expr", 56, kTree, {{"vectors", 40, kRef, "Array<ir.Expr>"}, {"indices", 48, kRef, "Array<ir.Expr>"}}},
      {"prim.Cast", "ir.Expr", 48, kTree, {{"value", 40, kRef, "ir.Expr"}}},
      {"prim.Select", "ir.Expr", 64, kTree, {{"condition", 40, kRef, "ir.Expr"}, {"true_value", 48, kRef, "ir.Expr"}, {"false_value", 56, kRef, "ir.Expr"}}},
      {"prim.Let", "ir.Expr", 64, kTree, {{"var", 40, kRef, "ir.Var", kDefNonRec}, {"value", 48, kRef, "ir.Expr"}, {"body", 56, kRef, "ir.Expr"}}},
      {"prim.Add", "ir.Expr", 56, kTree, kBinary},
      {"prim.Sub", "ir.Expr", 56, kTree, kBinary},
      {"prim.Mul", "ir.Expr", 56, kTree, kBinary},
      {"prim.Div", "ir.Expr", 56, kTree, kBinary},
      {"prim.Mod", "ir.Expr", 56, kTree, kBinary},
      {"prim.FloorDiv", "ir.Expr", 56, kTree, kBinary},
      {"prim.FloorMod", "ir.Expr", 56, kTree, kBinary},
      {"prim.Min", "ir.Expr", 56, kTree, kBinary},
      {"prim.Max", "ir.Expr", 56, kTree, kBinary},
      {"prim.EQ", "ir.Expr", 56, kTree, kBinary},
      {"prim.NE", "ir.Expr", 56, kTree, kBinary},
      {"prim.LT", "ir.Expr", 56, kTree, kBinary},
      {"prim.LE", "ir.Expr", 56, kTree, kBinary},
      {"prim.GT", "ir.Expr", 56, kTree, kBinary},
      {"prim.GE", "ir.Expr", 56, kTree, kBinary},
      {"prim.And", "ir.Expr", 56, kTree, kBinary},
      {"prim.Or", "ir.Expr", 56, kTree, kBinary},
      {"prim.BitwiseAnd", "ir.Expr", 56, kTree, kBinary},
      {"prim.BitwiseOr", "ir.Expr", 56, kTree, kBinary},
      {"prim.BitwiseXor", "ir.Expr", 56, kTree, kBinary},
      {"prim.LShift", "ir.Expr", 56, kTree, kBinary},
      {"prim.RShift", "ir.Expr", 56, kTree, kBinary},
      {"prim.Not", "ir.Expr", 48, kTree, kUnary},
      {"prim.BitwiseNot", "ir.Expr", 48, kTree, kUnary},
      // Reductions: the combiner's two variable lists are its parameters.
      {"te.CommReducer", nullptr, 64, kTree, {{"lhs", 24, kRef, "Array<ir.Var>", kDefNonRec}, {"rhs", 32, kRef, "Array<ir.Var>", kDefNonRec}, {"result", 40, kRef, "Array<ir.Expr>"}, {"identity_element", 48, kRef, "Array<ir.Expr>"}, {"span", 56, kOptRef, "ir.Span", kIgnore}}},
      {"te.Reduce", "ir.Expr", 88, kTree, {{"combiner", 40, kRef, "te.CommReducer"}, {"source", 48, kRef, "Array<ir.Expr>"}, {"init", 56, kRef, "Array<ir.Expr>"}, {"axis", 64, kRef, "Array<vura.IterVar>"}, {"condition", 72, kRef, "ir.Expr"}, {"value_index", 80, kI32}}},
  };
  // Later calls return the same table without building it again, so references into it stay valid
  // between calls.
  return rows;
}

}  // namespace testhost
