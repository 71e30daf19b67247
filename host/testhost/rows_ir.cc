// "ir." kinds: spans, types, expressions, variables, operators, calls,
// ranges, tuples, attributes, functions and modules.
//
// Structural kinds: expressions and types are tree nodes; literals and types
// that can hold no variable are const-tree nodes. "ir.Var" is a free
// variable whose name takes no part in comparison, so renamed bound
// variables are equal. "ir.GlobalVar" is a tree node compared by name: global
// names are unique within a module, and two modules built apart from the
// same functions should be equal. "ir.Op" is a unique instance (the host
// keeps one object per operator name). Span fields are ignored by equality
// and hashing everywhere.
#include "node_rows.h"

namespace testhost {

using enum FieldKind;

const std::vector<NodeRow>& IrRows() {
  static const std::vector<NodeRow> rows = {
      {"ir.SourceName", nullptr, 40, kTree, {{"name", 24, kStr}}},
      {"ir.Span", nullptr, 48, kTree, {{"source_name", 24, kOptRef, "ir.SourceName"}, {"line", 32, kI32}, {"column", 36, kI32}, {"end_line", 40, kI32}, {"end_column", 44, kI32}}},
      {"ir.SequentialSpan", "ir.Span", 56, kTree, {{"spans", 48, kRef, "Array<ir.Span>"}}},
      // Types. The host's missing type is an object of "ir.Type" itself.
      {"ir.Type", nullptr, 32, kTree, {{"span", 24, kOptRef, "ir.Span", kIgnore}}},
      {"ir.PrimType", "ir.Type", 40, kConstTree, {{"dtype", 32, kDType}}},
      {"ir.PointerType", "ir.Type", 56, kTree, {{"element_type", 32, kRef, "ir.Type"}, {"storage_scope", 40, kStr}}},
      {"ir.TupleType", "ir.Type", 40, kTree, {{"fields", 32, kRef, "Array<ir.Type>"}}},
      {"ir.StringType", "ir.Type", 32, kConstTree, {}},
      // Expressions.
      {"ir.Expr", nullptr, 40, kTree, {{"span", 24, kOptRef, "ir.Span", kIgnore}, {"ty", 32, kRef, "ir.Type"}}},
      {"ir.IntImm", "ir.Expr", 56, kConstTree, {{"value", 40, kAny}}},
      {"ir.FloatImm", "ir.Expr", 48, kConstTree, {{"value", 40, kF64}}},
      {"ir.StringImm", "ir.Expr", 56, kConstTree, {{"value", 40, kStr}}},
      {"ir.Var", "ir.Expr", 56, kFreeVar, {{"name", 40, kStr, nullptr, kIgnore}}},
      {"ir.GlobalVar", "ir.Expr", 56, kTree, {{"name", 40, kStr}}},
      {"ir.OpaqueExpr", "ir.Expr", 40, kTree, {}},
      {"ir.Op", nullptr, 40, kUnique, {{"name", 24, kStr}}},
      {"ir.Call", "ir.Expr", 72, kTree, {{"op", 40, kRef, "Variant<ir.Op, ir.Expr>"}, {"args", 48, kRef, "Array<ir.Expr>"}, {"attrs", 56, kOptRef, "ir.Attrs"}, {"type_list", 64, kRef, "Array<ir.Type>"}}},
      {"ir.Range", nullptr, 48, kTree, {{"min", 24, kRef, "ir.Expr"}, {"extent", 32, kRef, "ir.Expr"}, {"span", 40, kOptRef, "ir.Span", kIgnore}}},
      {"ir.Tuple", "ir.Expr", 48, kTree, {{"fields", 40, kRef, "Array<ir.Expr>"}}},
      {"ir.TupleGetItem", "ir.Expr", 56, kTree, {{"tuple", 40, kRef, "ir.Expr"}, {"index", 48, kI32}}},
      {"ir.TensorLoad", "ir.Expr", 56, kTree, {{"buffer", 40, kRef, "ir.Var"}, {"indices", 48, kRef, "Array<ir.Expr>"}}},
      {"ir.TensorRegion", "ir.Expr", 56, kTree, {{"buffer", 40, kRef, "ir.Var"}, {"region", 48, kRef, "Array<ir.Range>"}}},
      // Attributes: the base of call attributes and of function attributes.
      {"ir.Attrs", nullptr, 24, kTree, {}},
      {"ir.DictAttrs", "ir.Attrs", 32, kTree, {{"dict", 24, kRef, "Map<ffi.String, Any>"}}},
      // Functions begin like expressions.
      {"ir.BaseFunc", "ir.Expr", 48, kTree, {{"attrs", 40, kRef, "ir.DictAttrs"}}},
      // The index by name repeats what the function map says.
      {"ir.IRModule", nullptr, 64, kTree, {{"functions", 24, kRef, "Map<ir.GlobalVar, ir.BaseFunc>"}, {"source_map", 32, kRef, "Map<Any, Any>"}, {"attrs", 40, kRef, "ir.DictAttrs"}, {"global_infos", 48, kRef, "Map<Any, Any>"}, {"global_vars_by_name", 56, kRef, "Map<ffi.String, ir.GlobalVar>", kIgnore}}},
  };
  return rows;
}

}  // namespace testhost
