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

// The loop body or statement captured at `before` as an "inner_for" helper
// when it and the helpers made inside it reach `threshold`; otherwise the
// emitter goes back to `before`.
std::optional<SplitHelper> adopt_for_capture(Emitter& e, Checkpoint before, CapturedSplitBody body,
                                             uint64_t threshold) {
  std::optional<std::vector<SplitArgument>> parameters = e.split_arguments(body.effects);
  if (!parameters || body.lines.size() + nested_split_lines(e.split_helpers, before.split_helpers) < threshold) {
    e.restore_partition_checkpoint(std::move(before));
    e.settle_capture(body.effects, LateNumbers::Fate::kDiscarded);
    return std::nullopt;
  }
  e.settle_capture(body.effects, LateNumbers::Fate::kAdopted);
  std::string name = helper_name(e, "inner_for", e.helper_counters.inner_for);
  return e.add_split_helper(std::move(body).into_helper(std::move(name), std::move(*parameters)));
}

// The loop body captured and, when it becomes a helper, the call written:
// true then, false with the emitter as before the attempt. Kept out of
// `emit_for_body`, so that the frame each nesting level keeps stays small.
[[gnu::noinline]] Result<bool> split_for_body(Emitter& e, const tvm::vura::For& loop, bool transfer_permit,
                                              bool large, bool small) {
  Checkpoint before = e.partition_checkpoint();
  e.loop_flag_stacks[0].push_back(transfer_permit || large);
  e.loop_flag_stacks[1].push_back(e.loop_flag_stacks[1].back());
  Result<CapturedSplitBody> captured = e.capture_split(e.async_level + 1, true, loop->body, nullptr, true);
  e.loop_flag_stacks[1].pop_back();
  e.loop_flag_stacks[0].pop_back();
  if (!captured.ok()) return std::move(captured).failure();
  const uint64_t threshold =
      small ? e.thresholds.inner_for_body_split_min_lines : e.thresholds.large_transfer_for_body_split_min_lines;
  std::optional<SplitHelper> helper =
      adopt_for_capture(e, std::move(before), std::move(captured).value(), threshold);
  if (!helper) return false;
  e.emit_split_call(*helper);
  return true;
}

}  // namespace

std::optional<int64_t> static_positive_for_extent(const tvm::vura::For& loop) {
  std::optional<int64_t> extent = analyze::int_imm(loop->extent);
  if (extent && *extent > 0) return extent;
  return std::nullopt;
}

Result<std::optional<IfSplit>> Emitter::try_capture_if_split(const tvm::vura::IfThenElse& stmt,
                                                             const tvm::vura::Stmt* previous, IfSplitKind kind) {
  const IfSplitRule& rule = kIfSplitRules[static_cast<size_t>(kind)];
  const bool movable = kind != IfSplitKind::kRoot;
  Checkpoint before = partition_checkpoint();
  Result<CapturedSplitBody> then_case =
      capture_split(async_level + 1, rule.by_reference, stmt->then_branch, previous, movable);
  if (!then_case.ok()) return std::move(then_case).failure();
  std::optional<CapturedSplitBody> else_case;
  if (std::optional<tvm::vura::Stmt> branch = stmt->else_branch.value()) {
    Result<CapturedSplitBody> captured = capture_split(async_level + 1, rule.by_reference, *branch, previous, movable);
    if (!captured.ok()) return std::move(captured).failure();
    else_case = std::move(captured).value();
  }
  std::optional<std::vector<SplitArgument>> then_parameters = split_arguments(then_case.value().effects);
  std::optional<std::vector<SplitArgument>> else_parameters;
  if (else_case) else_parameters = split_arguments(else_case->effects);
  const size_t captured_lines = then_case.value().lines.size() + (else_case ? else_case->lines.size() : 0) +
                                nested_split_lines(split_helpers, before.split_helpers);
  const LateNumbers::Fate fate =
      !then_parameters || (else_case && !else_parameters) || captured_lines < thresholds.*rule.threshold
          ? LateNumbers::Fate::kDiscarded
          : LateNumbers::Fate::kAdopted;
  if (fate == LateNumbers::Fate::kDiscarded) restore_partition_checkpoint(std::move(before));
  // Inner captures first: they opened last.
  if (else_case) settle_capture(else_case->effects, fate);
  settle_capture(then_case.value().effects, fate);
  if (fate == LateNumbers::Fate::kDiscarded) return std::optional<IfSplit>();
  const std::string prefix = helper_name(*this, rule.name, helper_counters.*rule.counter);
  IfSplit split{add_split_helper(std::move(then_case).value().into_helper(prefix + "_then", std::move(*then_parameters))),
                {}};
  if (else_case) {
    split.else_helper = add_split_helper(std::move(*else_case).into_helper(prefix + "_else", std::move(*else_parameters)));
  }
  return std::optional<IfSplit>(std::move(split));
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

Result<std::optional<SplitHelper>> Emitter::try_capture_inner_for_statement_split(const tvm::vura::For& loop) {
  const bool inner_permitted = loop_depth == 0 || (!loop_flag_stacks[1].empty() && loop_flag_stacks[1].back());
  if (async_level != 1 || !inner_permitted || capturing_loops.contains(loop) || !may_split()) {
    return std::optional<SplitHelper>();
  }
  Result<bool> transfers = contains_current_loop_transfer(loop->body);
  if (!transfers.ok()) return std::move(transfers).failure();
  if (!transfers.value()) return std::optional<SplitHelper>();
  Checkpoint before = partition_checkpoint();
  capturing_loops.add(loop);
  Result<CapturedSplitBody> captured = capture_split(async_level + 1, true, loop, nullptr, true);
  capturing_loops.remove(loop);
  if (!captured.ok()) return std::move(captured).failure();
  return adopt_for_capture(*this, std::move(before), std::move(captured).value(),
                           thresholds.inner_for_body_split_min_lines);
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
    attempt = async_level != 0 && !(transfers.value() && !transfer_permit);
  } else {
    large = trips && *trips <= thresholds.max_large_transfer_for_body_split_extent;
    attempt = async_level != 0 && (large || transfer_permit);
  }
  if (attempt && may_split()) {
    Result<bool> split = split_for_body(*this, loop, transfer_permit, large, small);
    if (!split.ok()) return finish(std::move(split).failure());
    if (split.value()) return finish(done());
  }
  return finish(emit_scoped(loop->body, nullptr));
}

}  // namespace frontend::emit
