// The normaliser's hooks for nodes that combine, bind or scope values:
//
//   Ramp, Select   parts that no longer agree are cast to their joint type
//   Let, Bind      a variable whose value changed type is replaced by a
//                  re-typed copy, which every later use follows
//   For            the loop variable, bounds and step are index positions;
//                  the bounds are cast to the (narrowed) variable's type,
//                  and a thread binding gets a re-typed variable (its domain
//                  stays as it is)
//   IfThenElse     the condition is a condition position
//   AttrStmt       a thread extent or virtual thread is an index scope as a
//                  whole: its axis is rebuilt once per run, its value cast
//                  to the axis variable's type
#include <string_view>
#include <utility>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/legalize/index_normalizer.h"

namespace passes::legalize {
namespace {

using tvm_ffi::Any;
using tvm_ffi::AnyView;

// Matched exactly and case-sensitively: every other attribute key takes the default path in
// mutate_attribute, without an index scope.
bool is_thread_scope(std::string_view key) { return key == "thread_extent" || key == "virtual_thread"; }

}  // namespace

// Base and stride are mutated separately, so one may be narrowed while the other is not. Even when
// both come back as the same nodes, the ramp is kept only if their dtypes agree.
ir::Expr IndexDataTypeNormalizer::mutate_ramp(prim::Ramp ramp, uint32_t kind) {
  auto base = frame::mutate_to<ir::PrimExpr>(*this, AnyView(ramp->base), kind);
  auto stride = frame::mutate_to<ir::PrimExpr>(*this, AnyView(ramp->stride), kind);
  if (base.same_as(ramp->base) && stride.same_as(ramp->stride) && base.dtype() == stride.dtype()) {
    return ramp;
  }
  const ir::PrimType joint = joint_type(base, stride);
  const tvm_ffi::DataType old = prim_dtype_of(ramp->ty, "Ramp type invariant was violated");
  // The element code and width come from the joint type, the lane count from the old ramp. With a
  // joint type of int32, an int64x4 ramp becomes int32x4. The lanes expression itself is passed on
  // without being mutated.
  ir::PrimType ramp_type = ir::PrimType::from_dtype(
      tvm_ffi::DataType(joint->dtype.code(), joint->dtype.bits(), old.lanes()));
  return ir::make_node<prim::Ramp>(ir::OptionalRef<ir::Span>(), ir::Type(std::move(ramp_type)),
                                   cast_if_needed(base, joint), cast_if_needed(stride, joint),
                                   ir::PrimExpr(ramp->lanes));
}

ir::Expr IndexDataTypeNormalizer::mutate_select(prim::Select select, uint32_t kind) {
  // The lambda confines the flag to the condition: it is gone before the two values are mutated,
  // since they are ordinary values and not conditions.
  ir::PrimExpr condition = [&] {
    const FlagScope in_condition(condition_context, true);
    return frame::mutate_to<ir::PrimExpr>(*this, AnyView(select->condition), kind);
  }();
  auto true_value = frame::mutate_to<ir::PrimExpr>(*this, AnyView(select->true_value), kind);
  auto false_value = frame::mutate_to<ir::PrimExpr>(*this, AnyView(select->false_value), kind);
  // Unchanged children are not enough to keep the node. The two values must also share a dtype,
  // otherwise a select whose sides already disagreed would be returned without its casts.
  if (condition.same_as(select->condition) && true_value.same_as(select->true_value) &&
      false_value.same_as(select->false_value) && true_value.dtype() == false_value.dtype()) {
    return select;
  }
  const ir::PrimType joint = joint_type(true_value, false_value);
  return prim::Select::with_span(std::move(condition), cast_if_needed(true_value, joint),
                                 cast_if_needed(false_value, joint), std::nullopt);
}

// The value goes first because its new dtype decides the variable's type. The replacement must be
// registered before the body is mutated, or uses in the body would still name the old variable.
ir::Expr IndexDataTypeNormalizer::mutate_let(prim::Let let, uint32_t kind) {
  auto value = frame::mutate_to<ir::PrimExpr>(*this, AnyView(let->value), kind);
  ir::PrimVar var = let->var;
  // The test compares the declared type with the mutated value's dtype, not with the old value's.
  // If an int64 variable's value comes back as int32, an int32 copy of the variable takes over.
  if (prim_dtype_of(var->ty, "Let variable type invariant was violated") != value.dtype()) {
    var = ir::PrimVar::unchecked(retyped(let->var, value.ty()));
    rebind_variable(let->var, var);
  }
  auto body = frame::mutate_to<ir::PrimExpr>(*this, AnyView(let->body), kind);
  if (value.same_as(let->value) && body.same_as(let->body)) return let;
  return prim::Let::copy_with(let, std::move(var), std::move(value), std::move(body));
}

// Unlike a let, a bind has no body of its own: the uses are in statements visited later, so the
// replacement registered here has to outlive this call.
vura::Stmt IndexDataTypeNormalizer::mutate_binding(vura::Bind bind, uint32_t kind) {
  auto value = frame::mutate_to<ir::Expr>(*this, AnyView(bind->value), kind);
  ir::Var var = bind->var;
  // A value that is not a primitive expression has no dtype to compare, so its variable is kept
  // even if the value was rewritten.
  if (auto primitive = tvm_ffi::try_convert<ir::PrimExpr>(AnyView(value))) {
    if (prim_dtype_of(var->ty, "primitive binding type invariant was violated") !=
        primitive->dtype()) {
      var = retyped(bind->var, primitive->ty());
      rebind_variable(bind->var, var);
    }
  }
  // The variable is compared as well as the value, because it may have been replaced while the
  // value stayed the same node.
  if (var.same_as(bind->var) && value.same_as(bind->value)) return bind;
  return ir::make_node<vura::Bind>(ir::OptionalRef<ir::Span>(bind->span), std::move(var),
                                   std::move(value));
}

// The variable is rewritten before the body so that the body's uses find the new one. The body
// lies outside the index scope, in contrast to mutate_attribute: an expression there is an index
// only where its own position makes it one.
vura::Stmt IndexDataTypeNormalizer::mutate_loop(vura::For loop, uint32_t kind) {
  std::optional<ir::PrimVar> var;
  std::optional<ir::PrimExpr> min, extent, step;
  {
    const FlagScope index(index_context, true);
    var = tvm_ffi::convert<ir::PrimVar>(AnyView(rewrite_variable(loop->loop_var)));
    min = frame::mutate_to<ir::PrimExpr>(*this, AnyView(loop->min), kind);
    extent = frame::mutate_to<ir::PrimExpr>(*this, AnyView(loop->extent), kind);
    if (loop->step) step = frame::mutate_to<ir::PrimExpr>(*this, AnyView(loop->step.ref()), kind);
  }
  auto body = frame::mutate_to<vura::Stmt>(*this, AnyView(loop->body), kind);
  if (var->same_as(loop->loop_var) && min->same_as(loop->min) && extent->same_as(loop->extent) &&
      (!step || step->same_as(loop->step.ref())) && body.same_as(loop->body)) {
    return loop;
  }
  // Read before the variable is moved into the new node below. It is the common type of the
  // rebuilt loop: with an int32 variable, an extent that is still int64 gets a cast to int32.
  const ir::PrimType type = var->ty();
  ir::OptionalRef<vura::IterVar> binding;
  if (std::optional<vura::IterVar> old = loop->thread_binding.value()) {
    ++record_changes_;  // a fresh binding variable per occurrence
    binding = vura::IterVar::with_metadata((*old)->dom(), retyped((*old)->var(), type),
                                           (*old)->iter_type(), (*old)->thread_tag().view(),
                                           (*old)->span());
  }
  ir::OptionalRef<ir::PrimExpr> new_step;
  // An absent step stays absent in the new loop; no default is filled in.
  if (step) new_step = cast_if_needed(*step, type);
  return ir::make_node<vura::For>(ir::OptionalRef<ir::Span>(loop->span), *std::move(var),
                                  cast_if_needed(*min, type), cast_if_needed(*extent, type),
                                  int32_t{loop->kind}, std::move(body), std::move(binding),
                                  tvm_ffi::Map(loop->annotations), std::move(new_step));
}

vura::Stmt IndexDataTypeNormalizer::mutate_conditional(vura::IfThenElse stmt, uint32_t kind) {
  ir::PrimExpr condition = [&] {
    const FlagScope in_condition(condition_context, true);
    return frame::mutate_to<ir::PrimExpr>(*this, AnyView(stmt->condition), kind);
  }();
  auto then_branch = frame::mutate_to<vura::Stmt>(*this, AnyView(stmt->then_branch), kind);
  // Starts as the original branch, so a missing else compares equal to itself below and does not
  // force a rebuild.
  ir::OptionalRef<vura::Stmt> else_branch = stmt->else_branch;
  if (stmt->else_branch) {
    else_branch = frame::mutate_to<std::optional<vura::Stmt>>(*this, AnyView(stmt->else_branch.ref()), kind);
  }
  if (condition.same_as(stmt->condition) && then_branch.same_as(stmt->then_branch) &&
      else_branch.ref().same_as(stmt->else_branch.ref())) {
    return stmt;
  }
  return ir::make_node<vura::IfThenElse>(ir::OptionalRef<ir::Span>(stmt->span), std::move(condition),
                                         std::move(then_branch), std::move(else_branch));
}

// Results are remembered by axis, so attributes that name the same axis share one rebuilt axis and
// one variable. The entry is stored only once the axis is complete, so an error on the way leaves
// none behind.
vura::IterVar IndexDataTypeNormalizer::rebuild_thread_axis(const vura::IterVar& axis) {
  if (const vura::IterVar* known = iter_var_remap.find(axis)) return *known;
  ir::Var var = rewrite_variable(axis->var());
  std::optional<ir::Range> dom = axis->dom();
  // An axis may have no domain, and then none is made up. Otherwise both bounds are cast to the
  // rewritten variable's type, so the range and its variable agree; that variable must be of a
  // primitive type.
  if (dom) {
    auto min = tvm_ffi::convert<ir::PrimExpr>(frame::run(*this, Any((*dom)->min)).view());
    auto extent = tvm_ffi::convert<ir::PrimExpr>(frame::run(*this, Any((*dom)->extent)).view());
    auto type = tvm_ffi::convert<ir::PrimType>(AnyView(var->ty));
    dom = ir::Range::from_complete_fields(cast_if_needed(min, type), cast_if_needed(extent, type),
                                          ir::OptionalRef<ir::Span>((*dom)->span));
  }
  vura::IterVar rebuilt = vura::IterVar::with_metadata(
      std::move(dom), std::move(var), axis->iter_type(), axis->thread_tag().view(), axis->span());
  iter_var_remap.set(axis, rebuilt);
  return rebuilt;
}

// For a thread scope the axis is rebuilt first, so that the value and body already see its new
// variable. All three are held in optionals because they are made inside the flag's block and used
// after it. There is no early return for an unchanged scope.
vura::Stmt IndexDataTypeNormalizer::mutate_attribute(vura::AttrStmt attr, uint32_t kind) {
  if (!is_thread_scope(attr->attr_key.view())) {
    return tvm_ffi::convert<vura::AttrStmt>(
        AnyView(defaults::mutate_stmt_default(*this, attr, kind)));
  }
  std::optional<vura::IterVar> axis;
  std::optional<ir::Expr> value;
  std::optional<vura::Stmt> body;
  {
    const FlagScope index(index_context, true);
    axis = rebuild_thread_axis(tvm_ffi::convert<vura::IterVar>(attr->node.view()));
    value = frame::mutate_to<ir::Expr>(*this, AnyView(attr->value), kind);
    // Still inside the index scope, so the flag is set on entering the whole nested body and not
    // just for the extent.
    body = frame::mutate_to<vura::Stmt>(*this, AnyView(attr->body), kind);
  }
  // Taken from the rebuilt axis before that axis is moved into the result. The attribute's value
  // must convert to a primitive expression to be cast to it.
  const ir::PrimType type = (*axis)->var().ty();
  ir::PrimExpr cast_value = cast_if_needed(tvm_ffi::convert<ir::PrimExpr>(AnyView(*value)), type);
  return vura::AttrStmt::copy_with(attr, Any(*std::move(axis)), attr->attr_key,
                                   std::move(cast_value), *std::move(body));
}

}  // namespace passes::legalize
