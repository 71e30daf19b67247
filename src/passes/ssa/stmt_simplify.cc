// Statement simplification. The host runs it after the lowering passes that
// leave index arithmetic, guards and copies behind: every primitive
// expression is handed to the host analyzer, which knows at that point the
// non-negative buffer dimensions, the loop and thread ranges, the branch
// conditions, the assertions met so far and the values of earlier pure
// bindings. Branches whose condition it decides are folded, and a store of
// the value just loaded from the same place disappears.
//
// Facts come in two lifetimes. A binding (a loop variable's literal range, a
// Bind's value) stays for the rest of the run; a range that reads other
// variables is a constraint of its loop, since it tells of them too. A constraint belongs to the scope on
// top of the scope stack when it is entered and is withdrawn, last entered
// first, when that scope ends; loops, branches, attribute statements,
// conditional calls and while loops open scopes, other statements leave
// their children's constraints (an assertion's) to the enclosing scope. A
// while loop may run zero times, so nothing entered inside it, a Bind's value
// included, is a fact after it.
#include "passes/ssa/stmt_simplify.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/substitute.h"
#include "passes/frame/downcast.h"
#include "passes/analysis/fact_version.h"
#include "passes/ssa/thread_attrs.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/analysis/side_effect.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/logical.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::ssa {
namespace {

namespace ir = tvm::ir;
namespace prim = tvm::prim;
namespace vura = tvm::vura;
namespace utils = tvm::transform::utils;
using passes::analysis::FactVersion;
using ir::Expr;
using ir::PrimExpr;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using vura::Stmt;
using vura::stmt::PrimFunc;

class StmtSimplifier : public frame::Mutator {
 public:
  static const frame::MutatorType kType;

  StmtSimplifier(tvm::analysis::Analyzer analyzer, ir::Op if_then_else_op)
      : Mutator(kType), analyzer_(std::move(analyzer)), if_then_else_op_(std::move(if_then_else_op)) {
    scopes_.emplace_back();  // the root scope
  }

  // Node rules, in dispatch order.
  Stmt mutate_loop(vura::For loop, uint32_t kind);
  Stmt mutate_bind(vura::Bind bind, uint32_t kind);
  Stmt mutate_conditional(vura::IfThenElse branch, uint32_t kind);
  Stmt mutate_attribute(vura::AttrStmt attr, uint32_t kind);
  Stmt mutate_while(vura::While loop, uint32_t kind);
  Stmt mutate_assertion(vura::AssertStmt check, uint32_t kind);
  Stmt mutate_store(vura::BufferStore store, uint32_t kind);
  Expr mutate_call(ir::Call call, uint32_t kind);
  Expr mutate_expression(Expr expr, uint32_t kind);

  // `dimension` >= 0 for every dimension of a buffer parameter, in the root
  // scope; other parameters enter nothing.
  void enter_parameter_facts(const ir::Var& param);
  // Runs the rewrite of the whole body and ends the root scope.
  Stmt simplify_body(Stmt body);

  // A shared node is rewritten once per version of the facts (the
  // version of the type's memo).
  uint64_t state_version() const { return facts_.current(); }

 private:
  // The constraint holds until the scope now on top ends. It is known to
  // the fact version as `known_as` entered as `how` (FactVersion), or by
  // itself.
  void enter_persistent_constraint(const Expr& constraint, const Expr* known_as = nullptr, uint8_t how = 0);
  // `step` inside a scope of its own, whose constraints are withdrawn when
  // it ends, whatever its outcome.
  template <class Step>
  std::invoke_result_t<Step&> with_new_scope(Step&& step) {
    scopes_.emplace_back();
    const FactVersion::Mark mark = facts_.mark();
    return utils::run_then_leave(step, [&] {
      std::vector<tvm_ffi::Function> exits = std::move(scopes_.back());
      scopes_.pop_back();
      facts_.leave(mark);
      return exits;
    });
  }
  Stmt with_constraint(const Expr& constraint, const tvm_ffi::ObjectRef& stmt, uint32_t kind,
                       const Expr* known_as = nullptr, uint8_t how = 0);
  // True or false when the analyzer decides `condition` once the recorded
  // bindings are substituted into it; nullopt when it cannot.
  std::optional<bool> prove_condition(const PrimExpr& condition);
  // The fact var == value: a binding of the analyzer, or inside a while loop
  // a constraint of the current scope.
  void record_binding(const ir::Var& var, const PrimExpr& value);
  bool arrays_equal(const tvm_ffi::Array& a, const tvm_ffi::Array& b);

