// If and for splits: the branches of an if, a whole for statement or the
// body of a for statement captured and, when long enough, moved into split
// helpers; otherwise the checkpoint taken before the attempt is restored
// and the statement is lowered in place as if nothing had been tried.
#include <string>
#include <utility>

#include "frontend/analyze/base/literals.h"
#include "frontend/emit/core/emitter.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace frontend::emit {
namespace {

struct IfSplitRule {
  std::string_view name;
  uint64_t SplitThresholds::*threshold;
  bool by_reference;
  uint64_t HelperCounters::*counter;
};

// Indexed by IfSplitKind.
constexpr IfSplitRule kIfSplitRules[] = {
    {"root_if", &SplitThresholds::root_uniform_if_split_min_lines, false, &HelperCounters::root_if},
    {"inner_if", &SplitThresholds::inner_uniform_if_split_min_lines, true, &HelperCounters::inner_if},
    {"inner_varying_if", &SplitThresholds::inner_varying_if_split_min_lines, true, &HelperCounters::inner_varying_if},
};

std::string helper_name(const Emitter& e, std::string_view kind, uint64_t& counter) {
  return "kernel_" + std::to_string(e.kernel_index) + "_" + std::string(kind) + "_" + std::to_string(counter++);
}

// What became of a loop body or statement offered as an "inner_for" helper.
struct ForCapture {
  std::optional<SplitHelper> helper;  // made
  bool moved = false;                 // declined, its lines kept in place
};

// The capture made at `before` becomes a helper when it and the helpers
// made inside it reach `threshold`; declined, its lines stay as the
// lowering in its place where they are that, else the emitter goes back to
// `before`.
ForCapture offer_for_capture(Emitter& e, Checkpoint before, CapturedSplitBody body, uint64_t threshold) {
  std::optional<std::vector<SplitArgument>> parameters = e.split_arguments(body.effects);
  if (!parameters || body.lines.size() + nested_split_lines(e.split_helpers, before.split_helpers) < threshold) {
    if (e.can_move(body.effects, e.line_count_unrecorded())) {
      e.move_in_place(std::move(body));
      return ForCapture{std::nullopt, true};
    }
    e.restore_partition_checkpoint(std::move(before));
    e.settle_capture(body.effects, LateNumbers::Fate::kDiscarded);
    return ForCapture{};
  }
  e.settle_capture(body.effects, LateNumbers::Fate::kAdopted);
  std::string name = helper_name(e, "inner_for", e.helper_counters.inner_for);
  return ForCapture{e.add_split_helper(std::move(body).into_helper(std::move(name), std::move(*parameters))), false};
}

// The loop body captured: true when it became a helper (its call written)
// or its captured lines stand in place, false with the emitter as before
// the attempt. Kept out of `emit_for_body`, so that the frame each nesting
// level keeps stays small.
[[gnu::noinline]] Result<bool> split_for_body(Emitter& e, const tvm::vura::For& loop, bool transfer_permit,
                                              bool large, bool small) {
  Checkpoint before = e.partition_checkpoint();
  e.loop_flag_stacks[0].push_back(transfer_permit || large);
  e.loop_flag_stacks[1].push_back(e.loop_flag_stacks[1].back());
  Result<CapturedSplitBody> captured =
      e.capture_split(true, loop->body, nullptr, CaptureKind::kForBody, large && !transfer_permit);
  e.loop_flag_stacks[1].pop_back();
  e.loop_flag_stacks[0].pop_back();
  if (!captured.ok()) return std::move(captured).failure();
  const uint64_t threshold =
      small ? e.thresholds.inner_for_body_split_min_lines : e.thresholds.large_transfer_for_body_split_min_lines;
  ForCapture offered = offer_for_capture(e, std::move(before), std::move(captured).value(), threshold);
  if (offered.helper) e.emit_split_call(*offered.helper);
  return offered.helper || offered.moved;
}

}  // namespace

std::optional<int64_t> static_positive_for_extent(const tvm::vura::For& loop) {
  std::optional<int64_t> extent = analyze::int_imm(loop->extent);
  if (extent && *extent > 0) return extent;
  return std::nullopt;
}

