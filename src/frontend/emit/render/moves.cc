// Declined captures kept in place: the scopes of the lowering that gather
// what a capture's lines depend on, the trials that judge an attempt the
// lowering in place would make, and the move itself.
#include <algorithm>
#include <utility>

#include "frontend/emit/core/emitter.h"

namespace frontend::emit {
namespace {

// How far below the lowering in its place the capture's content stands.
int64_t level_shift(const SplitEffects& effects) {
  if (effects.kind == CaptureKind::kInnerRun) return 2 - static_cast<int64_t>(effects.outer_level);
  return 1;
}

int64_t nesting_shift(const SplitEffects& effects) {
  return effects.kind == CaptureKind::kForStatement || effects.kind == CaptureKind::kInnerRun ? 1 : 0;
}

}  // namespace

bool Emitter::may_split() const {
  const size_t around = split_stack.size() + declined_around;
  if (diagnostic || around >= split_cap) return false;
  if (around + 1 == split_cap) ++edge_answers;
  return true;
}

void Emitter::open_move_scope() {
  MoveScope scope;
  scope.outer = bindings_;
  scope.depth = split_stack.size();
  scope.edge_answers = edge_answers;
  place.open_scope(std::move(scope));
}

MoveScope Emitter::close_move_scope() { return place.close_scope(); }

void Emitter::note_lookup(const tvm_ffi::ObjectRef& var, const RustValue& value) {
  const bool identifier = is_rust_identifier(value.code) || LateNumbers::name_of(value.code);
  if (refused_by_reference(value, identifier)) place.note_refusal(var, late.opening());
}

void Emitter::note_break() { place.note_break(loop_names.size()); }

void Emitter::settle_capture(SplitEffects& effects, LateNumbers::Fate fate) {
  if (effects.late_capture != LateNumbers::kNone) late.settle(effects.late_capture, fate);
  if (fate == LateNumbers::Fate::kMoved) return;
  // Kept or given up: wherever the code around it moves, it is captured
  // (or tried) again there, from the same decisions.
  place.absorb_kept(effects.scope, effects.kind != CaptureKind::kInnerRun);
}

bool Emitter::can_move(const SplitEffects& effects, size_t offset) const {
  if (!keep_declined || effects.kind == CaptureKind::kOther || late.pinned(effects.late_capture)) return false;
  const MoveConstraints& c = effects.scope.constraints;
  const uint64_t target = analysis_capable ? thresholds.analysis_inner_async_split_target_lines
                                           : thresholds.inner_async_split_target_lines;
  const bool lines_hold = c.short_line < 0 || static_cast<uint64_t>(c.short_line) + offset < target;
  return c.level >= level_shift(effects) && c.nesting >= nesting_shift(effects) && lines_hold;
}

void Emitter::move_in_place(CapturedSplitBody body) {
  place.absorb_moved(body.effects.scope, level_shift(body.effects), nesting_shift(body.effects),
                     static_cast<int64_t>(lines_.size()));
  late.settle(body.effects.late_capture, LateNumbers::Fate::kMoved);
  // Its lines were counted as they were written.
  lines_.append_deeper(body.lines, indent - 1);
}

void Emitter::open_trial(bool loop_flag) {
  MoveScope trial;
  trial.outer = bindings_;
  trial.depth = split_stack.size();
  trial.edge_answers = edge_answers;
  trial.trial = true;
  trial.lines_start = lines_.size();
  trial.helpers_start = split_helpers.size();
  trial.loops = loop_names.size();
  trial.loop_flag = loop_flag;
  place.open_scope(std::move(trial));
}

Trial Emitter::close_trial() {
  MoveScope scope = place.close_scope();
  Trial trial;
  trial.lines = lines_.size() - scope.lines_start + nested_split_lines(split_helpers, scope.helpers_start);
  // What the opening of a capture moved in place or given up looked up was
  // never looked up there.
  trial.declined = std::any_of(scope.failing.begin(), scope.failing.end(),
                               [&](const MoveScope::Refusal& r) { return late.kept(r.opener); }) ||
                   (scope.break_loops == scope.loops && !scope.loop_flag);
  // Lowered in its place, a declined attempt has one more capture around
  // its statements.
  trial.settled = scope.constraints.settled() && edge_answers == scope.edge_answers;
  if (scope.constraints.long_line != MoveConstraints::kAny) {
    trial.long_line = scope.constraints.long_line - static_cast<int64_t>(scope.lines_start);
  }
  place.absorb_trial(scope);
  return trial;
}

bool Emitter::trials_declined(std::span<const Trial> trials, uint64_t threshold) const {
  const uint64_t target = analysis_capable ? thresholds.analysis_inner_async_split_target_lines
                                           : thresholds.inner_async_split_target_lines;
  // The capture lowers the same statements as the trial only when nothing
  // inside reads where it stands and every run tried or taken for the lines
  // before it still is; then what it would decline stays declined too.
  bool declined = false;
  uint64_t total = 0;
  for (const Trial& t : trials) {
    if (!t.settled || (t.long_line != MoveConstraints::kAny && static_cast<uint64_t>(t.long_line) < target)) {
      return false;
    }
    declined = declined || t.declined;
    total += t.lines;
  }
  return declined || total < threshold;
}

}  // namespace frontend::emit
