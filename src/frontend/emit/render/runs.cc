// Statement runs: stretches of consecutive statements lowered together
// and, when long enough, moved into one split helper. The kernel's
// top-level sequence is cut into synchronous and asynchronous root runs;
// a nested sequence inside a capture is cut into inner asynchronous runs.
// A run that does not become a helper is lowered again in place, with the
// text and names the lowering without the attempt gives.
#include <optional>
#include <string>
#include <utility>

#include "frontend/ir_queries.h"
#include "frontend/emit/core/emitter.h"
#include "tvm/ir/kind_table.h"
#include "tvm/ir/operands.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/stmt_nodes.h"

namespace frontend::emit {
namespace {

using tvm::ir::Kind;
using tvm::ir::is_kind;

enum class RunMode { kRootSync, kRootAsync, kInnerAsync };

struct CapturedRun {
  size_t count = 0;
  CapturedSplitBody body;
};

constexpr std::string_view kLanesRemain = "if !ctx.active_mask().is_empty() {";

// Lowers statements from `start` into a capture of their own while each
// keeps the run whole: a synchronous run takes no suspending statement, and
// no statement of a run may bind a variable or declare a buffer for the
// statements after it.
Result<CapturedRun> capture_run(Emitter& e, std::span<const tvm::vura::Stmt> items, size_t start,
                                const tvm::vura::Stmt* previous, RunMode mode, uint64_t target) {
  LineBuffer outer_lines = e.swap_lines({});
  const unsigned outer_indent = std::exchange(e.indent, 1);
  // A synchronous root run lowers at the level where it stands.
  const bool movable = mode == RunMode::kInnerAsync;
  const uint64_t outer_level = mode == RunMode::kRootSync ? e.place.enter_capture_deeper(0, movable)
                                                          : e.place.enter_capture_at(movable ? 2 : 1, movable);
  e.push_split_effects(mode != RunMode::kRootSync, movable ? CaptureKind::kInnerRun : CaptureKind::kOther);
  e.split_stack.back().outer_level = outer_level;
  size_t count = 0;
  unsigned guards = 0;
  // A guard opened after the last statement taken: the run in place opens
  // none there.
  bool trailing_guard = false;
  std::optional<Failure> failure;
  for (size_t i = start; i < items.size() && !is_run_excluded(items[i]); ++i) {
    Checkpoint before = e.partition_checkpoint();
    const size_t lines_before = e.line_count_unrecorded();
    const uint64_t suspensions_before = e.split_stack.back().suspensions;
    e.place.nest();
    Result<std::monostate> lowered = e.emit_stmt(items[i], previous);
    e.place.unnest();
    if (!lowered.ok()) {
      failure = std::move(lowered).failure();
      break;
    }
    const bool belongs = (mode != RunMode::kRootSync || e.split_stack.back().suspensions == suspensions_before) &&
                         !e.bindings_changed_since(before) &&
                         e.scoped_buffers.size() == before.scoped_buffers.size();
    if (!belongs) {
      e.restore_partition_checkpoint(std::move(before));
      e.truncate_lines(lines_before);
      break;
    }
    previous = &items[i];
    if (mode == RunMode::kInnerAsync) {
      Result<bool> transfers = e.contains_current_loop_transfer(items[i]);
      if (!transfers.ok()) {
        failure = std::move(transfers).failure();
        break;
      }
      trailing_guard = transfers.value() && i + 1 < items.size();
      if (trailing_guard) {
        // A guard past the blocks one function holds ends the run: the
        // sequence goes on in a nested helper after it.
        if (e.needs_nested_helper(1)) {
          trailing_guard = false;
          ++count;
          break;
        }
        e.emit_line(kLanesRemain);
        ++e.indent;
        ++guards;
      }
    }
    ++count;
    // An asynchronous root run grows until it has suspended at least once.
    // Its own lines, which it writes alike wherever it stands.
    const bool unsuspended = mode == RunMode::kRootAsync && e.split_stack.back().suspensions == 0;
    if (e.line_count_unrecorded() >= target && !unsuspended) break;
  }
  for (bool innermost = true; guards > 0; --guards, innermost = false) {
    --e.indent;
    // A guard opened after the last statement taken closes with nothing in
    // it, where the run in place opens none.
    if (innermost && trailing_guard) {
      e.emit_capture_line("}");
    } else {
      e.emit_line("}");
    }
  }
  SplitEffects effects = std::move(e.split_stack.back());
  e.split_stack.pop_back();
  effects.scope = e.close_move_scope();
  LineBuffer captured = e.swap_lines(std::move(outer_lines));
  e.indent = outer_indent;
  e.place.leave_capture(outer_level);
  if (failure) return std::move(*failure);
  return CapturedRun{count, CapturedSplitBody{std::move(captured), std::move(effects)}};
}

// Names the helper after its kind and counter, records it and calls it in
// place of the run.
void publish_run(Emitter& e, std::string_view kind, uint64_t& counter, CapturedSplitBody body,
                 std::vector<SplitArgument> parameters) {
  std::string name = "kernel_" + std::to_string(e.kernel_index) + "_" + std::string(kind) + "_" +
                     std::to_string(counter++);
  e.emit_split_call(e.add_split_helper(std::move(body).into_helper(std::move(name), std::move(parameters))));
}

Result<std::monostate> reemit_run(Emitter& e, std::span<const tvm::vura::Stmt> items, size_t start, size_t count,
                                  const tvm::vura::Stmt* previous) {
  for (size_t i = start; i < start + count; ++i) {
    Result<std::monostate> item = e.emit_stmt(items[i], i == start ? previous : &items[i - 1]);
    if (!item.ok()) return item;
  }
  return done();
}

// A rejected inner run in place; the statements after one that may leave
// the current loop run only while lanes remain.
Result<size_t> inner_async_fallback(Emitter& e, std::span<const tvm::vura::Stmt> items, size_t start, size_t count,
                                    const tvm::vura::Stmt* previous) {
  bool transfers = false;
  for (size_t i = start; i < start + count && !transfers; ++i) {
    Result<bool> item = e.contains_current_loop_transfer(items[i]);
    if (!item.ok()) return std::move(item).failure();
    transfers = item.value();
  }
  Result<std::monostate> lowered = transfers ? e.emit_loop_sequence_items(items.subspan(start, count), previous)
                                             : reemit_run(e, items, start, count, previous);
  if (!lowered.ok()) return std::move(lowered).failure();
  return count;
}

bool is_anchor_node(void* context, const tvm_ffi::ObjectRef& node) {
  const int32_t index = node.type_index();
  return is_kind(index, Kind::For) || is_kind(index, Kind::While) ||
         static_cast<const Emitter*>(context)->suspending_calls.contains(node);
}

tvm_ffi::ObjectRef borrowed(const TVMFFIObject* object) {
  return tvm_ffi::ObjectRef::borrow(const_cast<TVMFFIObject*>(object));
}

// Whether the operands on `stack` (and under them) hold an anchor: the
// common expression kinds hold no statement and are read in place, any
// other object is walked whole.
bool operands_hold_anchor(Emitter& e, std::vector<const TVMFFIObject*> stack) {
  return tvm::ir::walk_operands(
      std::move(stack), [](void* e, const TVMFFIObject* object) { return is_anchor_node(e, borrowed(object)); },
      [](void* e, const TVMFFIObject* object) { return any_node(borrowed(object), &is_anchor_node, e); }, &e);
}

// Whether the statement holds a loop or a suspending call, walked once per
// statement and only until the first. A store or an evaluation (the most
// common statements, and the most numerous) has its operands read in place.
Result<bool> is_run_anchor(Emitter& e, const tvm::vura::Stmt& stmt) {
  if (const bool* cached = e.run_anchor_cache.get(stmt)) return *cached;
  bool anchor = false;
  try {
    const int32_t index = stmt.type_index();
    // Neither is a loop or a call itself.
    std::vector<const TVMFFIObject*> operands;
    auto add = [&](tvm_ffi::AnyView operand) {
      if (operand.is_object()) operands.push_back(operand.object());
    };
    if (index == tvm::ir::type_index(Kind::BufferStore)) {
      const auto* store = reinterpret_cast<const tvm::vura::BufferStoreObj*>(stmt.get());
      add(tvm_ffi::AnyView(store->value));
      for (tvm_ffi::AnyView item : store->indices) add(item);
      anchor = operands_hold_anchor(e, std::move(operands));
    } else if (index == tvm::ir::type_index(Kind::Evaluate)) {
      add(tvm_ffi::AnyView(reinterpret_cast<const tvm::vura::EvaluateObj*>(stmt.get())->value));
      anchor = operands_hold_anchor(e, std::move(operands));
    } else {
      anchor = any_node(stmt, &is_anchor_node, &e);
    }
  } catch (const tvm_ffi::Error& error) {
    return Failure::host(error);
  }
  e.run_anchor_cache.set(stmt, anchor);
  return anchor;
}

// The statements from `start` were captured as a run before and not split.
bool failed_before(const Emitter& e, std::span<const tvm::vura::Stmt> items, size_t start) {
  const std::vector<tvm::vura::Stmt>* failed = e.failed_runs.get(items[start]);
  if (failed == nullptr || failed->size() > items.size() - start) return false;
  for (size_t k = 0; k < failed->size(); ++k) {
    if (!(*failed)[k].same_as(items[start + k])) return false;
  }
  return true;
}

// Where the last anchor scan over a sequence stopped: at an anchor, or at a
// statement no run extends over (or the end). The statements between a
// start and `stop` hold no anchor, so a later start up to `stop` has the
// same answer, and a long sequence is scanned once rather than once per
// start.
struct AnchorScan {
  bool scanned = false;
  size_t stop = 0;
  bool anchor = false;  // items[stop] is an anchor
};

// Whether a loop or a suspending call lies between `start` and the next
// statement no run extends over. Starts never decrease within a sequence.
Result<bool> anchor_ahead(Emitter& e, std::span<const tvm::vura::Stmt> items, size_t start, AnchorScan& scan) {
  if (scan.scanned && start <= scan.stop) return scan.anchor;
  size_t i = start;
  bool anchor = false;
  for (; i < items.size() && !is_run_excluded(items[i]); ++i) {
    Result<bool> item = is_run_anchor(e, items[i]);
    if (!item.ok()) return std::move(item).failure();
    anchor = item.value();
    if (anchor) break;
  }
  scan = AnchorScan{true, i, anchor};
  return anchor;
}

// An inner asynchronous run from `start`: the number of statements taken,
// 0 when none was formed.
Result<size_t> emit_inner_async_run(Emitter& e, std::span<const tvm::vura::Stmt> items, size_t start,
                                    const tvm::vura::Stmt* previous, AnchorScan& scan) {
  if (is_run_excluded(items[start])) return size_t{0};
  if (!e.may_split()) return size_t{0};
  const uint64_t target = e.analysis_capable ? e.thresholds.analysis_inner_async_split_target_lines
                                             : e.thresholds.inner_async_split_target_lines;
  Result<bool> ahead = anchor_ahead(e, items, start, scan);
  if (!ahead.ok()) return std::move(ahead).failure();
  const bool anchor = ahead.value();
  // Without loops or suspending calls a run is only worth it once the
  // enclosing body is long.
  if (!anchor && !e.lines_reach(target)) return size_t{0};
  if (failed_before(e, items, start)) {
    Emitter::DeclinedPlace declined(e);
    return inner_async_fallback(e, items, start, e.failed_runs.get(items[start])->size(), previous);
  }
  Checkpoint before = e.partition_checkpoint();
  const size_t enclosing_lines = e.line_count_unrecorded();
  Result<CapturedRun> run = capture_run(e, items, start, previous, RunMode::kInnerAsync, target);
  if (!run.ok()) return std::move(run).failure();
  CapturedRun& captured = run.value();
  if (captured.count == 0) {
    e.restore_partition_checkpoint(std::move(before));
    e.settle_capture(captured.body.effects, LateNumbers::Fate::kDiscarded);
    return size_t{0};
  }
  std::optional<std::vector<SplitArgument>> parameters = e.split_arguments(captured.body.effects);
  // Once the lines before it reach the target a run needs one line, else
  // the minimum: the line position is read where the two may differ.
  const size_t own_lines = captured.body.lines.size();
  const uint64_t least = e.thresholds.inner_async_split_min_lines;
  std::optional<PendingAnswer> reached;
  if (parameters && (own_lines < least || own_lines == 0)) reached.emplace(e.lines_reach_pending(target));
  const uint64_t minimum = reached && reached->yes() ? 1 : least;
  if (own_lines < minimum || !parameters) {
    // A declined run is remembered: wherever its statements are lowered
    // again it is lowered in place untried, so the lines too few before it
    // decided nothing a move would turn.
    if (reached && !reached->yes()) reached->alike_either_way();
    e.failed_runs.set(items[start], std::vector<tvm::vura::Stmt>(items.begin() + static_cast<std::ptrdiff_t>(start),
                                                                 items.begin() + static_cast<std::ptrdiff_t>(
                                                                                     start + captured.count)));
    // Lowered in place, the statements come out as they did in the run.
    if (e.can_move(captured.body.effects, enclosing_lines)) {
      e.move_in_place(std::move(captured.body));
      return captured.count;
    }
    e.restore_partition_checkpoint(std::move(before));
    e.settle_capture(captured.body.effects, LateNumbers::Fate::kDiscarded);
    Emitter::DeclinedPlace declined(e);
    return inner_async_fallback(e, items, start, captured.count, previous);
  }
  e.settle_capture(captured.body.effects, LateNumbers::Fate::kAdopted);
  publish_run(e, "inner_async", e.helper_counters.inner_async, std::move(captured.body), std::move(*parameters));
  return captured.count;
}

}  // namespace

bool is_run_excluded(const tvm::vura::Stmt& stmt) {
  const int32_t index = stmt.type_index();
  return is_kind(index, Kind::AttrStmt) || is_kind(index, Kind::SeqStmt) || is_kind(index, Kind::ScopeIdDefStmt) ||
         is_kind(index, Kind::Bind);
}

Result<size_t> Emitter::emit_root_run(std::span<const tvm::vura::Stmt> items, size_t start,
                                      const tvm::vura::Stmt* previous, bool asynchronous) {
  if (is_run_excluded(items[start]) || !may_split()) return size_t{0};
  Checkpoint before = partition_checkpoint();
  const size_t helpers_before = split_helpers.size();
  const uint64_t target =
      asynchronous ? thresholds.root_async_split_target_lines : thresholds.root_sync_split_target_lines;
  Result<CapturedRun> run =
      capture_run(*this, items, start, previous, asynchronous ? RunMode::kRootAsync : RunMode::kRootSync, target);
  if (!run.ok()) return std::move(run).failure();
  CapturedRun& captured = run.value();
  if (captured.count == 0) {
    restore_partition_checkpoint(std::move(before));
    settle_capture(captured.body.effects, LateNumbers::Fate::kDiscarded);
    return size_t{0};
  }
  std::optional<std::vector<SplitArgument>> parameters = split_arguments(captured.body.effects);
  const size_t own_lines = captured.body.lines.size();
  const bool split =
      parameters &&
      (asynchronous ? own_lines + nested_split_lines(split_helpers, helpers_before) >=
                              thresholds.root_async_split_min_lines &&
                          captured.body.effects.suspensions != 0
                    : own_lines >= thresholds.root_sync_split_min_lines);
  settle_capture(captured.body.effects, split ? LateNumbers::Fate::kAdopted : LateNumbers::Fate::kDiscarded);
  if (split) {
    publish_run(*this, asynchronous ? "root_async" : "root_sync",
                asynchronous ? helper_counters.root_async : helper_counters.root_sync, std::move(captured.body),
                std::move(*parameters));
    return captured.count;
  }
  restore_partition_checkpoint(std::move(before));
  DeclinedPlace declined(*this);
  Result<std::monostate> again = reemit_run(*this, items, start, captured.count, previous);
  if (!again.ok()) return std::move(again).failure();
  return captured.count;
}

Result<std::monostate> Emitter::emit_inner_sequence(std::span<const tvm::vura::Stmt> items,
                                                    const tvm::vura::Stmt* previous) {
  ScopeSnapshot scope = scope_snapshot();
  Result<std::monostate> result = done();
  // One guard per statement that may leave the current loop: the rest of
  // the sequence runs inside it.
  unsigned guards = 0;
  AnchorScan scan;
  for (size_t i = 0; i < items.size();) {
    Result<size_t> run = emit_inner_async_run(*this, items, i, previous, scan);
    if (!run.ok()) {
      result = std::move(run).failure();
      break;
    }
    size_t taken = run.value();
    if (taken == 0) {
      result = emit_stmt(items[i], previous);
      if (!result.ok()) break;
      taken = 1;
    }
    previous = &items[i + taken - 1];
    bool transfers = false;
    for (size_t k = i; k < i + taken && !transfers; ++k) {
      Result<bool> item = contains_current_loop_transfer(items[k]);
      if (!item.ok()) {
        result = std::move(item).failure();
        break;
      }
      transfers = item.value();
    }
    if (!result.ok()) break;
    i += taken;
    if (transfers && i < items.size()) {
      emit_line(kLanesRemain);
      ++indent;
      ++guards;
      // Past the blocks one function holds, the rest goes on in a helper.
      if (needs_nested_helper()) {
        const tvm::vura::Stmt* last = previous;
        result = emit_nested_helper([&] { return emit_inner_sequence(items.subspan(i), last); });
        break;
      }
    }
  }
  // Lines written before a failure stay for the statement entry to drop;
  // the indentation is put back either way.
  blocks -= guards;
  for (; guards > 0; --guards) {
    --indent;
    if (result.ok()) emit_line("}");
  }
  restore_scope(std::move(scope));
  return result;
}

}  // namespace frontend::emit
