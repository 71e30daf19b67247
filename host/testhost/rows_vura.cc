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
      {"vura.Stmt", nullptr, 32, kTree, {{"span", 24, kOptRef, kIgnore}}},
      {"vura.Bind", "vura.Stmt", 48, kTree, {{"var", 32, kRef, kDefNonRec}, {"value", 40, kRef}}},
      {"vura.AttrStmt", "vura.Stmt", 80, kTree, {{"node", 32, kAny}, {"attr_key", 48, kStr}, {"value", 64, kRef}, {"body", 72, kRef}}},
      {"vura.SeqStmt", "vura.Stmt", 40, kTree, {{"stmts", 32, kRef}}},
      {"vura.IfThenElse", "vura.Stmt", 56, kTree, {{"condition", 32, kRef}, {"then_branch", 40, kRef}, {"else_branch", 48, kOptRef}}},
      {"vura.AssertStmt", "vura.Stmt", 56, kTree, {{"condition", 32, kRef}, {"error_kind", 40, kRef}, {"message_parts", 48, kRef}}},
      {"vura.Evaluate", "vura.Stmt", 40, kTree, {{"value", 32, kRef}}},
      {"vura.Return", "vura.Stmt", 40, kTree, {{"value", 32, kRef}}},
      {"vura.Break", "vura.Stmt", 32, kTree, {}},
      {"vura.Continue", "vura.Stmt", 32, kTree, {}},
      {"vura.For", "vura.Stmt", 96, kTree, {{"loop_var", 32, kRef, kDefNonRec}, {"min", 40, kRef}, {"extent", 48, kRef}, {"kind", 56, kI32}, {"body", 64, kRef}, {"thread_binding", 72, kOptRef}, {"annotations", 80, kRef}, {"step", 88, kOptRef}}},
      {"vura.While", "vura.Stmt", 48, kTree, {{"condition", 32, kRef}, {"body", 40, kRef}}},
      // Functions.
      {"vura.PrimFunc", "ir.BaseFunc", 72, kTree, {{"params", 48, kRef, kDefRec}, {"return_type", 56, kRef}, {"body", 64, kOptRef}}},
      // Buffer types and buffer nodes.
      {"vura.BufferType", "ir.Type", 104, kTree, {{"dtype", 32, kRef}, {"scope", 40, kStr}, {"shape", 56, kRef}, {"strides", 64, kRef}, {"elem_offset", 72, kRef}, {"data_alignment", 80, kI32}, {"offset_factor", 84, kI32}, {"layout", 88, kOptRef}, {"allocated_addr", 96, kRef}}},
      {"vura.TensorMapType", "ir.Type", 32, kConstTree, {}},
      {"vura.BufferStore", "vura.Stmt", 56, kTree, {{"buffer", 32, kRef}, {"value", 40, kRef}, {"indices", 48, kRef}}},
      {"vura.DeclBuffer", "vura.Stmt", 48, kTree, {{"buffer", 32, kRef, kDefRec}, {"data", 40, kRef}}},
      {"vura.AllocBuffer", "vura.Stmt", 48, kTree, {{"buffer", 32, kRef, kDefRec}, {"annotations", 40, kRef}}},
      // Layouts, axes, iterators and iteration variables.
      {"vura.Layout", nullptr, 24, kTree, {}},
      {"vura.TileLayout", "vura.Layout", 48, kTree, {{"shard", 24, kRef}, {"replica", 32, kRef}, {"offset", 40, kRef}}},
      // Integer fields are held in 64 bits: readers must refuse values
      // beyond 32 bits rather than find them truncated.
      {"vura.ComposeLayout", "vura.Layout", 80, kTree, {{"per_element", 24, kI64}, {"swizzle_len", 32, kI64}, {"atom_len", 40, kI64}, {"swizzle_inner", 48, kBool}, {"inner_mask", 56, kI64}, {"outer_mask", 64, kI64}, {"tile_layout", 72, kRef}}},
      {"vura.Axis", nullptr, 40, kUnique, {{"name", 24, kStr}}},
      {"vura.Iter", nullptr, 48, kTree, {{"extent", 24, kRef}, {"stride", 32, kRef}, {"axis", 40, kRef}}},
      // The iteration type is held in 64 bits: readers must refuse codes
      // beyond 32 bits rather than find them truncated.
      {"vura.IterVar", nullptr, 72, kTree, {{"dom", 24, kOptRef}, {"var", 32, kRef, kDefNonRec}, {"iter_type", 40, kI64}, {"thread_tag", 48, kStr}, {"span", 64, kOptRef, kIgnore}}},
      // Tile primitives. "vura.ExecScope" is the host's execution scope: its
      // scope-kind code is the first field.
      {"vura.ExecScope", nullptr, 32, kTree, {{"kind", 24, kI32}}},
      {"vura.ScopeIdDef", nullptr, 56, kTree, {{"vars", 24, kRef, kDefNonRec}, {"extents", 32, kOptRef}, {"binding", 40, kI32}, {"preferred_extents", 48, kOptRef}}},
      {"vura.ScopeIdDefStmt", "vura.Stmt", 40, kTree, {{"def", 32, kRef}}},
      {"vura.TilePrimitiveCall", "vura.Stmt", 88, kTree, {{"op", 32, kRef}, {"args", 40, kRef}, {"workspace", 48, kRef}, {"config", 56, kRef}, {"dispatch", 64, kAny}, {"exec_scope", 80, kRef}}},
      {"vura.DispatchContext", nullptr, 112, kTree, {{"target", 24, kRef}, {"exec_scope", 32, kRef}, {"launch_vars", 40, kRef}, {"var_ranges", 48, kRef}, {"flag", 56, kBool}, {"outputs", 64, kRef}, {"carried", 72, kOptRef}, {"split_first", 80, kRef}, {"split_second", 88, kRef}, {"scope_name", 96, kAny}}},
      {"vura.CallFFIKernelAttr", "ir.Attrs", 32, kTree, {{"launch_info", 24, kRef}}},
  };
  return rows;
}

}  // namespace testhost
