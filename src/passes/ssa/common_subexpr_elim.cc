// Common-subexpression elimination ("vura.CommonSubexprElim"): the driver
// and the rewriting of the body. After the plan (cse_plan.cc), every
// eliminated expression gets a variable "cse_vN" and a Bind placed just
// before its insertion statement; a binding of a larger expression reads
// the variables of the smaller ones it contains. One top-down rewrite of
// the body then inserts the bindings and replaces every occurrence that a
// binding reaches (its insertion statement and the statements after it in
// the same sequence), the largest match first. Nothing is simplified or
// proved; the pass has no configuration.
#include "passes/ssa/common_subexpr_elim.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "passes/defaults/buffer_remaps.h"
#include "passes/defaults/identity_map.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/substitute.h"
#include "passes/ssa/cse_plan.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::ssa {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using frame::MutateResult;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using vura::stmt::PrimFunc;

// Eliminated expressions and their variables, looked up by the class of an
// expression under the host's structural equality.
class StructuralExprMap {
 public:
  explicit StructuralExprMap(cse::ExprClasses& classes) : classes_(&classes) {}

  struct Item {
    ir::PrimExpr key;  // the expression as first recorded
    ir::Expr replacement;
    uint32_t height;
    uint32_t active = 0;  // bindings in force at the point of the rewrite
  };

  size_t add(ir::PrimExpr key, ir::Expr replacement, uint32_t height) {
    const uint32_t cls = classes_->of(key);
    items_.push_back(Item{std::move(key), std::move(replacement), height});
    index_.emplace(cls, items_.size() - 1);
    return items_.size() - 1;
  }

  // The item whose key is structurally equal to `expr`, or null. Only the
  // kinds an eliminated expression has are looked up.
  Item* find(const ir::Expr& expr) {
    if (items_.empty() || !cse::is_bindable_kind(expr.type_index())) return nullptr;
    auto found = index_.find(classes_->of(expr));
    return found != index_.end() ? &items_[found->second] : nullptr;
  }

  Item& operator[](size_t i) { return items_[i]; }

 private:
  cse::ExprClasses* classes_;
  std::vector<Item> items_;
  std::unordered_map<uint32_t, size_t> index_;
};

// Rewrites a planned value with the variables of the bound expressions
// lower than `below_height`: the largest match wins. The answer depends on
// the node alone, so a shared expression is rewritten once.
struct BindingValueRewriter : frame::Mutator {
  BindingValueRewriter(StructuralExprMap& replacements, uint32_t below_height)
      : Mutator(kType), replacements(replacements), below_height(below_height) {}
  static const frame::MutatorType kType;

  StructuralExprMap& replacements;
  uint32_t below_height;

  ir::Expr mutate_expression(ir::Expr expr, uint32_t kind) {
    StructuralExprMap::Item* item = replacements.find(expr);
    if (item != nullptr && item->height < below_height) return item->replacement;
    return defaults::mutate_expr_default(*this, expr, kind);
  }
};

constexpr frame::Override kBindingValueRewriterOverrides[] = {
    frame::subtype<&BindingValueRewriter::mutate_expression>,
};
const frame::MutatorType BindingValueRewriter::kType{kBindingValueRewriterOverrides, nullptr,
                                                     frame::ValueRewrite::kInRun, frame::kStateFree};

struct Insertion {
  std::vector<vura::Bind> bindings;
  std::vector<size_t> items;
};

// The body rewrite: bindings inserted before their statements, and the
// occurrences a binding reaches replaced by its variable.
class CseRewriter : public frame::Mutator {
 public:
  CseRewriter(StructuralExprMap replacements, defaults::IdentityMap<Insertion> insertions)
      : Mutator(kType), replacements_(std::move(replacements)), insertions_(std::move(insertions)) {}
  static const frame::MutatorType kType;

  ir::Expr mutate_expression(ir::Expr expr, uint32_t kind);
  vura::Stmt mutate_statement(vura::Stmt stmt, uint32_t kind);

  // The version of the type's memo: what a rewrite of an expression
  // depends on changed this often.
  uint64_t state_version() const noexcept { return changes_; }

 private:
  vura::Stmt emit_again(const Insertion& insertion, vura::Stmt stmt);
  void deactivate_to(size_t count);

  StructuralExprMap replacements_;
  defaults::IdentityMap<Insertion> insertions_;
  defaults::IdentitySet emitted_;
  defaults::BufferRemaps remaps_;
  std::vector<size_t> active_;          // items in force, innermost last
  std::vector<bool> enclosing_is_seq_;  // per statement under rewrite
  // Changes of what a rewrite of an expression depends on: the bindings in
  // force and the buffers redefined so far.
  uint64_t changes_ = 0;
};

ir::Expr CseRewriter::mutate_expression(ir::Expr expr, uint32_t kind) {
  if (!active_.empty()) {
    StructuralExprMap::Item* item = replacements_.find(expr);
    if (item != nullptr && item->active > 0) return item->replacement;
  }
  return remaps_.mutate_expr(*this, expr, kind);
}

