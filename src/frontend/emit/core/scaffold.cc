// Split captures and partition checkpoints: opening a capture over the
// current bindings, lowering one statement into it, and undoing a rejected
// attempt so that it leaves no trace in the names or the state.
#include "frontend/emit/core/scaffold.h"

#include <algorithm>

#include "frontend/emit/core/emitter.h"

namespace frontend::emit {

size_t SplitEffects::set_argument(SplitArgument argument, uint32_t opener) {
  auto same_name = [&](const SplitArgument& a) { return a.name == argument.name; };
  auto it = std::find_if(arguments.begin(), arguments.end(), same_name);
  if (it != arguments.end()) {
    *it = std::move(argument);
    return static_cast<size_t>(it - arguments.begin());
  }
  arguments.push_back(std::move(argument));
  givings.push_back(Giving{arguments.size() - 1, opener});
  return arguments.size() - 1;
}

void SplitEffects::record_failure(std::string message, uint32_t opener) {
  if (opener != LateNumbers::kNone) {
    failing_openers.push_back(opener);
  } else if (!failure) {
    failure = std::move(message);
  }
}

void Emitter::push_split_effects(bool by_reference, CaptureKind kind, bool nested) {
  SplitEffects capture;
  capture.kind = kind;
  capture.nested = nested;
  if (kind != CaptureKind::kOther) capture.late_capture = late.open_capture();
  capture.outer_bindings = bindings_;
  // The outer values as the enclosing captures see them: looking them up
  // makes them arguments of those captures too, given by this opening. A
  // nested helper and the captures inside it take the values from outside
  // it only as they are used: a nest of such helpers thousands deep passes
  // each value only through the helpers that use it.
  if (!nested) {
    const SplitEffects* nested_around = nullptr;
    for (auto it = split_stack.rbegin(); it != split_stack.rend() && nested_around == nullptr; ++it) {
      if (it->nested) nested_around = &*it;
    }
    const uint32_t outer_opening = late.begin_opening(capture.late_capture);
    capture.outer_bindings.for_each([&](const tvm_ffi::ObjectRef& var, const RustValue&) {
      if (nested_around != nullptr && nested_around->outer_bindings.contains(var)) return;
      if (!lookup_variable(var)) throw tvm_ffi::Error("RuntimeError", "bound variable");
    });
    late.end_opening(outer_opening);
  }
  for (const auto& [buffer, name] : scoped_buffers) capture.reserved_names.push_back(name);
  capture.outer_loops = loop_names.size();
  capture.by_reference = by_reference;
  // A nested helper takes the live mask of every loop it leaves: it is
  // never declined, whatever the permits say.
  capture.loop_flag = nested || (!loop_flag_stacks[0].empty() && loop_flag_stacks[0].back());
  // A for body's capture with its own flag on top: lowered in its place,
  // this capture would take another flag.
  if (!nested && !split_stack.empty()) {
    const SplitEffects& around = split_stack.back();
    if (around.flag_differs && loop_flag_stacks[0].size() == around.flag_depth) late.pin(around.late_capture);
  }
  open_move_scope();
  while (!unnested_captures_.empty() && unnested_captures_.back() >= split_stack.size()) unnested_captures_.pop_back();
  if (!nested) unnested_captures_.push_back(split_stack.size());
  split_stack.push_back(std::move(capture));
}

Checkpoint Emitter::partition_checkpoint() const {
  std::vector<SplitGathered> gathered(split_stack.begin(), split_stack.end());
  std::optional<analyze::CallBudget::Spent> budget;
  if (ctx.lowers_once) budget = ctx.budget.spent();
  return Checkpoint{families,        scoped_buffers,    std::move(gathered), bindings_,
                    temp_counter,    helper_counters,   write_counter,       split_helpers.size(),
                    late.position(), std::move(budget), blocks};
}

const SplitHelper& Emitter::add_split_helper(SplitHelper helper) {
  helper.marked = MarkedView::hold(helper_texts, helper.lines);
  helper.held_lines = helper.lines.size();
  // Taken out, so that the text's memory goes too (assigning an empty
  // buffer would keep it).
  (void)std::move(helper.lines).take_text();
  return split_helpers.emplace_back(std::move(helper));
}

void Emitter::restore_partition_checkpoint(Checkpoint checkpoint) {
  temp_counter = checkpoint.temp_counter;
  blocks = checkpoint.blocks;
  helper_counters = checkpoint.helper_counters;
  write_counter = checkpoint.write_counter;
  late.truncate(checkpoint.late_numbers);
  // The lowering since the checkpoint is thrown away, to be done again.
  if (checkpoint.budget) ctx.budget.give_back(*std::move(checkpoint.budget));
  // Newest first, so that the helpers made again take up their bytes.
  while (split_helpers.size() > checkpoint.split_helpers) {
    if (split_helpers.back().marked) split_helpers.back().marked->take_back(helper_texts);
    split_helpers.pop_back();
  }
  families = std::move(checkpoint.families);
  bindings_ = std::move(checkpoint.bindings);
  scoped_buffers = std::move(checkpoint.scoped_buffers);
  if (split_stack.size() != checkpoint.split_stack.size()) {
    throw tvm_ffi::Error("RuntimeError", "split effects changed depth across a checkpoint");
  }
  for (size_t i = 0; i < split_stack.size(); ++i) {
    static_cast<SplitGathered&>(split_stack[i]) = std::move(checkpoint.split_stack[i]);
  }
}

Result<CapturedSplitBody> Emitter::capture_split(bool by_reference, const tvm::vura::Stmt& stmt,
                                                 const tvm::vura::Stmt* previous, CaptureKind kind,
                                                 bool flag_differs) {
  LineBuffer outer_lines = std::exchange(lines_, {});
  unsigned outer_indent = std::exchange(indent, 1);
  const uint64_t outer_level = place.enter_capture_deeper(1, kind != CaptureKind::kOther);
  push_split_effects(by_reference, kind);
  split_stack.back().outer_level = outer_level;
  split_stack.back().flag_depth = loop_flag_stacks[0].size();
  split_stack.back().flag_differs = flag_differs;
  Result<std::monostate> lowered = emit_scoped(stmt, previous);
  if (split_stack.empty()) throw tvm_ffi::Error("RuntimeError", "split effects");
  SplitEffects effects = std::move(split_stack.back());
  split_stack.pop_back();
  effects.scope = close_move_scope();
  LineBuffer captured = std::exchange(lines_, std::move(outer_lines));
  indent = outer_indent;
  place.leave_capture(outer_level);
  if (!lowered.ok()) return std::move(lowered).failure();
  return CapturedSplitBody{std::move(captured), std::move(effects)};
}

}  // namespace frontend::emit