Result<IfAttempt> Emitter::try_capture_if_split(const tvm::vura::IfThenElse& stmt, const tvm::vura::Stmt* previous,
                                                IfSplitKind kind) {
  const IfSplitRule& rule = kIfSplitRules[static_cast<size_t>(kind)];
  const CaptureKind capture_kind = kind == IfSplitKind::kRoot      ? CaptureKind::kOther
                                   : kind == IfSplitKind::kInner ? CaptureKind::kIf
                                                                 : CaptureKind::kVaryingIf;
  Checkpoint before = partition_checkpoint();
  const size_t start = line_count_unrecorded();
  IfAttempt attempt;
  // The branch construct of a varying if lowered in place draws its name
  // before its branches: drawn here, it counts only if the branches' lines
  // are kept in place.
  uint32_t construct = LateNumbers::kNone;
  if (kind == IfSplitKind::kInnerVarying) {
    construct = late.open_capture();
    attempt.construct_name = "branch_" + late.number(construct);
  }
  // In place each branch stands in the block its line opens (the if's, or
  // the one of its lanes), written after the capture.
  std::optional<StandingBlock> standing(std::in_place, *this);
  Result<CapturedSplitBody> then_case = capture_split(rule.by_reference, stmt->then_branch, previous, capture_kind);
  if (!then_case.ok()) return std::move(then_case).failure();
  std::optional<CapturedSplitBody> else_case;
  if (std::optional<tvm::vura::Stmt> branch = stmt->else_branch.value()) {
    Result<CapturedSplitBody> captured = capture_split(rule.by_reference, *branch, previous, capture_kind);
    if (!captured.ok()) return std::move(captured).failure();
    else_case = std::move(captured).value();
  }
  standing.reset();
  std::optional<std::vector<SplitArgument>> then_parameters = split_arguments(then_case.value().effects);
  std::optional<std::vector<SplitArgument>> else_parameters;
  if (else_case) else_parameters = split_arguments(else_case->effects);
  const size_t captured_lines = then_case.value().lines.size() + (else_case ? else_case->lines.size() : 0) +
                                nested_split_lines(split_helpers, before.split_helpers);
  const bool declined =
      !then_parameters || (else_case && !else_parameters) || captured_lines < thresholds.*rule.threshold;
  if (declined) {
    // In place the branches stand after the lines that open them: a uniform
    // if's one line, a varying one's five and the two that open a block.
    const size_t then_start = start + (kind == IfSplitKind::kInnerVarying ? 7 : 1);
    const size_t else_start =
        then_start + then_case.value().lines.size() + (kind == IfSplitKind::kInnerVarying ? 4 : 1);
    if (can_move(then_case.value().effects, then_start) && (!else_case || can_move(else_case->effects, else_start))) {
      if (construct != LateNumbers::kNone) late.settle(construct, LateNumbers::Fate::kAdopted);
      attempt.then_lines = std::move(then_case).value();
      attempt.else_lines = std::move(else_case);
      return attempt;
    }
    restore_partition_checkpoint(std::move(before));
  }
  const LateNumbers::Fate fate = declined ? LateNumbers::Fate::kDiscarded : LateNumbers::Fate::kAdopted;
  // Inner captures first: they opened last.
  if (else_case) settle_capture(else_case->effects, fate);
  settle_capture(then_case.value().effects, fate);
  if (construct != LateNumbers::kNone) {
    late.settle(construct, declined ? LateNumbers::Fate::kDiscarded : LateNumbers::Fate::kMoved);
  }
  attempt.construct_name.clear();
  if (declined) return attempt;
  const std::string prefix = helper_name(*this, rule.name, helper_counters.*rule.counter);
  attempt.split = IfSplit{
      add_split_helper(std::move(then_case).value().into_helper(prefix + "_then", std::move(*then_parameters))), {}};
  if (else_case) {
    attempt.split->else_helper =
        add_split_helper(std::move(*else_case).into_helper(prefix + "_else", std::move(*else_parameters)));
  }
  return attempt;
}

void Emitter::emit_if_split_calls(std::string_view condition, const SplitHelper& then_helper,
                                  const SplitHelper* else_helper) {
  emit_line("if " + std::string(condition) + " {");
  ++indent;
  emit_split_call(then_helper);
  --indent;
  if (else_helper != nullptr) {
    emit_line("} else {");
    ++indent;
    emit_split_call(*else_helper);
    --indent;
  }
  emit_line("}");
}

std::vector<std::string> Emitter::snapshot_split_call_arguments(const std::vector<SplitArgument>& parameters) {
  std::vector<std::string> texts;
  texts.reserve(parameters.size());
  for (const SplitArgument& parameter : parameters) {
    if (!parameter.needs_statement) {
      texts.push_back(parameter.value);
      continue;
    }
    std::string name = control_name("split_call_arg");
    emit_line("let " + name + ": " + parameter.type + " = " + parameter.value + ";");
    texts.push_back(std::move(name));
  }
  return texts;
}

