// What the injecter tells the analyzer while it lowers, so that the floor
// and multiply-add rewrites can rely on proven facts, and where the alias
// buffers of access pointers are declared.
//
//   For         the loop variable ranges over [min, min + extent) (bound for
//               the rest of the run when both are literals, else known
//               while the loop is lowered); the body knows the extent
//               positive
//   IfThenElse  the then branch knows the condition (without a
//               "prim.likely" wrapper), the else branch its negation; a
//               literal condition keeps one branch
//   AttrStmt    a thread extent or virtual thread: its variable ranges over
//               [0, value), as a loop's
//   Bind, Let   a pure value is bound to the variable for the rest of the run
//   AssertStmt  the condition holds for what follows, up to the end of the
//               enclosing loop, branch, attribute or run
//   Select      each value knows its side of the condition
//
// A statement hook declares the aliases its own expressions collected ahead
// of the statement it returns; nested statements have declared theirs.
#include <string>
#include <utility>

#include "ffi/error.h"
#include "passes/legalize/intrin_injecter.h"
#include "tvm/analysis/side_effect.h"
#include "tvm/prim/logical.h"
#include "tvm/transform/analyzer_constraints.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/iter_var.h"

namespace passes::legalize {
namespace {

using ir::PrimExpr;
using tvm::transform::utils::int_value;
using tvm_ffi::AnyView;

// Bindings of values that read no memory and change no state.
bool is_pure(const PrimExpr& value) { return tvm::analysis::side_effect(value) <= 1; }

PrimExpr negation(const PrimExpr& condition) {
  return primitive(prim::Not::with_span(condition, std::nullopt));
}

}  // namespace

void IntrinInjecter::enter(const PrimExpr& condition, Entry entry, const PrimExpr* negation_of) {
  const uint8_t how = (entry == Entry::kFacts ? analysis::FactVersion::kWithBounds : 0) |
                      (negation_of != nullptr ? analysis::FactVersion::kNegated : 0);
  facts_.enter(negation_of != nullptr ? *negation_of : condition, how);
  if (entry == Entry::kPlain) {
    constraint_exits_.push_back(analyzer_.enter_constraint(condition));
    return;
  }
  for (tvm_ffi::Function& exit :
       tvm::transform::analyzer_constraints::enter_constraint_facts(analyzer_, condition)) {
    constraint_exits_.push_back(std::move(exit));
  }
}

void IntrinInjecter::bind(const ir::Var& var, const ir::Range& range) {
  for (tvm_ffi::Function& exit : facts_.enter_range(analyzer_, var, range)) constraint_exits_.push_back(std::move(exit));
}

void IntrinInjecter::bind_expression(const ir::Var& var, const PrimExpr& value) {
  facts_.bind_value(analyzer_, var, value);
}

std::vector<tvm_ffi::Function> IntrinInjecter::exits_since(size_t mark) {
  std::vector<tvm_ffi::Function> exits(std::make_move_iterator(constraint_exits_.begin() + mark),
                                       std::make_move_iterator(constraint_exits_.end()));
  constraint_exits_.resize(mark);
  return exits;
}

vura::Stmt IntrinInjecter::declare_aliases_since(size_t mark, vura::Stmt stmt) {
  if (access_ptr_aliases_.size() == mark) return stmt;
  std::vector<vura::Stmt> stmts;
  for (size_t i = mark; i < access_ptr_aliases_.size(); ++i) {
    const AccessPtrAlias& alias = access_ptr_aliases_[i];
    stmts.push_back(vura::DeclBuffer::with_span(alias.buffer, alias.data, std::nullopt));
  }
  access_ptr_aliases_.erase(access_ptr_aliases_.begin() + static_cast<ptrdiff_t>(mark),
                            access_ptr_aliases_.end());
  stmts.push_back(std::move(stmt));
  return vura::Stmt::sequence_with_span(std::move(stmts), std::nullopt);
}

vura::Stmt IntrinInjecter::mutate_loop(vura::For loop, uint32_t kind) {
  return with_aliases([&] {
    return with_constraints([&]() -> vura::Stmt {
      bind(loop->loop_var,
                     ir::Range::from_min_extent_with_span(loop->min, loop->extent, std::nullopt));
      auto min = frame::mutate_to<PrimExpr>(*this, AnyView(loop->min), kind);
      auto extent = frame::mutate_to<PrimExpr>(*this, AnyView(loop->extent), kind);
      ir::OptionalRef<PrimExpr> step = loop->step;
      if (step) step = frame::mutate_to<PrimExpr>(*this, AnyView(step.ref()), kind);
      const PrimExpr positive =
          primitive(prim::GT::with_span(extent, int_like(extent, 0), std::nullopt));
      auto body = mutate_under<vura::Stmt>(positive, Entry::kFacts, AnyView(loop->body), kind);
      return vura::For::rebuilt(loop, std::move(min), std::move(extent), std::move(step),
                                std::move(body));
    });
  });
}

vura::Stmt IntrinInjecter::mutate_conditional(vura::IfThenElse stmt, uint32_t kind) {
  return with_aliases(
      [&] { return with_constraints([&] { return conditional_step(stmt, kind); }); });
}

vura::Stmt IntrinInjecter::conditional_step(const vura::IfThenElse& stmt, uint32_t kind) {
  auto condition = frame::mutate_to<PrimExpr>(*this, AnyView(stmt->condition), kind);
  PrimExpr analysed = condition;
  if (is_call_of(condition, likely_op_)) {
    analysed =
        tvm_ffi::convert<PrimExpr>(AnyView(call_argument(ir::Call::unchecked(condition), 0)));
  }
  auto then_branch =
      mutate_under<vura::Stmt>(analysed, Entry::kFacts, AnyView(stmt->then_branch), kind);
  std::optional<vura::Stmt> else_branch;
  if (stmt->else_branch) {
    const PrimExpr otherwise = analyzer_.rewrite_simplify(negation(analysed));
    else_branch =
        mutate_under<vura::Stmt>(otherwise, Entry::kPlain, AnyView(stmt->else_branch.ref()), kind, &analysed);
  }
  if (std::optional<int64_t> literal = int_value(analysed)) {
    if (*literal == 1) return then_branch;
    if (*literal == 0) return else_branch ? *else_branch : vura::Evaluate::from_i64(0);
  }
  if (condition.same_as(stmt->condition) && then_branch.same_as(stmt->then_branch) &&
      (else_branch ? else_branch->same_as(stmt->else_branch.ref()) : !stmt->else_branch)) {
    return stmt;
  }
  return ir::make_node<vura::IfThenElse>(stmt->span, std::move(condition), std::move(then_branch),
                                         ir::OptionalRef<vura::Stmt>(std::move(else_branch)));
}

vura::Stmt IntrinInjecter::mutate_attribute(vura::AttrStmt attr, uint32_t kind) {
  return with_aliases([&] {
    return with_constraints([&] {
      const std::string_view key = attr->attr_key.view();
      if (key == "thread_extent" || key == "virtual_thread") {
        auto iter_var = tvm_ffi::convert<vura::IterVar>(attr->node.view());
        if (iter_var->thread_tag().empty()) {
          throw tvm_ffi::Error("ValueError", "thread extent requires a thread tag");
        }
        ir::PrimVar var = iter_var->var();
        auto extent = tvm_ffi::convert<PrimExpr>(AnyView(attr->value));
        bind(var, ir::Range::from_min_extent_with_span(int_like(extent, 0), extent, std::nullopt));
      }
      return buffer_remaps.mutate_stmt(*this, std::move(attr), kind);
    });
  });
}

vura::Stmt IntrinInjecter::mutate_bind(vura::Bind bind, uint32_t kind) {
  return with_aliases([&]() -> vura::Stmt {
    auto value = frame::mutate_to<PrimExpr>(*this, AnyView(bind->value), kind);
    if (is_pure(value)) bind_expression(bind->var, value);
    if (value.same_as(bind->value)) return bind;
    return ir::make_node<vura::Bind>(bind->span, bind->var, ir::Expr(std::move(value)));
  });
}

vura::Stmt IntrinInjecter::mutate_assertion(vura::AssertStmt assertion, uint32_t kind) {
  return with_aliases([&]() -> vura::Stmt {
    auto condition = frame::mutate_to<PrimExpr>(*this, AnyView(assertion->condition), kind);
    // Left by the enclosing scope, so that the statements after it know it.
    enter(condition, Entry::kPlain);
    if (condition.same_as(assertion->condition)) return assertion;
    return ir::make_node<vura::AssertStmt>(assertion->span, std::move(condition),
                                           assertion->error_kind, assertion->message_parts);
  });
}

vura::Stmt IntrinInjecter::mutate_statement(vura::Stmt stmt, uint32_t kind) {
  return with_aliases([&] { return buffer_remaps.mutate_stmt(*this, std::move(stmt), kind); });
}

ir::Expr IntrinInjecter::mutate_let(prim::Let let, uint32_t kind) {
  const OperandScope operand(*this, let);
  auto value = frame::mutate_to<PrimExpr>(*this, AnyView(let->value), kind);
  if (is_pure(value)) bind_expression(let->var, value);
  auto body = frame::mutate_to<PrimExpr>(*this, AnyView(let->body), kind);
  if (value.same_as(let->value) && body.same_as(let->body)) return let;
  return prim::Let::with_span(let->var, std::move(value), std::move(body), std::nullopt);
}

ir::Expr IntrinInjecter::mutate_select(prim::Select select, uint32_t kind) {
  const OperandScope operand(*this, select);
  auto condition = frame::mutate_to<PrimExpr>(*this, AnyView(select->condition), kind);
  auto true_value =
      mutate_under<PrimExpr>(condition, Entry::kFacts, AnyView(select->true_value), kind);
  const PrimExpr otherwise = analyzer_.rewrite_simplify(negation(condition));
  auto false_value =
      mutate_under<PrimExpr>(otherwise, Entry::kPlain, AnyView(select->false_value), kind, &condition);
  if (std::optional<int64_t> literal = int_value(condition)) {
    if (*literal == 0) return false_value;
    if (*literal == 1) return true_value;
  }
  if (condition.same_as(select->condition) && true_value.same_as(select->true_value) &&
      false_value.same_as(select->false_value)) {
    return select;
  }
  return prim::Select::with_span(std::move(condition), std::move(true_value),
                                 std::move(false_value), std::nullopt);
}

}  // namespace passes::legalize
