// The rewrite of one vectorized loop's body into vector code, shared by the
// files of the loop vectorizer: vectorize_loop.cc (the pass, the dispatch
// table, the statement rule and scalarization), vectorize_lanes.cc (lane
// counts and the expression rules) and vectorize_statements.cc (calls,
// loads, stores and the statements inside the loop).
//
// Inside the body the loop variable stands for all its values at once,
// Ramp(0, 1, lanes). A rule that cannot express its node on vectors raises
// `need_scalarize` and answers the node unchanged; the innermost statement
// around it then becomes a serial loop over the lanes, of the statement as
// it was received.
#ifndef TALVEX_PASSES_SSA_VECTORIZER_H_
#define TALVEX_PASSES_SSA_VECTORIZER_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "passes/defaults/identity_map.h"
#include "passes/frame/mutator.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/call.h"
#include "tvm/ir/typed.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/logical.h"
#include "tvm/prim/vector.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::ssa {

// ---------------------------------------------------------------- lanes
// A lane count is the magnitude of the lane field: n for a fixed vector (1
// for a scalar), k for a scalable vector of vscale * k lanes.

// The expression's type when it is exactly an "ir.PrimType", else the
// conversion TypeError naming `ir.PrimType`.
tvm::ir::PrimType primitive_type(const tvm::ir::Expr& expr);
uint32_t lane_count(const tvm::ir::PrimExpr& expr);
bool is_scalable(const tvm::ir::PrimExpr& expr);
// Scalable, or more than one lane.
bool is_vector(const tvm::ir::PrimExpr& expr);
// Neither scalable nor more than one lane.
bool is_fixed_scalar(const tvm::ir::PrimExpr& expr);
// `type`'s code and bits with `lanes` lanes (ValueError for 0 lanes or a
// lane count beyond the 16-bit lane field; TypeError for a handle).
tvm::ir::PrimType with_lane_count(const tvm::ir::PrimType& type, uint32_t lanes, bool scalable);
// The int32 literal n, or vscale() * n.
tvm::ir::PrimExpr lane_expression(uint32_t lanes, bool scalable);
// `expr` itself when it has that many lanes, else a broadcast of its scalar
// value (ValueError for a vector that is not a broadcast).
tvm::ir::PrimExpr broadcast_to(tvm::ir::PrimExpr expr, uint32_t lanes, bool scalable);

// `expr` as a primitive expression; the conversion TypeError naming
// `TypedExpr<ir.PrimType>` otherwise.
tvm::ir::PrimExpr as_prim(const tvm_ffi::ObjectRef& expr);
// The ValueError of what the vectorizer cannot do.
[[noreturn]] void value_error(const char* message);

// ---------------------------------------------------------------- the vectorizer

class Vectorizer : public frame::Mutator {
 public:
  static const frame::MutatorType kType;

  // `loop_var` runs over [0, lanes), `lanes` an integer literal of its type.
  Vectorizer(tvm::ir::PrimVar loop_var, tvm::ir::PrimExpr lanes, tvm::ir::PrimExpr ramp);

  // ---- what the rules share
  // One dispatch of `expr`, converted to a primitive expression.
  tvm::ir::PrimExpr mutate_prim(const tvm_ffi::ObjectRef& expr, uint32_t kind);
  // Clears `need_scalarize`; whether it was set.
  bool take_scalarize_flag() noexcept;
  // The statement rule: `stmt` rewritten, or scalarized when something in
  // it could not be vectorized.
  tvm::vura::Stmt mutate_statement(const tvm_ffi::ObjectRef& stmt, uint32_t kind);
  // The mark to hand `scalarize` for a statement whose rewrite starts now.
  size_t statement_mark() const noexcept { return lane_binds_.size(); }
  // A serial loop over a fresh variable, named after the loop variable with
  // ".s", whose body is `stmt` as received with the loop variable replaced.
  // The lane-dependent Binds before the statement (recorded before `mark`)
  // that it reads are bound again, to fresh variables, at the top of the
  // loop body.
  tvm::vura::Stmt scalarize(const tvm::vura::Stmt& stmt, size_t mark);

  // ---- expression rules (vectorize_lanes.cc)
  tvm::ir::Expr mutate_not(tvm::prim::Not node, uint32_t kind);
  tvm::ir::Expr mutate_ramp(tvm::prim::Ramp node, uint32_t kind);
  tvm::ir::Expr mutate_broadcast(tvm::prim::Broadcast node, uint32_t kind);
  tvm::ir::Expr mutate_select(tvm::prim::Select node, uint32_t kind);
  tvm::ir::Expr mutate_cast(tvm::prim::Cast node, uint32_t kind);
  tvm::ir::Expr mutate_variable(tvm::ir::Var var);
  tvm::ir::Expr mutate_shuffle(tvm::prim::Shuffle node, uint32_t kind);
  // The arithmetic, comparison and logical operators, by the node's kind.
  static frame::MutateResult mutate_operator(frame::Mutator& self, tvm_ffi::AnyView node,
                                             uint32_t kind);

