// Expressions whose operands run only on some lanes: selects and
// if_then_else evaluate each branch only on the lanes that take it, And/Or
// evaluate their right operand only where the left one leaves the result
// open. Each branch runs in a block that narrows the active lanes of `ctx`
// and is skipped when no lane takes it; a chain of them, each inside the one
// before, goes on in nested helpers past the blocks one function holds.
#include <utility>

#include "frontend/emit/core/emitter.h"

namespace frontend::emit {
namespace {

// Gives a storage dtype only when both values carry one and the two agree. If either has none, or
// they differ, the merged result carries none, because its lanes may come from either value.
std::optional<std::string> common_storage_dtype(const RustValue& a, const RustValue& b) {
  if (a.storage_dtype && a.storage_dtype == b.storage_dtype) return a.storage_dtype;
  return std::nullopt;
}

// Opens the block of one branch: skipped without lanes, the active set
// narrowed to `mask` (re-derived from the saved context for an elected
// condition).
void open_branch(Emitter& e, const std::string& parent, const std::string& saved, const std::string& mask,
                 bool elected) {
  // Whatever the branch emits, including its setup lines, lands inside this block, so an empty
  // mask skips all of it. `close_branch` must follow with the same `saved` and `elected`.
  e.emit_line("if !" + mask + ".is_empty() {");
  if (elected) {
    e.emit_line("ctx = " + saved + ".with_elect_sync_active_mask(" + parent + ", " + mask + ");");
  } else {
    e.emit_line("ctx.set_active_mask(" + mask + ");");
  }
}

// Puts the whole context back only for an elected condition. Otherwise `ctx` still has the
// branch's mask after the block, so the caller must emit its own `set_active_mask` of the parent
// once the branches are done.
void close_branch(Emitter& e, const std::string& saved, bool elected) {
  if (elected) e.emit_line("ctx = " + saved + ";");
  e.emit_line("}");
}

}  // namespace

RustValue Emitter::branch_operand(RustValue value, std::string_view result_type) {
  if (result_type == "u64") return observe_pointer_bits(std::move(value));
  return value;
}

// Writes one branch's value into `result` for the lanes in `mask` and leaves the other lanes
// alone. `result` must already be declared `mut`: a WarpMask for "bool", a WarpValue for other
// types. Bool lanes are added with `|=` and never cleared, so a lane still to be decided must
// start out unset.
void Emitter::merge_conditional_branch(std::string_view result, std::string_view result_type, RustValue value,
                                       std::string_view mask) {
  const std::string r(result), m(mask);
  if (result_type == "bool") {
    // The value's mask may hold lanes outside the branch, hence the `&`: with `mask` 0b0110 and a
    // value of 0b1100, only 0b0100 is added.
    if (value.varying && value.mask) {
      emit_line(r + " |= " + m + " & (" + value.code + ");");
    } else if (value.varying) {
      std::string name = temp("if_value_mask");
      emit_line("let " + name + " = " + value.code + ".to_mask(|_, value| *value) & " + m + ";");
      emit_line(r + " |= " + name + ";");
    } else {
      // A uniform bool decides for the whole branch at once: true adds all lanes of `mask`, false
      // adds none.
      emit_line("if " + value.code + " { " + r + " |= " + m + "; }");
    }
    return;
  }
  RustValue v = as_warp_value(std::move(value));
  emit_line(r + ".masked_assign(" + m + ", &" + v.code + ");");
}

// Lowers the condition first, then picks one of two forms. Inside a lane context it writes a
// scalar if/else for that lane; otherwise it works on the whole warp, with masks when the
// condition varies. The returned ConditionalValue pairs the result with the lowered condition and
// a copy of the result.
Result<ConditionalValue> Emitter::emit_conditional(const tvm::ir::Expr& condition, const tvm::ir::Expr& then_value,
                                                   const tvm::ir::Expr& else_value, std::string_view result_type,
                                                   std::string_view label) {
  const std::string l(label), t(result_type);
  Result<RustValue> lowered = emit_expr(condition);
  if (!lowered.ok()) return std::move(lowered).failure();
  RustValue cond = std::move(lowered).value();
  Failure not_bool = Failure::unsupported(l + " condition did not lower to bool");

  // With a lane selected, the condition and both branch values are reduced to that lane's scalar,
  // so a plain `if` is enough and the active mask is not touched.
  if (lane_context) {
    const std::string lane = *lane_context;
    Result<RustValue> at = value_at_lane(std::move(cond), lane);
    if (!at.ok()) return std::move(at).failure();
    RustValue c = std::move(at).value();
    if (c.rust_type != "bool") return not_bool;
    std::string name = temp(l + "_selected_result");
    // Declared without a value: Rust accepts this because each arm assigns the name exactly once
    // before it is read.
    emit_line("let " + name + ": " + t + ";");
    emit_line("if " + c.code + " {");
    RustValue branches[2];
    const tvm::ir::Expr* exprs[] = {&then_value, &else_value};
    for (int i = 0; i < 2; ++i) {
      if (i == 1) emit_line("} else {");
      Result<RustValue> v = emit_branch_value(*exprs[i], t);
      if (!v.ok()) return std::move(v).failure();
      // The lane is picked while the arm is still open, so lines emitted for it stay within the
      // arm that runs.
      Result<RustValue> picked = value_at_lane(std::move(v).value(), lane);
      if (!picked.ok()) return std::move(picked).failure();
      branches[i] = std::move(picked).value();
      emit_line("    " + name + " = " + branches[i].code + ";");
    }
    emit_line("}");
    RustValue result = RustValue::named(name, t, false);
    result.storage_dtype = common_storage_dtype(branches[0], branches[1]);
    result.elected = c.elected || branches[0].elected || branches[1].elected;
    RustValue copy = result;
    return ConditionalValue{std::move(result), {std::move(c), std::move(copy)}};
  }

  if (cond.rust_type != "bool") return not_bool;
  const std::string parent = temp(l + "_parent");
  const std::string saved = temp(l + "_parent_context");
  const std::string result_name = temp(l + "_result");
  // A uniform condition opens no masked branches, so the saved context is needed only when the
  // condition is both varying and elected.
  const bool elected = cond.varying && cond.elected;
  emit_line("let " + parent + " = ctx.active_mask();");
  if (elected) emit_line("let " + saved + " = ctx;");
  // The bool result starts empty because merging only adds lanes. Other types start from a zero
  // splat, which also remains in the lanes outside the parent mask; a type without a zero literal
  // is refused here.
  if (t == "bool") {
    emit_line("let mut " + result_name + " = WarpMask::EMPTY;");
  } else {
    Result<std::string> zero = zero_literal(t);
    if (!zero.ok()) return std::move(zero).failure();
    emit_line("let mut " + result_name + " = WarpValue::splat(" + zero.value() + ");");
  }
  RustValue branches[2];
  const tvm::ir::Expr* exprs[] = {&then_value, &else_value};
  // All active lanes go the same way, so one arm runs under the unchanged mask and its value is
  // merged for the whole parent set.
  if (!cond.varying) {
    emit_line("if " + cond.code + " {");
    for (int i = 0; i < 2; ++i) {
      if (i == 1) emit_line("} else {");
      Result<RustValue> v = emit_branch_value(*exprs[i], t);
      if (!v.ok()) return std::move(v).failure();
      branches[i] = std::move(v).value();
      merge_conditional_branch(result_name, t, branches[i], parent);
    }
    emit_line("}");
  } else {
    // The mask arithmetic below needs the condition as a WarpMask, so a varying bool in any other
    // form is converted first.
    if (!cond.mask) {
      Result<std::string> lane = boolean_lane(cond);
      if (!lane.ok()) return std::move(lane).failure();
      cond = emit_varying_mask(lane.value(), cond.elected);
    }
    const std::string then_mask = temp(l + "_then_mask");
    const std::string else_mask = temp(l + "_else_mask");
    // The two masks split the parent set: with a parent of 0b1111 and a condition of 0b0101, then
    // gets 0b0101 and else gets 0b1010. Both derive from the saved parent mask rather than from
    // `ctx`, which the first branch narrows.
    emit_line("let " + then_mask + " = " + parent + " & (" + cond.code + ");");
    emit_line("let " + else_mask + " = " + parent + " - (" + cond.code + ");");
    const std::string* masks[] = {&then_mask, &else_mask};
    for (int i = 0; i < 2; ++i) {
      open_branch(*this, parent, saved, *masks[i], elected);
      Result<RustValue> v = emit_branch_value(*exprs[i], t);
      if (!v.ok()) return std::move(v).failure();
      branches[i] = std::move(v).value();
      merge_conditional_branch(result_name, t, branches[i], *masks[i]);
      close_branch(*this, saved, elected);
    }
  }
  // Without this line, code after the expression would run on the lanes of the last branch
  // entered.
  emit_line("ctx.set_active_mask(" + parent + ");");
  RustValue result = RustValue::named(result_name, t, true);
  result.mask = t == "bool";
  result.storage_dtype = common_storage_dtype(branches[0], branches[1]);
  result.elected = cond.elected || branches[0].elected || branches[1].elected;
  RustValue copy = result;
  return ConditionalValue{std::move(result), {std::move(cond), std::move(copy)}};
}

// Any `kind` other than "And" is lowered as an or. The right operand runs on the lanes the left
// one leaves open: those where it is true for and, false for or. The returned ConditionalValue
// pairs the result with the left operand.
Result<ConditionalValue> Emitter::emit_lazy_logical(std::string_view kind, const tvm::ir::Expr& lhs,
                                                    const tvm::ir::Expr& rhs) {
  const bool is_and = kind == "And";
  const std::string l = is_and ? "and" : "or";
  Failure not_bool = Failure::unsupported(std::string(kind) + " requires boolean operands");
  Result<RustValue> lowered = emit_expr(lhs);
  if (!lowered.ok()) return std::move(lowered).failure();
  RustValue left = std::move(lowered).value();
  if (left.rust_type != "bool") return not_bool;

  if (lane_context) {
    const std::string lane = *lane_context;
    Result<RustValue> at = value_at_lane(std::move(left), lane);
    if (!at.ok()) return std::move(at).failure();
    RustValue a = std::move(at).value();
    std::string name = temp(l + "_selected_result");
    emit_line("let " + name + ": bool;");
    // The right operand is evaluated in the first arm, and the else arm supplies the constant the
    // left one has already settled: false for and, true for or.
    emit_line(is_and ? "if " + a.code + " {" : "if !(" + a.code + ") {");
    Result<RustValue> right = emit_branch_value(rhs, "bool");
    if (!right.ok()) return std::move(right).failure();
    Result<RustValue> b = value_at_lane(std::move(right).value(), lane);
    if (!b.ok()) return std::move(b).failure();
    if (b.value().rust_type != "bool") return not_bool;
    emit_line("    " + name + " = " + b.value().code + ";");
    emit_line("} else {");
    emit_line("    " + name + " = " + (is_and ? "false" : "true") + ";");
    emit_line("}");
    RustValue result = RustValue::named(name, "bool", false);
    result.elected = a.elected || b.value().elected;
    return ConditionalValue{std::move(result), {std::move(a)}};
  }

  const std::string parent = temp(l + "_parent");
  const std::string saved = temp(l + "_parent_context");
  const std::string rhs_mask = temp(l + "_rhs_mask");
  const std::string result_name = temp(l + "_result");
  // Varying is not tested here, unlike in `emit_conditional`, because a uniform left operand goes
  // through `open_branch` too and needs `saved` declared.
  const bool elected = left.elected;
  emit_line("let " + parent + " = ctx.active_mask();");
  if (elected) emit_line("let " + saved + " = ctx;");
  if (left.varying) {
    if (!left.mask) {
      Result<std::string> lane = boolean_lane(left);
      if (!lane.ok()) return std::move(lane).failure();
      left = emit_varying_mask(lane.value(), left.elected);
    }
    emit_line("let " + rhs_mask + " = " + parent + (is_and ? " & (" : " - (") + left.code + ");");
  } else {
    // Bound to a name before the test uses it, and the same named value is returned to the caller.
    // The right operand's lanes are then the whole parent set or none.
    Result<RustValue> bound = materialize(std::move(left), l + "_lhs");
    if (!bound.ok()) return std::move(bound).failure();
    left = std::move(bound).value();
    std::string test = is_and ? left.code : "!(" + left.code + ")";
    emit_line("let " + rhs_mask + " = if " + test + " { " + parent + " } else { WarpMask::EMPTY };");
  }
  // Lanes already settled by the left operand go in first. With a parent of 0b1111, a left of
  // 0b0011 and a right of 0b0101, and starts empty and gains 0b0001, while or starts at 0b0011,
  // runs the right operand on 0b1100 and ends at 0b0111.
  emit_line(is_and ? "let mut " + result_name + " = WarpMask::EMPTY;"
                   : "let mut " + result_name + " = " + parent + " - " + rhs_mask + ";");
  open_branch(*this, parent, saved, rhs_mask, elected);
  Result<RustValue> right = emit_branch_value(rhs, "bool");
  if (!right.ok()) return std::move(right).failure();
  if (right.value().rust_type != "bool") return not_bool;
  if (!right.value().varying) right = materialize(std::move(right).value(), l + "_rhs");
  if (!right.ok()) return std::move(right).failure();
  // Read before `right` is moved into the merge below.
  const bool right_elected = right.value().elected;
  merge_conditional_branch(result_name, "bool", std::move(right).value(), rhs_mask);
  close_branch(*this, saved, elected);
  // Undoes the narrowing of the right operand's block, which `close_branch` leaves in place when
  // the left operand is not elected.
  emit_line("ctx.set_active_mask(" + parent + ");");
  RustValue result = RustValue::named(result_name, "bool", true);
  result.mask = true;
  result.elected = left.elected || right_elected;
  return ConditionalValue{std::move(result), {std::move(left)}};
}

}  // namespace frontend::emit
