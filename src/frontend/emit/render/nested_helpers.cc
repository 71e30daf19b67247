// Helpers the nesting of the text calls for: a statement that would stand
// in more blocks than one function holds goes on in a function of its own,
// so that no input's depth takes a generated module past the nesting rustc
// builds (core/nesting.h). The helper lowers its statements at the level
// and nesting where they stand, as a synchronous root run does, and is
// never declined: every outer value crosses (by reference where it may, so
// that a name a movable capture around gives a value passes through), and
// it takes the live mask of each loop it leaves.
#include <algorithm>
#include <string>
#include <utility>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/core/nesting.h"
#include "frontend/tables.h"

namespace frontend::emit {

bool Emitter::needs_nested_helper() const {
  return !diagnostic && blocks + kBlocksOfOneStatement - helper_blocks > kHelperBlocks;
}

Result<std::monostate> Emitter::emit_nested_helper(const std::function<Result<std::monostate>()>& lower,
                                                   const NestedOut* out) {
  LineBuffer outer_lines = swap_lines({});
  const unsigned outer_indent = std::exchange(indent, 1);
  const uint64_t outer_level = place.enter_capture_deeper(0, false);
  push_split_effects(true, CaptureKind::kOther, true);
  ++nested_open_;
  split_stack.back().outer_level = outer_level;
  const uint64_t outer_helper_blocks = std::exchange(helper_blocks, blocks);
  Result<std::monostate> lowered = lower();
  helper_blocks = outer_helper_blocks;
  SplitEffects effects = std::move(split_stack.back());
  split_stack.pop_back();
  --nested_open_;
  effects.scope = close_move_scope();
  LineBuffer captured = swap_lines(std::move(outer_lines));
  indent = outer_indent;
  place.leave_capture(outer_level);
  if (!lowered.ok()) return lowered;
  settle_capture(effects, LateNumbers::Fate::kAdopted);
  std::optional<std::vector<SplitArgument>> parameters = split_arguments(effects);
  if (!parameters) {
    return Failure::not_covered("a nested helper cannot take its parameters: " +
                                effects.failure.value_or("two would share a name"));
  }
  if (out != nullptr) {
    parameters->push_back(out->argument);
    emit_line(out->declaration);
  }
  std::string name = numbered_name("kernel_" + std::to_string(kernel_index) + "_nested",
                                   static_cast<int64_t>(helper_counters.nested++));
  SplitHelper helper =
      CapturedSplitBody{std::move(captured), std::move(effects)}.into_helper(std::move(name), std::move(*parameters));
  helper.nested = true;
  emit_split_call(add_split_helper(std::move(helper)));
  return done();
}

Result<RustValue> Emitter::emit_branch_value(const tvm::ir::Expr& expr) {
  // A value for one lane, for the host's side or inside a closure has no
  // warp to give it.
  if (lane_context || integer_side != "engine" || !needs_nested_helper() ||
      std::any_of(split_stack.begin(), split_stack.end(), [](const SplitEffects& c) { return c.closure; })) {
    return emit_expr(expr);
  }
  Result<std::string> dtype = analyze::dtype_of(expr);
  if (!dtype.ok()) return std::move(dtype).failure();
  Result<std::string_view> rust_type = tables::expr_rust_type(ctx.schema, dtype.value());
  if (!rust_type.ok()) return std::move(rust_type).failure();
  const bool mask = rust_type.value() == "bool";
  Result<std::string> zero = mask ? std::string("WarpMask::EMPTY") : zero_literal(rust_type.value());
  if (!zero.ok()) return emit_expr(expr);
  // Given back warp-wide, whatever it is inside: the caller merges it over
  // the lanes that take it.
  const std::string type = mask ? "WarpMask" : "WarpValue<" + std::string(rust_type.value()) + ">";
  const std::string init = mask ? zero.value() : "WarpValue::splat(" + zero.value() + ")";
  const std::string variable = temp("nested_value");
  std::optional<RustValue> given;
  auto lower = [&]() -> Result<std::monostate> {
    Result<RustValue> lowered = emit_expr(expr);
    if (!lowered.ok()) return std::move(lowered).failure();
    Result<RustValue> value = materialize(std::move(lowered).value(), "nested_value_result");
    if (!value.ok()) return std::move(value).failure();
    RustValue v = std::move(value).value();
    if (mask && !v.mask) {
      Result<std::string> lane = boolean_lane(v);
      if (!lane.ok()) return std::move(lane).failure();
      RustValue lanes = emit_varying_mask(lane.value(), v.elected);
      lanes.storage_dtype = v.storage_dtype;
      v = std::move(lanes);
    } else if (!mask) {
      v = as_warp_value(std::move(v));
    }
    emit_line_of({"*nested_value_out = ", v.code, ";"});
    given = std::move(v);
    return done();
  };
  const NestedOut out{{"nested_value_out", "&mut " + type, "&mut " + variable, false},
                      "let mut " + variable + " = " + init + ";"};
  Result<std::monostate> helper = emit_nested_helper(lower, &out);
  if (!helper.ok()) return std::move(helper).failure();
  RustValue value = RustValue::new_(variable, std::string(rust_type.value()), true);
  value.mask = mask;
  value.storage_dtype = given->storage_dtype;
  value.elected = given->elected;
  return value;
}

}  // namespace frontend::emit