  // ---- calls, loads, lets and statements (vectorize_statements.cc)
  tvm::ir::Expr mutate_call(tvm::ir::Call call, uint32_t kind);
  tvm::ir::Expr mutate_load(tvm::ir::TensorLoad load, uint32_t kind);
  tvm::ir::Expr mutate_let(tvm::prim::Let let, uint32_t kind);
  tvm::vura::Stmt mutate_store(tvm::vura::BufferStore store, uint32_t kind);
  tvm::vura::Stmt mutate_loop(tvm::vura::For loop, uint32_t kind);
  tvm::vura::Stmt mutate_conditional(tvm::vura::IfThenElse branch, uint32_t kind);
  tvm::vura::Stmt mutate_while(tvm::vura::While loop);
  tvm::vura::Stmt mutate_binding(tvm::vura::Bind bind, uint32_t kind);
  static frame::MutateResult mutate_default(frame::Mutator& self, tvm_ffi::AnyView value,
                                            uint32_t kind);

  // Elements rewritten and brought to their common (largest) lane count,
  // fixed; the count is 0 for an empty array.
  struct Rewritten {
    std::vector<tvm::ir::PrimExpr> items;
    uint32_t lanes = 0;
    bool changed = false;
  };
  Rewritten mutate_array(const tvm_ffi::TypedArray<tvm::ir::PrimExpr>& items, uint32_t kind);

  // Proves `expr` > 0 with the loop's analyzer.
  bool is_positive(const tvm::ir::PrimExpr& expr);

  tvm::analysis::Analyzer analyzer;
  tvm::ir::PrimVar loop_var;
  tvm::ir::PrimExpr lanes;
  tvm::ir::PrimExpr ramp;
  tvm::ir::Op if_then_else_op;
  tvm::ir::Op reinterpret_op;
  tvm::ir::Op pure_intrin_op;
  bool need_scalarize = false;

  // `rewrite()` of `node`; for a shared node, with `need_scalarize` lowered
  // while it runs and raised again afterwards if it was: what a shared
  // node's rewrite raises is its own, so that its answer is the same at
  // every meeting.
  template <class Rewrite>
  frame::MutateResult scalarize_apart(tvm_ffi::AnyView node, uint32_t kind, Rewrite&& rewrite);
  // The loop's lanes or ramp changed.
  void lanes_changed() noexcept { ++changes_; }
  // The version of the type's memo: the changes of the bindings and lanes
  // and the statements scalarized so far, and whether `need_scalarize` is
  // raised. A shared node's answer is kept only when no binding was
  // recorded, the lanes stayed, nothing scalarized and nothing raised the
  // flag while it was made, so that every fresh variable stays the
  // definition of one occurrence and a later meeting raises the flag again.
  uint64_t state_version() const noexcept { return changes_ << 1 | uint64_t{need_scalarize}; }

 private:
  // What a variable bound inside the body stands for there.
  struct Binding {
    // The variable its uses read: itself, a fresh vector variable, or none
    // for the variable of a scalarized Bind, whose every use scalarizes the
    // statement holding it.
    std::optional<tvm::ir::Var> replacement;
    // Its Bind in `lane_binds_` when the value differs by lane.
    std::optional<size_t> lane_bind;
  };
  void record_let(const tvm::ir::Var& var, tvm::ir::Var replacement);
  void record_bind(const tvm::vura::Bind& bind, std::optional<tvm::ir::Var> replacement,
                   bool differs_by_lane);

  tvm::ir::Expr mutate_if_then_else(const tvm::ir::Call& call, const tvm::ir::PrimType& type,
                                    uint32_t kind);
  tvm::ir::Expr mutate_reinterpret(const tvm::ir::Call& call, const tvm::ir::PrimType& type,
                                   uint32_t kind);
  tvm::ir::Expr mutate_non_vectorizable_call(const tvm::ir::Call& call, uint32_t kind);
  // The arguments from `first` on rewritten and brought to their common
  // lane count (fixed), and that count; arguments that are not primitive
  // expressions are rewritten and not counted.
  std::vector<tvm::ir::Expr> mutate_call_args(const tvm_ffi::TypedArray<tvm::ir::Expr>& args,
                                              int64_t first, uint32_t& common_lanes,
                                              uint32_t kind);
  // The Shuffle forms the rule builds: one 2-lane vector read lane by lane
  // in order, the same vector for each pair of loop lanes.
  bool is_paired_lane_shuffle(const tvm::prim::ShuffleObj& node, int64_t loop_lanes);

  defaults::IdentityMap<Binding> bindings_;
  std::vector<tvm::vura::Bind> lane_binds_;  // as received

  uint64_t changes_ = 0;  // of the bindings and lanes, and statements scalarized, so far
};

template <class Rewrite>
frame::MutateResult Vectorizer::scalarize_apart(tvm_ffi::AnyView node, uint32_t kind, Rewrite&& rewrite) {
  if (kind != 0 || !defaults::is_shared(node)) return rewrite();
  const bool raised_before = std::exchange(need_scalarize, false);
  frame::MutateResult result = rewrite();
  need_scalarize = raised_before || need_scalarize;
  return result;
}

}  // namespace passes::ssa

#endif  // TALVEX_PASSES_SSA_VECTORIZER_H_