  template <class H>
  H rewrite(const tvm_ffi::ObjectRef& child, uint32_t kind) {
    return frame::mutate_to<H>(*this, AnyView(child), kind);
  }

  tvm::analysis::Analyzer analyzer_;
  ir::Op if_then_else_op_;
  std::vector<std::vector<tvm_ffi::Function>> scopes_;
  defaults::VarReplacements bindings_;
  // Inside while loops: each binding recorded there with the value it
  // replaced, so that the loop's end can put the old values back.
  struct Undo {
    ir::Var var;
    std::optional<Expr> previous;
  };
  std::vector<Undo> while_undo_;
  int while_depth_ = 0;
  FactVersion facts_;
};

constexpr frame::Override kStmtSimplifierOverrides[] = {
    frame::exact<&StmtSimplifier::mutate_loop>,
    frame::exact<&StmtSimplifier::mutate_bind>,
    frame::exact<&StmtSimplifier::mutate_conditional>,
    frame::exact<&StmtSimplifier::mutate_attribute>,
    frame::exact<&StmtSimplifier::mutate_while>,
    frame::exact<&StmtSimplifier::mutate_assertion>,
    frame::exact<&StmtSimplifier::mutate_store>,
    frame::exact<&StmtSimplifier::mutate_call>,
    frame::subtype<&StmtSimplifier::mutate_expression>,
};
const frame::MutatorType StmtSimplifier::kType{
    kStmtSimplifierOverrides, &defaults::mutate_stmt_expr_default, frame::ValueRewrite::kInRun,
    frame::memo_by<&StmtSimplifier::state_version>(frame::MemoKinds::kOutsideRegions)};

Stmt no_op_stmt() { return vura::Evaluate::from_i64(0); }

std::optional<int64_t> literal_of(const Expr& expr) { return utils::int_value(expr); }

// ---------------------------------------------------------------- scopes and facts

void StmtSimplifier::enter_persistent_constraint(const Expr& constraint, const Expr* known_as, uint8_t how) {
  if (scopes_.empty()) throw tvm_ffi::Error("RuntimeError", "a constraint scope is always active");
  tvm_ffi::Function exit = analyzer_.enter_constraint(constraint);
  scopes_.back().push_back(std::move(exit));
  facts_.enter(known_as != nullptr ? *known_as : constraint, how);
}

Stmt StmtSimplifier::with_constraint(const Expr& constraint, const tvm_ffi::ObjectRef& stmt,
                                     uint32_t kind, const Expr* known_as, uint8_t how) {
  return with_new_scope([&] {
    enter_persistent_constraint(constraint, known_as, how);
    return rewrite<Stmt>(stmt, kind);
  });
}

std::optional<bool> StmtSimplifier::prove_condition(const PrimExpr& condition) {
  auto substituted =
      tvm_ffi::convert<PrimExpr>(defaults::substitute_vars(Any(condition), bindings_).view());
  std::optional<int64_t> value = literal_of(analyzer_.simplify(substituted));
  if (!value) return std::nullopt;
  return *value != 0;
}

void StmtSimplifier::record_binding(const ir::Var& var, const PrimExpr& value) {
  if (while_depth_ == 0) {
    facts_.bind_value(analyzer_, var, value);
  } else {
    enter_persistent_constraint(prim::EQ::with_span(var, value, std::nullopt));
    const Expr* previous = bindings_.find(var);
    while_undo_.push_back(Undo{var, previous ? std::optional(*previous) : std::nullopt});
  }
  bindings_.set(var, value);
}

bool StmtSimplifier::arrays_equal(const tvm_ffi::Array& a, const tvm_ffi::Array& b) {
  if (a.size() != b.size()) return false;
  for (int64_t i = 0; i < a.size(); ++i) {
    if (!utils::structural_equal(a[i], b[i])) return false;
  }
  return true;
}

void StmtSimplifier::enter_parameter_facts(const ir::Var& param) {
  std::optional<vura::BufferVar> buffer = tvm_ffi::try_convert<vura::BufferVar>(AnyView(param));
  if (!buffer) return;
  const tvm_ffi::TypedArray<PrimExpr>& shape = buffer->ty_in_place().shape;
  for (int64_t i = 0; i < shape.size(); ++i) {
    PrimExpr dimension = shape[i];
    ir::IntImm zero = ir::IntImm::from_dtype(dimension.dtype(), 0);
    enter_persistent_constraint(prim::GE::with_span(dimension, std::move(zero), std::nullopt));
  }
}

Stmt StmtSimplifier::simplify_body(Stmt body) {
  return utils::run_then_leave(
      [&] { return tvm_ffi::convert<Stmt>(frame::run(*this, Any(std::move(body))).view()); },
      [&] {
        if (scopes_.empty()) {
          throw tvm_ffi::Error("RuntimeError", "the root constraint scope is present");
        }
        std::vector<tvm_ffi::Function> exits = std::move(scopes_.back());
        scopes_.pop_back();
        return exits;
      });
}

// ---------------------------------------------------------------- node rules

// The body knows min <= loop variable < min + extent and extent > 0; a
// literal range stays bound after the loop (it tells of the loop variable
// alone), the constraints end with the loop.
Stmt StmtSimplifier::mutate_loop(vura::For loop, uint32_t kind) {
  return with_new_scope([&]() -> Stmt {
    const vura::ForObj& node = *loop.get();
    facts_.enter_range(analyzer_, node.loop_var,
                       ir::Range::from_min_extent_with_span(node.min, node.extent, std::nullopt),
                       FactVersion::RangeConstraints::kByCaller);
    enter_persistent_constraint(prim::GE::with_span(node.loop_var, node.min, std::nullopt));
    Expr end = prim::Add::with_span(node.min, node.extent, std::nullopt);
    enter_persistent_constraint(prim::LT::with_span(node.loop_var, std::move(end), std::nullopt));
    auto min = rewrite<PrimExpr>(node.min, kind);
    auto extent = rewrite<PrimExpr>(node.extent, kind);
    auto step = ir::OptionalRef<PrimExpr>(rewrite<std::optional<PrimExpr>>(node.step.ref(), kind));
    ir::IntImm zero = ir::IntImm::from_dtype(extent.dtype(), 0);
    Expr runs = prim::GT::with_span(extent, std::move(zero), std::nullopt);
    Stmt body = with_constraint(runs, node.body, kind);
    return vura::For::rebuilt(loop, std::move(min), std::move(extent), std::move(step),
                              std::move(body));
  });
}

// A value that reads no memory and changes no state becomes a fact before
// the statements after the Bind are rewritten.
Stmt StmtSimplifier::mutate_bind(vura::Bind bind, uint32_t kind) {
  auto value = rewrite<Expr>(bind->value, kind);
  std::optional<PrimExpr> pure = tvm_ffi::try_convert<PrimExpr>(AnyView(value));
  if (pure && tvm::analysis::side_effect(*pure) <= 1) record_binding(bind->var, *pure);
  if (value.same_as(bind->value)) return bind;
  return ir::make_node<vura::Bind>(bind->span, bind->var, std::move(value));
}

// A decided condition keeps one branch, unrewritten parts dropped; otherwise
// the then branch knows the new condition and the else branch its
// simplified negation.
Stmt StmtSimplifier::mutate_conditional(vura::IfThenElse branch, uint32_t kind) {
  const vura::IfThenElseObj& node = *branch.get();
  if (std::optional<bool> decided = prove_condition(node.condition)) {
    if (*decided) return rewrite<Stmt>(node.then_branch, kind);
    if (!node.else_branch) return no_op_stmt();
    return rewrite<Stmt>(node.else_branch.ref(), kind);
  }
  return with_new_scope([&]() -> Stmt {
    auto condition = rewrite<PrimExpr>(node.condition, kind);
    Stmt then_branch = with_constraint(condition, node.then_branch, kind);
    PrimExpr negation = analyzer_.simplify(prim::Not::with_span(condition, std::nullopt));
    std::optional<Stmt> else_branch;
    if (node.else_branch) {
      const Expr known_as = condition;
      else_branch = with_constraint(negation, node.else_branch.ref(), kind, &known_as, FactVersion::kNegated);
    }
    std::optional<int64_t> literal = literal_of(condition);
    if (literal == 1) return then_branch;
    if (literal == 0) return else_branch ? *else_branch : no_op_stmt();
    if (condition.same_as(node.condition) && then_branch.same_as(node.then_branch) &&
        (else_branch ? else_branch->same_as(node.else_branch.ref()) : !node.else_branch)) {
      return branch;
    }
    return ir::make_node<vura::IfThenElse>(node.span, std::move(condition), std::move(then_branch),
                                           ir::OptionalRef<Stmt>(std::move(else_branch)));
  });
}

// The whole attribute is one scope: assertions directly in its body end
// with it. A thread attribute's variable ranges over [0, value), as a loop's.
Stmt StmtSimplifier::mutate_attribute(vura::AttrStmt attr, uint32_t kind) {
  return with_new_scope([&]() -> Stmt {
    const vura::AttrStmtObj& node = *attr.get();
    if (binds_thread_variable(node.attr_key.view())) {
      ir::PrimVar var = thread_variable(node.node.view());
      ir::IntImm zero = ir::IntImm::from_dtype(var.dtype(), 0);
      for (tvm_ffi::Function& exit : facts_.enter_range(
               analyzer_, var, ir::Range::from_min_extent_with_span(std::move(zero), node.value, std::nullopt))) {
        scopes_.back().push_back(std::move(exit));
      }
    }
    auto value = rewrite<Expr>(node.value, kind);
    auto body = rewrite<Stmt>(node.body, kind);
    if (value.same_as(node.value) && body.same_as(node.body)) return attr;
    return vura::AttrStmt::copy_with(attr, node.node, node.attr_key, std::move(value),
                                     std::move(body));
  });
}

// Rebuilt by default inside a scope of its own; the bindings recorded in it
// are forgotten when it ends.
Stmt StmtSimplifier::mutate_while(vura::While loop, uint32_t kind) {
  return with_new_scope([&] {
    size_t mark = while_undo_.size();
    ++while_depth_;
    Stmt result = defaults::mutate_stmt_default(*this, std::move(loop), kind);
    --while_depth_;
    for (size_t i = while_undo_.size(); i-- > mark;) {
      Undo& undo = while_undo_[i];
      if (undo.previous) {
        bindings_.set(undo.var, *std::move(undo.previous));
      } else {
        bindings_.erase(undo.var);
      }
    }
    while_undo_.erase(while_undo_.begin() + static_cast<std::ptrdiff_t>(mark), while_undo_.end());
    return result;
  });
}

// The new condition holds for everything rewritten after it until the
// current scope ends, whether or not it changed.
Stmt StmtSimplifier::mutate_assertion(vura::AssertStmt check, uint32_t kind) {
  const vura::AssertStmtObj& node = *check.get();
  auto condition = rewrite<PrimExpr>(node.condition, kind);
  enter_persistent_constraint(condition);
  if (condition.same_as(node.condition)) return check;
  return ir::make_node<vura::AssertStmt>(node.span, std::move(condition), node.error_kind,
                                         node.message_parts);
}

// Only a write-back of a load from the same buffer variable at structurally
// equal indices is dropped; a load of another buffer never qualifies.
Stmt StmtSimplifier::mutate_store(vura::BufferStore store, uint32_t kind) {
  const vura::BufferStoreObj& node = *store.get();
  auto value = rewrite<PrimExpr>(node.value, kind);
  auto indices = rewrite<tvm_ffi::TypedArray<PrimExpr>>(node.indices, kind);
  vura::BufferStore result = store;
  if (!value.same_as(node.value) || !defaults::array_same_as(indices, node.indices)) {
    result = ir::make_node<vura::BufferStore>(node.span, node.buffer, value, std::move(indices));
  }
  if (std::optional<ir::TensorLoad> load = frame::clone_downcast<ir::TensorLoad>(value)) {
    auto source = tvm_ffi::convert<vura::BufferVar>(AnyView((*load)->buffer));
    if (source.same_as(result->buffer) && arrays_equal((*load)->indices, result->indices)) {
      return no_op_stmt();
    }
  }
  return result;
}

// A call of a primitive type is simplified whole; a conditional call of
// another type is folded, or its values rewritten under the condition and
// its negation (always into a new call).
Expr StmtSimplifier::mutate_call(ir::Call call, uint32_t kind) {
  if (call->ty.type_index() == ir::PrimTypeObj::type_index()) {
    return analyzer_.simplify(call);
  }
  if (!call->op.same_as(if_then_else_op_) || call->args.size() != 3) {
    return defaults::mutate_expr_default(*this, std::move(call), kind);
  }
  const tvm_ffi::TypedArray<Expr>& args = call->args;
  auto old_condition = tvm_ffi::convert<PrimExpr>(args[0]);
  if (std::optional<bool> decided = prove_condition(old_condition)) {
    return rewrite<Expr>(args[*decided ? 1 : 2], kind);
  }
  auto condition = rewrite<PrimExpr>(old_condition, kind);
  Expr if_true = with_new_scope([&] {
    enter_persistent_constraint(condition);
    return rewrite<Expr>(args[1], kind);
  });
  Expr negation = prim::Not::with_span(condition, std::nullopt);
  Expr if_false = with_new_scope([&] {
    const Expr known_as = condition;
    enter_persistent_constraint(negation, &known_as, FactVersion::kNegated | FactVersion::kUnsimplified);
    return rewrite<Expr>(args[2], kind);
  });
  std::optional<int64_t> literal = literal_of(condition);
  if (literal == 1) return if_true;
  if (literal == 0) return if_false;
  return ir::Call::copy_with(call, call->ty, call->op,
                             ir::typed_array<Expr>({condition, std::move(if_true), std::move(if_false)}));
}

// Variables and literals included: the analyzer sees the whole expression,
// so its children are not offered again.
Expr StmtSimplifier::mutate_expression(Expr expr, uint32_t kind) {
  if (std::optional<PrimExpr> primitive = tvm_ffi::try_convert<PrimExpr>(AnyView(expr))) {
    return analyzer_.simplify(*primitive);
  }
  return defaults::mutate_expr_default(*this, std::move(expr), kind);
}

}  // namespace

