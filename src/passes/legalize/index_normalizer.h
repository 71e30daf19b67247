// The index data type normaliser: the mutator that rewrites a function
// body's integer index arithmetic into a narrower signed integer type. It
// serves both index-narrowing passes:
//
//   default mode   (ForceNarrowIndexToInt32) every int64 literal, and every
//                  signed variable or cast of 32 bits or more met in an
//                  index position, becomes int32;
//   selected mode  (NarrowDataType) only the variables, literals and casts
//                  of a precomputed selection change, each to its own type.
//
// Its hooks are spread over the files by what they rewrite:
//
//   index_normalizer.cc    literals, variables, casts, and the dispatch
//   index_expr_hooks.cc    two-operand arithmetic, comparisons, shifts, not
//   index_scope_hooks.cc   ramps, selects, lets, bindings, loops, branches,
//                          thread scopes
//   index_buffer_hooks.cc  buffer definitions and accesses, calls
#ifndef TALVEX_PASSES_LEGALIZE_INDEX_NORMALIZER_H_
#define TALVEX_PASSES_LEGALIZE_INDEX_NORMALIZER_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "ffi/any.h"
#include "passes/defaults/buffer_remaps.h"
#include "passes/defaults/identity_map.h"
#include "passes/frame/mutator.h"
#include "tvm/ir/call.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/logical.h"
#include "tvm/prim/vector.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/iter_var.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::legalize {

namespace ir = tvm::ir;
namespace prim = tvm::prim;
namespace vura = tvm::vura;

// The type chosen for each selected node (variable, integer literal, cast).
using IndexSelection = defaults::IdentityMap<ir::PrimType>;

class IndexDataTypeNormalizer : public frame::Mutator {
 public:
  // Default mode: int32 indices.
  IndexDataTypeNormalizer();
  // Selected mode: only the nodes of `selected_types` change.
  IndexDataTypeNormalizer(ir::PrimType index_type, IndexSelection selected_types);
  static const frame::MutatorType kType;

  // The variable every occurrence of `var` becomes: its recorded
  // replacement, else a new variable of the chosen type (recorded), else
  // `var` itself.
  ir::Var rewrite_variable(const ir::Var& var);
  // Records `replacement` for every later use of `var`, which a binding
  // re-typed.
  void rebind_variable(const ir::Var& var, ir::Var replacement);

  // Leaves (index_normalizer.cc).
  ir::Expr mutate_integer(ir::IntImm literal);
  ir::Var mutate_variable(ir::Var var);
  ir::Expr mutate_cast(prim::Cast cast, uint32_t kind);
  // Operators (index_expr_hooks.cc): `node` is a two-operand node.
  ir::Expr mutate_binary(std::string_view function, const ir::Expr& node, uint32_t kind);
  ir::Expr mutate_comparison(std::string_view function, const ir::Expr& node, uint32_t kind);
  ir::Expr mutate_shift(std::string_view function, const ir::Expr& node, uint32_t kind);
  ir::Expr mutate_bitwise_not(prim::BitwiseNot node, uint32_t kind);
  // Scopes (index_scope_hooks.cc).
  ir::Expr mutate_ramp(prim::Ramp ramp, uint32_t kind);
  ir::Expr mutate_select(prim::Select select, uint32_t kind);
  ir::Expr mutate_let(prim::Let let, uint32_t kind);
  vura::Stmt mutate_binding(vura::Bind bind, uint32_t kind);
  vura::Stmt mutate_loop(vura::For loop, uint32_t kind);
  vura::Stmt mutate_conditional(vura::IfThenElse stmt, uint32_t kind);
  vura::Stmt mutate_attribute(vura::AttrStmt attr, uint32_t kind);
  // Buffers and calls (index_buffer_hooks.cc).
  vura::Stmt mutate_allocation(vura::AllocBuffer alloc);
  vura::Stmt mutate_declaration(vura::DeclBuffer decl, uint32_t kind);
  vura::Stmt mutate_store(vura::BufferStore store, uint32_t kind);
  ir::Expr mutate_load(ir::TensorLoad load, uint32_t kind);
  ir::Expr mutate_buffer_region(ir::TensorRegion region, uint32_t kind);
  ir::Expr mutate_call(ir::Call call, uint32_t kind);

  bool selected_mode() const noexcept { return selected_types_.has_value(); }

  // What an answer depends on, the version of the type's memo: the records
  // (a change that could alter an earlier answer counts one) and the two
  // context flags. A shared node is rewritten once per version, and so is
  // every node rewritten inside a second rewriting of operands (whose leaves
  // would otherwise be rewritten once per level above them).
  uint64_t state_version() const noexcept {
    const uint64_t records = record_changes_ + buffer_remaps.size() + iter_var_remap.size();
    return records << 2 | uint64_t{index_context} << 1 | uint64_t{condition_context};
  }
  // Starts another rewriting of the body against new definitions: the
  // buffer and thread-axis remaps and every answer kept go (an answer of
  // the run before could otherwise be met again at a state of equal count).
  void begin_another_run();

  defaults::BufferRemaps buffer_remaps;
  defaults::IdentityMap<vura::IterVar> iter_var_remap;  // thread axes rebuilt
  bool index_context = false;      // rewriting an index position
  bool condition_context = false;  // rewriting a select's, branch's or if_then_else's condition

 private:
  vura::IterVar rebuild_thread_axis(const vura::IterVar& axis);

  std::optional<IndexSelection> selected_types_;  // absent in default mode
  defaults::IdentityMap<ir::Var> var_remap_;
  // Variables answered as themselves where a later index position records
  // a replacement (default mode): that record changes earlier answers.
  defaults::IdentitySet kept_as_is_;
  uint64_t record_changes_ = 0;
  ir::PrimType index_type_;
  ir::Op pow_op_;
  ir::Op clz_op_;
  ir::Op if_then_else_op_;
};

// Sets a context flag for one part of a node and puts it back afterwards.
class [[nodiscard]] FlagScope {
 public:
  FlagScope(bool& flag, bool value) noexcept : flag_(flag), saved_(flag) { flag = value; }
  ~FlagScope() { flag_ = saved_; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

// `expr` itself when it already has `type`'s data type, else the host's
// cast of it.
ir::PrimExpr cast_if_needed(const ir::PrimExpr& expr, const ir::PrimType& type);
// The type of `a`'s code and lanes with the larger of both widths.
ir::PrimType joint_type(const ir::PrimExpr& a, const ir::PrimExpr& b);
// A copy of `var` (name and span) typed `type`.
ir::Var retyped(const ir::Var& var, ir::Type type);
// The RuntimeError of a broken typing invariant of the IR.
[[noreturn]] void invariant_violated(const char* message);
// The data type of a primitive type held by `ty`, else `broken_message`'s
// invariant error.
tvm_ffi::DataType prim_dtype_of(const ir::Type& ty, const char* broken_message);

}  // namespace passes::legalize

#endif  // TALVEX_PASSES_LEGALIZE_INDEX_NORMALIZER_H_
