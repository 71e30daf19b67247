// Helpers the nesting of the text calls for: a statement that would stand
// in more blocks than one function holds goes on in a function of its own,
// so that no input's depth takes a generated module past the nesting rustc
// builds (core/nesting.h). The helper lowers its statements at the level
// and nesting where they stand, as a synchronous root run does, and is
// never declined: every outer value crosses (by reference where it may, so
// that a name a movable capture around gives a value passes through), and
// it takes the live mask of each loop it leaves.
#include <string>
#include <utility>

#include "frontend/emit/core/emitter.h"
#include "frontend/emit/core/nesting.h"

namespace frontend::emit {

bool Emitter::needs_nested_helper() const {
  return !diagnostic && blocks + kBlocksOfOneStatement - helper_blocks > kHelperBlocks;
}

Result<std::monostate> Emitter::emit_nested_helper(const std::function<Result<std::monostate>()>& lower) {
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
  std::string name = numbered_name("kernel_" + std::to_string(kernel_index) + "_nested",
                                   static_cast<int64_t>(helper_counters.nested++));
  SplitHelper helper =
      CapturedSplitBody{std::move(captured), std::move(effects)}.into_helper(std::move(name), std::move(*parameters));
  helper.nested = true;
  emit_split_call(add_split_helper(std::move(helper)));
  return done();
}

}  // namespace frontend::emit