Result<std::monostate> Emitter::emit_for_statement(const tvm::vura::For& loop) {
  // The loop lowered inside its own capture.
  if (capturing_loops.contains(loop)) return emit_for(loop);
  const bool inner_permitted = loop_depth == 0 || (!loop_flag_stacks[1].empty() && loop_flag_stacks[1].back());
  LevelAnswer level = place.level_compared(1);
  if (level.at() && inner_permitted && may_split()) return capture_for_statement(loop);
  // At a shallower level, a loop that may leave itself would be offered
  // whole: judged by a trial here.
  if (!place.watched() || !inner_permitted || !level.above() || !may_split()) {
    level.alike_either_way();
    return emit_for(loop);
  }
  return trial_for_statement(loop, std::move(level));
}

[[gnu::noinline]] Result<std::monostate> Emitter::capture_for_statement(const tvm::vura::For& loop) {
  Result<bool> transfers = contains_current_loop_transfer(loop->body);
  if (!transfers.ok()) return std::move(transfers).failure();
  if (!transfers.value()) return emit_for(loop);
  Checkpoint before = partition_checkpoint();
  capturing_loops.add(loop);
  Result<CapturedSplitBody> captured = capture_split(true, loop, nullptr, CaptureKind::kForStatement);
  capturing_loops.remove(loop);
  if (!captured.ok()) return std::move(captured).failure();
  ForCapture offered = offer_for_capture(*this, std::move(before), std::move(captured).value(),
                                         thresholds.inner_for_body_split_min_lines);
  if (offered.helper) emit_split_call(*offered.helper);
  if (offered.helper || offered.moved) return done();
  DeclinedPlace declined(*this);
  return emit_for(loop);
}

[[gnu::noinline]] Result<std::monostate> Emitter::trial_for_statement(const tvm::vura::For& loop, LevelAnswer level) {
  open_trial(!loop_flag_stacks[0].empty() && loop_flag_stacks[0].back());
  Result<std::monostate> lowered = emit_for(loop);
  const Trial trial = close_trial();
  if (!lowered.ok()) return lowered;
  // Answered while the loop was lowered. Only a loop that may leave itself
  // is offered at a shallower level, and one that would be declined there
  // is lowered as here.
  const bool* transfers = transfer_cache.get(loop->body);
  if (transfers == nullptr || !*transfers || trials_declined({&trial, 1}, thresholds.inner_for_body_split_min_lines)) {
    level.alike_either_way();
  }
  return lowered;
}

// A body that may break or continue its loop is "small" in a loop of at
// most `max_transfer_split_for_extent` static trips and judged like any
// other body; in a longer loop it is split only against the large
// threshold, and only up to `max_large_transfer_for_body_split_extent`
// trips unless the loop's transfer permit allows it.
Result<std::monostate> Emitter::emit_for_body(const tvm::vura::For& loop, bool transfer_permit, bool inner_permit) {
  loop_flag_stacks[0].push_back(transfer_permit);
  loop_flag_stacks[1].push_back(inner_permit);
  auto finish = [&](Result<std::monostate> result) {
    loop_flag_stacks[1].pop_back();
    loop_flag_stacks[0].pop_back();
    return result;
  };
  Result<bool> transfers = contains_current_loop_transfer(loop->body);
  if (!transfers.ok()) return finish(std::move(transfers).failure());
  const std::optional<int64_t> trips = static_positive_for_extent(loop);
  const bool small = !transfers.value() || (trips && *trips <= thresholds.max_transfer_split_for_extent);
  bool large = false;
  bool attempt = false;
  if (small) {
    attempt = place.level_at_least(1) && !(transfers.value() && !transfer_permit);
  } else {
    large = trips && *trips <= thresholds.max_large_transfer_for_body_split_extent;
    attempt = place.level_at_least(1) && (large || transfer_permit);
  }
  if (attempt && may_split()) {
    Result<bool> split = split_for_body(*this, loop, transfer_permit, large, small);
    if (!split.ok()) return finish(std::move(split).failure());
    if (split.value()) return finish(done());
    DeclinedPlace declined(*this);
    return finish(emit_scoped(loop->body, nullptr));
  }
  return finish(emit_scoped(loop->body, nullptr));
}

}  // namespace frontend::emit
