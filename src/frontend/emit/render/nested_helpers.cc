// Helpers the nesting of the text calls for: a statement that would stand
// in more blocks than one function holds goes on in a function of its own,
// so that no input's depth takes a generated module past the nesting rustc
// builds (core/nesting.h). The helper lowers its statements at the level
// and nesting where they stand, as a synchronous root run does, and is
// never declined: every outer value crosses (by reference where it may, so
// that a name a movable capture around gives a value passes through), and
// it takes the live mask of each loop it leaves. Called from a closure,
// which holds no warp, it takes neither the warp nor its context.
#include <algorithm>
#include <string>
#include <utility>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/core/nesting.h"
#include "frontend/tables.h"

namespace frontend::emit {
namespace {

// The fixed context a helper without the warp takes only where its body
// names it; the warp and its context it cannot name.
constexpr std::string_view kWarpWords[] = {"ctx", "warp"};

bool in_closure(const std::vector<SplitEffects>& split_stack) {
  return std::any_of(split_stack.begin(), split_stack.end(), [](const SplitEffects& c) { return c.closure; });
}

}  // namespace

bool Emitter::needs_nested_helper(uint64_t more) const {
  return !diagnostic && blocks + more + kBlocksOfOneStatement - helper_blocks > kHelperBlocks;
}

Result<std::monostate> Emitter::emit_nested_helper(const std::function<Result<std::monostate>()>& lower,
                                                   const NestedOut* out) {
  const bool takes_no_warp = in_closure(split_stack);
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
  if (takes_no_warp) {
    const std::string_view text = captured.text();
    for (std::string_view word : kWarpWords) {
      if (contains_word(text, word)) return Failure::not_covered("a nested helper in a closure names the warp");
    }
    std::erase_if(*parameters, [&](const SplitArgument& p) {
      return (p.name == "physical" || p.name == "buffers" || p.name == "services") && !contains_word(text, p.name);
    });
  }
  if (out != nullptr) {
    // An argument the body never names (the lane of a value that is the
    // same on every lane) is left out.
    const std::string_view text = captured.text();
    for (const SplitArgument& argument : out->arguments) {
      if (contains_word(text, argument.name)) parameters->push_back(argument);
    }
    emit_line(out->declaration);
  }
  std::string name = numbered_name("kernel_" + std::to_string(kernel_index) + "_nested",
                                   static_cast<int64_t>(helper_counters.nested++));
  SplitHelper helper =
      CapturedSplitBody{std::move(captured), std::move(effects)}.into_helper(std::move(name), std::move(*parameters));
  helper.nested = true;
  helper.takes_no_warp = takes_no_warp;
  emit_split_call(add_split_helper(std::move(helper)));
  return done();
}

Result<RustValue> Emitter::emit_branch_value(const tvm::ir::Expr& expr, std::string_view result_type) {
  auto in_place = [&]() -> Result<RustValue> {
    Result<RustValue> lowered = emit_expr(expr);
    if (!lowered.ok()) return lowered;
    return branch_operand(std::move(lowered).value(), result_type);
  };
  // The host's side evaluates no operand on some lanes; a value for a lane
  // whose site or active set names another lane than the one it is lowered
  // for is lowered where it stands.
  const bool at_lane = lane_context.has_value();
  const bool other_site_lane = nested_load_site && !nested_load_site->text.empty() &&
                               (nested_load_site->kind == NestedLoadSite::Kind::kSelectedLane ||
                                nested_load_site->kind == NestedLoadSite::Kind::kSelectedLaneOperation) &&
                               (!at_lane || nested_load_site->text != *lane_context);
  if (integer_side != "engine" || !needs_nested_helper() || other_site_lane ||
      (bits_context && !bits_context->empty())) {
    return in_place();
  }
  Result<std::string> dtype = analyze::dtype_of(expr);
  if (!dtype.ok()) return std::move(dtype).failure();
  Result<std::string_view> rust_type = tables::expr_rust_type(ctx.schema, dtype.value());
  if (!rust_type.ok()) return std::move(rust_type).failure();
  if (rust_type.value() != "bool" && !zero_literal(rust_type.value()).ok()) return in_place();
  // The value is given back as the conditional merges it: warp-wide, a lane
  // set for a "bool" and else a warp value; at one lane, its scalar. The
  // helper's parameter and the caller's variable are typed from it.
  constexpr std::string_view kLane = "nested_lane";
  const std::string variable = temp("nested_value");
  std::optional<RustValue> given;
  NestedOut out;
  auto lower = [&]() -> Result<std::monostate> {
    std::optional<std::string> outer_lane = lane_context;
    std::optional<NestedLoadSite> outer_site = nested_load_site;
    if (at_lane) {
      lane_context = std::string(kLane);
      if (nested_load_site && !nested_load_site->text.empty()) nested_load_site->text = std::string(kLane);
    }
    Result<RustValue> value = in_place();
    if (value.ok()) value = materialize(std::move(value).value(), "nested_value_result");
    if (value.ok() && at_lane) value = value_at_lane(std::move(value).value(), kLane);
    lane_context = std::move(outer_lane);
    nested_load_site = std::move(outer_site);
    if (!value.ok()) return std::move(value).failure();
    RustValue v = std::move(value).value();
    std::string type;
    std::string init;
    if (at_lane) {
      Result<std::string> zero = zero_literal(v.rust_type);
      if (!zero.ok()) return std::move(zero).failure();
      type = v.rust_type;
      init = std::move(zero).value();
    } else if (v.rust_type == "bool") {
      if (!v.mask) {
        Result<std::string> lane = boolean_lane(v);
        if (!lane.ok()) return std::move(lane).failure();
        RustValue lanes = emit_varying_mask(lane.value(), v.elected);
        lanes.storage_dtype = v.storage_dtype;
        v = std::move(lanes);
      }
      type = "WarpMask";
      init = "WarpMask::EMPTY";
    } else {
      v = as_warp_value(std::move(v));
      Result<std::string> zero = zero_literal(v.rust_type);
      if (!zero.ok()) return std::move(zero).failure();
      type = "WarpValue<" + v.rust_type + ">";
      init = "WarpValue::splat(" + zero.value() + ")";
    }
    emit_line_of({"*nested_value_out = ", v.code, ";"});
    out.arguments = {{"nested_value_out", "&mut " + type, "&mut " + variable, false}};
    if (at_lane) out.arguments.insert(out.arguments.begin(), {std::string(kLane), "usize", *lane_context, false});
    out.declaration = "let mut " + variable + " = " + init + ";";
    given = std::move(v);
    return done();
  };
  Result<std::monostate> helper = emit_nested_helper(lower, &out);
  if (!helper.ok()) return std::move(helper).failure();
  RustValue value = RustValue::named(variable, given->rust_type, !at_lane);
  value.mask = !at_lane && given->rust_type == "bool";
  value.storage_dtype = given->storage_dtype;
  value.elected = given->elected;
  return value;
}

}  // namespace frontend::emit