// ---------------------------------------------------------------- options and entries

int64_t StmtSimplifyOptions::extension_mask() const {
  return (transitively_prove_inequalities ? 1 : 0) | (convert_boolean_to_and_of_ors ? 2 : 0) |
         (apply_constraints_to_boolean_branches ? 4 : 0);
}

StmtSimplifyOptions StmtSimplifyOptions::from_context(const tvm::transform::PassContext& ctx) {
  using tvm::transform::config_bool;
  auto config = tvm::transform::config_object<tvm::transform::stmt_simplify::StmtSimplifyConfig>(
      ctx, "vura.StmtSimplify");
  if (!config) return {};
  return StmtSimplifyOptions{config_bool(*config, "transitively_prove_inequalities"),
                             config_bool(*config, "convert_boolean_to_and_of_ors"),
                             config_bool(*config, "apply_constraints_to_boolean_branches")};
}

PrimFunc stmt_simplify_with_options(PrimFunc func, StmtSimplifyOptions options) {
  auto analyzer = tvm::analysis::Analyzer::new_();
  analyzer.set_enabled_extensions(options.extension_mask());
  StmtSimplifier simplifier(analyzer, ir::Op::get("prim.if_then_else"));
  for (int64_t i = 0; i < func->params.size(); ++i) simplifier.enter_parameter_facts(func->params[i]);
  Stmt body = simplifier.simplify_body(utils::prim_func_body(func));
  return utils::with_prim_func_body(func, std::move(body));
}

PrimFunc stmt_simplify(PrimFunc func) {
  return stmt_simplify_with_options(std::move(func), StmtSimplifyOptions{});
}

tvm::transform::Pass stmt_simplify_pass() {
  return tvm::transform::create_prim_func_pass_with_context(
      "vura.StmtSimplify", [](PrimFunc func, tvm::transform::PassContext ctx) {
        return stmt_simplify_with_options(std::move(func), StmtSimplifyOptions::from_context(ctx));
      });
}

}  // namespace passes::ssa