void CseRewriter::deactivate_to(size_t count) {
  if (active_.size() == count) return;
  while (active_.size() > count) {
    --replacements_[active_.back()].active;
    active_.pop_back();
  }
  ++changes_;
}

// A statement's bindings are in force for it and, inside a sequence, for
// the statements after it; those of statements nested in it end with it.
vura::Stmt CseRewriter::mutate_statement(vura::Stmt stmt, uint32_t kind) {
  const bool in_sequence = !enclosing_is_seq_.empty() && enclosing_is_seq_.back();
  const size_t outer = active_.size();
  const Insertion* insertion = insertions_.find(stmt);
  if (insertion != nullptr) {
    for (size_t item : insertion->items) {
      ++replacements_[item].active;
      active_.push_back(item);
    }
    ++changes_;
  }
  const size_t own = active_.size();
  const size_t redefined = remaps_.size();
  enclosing_is_seq_.push_back(stmt.type_index() == vura::SeqStmtObj::type_index());
  vura::Stmt rewritten = remaps_.mutate_stmt(*this, stmt, kind);
  enclosing_is_seq_.pop_back();
  if (remaps_.size() != redefined) ++changes_;
  deactivate_to(in_sequence ? own : outer);
  if (rewritten.type_index() == vura::SeqStmtObj::type_index()) {
    rewritten = vura::SeqStmt::flatten(vura::SeqStmt::unchecked(std::move(rewritten)));
  }
  if (insertion == nullptr) return rewritten;
  if (!emitted_.try_emplace(stmt).second) return emit_again(*insertion, std::move(rewritten));
  std::vector<vura::Stmt> stmts;
  for (const vura::Bind& binding : insertion->bindings) stmts.push_back(binding);
  stmts.push_back(std::move(rewritten));
  return vura::Stmt::sequence_with_span(std::move(stmts), std::nullopt);
}

// A statement object met a second time gets its bindings again, over fresh
// variables of the same names, substituted into this copy.
vura::Stmt CseRewriter::emit_again(const Insertion& insertion, vura::Stmt stmt) {
  defaults::VarReplacements fresh;
  std::vector<vura::Stmt> stmts;
  for (const vura::Bind& binding : insertion.bindings) {
    auto value = tvm_ffi::convert<ir::Expr>(defaults::substitute_vars(Any(binding->value), fresh).view());
    ir::Var var = ir::Var::with_optional_type_and_span(binding->var->name.view(), binding->var->ty,
                                                       std::nullopt);
    fresh.set(binding->var, var);
    stmts.push_back(vura::Bind::with_span(std::move(var), std::move(value), std::nullopt));
  }
  stmts.push_back(
      tvm_ffi::convert<vura::Stmt>(defaults::substitute_vars(Any(std::move(stmt)), fresh).view()));
  return vura::Stmt::sequence_with_span(std::move(stmts), std::nullopt);
}

// A shared expression is rewritten once per version; a statement at each
// meeting, since the bindings it inserts come into force with it.
constexpr frame::Override kCseRewriterOverrides[] = {
    frame::subtype<&CseRewriter::mutate_expression>,
    frame::subtype<&CseRewriter::mutate_statement, frame::kEachMeeting>,
};
const frame::MutatorType CseRewriter::kType{kCseRewriterOverrides, nullptr, frame::ValueRewrite::kInRun,
                                            frame::memo_by<&CseRewriter::state_version>()};

}  // namespace

PrimFunc common_subexpr_elim_prim_func(PrimFunc func) {
  vura::Stmt body = tvm::transform::utils::prim_func_body(func);
  cse::Plan plan = cse::plan(body);
  if (plan.eliminated.empty()) return func;

  StructuralExprMap replacements(plan.classes);
  defaults::IdentityMap<Insertion> insertions;
  int32_t counter = 0;
  for (size_t index : plan.eliminated) {
    const cse::ExprEntry& entry = plan.entries[index];
    const vura::Stmt& before = cse::insertion_statement(plan, entry);
    BindingValueRewriter value_rewriter(replacements, entry.height);
    auto value = tvm_ffi::convert<ir::PrimExpr>(frame::run(value_rewriter, Any(entry.expr)).view());
    ir::Var var = ir::Var::with_optional_type_and_span("cse_v" + std::to_string(++counter),
                                                       value->ty, std::nullopt);
    Insertion& insertion = *insertions.try_emplace(before).first;
    insertion.bindings.push_back(vura::Bind::with_span(var, value, std::nullopt));
    insertion.items.push_back(replacements.add(entry.expr, var, entry.height));
  }
  CseRewriter rewriter(std::move(replacements), std::move(insertions));
  auto new_body = tvm_ffi::convert<vura::Stmt>(frame::run(rewriter, Any(body)).view());
  return tvm::transform::utils::with_prim_func_body(func, std::move(new_body));
}

tvm::transform::Pass common_subexpr_elim() {
  return tvm::transform::create_prim_func_pass_with_module_context(
      "vura.CommonSubexprElim", 0, {}, false,
      [](PrimFunc func, tvm::ir::IRModule, tvm::transform::PassContext) {
        return common_subexpr_elim_prim_func(std::move(func));
      });
}

}  // namespace passes::ssa
