// `while` loops, loop transfers and returns. A transfer never jumps in the
// generated code: a break takes the active lanes out of the innermost
// loop's live mask, a continue only deactivates them, and the loop makes
// its live lanes active again at the start of every iteration.
#include <algorithm>
#include <string>
#include <utility>

#include "frontend/analyze/base/literals.h"
#include "frontend/emit/core/emitter.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace frontend::emit {

Result<std::monostate> Emitter::emit_while(const tvm::vura::While& loop) {
  Result<int64_t> site = static_op_id(loop);
  if (!site.ok()) return std::move(site).failure();
  const std::string name = control_name("while");
  const std::string parent = "parent_mask_" + name, live = "live_mask_" + name;
  const std::string iterations = "iterations_" + name, iteration_mask = "iteration_mask_" + name;
  // Kept for the end of the loop: breaks and continues empty the active mask, and without this
  // copy the code after the loop could not get its lanes back.
  emit_line("let " + parent + " = ctx.active_mask();");
  emit_line("let mut " + live + " = " + parent + ";");
  emit_line("let mut " + iterations + ": usize = 0;");
  emit_line("loop {");
  ++indent;
  // Also covers a loop reached with no active lanes, whose condition is then not evaluated at all.
  emit_line("if " + live + ".is_empty() { break; }");
  emit_line("ctx.set_active_mask(" + live + ");");
  // Evaluated afresh in every iteration, with the live lanes active.
  Result<RustValue> lowered = emit_expr(loop->condition);
  if (!lowered.ok()) return std::move(lowered).failure();
  Result<RustValue> coerced = coerce_value(std::move(lowered).value(), "bool", "while_condition");
  if (!coerced.ok()) return std::move(coerced).failure();
  const RustValue& condition = coerced.value();
  // `test` must end with the opening brace that the last line closes. The loop entry is reported
  // with an empty mask on the way out, so a failed condition still reaches the instrumentation.
  auto leave_when = [&](const std::string& test) {
    emit_line(test);
    emit_native_loop_enter("while", site.value(), "WarpMask::EMPTY");
    emit_line("    break;");
    emit_line("}");
  };
  // A uniform condition is one boolean for the whole warp: either every live lane goes on or the
  // loop ends, so the live mask needs no narrowing.
  if (!condition.varying) {
    leave_when("if !(" + condition.code + ") {");
  } else {
    if (!condition.mask) return Failure::unsupported("Varying while condition did not lower to WarpMask");
    // Lanes whose condition fails leave the loop for good.
    emit_line("let " + iteration_mask + " = " + live + " & " + condition.code + ";");
    leave_when("if " + iteration_mask + ".is_empty() {");
    // With lanes 0 to 3 live and the condition false in lane 3, both masks become {0, 1, 2}. If
    // lane 1 then breaks, the next iteration starts with {0, 2}.
    emit_line(live + " = " + iteration_mask + ";");
    emit_line("ctx.set_active_mask(" + iteration_mask + ");");
  }
  emit_native_loop_enter("while", site.value(), live);
  // `emit_break` finds its loop through the top of this stack. All the entries are taken off again
  // before the body's result is tested, so a failed body leaves the stacks balanced.
  loop_names.push_back(live);
  ++loop_depth;
  loop_flag_stacks[0].push_back(true);
  loop_flag_stacks[1].push_back(true);
  Result<std::monostate> body = emit_scoped(loop->body, nullptr);
  loop_flag_stacks[1].pop_back();
  loop_flag_stacks[0].pop_back();
  --loop_depth;
  loop_names.pop_back();
  if (!body.ok()) return body;
  emit_line(iterations + " += 1;");
  emit_native_loop_exit("while", site.value(), live);
  emit_line("if " + live + ".is_empty() {");
  emit_line("    break;");
  emit_line("}");
  --indent;
  emit_line("}");
  emit_line("ctx.set_active_mask(" + parent + ");");
  return done();
}

// Gives the text by which code at this point can assign the innermost live mask. Outside captures
// that is the variable itself; inside one it is a dereferenced parameter, and each enclosing
// capture hands the reference on to the next.
std::string Emitter::loop_live_mask() {
  const std::string& live = loop_names.back();
  std::string target = live;
  bool remapped = false;
  for (SplitEffects& frame : split_stack) {
    // The innermost loop was open outside the capture.
    if (loop_names.size() > frame.outer_loops) continue;
    // Such a capture cannot take the mask as a parameter; the failure is recorded on its frame and
    // the walk goes on.
    if (!frame.loop_flag) {
      frame.record_failure("helper would mutate an outer loop live mask");
      continue;
    }
    // The text names the capture's parameter.
    late.pin(frame.late_capture);
    auto mapped = std::find_if(frame.loop_transfers.begin(), frame.loop_transfers.end(),
                               [&](const auto& entry) { return entry.first == live; });
    // A second break in the same capture reuses the first one's parameter. Another would pass two
    // `&mut` borrows of one mask to a single call, which Rust rejects.
    if (mapped != frame.loop_transfers.end()) {
      target = mapped->second;
    } else {
      std::string parameter = control_name("split_loop_live_mask");
      // The first capture borrows the variable, "&mut live"; a capture nested in it already holds
      // a reference and reborrows it, "&mut *parameter".
      frame.set_argument({parameter, "&mut WarpMask", (remapped ? "&mut *" : "&mut ") + target});
      frame.loop_transfers.emplace_back(live, parameter);
      target = std::move(parameter);
    }
    remapped = true;
  }
  return remapped ? "*" + target : target;
}

Result<std::monostate> Emitter::emit_break() {
  if (loop_names.empty()) return Failure::unsupported("Break outside a generated loop");
  note_break();
  const std::string mask = loop_live_mask();
  // Must precede the clearing of the active mask, or nothing would be subtracted. With {0, 1, 2,
  // 3} live and {1, 3} active, {0, 2} stay live.
  emit_line(mask + " = " + mask + " - ctx.active_mask();");
  emit_line("ctx.set_active_mask(WarpMask::EMPTY);");
  return done();
}

Result<std::monostate> Emitter::emit_continue() {
  if (loop_names.empty()) return Failure::unsupported("Continue outside a generated loop");
  // The live mask is not touched, so a continue inside a capture needs no parameter for it.
  emit_line("ctx.set_active_mask(WarpMask::EMPTY);");
  return done();
}

Result<std::monostate> Emitter::emit_return(const tvm::vura::Return& stmt) {
  if (analyze::int_imm(stmt->value) != 0) {
    return Failure::unsupported("device kernels may only contain a successful return 0");
  }
  // Emptying the active mask would not end these lanes: the loop would activate its live lanes
  // again in the next iteration.
  if (!loop_names.empty()) return Failure::unsupported("Return from inside a generated loop is not implemented");
  // Checked when the kernel runs: a return reached with even one lane inactive becomes an error.
  emit_line("if ctx.active_mask() != WarpMask::FULL {");
  emit_line("    return Err(EngineError::message(\"kernel return requires a full warp\"));");
  emit_line("}");
  emit_line("ctx.set_active_mask(WarpMask::EMPTY);");
  return done();
}

}  // namespace frontend::emit
