// Operator calls lowered by the target's rules. A rule is a function the
// host registers as an operator attribute (K + ".FLowerIntrinsic" and the
// other names of the injecter's list); it receives the call as it reached
// the pass and answers a primitive expression, the call itself to decline.
// The first replacement is lowered again in full, so a rule may answer
// calls that other rules lower. Nothing is cached per operator: every call
// asks the host again, at most twice per attribute name.
//
//   vura.tvm_access_ptr  to its own lowering (access_ptr.cc), never to a rule
//   an operator call     to the rules, then (if none replaced it)
//   prim.if_then_else    each value lowered knowing its side of the condition
//   any other call       its arguments lowered
#include <algorithm>
#include <string>
#include <utility>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/legalize/intrin_injecter.h"
#include "tvm/prim/logical.h"
#include "tvm/transform/utils.h"

namespace passes::legalize {
namespace {

using ir::PrimExpr;
using tvm::transform::utils::int_value;
using tvm_ffi::AnyView;

std::vector<const TVMFFIObject*> operands_of(const ir::Call& call) {
  std::vector<const TVMFFIObject*> operands;
  operands.reserve(static_cast<size_t>(call->args.size()));
  for (AnyView arg : call->args) operands.push_back(arg.object());
  return operands;
}

}  // namespace

ir::Expr call_argument(const ir::Call& call, int64_t i) {
  if (i >= call->args.size()) throw tvm_ffi::Error("IndexError", "Array get index out of bound");
  return call->args[i];
}

bool is_call_of(const ir::Expr& expr, const ir::Op& op) {
  return expr.type_index() == ir::CallObj::type_index() &&
         static_cast<const ir::CallObj*>(expr.get())->op.same_as(op);
}

std::optional<tvm_ffi::Function> operator_rule(const ir::Op& op, const tvm_ffi::String& name) {
  static tvm_ffi::GlobalFunction has_attr("ir.OpHasAttr");
  static tvm_ffi::GlobalFunction get_attr("ir.OpGetAttr");
  if (!tvm_ffi::convert<bool>(has_attr(op, name).view())) return std::nullopt;
  return tvm_ffi::convert<std::optional<tvm_ffi::Function>>(get_attr(op, name).view());
}

IntrinInjecter::OperandScope::OperandScope(IntrinInjecter& injecter, AnyView node) noexcept {
  if (injecter.replacements_.empty()) return;
  const RuleReplacement& innermost = injecter.replacements_.back();
  if (std::find(innermost.operands.begin(), innermost.operands.end(), node.object()) ==
      innermost.operands.end()) {
    return;
  }
  injecter_ = &injecter;
  saved_level_ = injecter.rule_level_;
  injecter.rule_level_ = innermost.level;
}

IntrinInjecter::OperandScope::~OperandScope() {
  if (injecter_ != nullptr) injecter_->rule_level_ = saved_level_;
}

ir::Expr IntrinInjecter::lower_replacement(const PrimExpr& replacement,
                                           std::vector<const TVMFFIObject*> operands,
                                           const ir::Op& op, uint32_t kind) {
  if (rule_level_ >= kMaxRuleNesting) {
    throw tvm_ffi::Error("RuntimeError",
                         "intrinsic lowering rules did not converge for " + op.name().str());
  }
  const uint32_t level = rule_level_;
  replacements_.push_back(RuleReplacement{level, std::move(operands)});
  rule_level_ = level + 1;
  struct Restore {
    IntrinInjecter& injecter;
    uint32_t level;
    ~Restore() {
      injecter.replacements_.pop_back();
      injecter.rule_level_ = level;
    }
  } restore{*this, level};
  return frame::mutate_to<ir::Expr>(*this, AnyView(replacement), kind);
}

ir::Expr IntrinInjecter::mutate_call(ir::Call call, uint32_t kind) {
  const OperandScope operand(*this, call);
  if (call->op.same_as(tvm_access_ptr_op_)) {
    return frame::mutate_to<ir::Expr>(*this, AnyView(lower_access_ptr(call)), kind);
  }
  if (call->op.type_index() == ir::OpObj::type_index() &&
      call->ty.type_index() == ir::PrimTypeObj::type_index()) {
    const auto op = ir::Op::unchecked(call->op);
    for (const tvm_ffi::String& name : rule_attributes_) {
      std::optional<tvm_ffi::Function> rule = operator_rule(op, name);
      if (!rule) continue;
      // A rule rewrites the call it is handed, its operands already lowered.
      const AnyView handed[] = {AnyView(call)};
      auto replacement = tvm_ffi::convert<PrimExpr>(
          rule->call(handed, tvm_ffi::HostCall{{}, tvm_ffi::HostReach::kHandedOnly}).view());
      if (replacement.same_as(call)) continue;
      return lower_replacement(replacement, operands_of(call), op, kind);
    }
  }
  if (call->op.same_as(if_then_else_op_)) return mutate_if_then_else(call, kind);
  return defaults::mutate_expr_default(*this, std::move(call), kind);
}

ir::Expr IntrinInjecter::mutate_if_then_else(const ir::Call& call, uint32_t kind) {
  const ir::Expr cond = call_argument(call, 0);
  auto condition = frame::mutate_to<PrimExpr>(*this, AnyView(cond), kind);
  const ir::Expr if_true = call_argument(call, 1);
  const ir::Expr if_false = call_argument(call, 2);
  auto true_value = mutate_under<ir::Expr>(condition, Entry::kFacts, AnyView(if_true), kind);
  const PrimExpr negated = primitive(prim::Not::with_span(condition, std::nullopt));
  auto false_value = mutate_under<ir::Expr>(negated, Entry::kPlain, AnyView(if_false), kind);
  if (std::optional<int64_t> literal = int_value(condition)) {
    if (*literal == 0) return false_value;
    if (*literal == 1) return true_value;
  }
  if (condition.same_as(cond) && true_value.same_as(if_true) && false_value.same_as(if_false)) {
    return call;
  }
  return ir::Call::with_metadata(call->ty, call->op, {condition, true_value, false_value},
                                 call->attrs, {}, call->span);
}

}  // namespace passes::legalize
