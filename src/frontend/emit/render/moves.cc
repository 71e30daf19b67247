// Declined captures kept in place: the scopes of the lowering that gather
// what a capture's lines depend on, the trials that judge an attempt the
// lowering in place would make, and the move itself.
#include <algorithm>
#include <utility>

#include "frontend/emit/core/emitter.h"

namespace frontend::emit {
namespace {

constexpr int64_t kAny = MoveConstraints::kAny;

// The slack left after the context moves `shift` down (up when negative).
int64_t after_shift(int64_t slack, int64_t shift) { return slack == kAny ? kAny : slack - shift; }

bool known_refusal(const MoveScope& scope, const MoveScope::Refusal& refusal) {
  return std::any_of(scope.failing.begin(), scope.failing.end(), [&](const MoveScope::Refusal& r) {
    return r.opener == refusal.opener && r.var.same_as(refusal.var);
  });
}

void take_failing(MoveScope& into, const MoveScope& from) {
  for (const MoveScope::Refusal& refusal : from.failing) {
    if (into.outer.contains(refusal.var) && !known_refusal(into, refusal)) into.failing.push_back(refusal);
  }
  into.break_loops = std::min(into.break_loops, from.break_loops);
}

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
  scope.outer = bindings;
  scope.depth = split_stack.size();
  scope.edge_answers = edge_answers;
  move_scopes.push_back(std::move(scope));
}

MoveScope Emitter::close_move_scope() {
  MoveScope scope = std::move(move_scopes.back());
  move_scopes.pop_back();
  return scope;
}

void Emitter::constrain_level(int64_t slack) {
  if (!move_scopes.empty()) move_scopes.back().constraints.level = std::min(move_scopes.back().constraints.level, slack);
}

void Emitter::constrain_nesting(int64_t slack) {
  if (!move_scopes.empty()) {
    move_scopes.back().constraints.nesting = std::min(move_scopes.back().constraints.nesting, slack);
  }
}

void Emitter::note_run_lines(bool tried, size_t at) {
  if (move_scopes.empty()) return;
  MoveConstraints& c = move_scopes.back().constraints;
  if (tried) {
    c.long_line = std::min(c.long_line, static_cast<int64_t>(at));
  } else {
    c.short_line = std::max(c.short_line, static_cast<int64_t>(at));
  }
}

void Emitter::note_lookup(const tvm_ffi::ObjectRef& var, const RustValue& value) {
  MoveScope& scope = move_scopes.back();
  const bool identifier = is_rust_identifier(value.code) || LateNumbers::name_of(value.code);
  if (!scope.outer.contains(var) || !refused_by_reference(value, identifier)) return;
  const MoveScope::Refusal refusal{var, opening_capture};
  if (!known_refusal(scope, refusal)) scope.failing.push_back(refusal);
}

void Emitter::note_break() {
  if (!move_scopes.empty()) move_scopes.back().break_loops = std::min(move_scopes.back().break_loops, loop_names.size());
}

void Emitter::settle_capture(SplitEffects& effects, LateNumbers::Fate fate) {
  if (effects.late_capture != LateNumbers::kNone) late.settle(effects.late_capture, fate, control_counter);
  if (fate == LateNumbers::Fate::kMoved || move_scopes.empty()) return;
  // Kept or given up: wherever the code around it moves, it is captured
  // (or tried) again there, from the same decisions.
  MoveScope& parent = move_scopes.back();
  const MoveConstraints& c = effects.scope.constraints;
  if (effects.kind != CaptureKind::kInnerRun) parent.constraints.level = std::min(parent.constraints.level, c.level);
  parent.constraints.nesting = std::min(parent.constraints.nesting, c.nesting);
  take_failing(parent, effects.scope);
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
  const auto offset = static_cast<int64_t>(lines.size());
  if (!move_scopes.empty()) {
    MoveScope& parent = move_scopes.back();
    const MoveConstraints& c = body.effects.scope.constraints;
    parent.constraints.level = std::min(parent.constraints.level, after_shift(c.level, level_shift(body.effects)));
    parent.constraints.nesting =
        std::min(parent.constraints.nesting, after_shift(c.nesting, nesting_shift(body.effects)));
    if (c.short_line >= 0) parent.constraints.short_line = std::max(parent.constraints.short_line, c.short_line + offset);
    if (c.long_line != kAny) parent.constraints.long_line = std::min(parent.constraints.long_line, c.long_line + offset);
    take_failing(parent, body.effects.scope);
  }
  late.settle(body.effects.late_capture, LateNumbers::Fate::kMoved, control_counter);
  // Its lines were counted as they were written.
  lines.append_deeper(body.lines, indent - 1);
}

void Emitter::open_trial(bool loop_flag) {
  open_move_scope();
  MoveScope& trial = move_scopes.back();
  trial.trial = true;
  trial.lines_start = lines.size();
  trial.helpers_start = split_helpers.size();
  trial.loops = loop_names.size();
  trial.loop_flag = loop_flag;
}

Trial Emitter::close_trial() {
  MoveScope scope = close_move_scope();
  Trial trial;
  trial.lines = lines.size() - scope.lines_start + nested_split_lines(split_helpers, scope.helpers_start);
  // What the opening of a capture moved in place or given up looked up was
  // never looked up there.
  trial.declined = std::any_of(scope.failing.begin(), scope.failing.end(),
                               [&](const MoveScope::Refusal& r) { return late.kept(r.opener); }) ||
                   (scope.break_loops == scope.loops && !scope.loop_flag);
  // Lowered in its place, a declined attempt has one more capture around
  // its statements.
  trial.settled = scope.constraints.settled() && edge_answers == scope.edge_answers;
  if (scope.constraints.long_line != kAny) {
    trial.long_line = scope.constraints.long_line - static_cast<int64_t>(scope.lines_start);
  }
  if (!move_scopes.empty()) {
    MoveScope& parent = move_scopes.back();
    const MoveConstraints& c = scope.constraints;
    parent.constraints.level = std::min(parent.constraints.level, c.level);
    parent.constraints.nesting = std::min(parent.constraints.nesting, c.nesting);
    parent.constraints.short_line = std::max(parent.constraints.short_line, c.short_line);
    parent.constraints.long_line = std::min(parent.constraints.long_line, c.long_line);
    take_failing(parent, scope);
  }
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
    if (!t.settled || (t.long_line != kAny && static_cast<uint64_t>(t.long_line) < target)) return false;
    declined = declined || t.declined;
    total += t.lines;
  }
  return declined || total < threshold;
}

}  // namespace frontend::emit
