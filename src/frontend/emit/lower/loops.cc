// `for` loops. The generated loop runs the whole warp and keeps its own
// lane sets: the parent mask (active again after the loop), the live mask
// (lanes still in the loop; a break removes lanes from it) and the active
// mask, set to the live mask at the start of every iteration so that a
// continue only ends the current iteration. Uniform bounds count one
// offset; varying bounds keep one offset per lane.
#include <string>
#include <utility>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/tables.h"
#include "tvm/vura/loops.h"

namespace frontend::emit {
namespace {

constexpr std::string_view kStepNotPositive =
    "    return Err(EngineError::message(\"For step must be positive\"));";
constexpr std::string_view kOffsetOverflow = ".ok_or_else(|| EngineError::message(\"For loop offset overflow\"))?;";

std::string lane_set(std::string_view mask) {
  return "v2::LaneMask::from_bits((" + std::string(mask) + ").bits())";
}

// The names one loop derives from its control name.
struct LoopNames {
  explicit LoopNames(const std::string& loop)
      : parent("parent_mask_" + loop),
        live("live_mask_" + loop),
        iteration("iteration_" + loop),
        offset("loop_offset_" + loop),
        var("loop_var_" + loop),
        invalid("invalid_step_" + loop),
        iteration_mask("iteration_mask_" + loop),
        next("next_iteration_mask_" + loop) {}
  std::string parent, live, iteration, offset, var, invalid, iteration_mask, next;
};

void emit_varying_step_check(Emitter& e, const LoopNames& n, const std::string& step, const std::string& lanes) {
  e.emit_line("let " + n.invalid + " = " + step + ".to_mask(|lane, value| " + n.parent + ".contains(lane) && " +
              lanes + "*value <= 0_i64);");
  e.emit_line("if !" + n.invalid + ".is_empty() {");
  e.emit_line(
      "    return Err(EngineError::message(format!(\"For step must be positive; failed lanes={:?}\", " + n.invalid +
      ".iter().collect::<Vec<_>>() )));");
  e.emit_line("}");
}

std::string iteration_advance(const LoopNames& n) {
  return n.iteration + " = " + n.iteration +
         ".checked_add(1_i64).ok_or_else(|| EngineError::message(\"For loop iteration overflow\"))?;";
}

// What the lines before a loop's body leave for the lines after it. Each
// level of a loop nest keeps one on the stack while its body is lowered.
struct OpenFor {
  enum class Shape { kNoTrip, kOneTrip, kUniform, kVarying };
  LoopNames n;
  int64_t site;
  bool permit;  // the body's transfer and inner-capture permits
  Shape shape;
  std::string step;    // the step's code; a warp value's when varying
  std::string extent;  // the extent's code; a warp value's when varying
  std::optional<RustValue> outer;  // the loop variable's binding outside the loop
};

// The lines up to the loop's body, with the loop variable bound. Kept out
// of `emit_for`, so that the frame each nesting level keeps stays small.
[[gnu::noinline]] Result<OpenFor> open_for(Emitter& e, const tvm::vura::For& loop) {
  Result<int64_t> site = e.static_op_id(loop);
  if (!site.ok()) return std::move(site).failure();
  const std::optional<int64_t> extent_imm = analyze::int_imm(loop->extent);
  Result<bool> transfers = e.contains_current_loop_transfer(loop->body);
  if (!transfers.ok()) return std::move(transfers).failure();
  const bool short_loop = extent_imm && *extent_imm > 0 && *extent_imm <= e.thresholds.max_transfer_split_for_extent;
  OpenFor f{LoopNames(e.control_name("loop")), site.value(), transfers.value() && short_loop,
            OpenFor::Shape::kNoTrip, {}, {}, std::nullopt};
  const LoopNames& n = f.n;
  e.emit_line("let " + n.parent + " = ctx.active_mask();");
  e.emit_line("if !" + n.parent + ".is_empty() {");
  ++e.indent;

  RustValue bounds[3];
  const tvm::ir::Expr* exprs[2] = {&loop->min, &loop->extent};
  for (int i = 0; i < 2; ++i) {
    Result<RustValue> lowered = e.emit_expr(*exprs[i]);
    if (!lowered.ok()) return std::move(lowered).failure();
    Result<RustValue> wide = e.as_i64(std::move(lowered).value());
    if (!wide.ok()) return std::move(wide).failure();
    bounds[i] = std::move(wide).value();
  }
  if (std::optional<tvm::ir::PrimExpr> step = loop->step.value()) {
    Result<RustValue> lowered = e.emit_expr(*step);
    if (!lowered.ok()) return std::move(lowered).failure();
    Result<RustValue> wide = e.as_i64(std::move(lowered).value());
    if (!wide.ok()) return std::move(wide).failure();
    bounds[2] = std::move(wide).value();
  } else {
    bounds[2] = RustValue::new_("1_i64", "i64", false);
  }
  RustValue& min = bounds[0];
  RustValue& extent = bounds[1];
  RustValue& step = bounds[2];

  const std::string dtype = analyze::prim_dtype_text(loop->loop_var);
  std::optional<std::string_view> scalar = tables::stmt_rust_scalar_by_dtype(dtype);
  if (!scalar || !tables::is_integer_rust_type(*scalar)) {
    return Failure::unsupported("For loop variable dtype " + dtype + " is not a supported integer");
  }
  const std::string t(*scalar);
  f.outer = e.saved_binding(loop->loop_var);
  auto bind_var = [&](RustValue value) { e.bind(loop->loop_var, std::move(value)); };

  const bool varying = min.varying || extent.varying || step.varying;
  if (extent_imm == 0) {
    // No iteration: the body is not lowered.
  } else if (extent_imm == 1) {
    f.shape = OpenFor::Shape::kOneTrip;
    e.emit_line("let mut " + n.live + " = " + n.parent + ";");
    if (!step.varying) {
      e.emit_line("if (" + step.code + ") <= 0_i64 {");
      e.emit_line(kStepNotPositive);
      e.emit_line("}");
    } else {
      emit_varying_step_check(e, n, e.as_warp_value(RustValue(step)).code, "");
    }
    e.emit_line("ctx.set_active_mask(" + n.live + ");");
    e.emit_native_loop_enter("for", f.site, n.live, "0_i64");
    if (!min.varying) {
      e.emit_line("let " + n.var + ": " + t + " = (" + min.code + ") as " + t + ";");
      bind_var(RustValue::named(n.var, t, false));
    } else {
      const std::string m = e.as_warp_value(RustValue(min)).code;
      e.emit_line("let " + n.var + ": WarpValue<" + t + "> = WarpValue::from_fn(|lane| (" + m + "[lane]) as " + t +
                  ");");
      bind_var(RustValue::named(n.var, t, true));
    }
  } else if (!varying) {
    f.shape = OpenFor::Shape::kUniform;
    e.emit_line("let mut " + n.live + " = " + n.parent + ";");
    e.emit_line("if (" + extent.code + ") > 0_i64 && (" + step.code + ") <= 0_i64 {");
    e.emit_line(kStepNotPositive);
    e.emit_line("}");
    e.emit_line("let mut " + n.offset + " = 0_i64;");
    e.emit_line("let mut " + n.iteration + " = 0_i64;");
    e.emit_line("while " + n.offset + " < (" + extent.code + ") {");
    ++e.indent;
    e.emit_line("if " + n.live + ".is_empty() { break; }");
    e.emit_line("ctx.set_active_mask(" + n.live + ");");
    e.emit_native_loop_enter("for", f.site, n.live, n.iteration);
    e.emit_line("let " + n.var + ": " + t + " = ((" + min.code + ").wrapping_add(" + n.offset + ")) as " + t + ";");
    bind_var(RustValue::named(n.var, t, false));
    f.step = step.code;
    f.extent = extent.code;
  } else {
    f.shape = OpenFor::Shape::kVarying;
    e.emit_line("let mut " + n.live + " = " + n.parent + ";");
    const std::string m = e.as_warp_value(RustValue(min)).code;
    const std::string x = e.as_warp_value(RustValue(extent)).code;
    const std::string s = e.as_warp_value(RustValue(step)).code;
    emit_varying_step_check(e, n, s, x + "[lane] > 0_i64 && ");
    e.emit_line("let mut " + n.offset + " = WarpValue::splat(0_i64);");
    e.emit_line("let mut " + n.iteration + " = 0_i64;");
    e.emit_line("loop {");
    ++e.indent;
    e.emit_line("let " + n.iteration_mask + " = " + n.offset + ".to_mask(|lane, value| " + n.live +
                ".contains(lane) && *value < " + x + "[lane]);");
    e.emit_line(n.live + " = " + n.iteration_mask + ";");
    e.emit_line("if " + n.live + ".is_empty() { break; }");
    e.emit_line("ctx.set_active_mask(" + n.live + ");");
    e.emit_native_loop_enter("for", f.site, n.live, n.iteration);
    e.emit_line("let " + n.var + ": WarpValue<" + t + "> = WarpValue::from_fn(|lane| (" + m + "[lane].wrapping_add(" +
                n.offset + "[lane])) as " + t + ");");
    bind_var(RustValue::named(n.var, t, true));
    f.step = s;
    f.extent = x;
  }
  return f;
}

// The lines after a body that lowered: the next iteration, the exit marker
// and the end of the iteration loop.
[[gnu::noinline]] void close_for_iteration(Emitter& e, const OpenFor& f) {
  const LoopNames& n = f.n;
  switch (f.shape) {
    case OpenFor::Shape::kNoTrip:
      return;
    case OpenFor::Shape::kOneTrip:
      e.emit_native_loop_exit("for", f.site, "WarpMask::EMPTY", "1_i64");
      return;
    case OpenFor::Shape::kUniform:
      e.emit_line(n.offset + " = " + n.offset + ".checked_add(" + f.step + ")" + std::string(kOffsetOverflow));
      e.emit_line(iteration_advance(n));
      e.emit_line("let " + n.next + " = if !" + n.live + ".is_empty() && " + n.offset + " < (" + f.extent +
                  ") { " + n.live + " } else { WarpMask::EMPTY };");
      e.emit_native_loop_exit("for", f.site, n.next, n.iteration);
      --e.indent;
      e.emit_line("}");
      return;
    case OpenFor::Shape::kVarying:
      e.emit_line("for lane in " + n.live + " {");
      e.emit_line("    " + n.offset + "[lane] = " + n.offset + "[lane].checked_add(" + f.step + "[lane])" +
                  std::string(kOffsetOverflow));
      e.emit_line("}");
      e.emit_line(iteration_advance(n));
      e.emit_line("let " + n.next + " = " + n.offset + ".to_mask(|lane, value| " + n.live +
                  ".contains(lane) && *value < " + f.extent + "[lane]);");
      e.emit_native_loop_exit("for", f.site, n.next, n.iteration);
      --e.indent;
      e.emit_line("}");
      return;
  }
}

// The loop variable's outer binding back and, after a body that lowered,
// the end of the loop.
[[gnu::noinline]] Result<std::monostate> close_for(Emitter& e, const tvm::vura::For& loop, OpenFor& f,
                                                   Result<std::monostate> shape) {
  e.restore_binding(loop->loop_var, std::move(f.outer));
  if (!shape.ok()) return shape;
  --e.indent;
  e.emit_line("}");
  e.emit_line("ctx.set_active_mask(" + f.n.parent + ");");
  return done();
}

}  // namespace

void Emitter::emit_native_loop_enter(std::string_view kind, int64_t site, std::string_view mask,
                                     std::optional<std::string_view> iteration) {
  const std::string name = "control::" + std::string(kind) + "_enter";
  if (kind == "for") {
    // The enter marker of a `for` iteration is no suspension point.
    emit_line(abi::call(name, {"warp", abi::site(static_cast<uint64_t>(site)), std::string(iteration.value_or(""))},
                        {}, true, false) +
              ";");
    return;
  }
  emit_suspend_line(abi::call(name, {"warp", abi::site(static_cast<uint64_t>(site)), lane_set(mask)}, {}, false,
                              false) +
                    ".await?;");
}

void Emitter::emit_native_loop_exit(std::string_view kind, int64_t site, std::string_view mask,
                                    std::optional<std::string_view> iteration) {
  abi::Texts arguments = {"warp", abi::site(static_cast<uint64_t>(site))};
  if (kind == "for") arguments.emplace_back(iteration.value_or(""));
  arguments.push_back(lane_set(mask));
  emit_suspend_line(abi::call("control::" + std::string(kind) + "_exit", arguments, {}, true, true) + ";");
}

Result<std::monostate> Emitter::emit_for(const tvm::vura::For& loop) {
  Result<OpenFor> opened = open_for(*this, loop);
  if (!opened.ok()) return std::move(opened).failure();
  OpenFor& f = opened.value();
  Result<std::monostate> shape = done();
  if (f.shape != OpenFor::Shape::kNoTrip) {
    // The body with the live mask innermost on the loop stack.
    loop_names.push_back(f.n.live);
    ++loop_depth;
    shape = emit_for_body(loop, f.permit, f.permit);
    --loop_depth;
    loop_names.pop_back();
    if (shape.ok()) close_for_iteration(*this, f);
  }
  return close_for(*this, loop, f, std::move(shape));
}

}  // namespace frontend::emit
