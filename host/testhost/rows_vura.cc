// "vura." kinds: statements, loops, functions, buffer types and buffer
// nodes, layouts, axes, iterators, iteration variables and tile primitives.
//
// Definition regions: the loop variable of a loop, the variable of a bind,
// the variable of an iteration variable and the variables of a scope-id
// definition are defined non-recursively (their own types are uses); a
// function's parameters and a declared or allocated buffer are defined
// recursively, so the variables inside their types (symbolic shapes) are
// defined with them. "vura.Axis" is a unique instance, like operators.
#include "node_rows.h"

namespace testhost {

using enum FieldKind;

const std::vector<NodeRow>& VuraRows() {
  static const std::vector<NodeRow> rows = {
      // Statements.
      {"vura.Stmt", nullptr, 32, kTree, {{"span", 24, kOptRef, "ir.Span", kIgnore}}},
      {"vura.Bind", "vura.Stmt", 48, kTree, {{"var", 32, kRef, "ir.Var", kDefNonRec}, {"value", 40, kRef, "ir.Expr"}}},
      {"vura.AttrStmt", "vura.Stmt", 80, kTree, {{"node", 32, kAny}, {"attr_key", 48, kStr}, {"value", 64, kRef, "ir.Expr"}, {"body", 72, kRef, "vura.Stmt"}}},
      {"vura.SeqStmt", "vura.Stmt", 40, kTree, {{"stmts", 32, kRef, "Array<vura.Stmt>"}}},
      {"vura.IfThenElse", "vura.Stmt", 56, kTree, {{"condition", 32, kRef, "ir.Expr"}, {"then_branch", 40, kRef, "vura.Stmt"}, {"else_branch", 48, kOptRef, "vura.Stmt"}}},
      {"vura.AssertStmt", "vura.Stmt", 56, kTree, {{"condition", 32, kRef, "ir.Expr"}, {"error_kind", 40, kRef, "ir.StringImm"}, {"message_parts", 48, kRef, "Array<ir.StringImm>"}}},
      {"vura.Evaluate", "vura.Stmt", 40, kTree, {{"value", 32, kRef, "ir.Expr"}}},
      {"vura.Return", "vura.Stmt", 40, kTree, {{"value", 32, kRef, "ir.Expr"}}},
      {"vura.Break", "vura.Stmt", 32, kTree, {}},
      {"vura.Continue", "vura.Stmt", 32, kTree, {}},
      {"vura.For", "vura.Stmt", 96, kTree, {{"loop_var", 32, kRef, "ir.Var", kDefNonRec}, {"min", 40, kRef, "ir.Expr"}, {"extent", 48, kRef, "ir.Expr"}, {"kind", 56, kI32}, {"body", 64, kRef, "vura.Stmt"}, {"thread_binding", 72, kOptRef, "vura.IterVar"}, {"annotations", 80, kRef, "Map<ffi.String, Any>"}, {"step", 88, kOptRef, "ir.Expr"}}},
      {"vura.While", "vura.Stmt", 48, kTree, {{"condition", 32, kRef, "ir.Expr"}, {"body", 40, kRef, "vura.Stmt"}}},
      // Functions.
      {"vura.PrimFunc", "ir.BaseFunc", 72, kTree, {{"params", 48, kRef, "Array<ir.Var>", kDefRec}, {"return_type", 56, kRef, "ir.Type"}, {"body", 64, kOptRef, "vura.Stmt"}}},
      // Buffer types and buffer nodes.
      {"vura.BufferType", "ir.Type", 104, kTree, {{"dtype", 32, kRef, "ir.PrimType"}, {"scope", 40, kStr}, {"shape", 56, kRef, "Array<ir.Expr>"}, {"strides", 64, kRef, "Array<ir.Expr>"}, {"elem_offset", 72, kRef, "ir.Expr"}, {"data_alignment", 80, kI32}, {"offset_factor", 84, kI32}, {"layout", 88, kOptRef, "vura.Layout"}, {"allocated_addr", 96, kRef, "Array<ir.Expr>"}}},
      {"vura.TensorMapType", "ir.Type", 32, kConstTree, {}},
      {"vura.BufferStore", "vura.Stmt", 56, kTree, {{"buffer", 32, kRef, "ir.Var"}, {"value", 40, kRef, "ir.Expr"}, {"indices", 48, kRef, "Array<ir.Expr>"}}},
      {"vura.DeclBuffer", "vura.Stmt", 48, kTree, {{"buffer", 32, kRef, "ir.Var", kDefRec}, {"data", 40, kRef, "ir.Expr"}}},
      {"vura.AllocBuffer", "vura.Stmt", 48, kTree, {{"buffer", 32, kRef, "ir.Var", kDefRec}, {"annotations", 40, kRef, "Map<ffi.String, Any>"}}},
      // Layouts, axes, iterators and iteration variables.
      {"vura.Layout", nullptr, 24, kTree, {}},
      {"vura.TileLayout", "vura.Layout", 48, kTree, {{"shard", 24, kRef, "Array<vura.Iter>"}, {"replica", 32, kRef, "Array<vura.Iter>"}, {"offset", 40, kRef, "Map<vura.Axis, ir.Expr>"}}},
      // Integer fields are held in 64 bits: readers must refuse values
      // beyond 32 bits rather than find them truncated.
      {"vura.ComposeLayout", "vura.Layout", 80, kTree, {{"per_element", 24, kI64}, {"swizzle_len", 32, kI64}, {"atom_len", 40, kI64}, {"swizzle_inner", 48, kBool}, {"inner_mask", 56, kI64}, {"outer_mask", 64, kI64}, {"tile_layout", 72, kRef, "vura.TileLayout"}}},
      {"vura.Axis", nullptr, 40, kUnique, {{"name", 24, kStr}}},
      {"vura.Iter", nullptr, 48, kTree, {{"extent", 24, kRef, "ir.Expr"}, {"stride", 32, kRef, "ir.Expr"}, {"axis", 40, kRef, "vura.Axis"}}},
      // The iteration type is held in 64 bits: readers must refuse codes
      // beyond 32 bits rather than find them truncated.
      {"vura.IterVar", nullptr, 72, kTree, {{"dom", 24, kOptRef, "ir.Range"}, {"var", 32, kRef, "ir.Var", kDefNonRec}, {"iter_type", 40, kI64}, {"thread_tag", 48, kStr}, {"span", 64, kOptRef, "ir.Span", kIgnore}}},
      // Tile primitives. "vura.ExecScope" is the host's execution scope: its
      // scope-kind code is the first field.
      {"vura.ExecScope", nullptr, 32, kTree, {{"kind", 24, kI32}}},
      {"vura.ScopeIdDef", nullptr, 56, kTree, {{"vars", 24, kRef, "Array<ir.Var>", kDefNonRec}, {"extents", 32, kOptRef, "Array<ir.Expr>"}, {"binding", 40, kI32}, {"preferred_extents", 48, kOptRef, "Array<ir.Expr>"}}},
      {"vura.ScopeIdDefStmt", "vura.Stmt", 40, kTree, {{"def", 32, kRef, "vura.ScopeIdDef"}}},
      {"vura.TilePrimitiveCall", "vura.Stmt", 88, kTree, {{"op", 32, kRef, "ir.Op"}, {"args", 40, kRef, "Array<Any>"}, {"workspace", 48, kRef, "Array<ir.Var>"}, {"config", 56, kRef, "Map<ffi.String, Any>"}, {"dispatch", 64, kAny, "Optional<ffi.String>"}, {"exec_scope", 80, kRef, "vura.ExecScope"}}},
      {"vura.DispatchContext", nullptr, 112, kTree, {{"target", 24, kRef, "target.Target"}, {"exec_scope", 32, kRef, "vura.ExecScope"}, {"launch_vars", 40, kRef, "Map<ffi.String, vura.IterVar>"}, {"var_ranges", 48, kRef, "Map<ir.Var, ir.Range>"}, {"flag", 56, kBool}, {"outputs", 64, kRef, "Map<ffi.String, Any>"}, {"carried", 72, kOptRef, "ffi.Object"}, {"split_first", 80, kRef, "Map<ffi.String, Array<ir.Expr>>"}, {"split_second", 88, kRef, "Map<ffi.String, Array<ir.Expr>>"}, {"scope_name", 96, kAny, "ffi.String"}}},
      {"vura.CallFFIKernelAttr", "ir.Attrs", 32, kTree, {{"launch_info", 24, kRef, "ffi.Object"}}},
  };
  return rows;
}

}  // namespace testhost
