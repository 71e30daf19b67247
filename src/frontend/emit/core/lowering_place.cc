/*
 * Tracks the indentation level and expression nesting at which code is being lowered, and notes
 * how far that place could move before an answer already given would change. Questions record
 * their slack in the innermost open scope, either at once or when a PendingReport is destroyed. A
 * closed scope is handed back to the caller, whose absorb call folds it into the parent. Folding
 * keeps the tightest bound: the minimum for level, nesting and reached line counts, the maximum
 * for line counts that fell short.
 */
#include "frontend/emit/core/lowering_place.h"

#include <algorithm>
#include <string>
#include <utility>

#include "ffi/error.h"

namespace frontend::emit {
namespace {

constexpr int64_t kAny = MoveConstraints::kAny;
constexpr uint32_t kNoScope = UINT32_MAX;
constexpr PendingReport::Read kLevelRead = PendingReport::Read::kLevel;

// The slack left after the context moves `shift` down (up when negative).
int64_t after_shift(int64_t slack, int64_t shift) { return slack == kAny ? kAny : slack - shift; }

// Variables are compared by identity, and the same variable refused under another opener counts as
// a new refusal.
bool known_refusal(const MoveScope& scope, const MoveScope::Refusal& refusal) {
  return std::any_of(scope.failing.begin(), scope.failing.end(), [&](const MoveScope::Refusal& r) {
    return r.opener == refusal.opener && r.var.same_as(refusal.var);
  });
}

// A refusal travels outward only while its variable also comes from outside the receiving scope;
// for a variable bound within that scope it is dropped.
void take_failing(MoveScope& into, const MoveScope& from) {
  for (const MoveScope::Refusal& refusal : from.failing) {
    if (into.outer.contains(refusal.var) && !known_refusal(into, refusal)) into.failing.push_back(refusal);
  }
  into.break_loops = std::min(into.break_loops, from.break_loops);
}

// Places at kAlikeFrom or deeper must answer every permitted question alike, so a larger n is a
// programming error and throws.
void check_question(uint64_t n, uint64_t most, const char* question) {
  if (n > most) {
    throw tvm_ffi::Error("RuntimeError", std::string(question) + " asked of " + std::to_string(n) +
                                             ", where a deeper place would answer otherwise");
  }
}

}  // namespace

PendingReport::~PendingReport() {
  // The answer is recorded when the report dies, so the place must outlive it. A null place means
  // there is nothing to record.
  if (place_ != nullptr) place_->record(scope_, read_, value_);
}

LoweringPlace LoweringPlace::at(uint64_t level, uint64_t nesting) {
  LoweringPlace place;
  place.level_ = level;
  place.nesting_ = nesting;
  return place;
}

int64_t LoweringPlace::slack_down_to(uint64_t value, uint64_t lowest) {
  // A capture that may be moved never opens shallower than kFloor, so a bound at or below it
  // cannot be crossed and leaves no constraint. Otherwise the slack is the distance: value 12 with
  // lowest 9 gives 3. Callers ensure that value is not below lowest.
  if (lowest <= kFloor) return kAny;
  return static_cast<int64_t>(value - lowest);
}

void LoweringPlace::record(size_t scope, PendingReport::Read read, int64_t value) {
  // The scope is held by index, so a report that outlives its scope finds the index out of range
  // and is dropped.
  if (scope >= scopes_.size()) return;
  MoveConstraints& c = scopes_[scope].constraints;
  switch (read) {
    case PendingReport::Read::kLevel: c.level = std::min(c.level, value); break;
    case PendingReport::Read::kNesting: c.nesting = std::min(c.nesting, value); break;
    case PendingReport::Read::kShortLine: c.short_line = std::max(c.short_line, value); break;
    case PendingReport::Read::kLongLine: c.long_line = std::min(c.long_line, value); break;
  }
}

bool LoweringPlace::level_at_least(uint64_t n) {
  check_question(n, kAlikeFrom, "level_at_least");
  // A "no" records nothing, since it stays "no" at any shallower level; only a "yes" can be lost
  // by moving up.
  if (level_ < n) return false;
  if (!scopes_.empty()) record(scopes_.size() - 1, PendingReport::Read::kLevel, slack_down_to(level_, n));
  return true;
}

bool LoweringPlace::nesting_at_least(uint64_t n) {
  check_question(n, kAlikeFrom, "nesting_at_least");
  if (nesting_ < n) return false;
  if (!scopes_.empty()) record(scopes_.size() - 1, PendingReport::Read::kNesting, slack_down_to(nesting_, n));
  return true;
}

LevelAnswer LoweringPlace::level_compared(uint64_t n) {
  // The bound is one lower than for level_at_least: equality with kAlikeFrom itself would hold
  // there but not one level deeper.
  check_question(n, kAlikeFrom - 1, "level_compared");
  const int where = level_ < n ? -1 : level_ == n ? 0 : 1;
  if (where < 0 || scopes_.empty()) return LevelAnswer(where, PendingReport(nullptr, kNoScope, kLevelRead, kAny));
  // The shallowest level that gives the same answer. With n = 7 above the floor, level 7 has slack
  // 0, while level 9 has slack 1, because level 8 still compares greater.
  const uint64_t lowest = where == 0 ? n : n + 1;
  return LevelAnswer(where, PendingReport(this, innermost_scope(), kLevelRead, slack_down_to(level_, lowest)));
}

PendingAnswer LoweringPlace::nesting_at_least_pending(uint64_t n) {
  check_question(n, kAlikeFrom, "nesting_at_least");
  if (nesting_ < n || scopes_.empty()) {
    return PendingAnswer(nesting_ >= n, PendingReport(nullptr, kNoScope, PendingReport::Read::kNesting, kAny));
  }
  return PendingAnswer(true, PendingReport(this, innermost_scope(), PendingReport::Read::kNesting,
                                           slack_down_to(nesting_, n)));
}

PendingAnswer LoweringPlace::lines_reach_pending(size_t lines, uint64_t target) {
  const bool reached = lines >= target;
  // The count is recorded on the side it fell. Of reached counts 10 and 14 the 10 binds; of short
  // counts 3 and 6 the 6 does.
  const PendingReport::Read read = reached ? PendingReport::Read::kLongLine : PendingReport::Read::kShortLine;
  if (scopes_.empty()) return PendingAnswer(reached, PendingReport(nullptr, kNoScope, read, 0));
  return PendingAnswer(reached, PendingReport(this, innermost_scope(), read, static_cast<int64_t>(lines)));
}

uint64_t LoweringPlace::enter_capture_deeper(uint64_t deeper, bool movable) {
  return enter_capture_at(level_ + deeper, movable);
}

// Returns the level being left, which the caller gives back to leave_capture. The floor check
// looks at the place where the capture opens, not at the new level, and slack_down_to relies on
// it. Nesting is not changed.
uint64_t LoweringPlace::enter_capture_at(uint64_t level, bool movable) {
  if (movable && (level_ < kFloor || nesting_ < kFloor)) {
    throw tvm_ffi::Error("RuntimeError", "a capture that may be moved in place opened shallower than the floor");
  }
  return std::exchange(level_, level);
}

void LoweringPlace::leave_capture(uint64_t outer_level) { level_ = outer_level; }

LoweringPlace::Saved LoweringPlace::save() const {
  Saved saved;
  saved.level = level_;
  saved.nesting = nesting_;
  return saved;
}

// Puts back level and nesting only; constraints recorded in the open scopes since the save remain.
void LoweringPlace::restore(Saved saved) {
  level_ = saved.level;
  nesting_ = saved.nesting;
}

void LoweringPlace::open_scope(MoveScope scope) {
  if (scope.trial && (level_ < kAlikeFrom || nesting_ < kAlikeFrom)) {
    throw tvm_ffi::Error("RuntimeError", "a trial opened shallower than the lines of the attempt it stands for");
  }
  // The caller's other fields are kept, but everything recorded starts afresh. SIZE_MAX stands for
  // no break noted, so the first minimum replaces it.
  scope.constraints = MoveConstraints();
  scope.failing.clear();
  scope.break_loops = SIZE_MAX;
  scopes_.push_back(std::move(scope));
}

// Needs an open scope. Close before absorbing: the absorb calls treat the innermost scope still
// open as the parent.
MoveScope LoweringPlace::close_scope() {
  MoveScope scope = std::move(scopes_.back());
  scopes_.pop_back();
  return scope;
}

void LoweringPlace::note_run_lines(bool tried, size_t at) {
  if (scopes_.empty()) return;
  MoveConstraints& c = scopes_.back().constraints;
  if (tried) {
    c.long_line = std::min(c.long_line, static_cast<int64_t>(at));
  } else {
    c.short_line = std::max(c.short_line, static_cast<int64_t>(at));
  }
}

// Needs an open scope. Variables that do not come from outside it are ignored.
void LoweringPlace::note_refusal(const tvm_ffi::ObjectRef& var, uint32_t opener) {
  MoveScope& scope = scopes_.back();
  if (!scope.outer.contains(var)) return;
  const MoveScope::Refusal refusal{var, opener};
  if (!known_refusal(scope, refusal)) scope.failing.push_back(refusal);
}

void LoweringPlace::note_break(size_t loops) {
  if (!scopes_.empty()) scopes_.back().break_loops = std::min(scopes_.back().break_loops, loops);
}

// Line bounds are not passed on here, and the level bound only on request; nesting and refusals
// always are.
void LoweringPlace::absorb_kept(const MoveScope& inner, bool with_level) {
  if (scopes_.empty()) return;
  MoveScope& parent = scopes_.back();
  const MoveConstraints& c = inner.constraints;
  if (with_level) parent.constraints.level = std::min(parent.constraints.level, c.level);
  parent.constraints.nesting = std::min(parent.constraints.nesting, c.nesting);
  take_failing(parent, inner);
}

void LoweringPlace::absorb_moved(const MoveScope& inner, int64_t level_shift, int64_t nesting_shift,
                                 int64_t offset) {
  if (scopes_.empty()) return;
  MoveScope& parent = scopes_.back();
  const MoveConstraints& c = inner.constraints;
  // The shift uses up slack: an inner slack of 5 with a shift of 2 leaves the parent 3, and kAny
  // stays kAny.
  parent.constraints.level = std::min(parent.constraints.level, after_shift(c.level, level_shift));
  parent.constraints.nesting = std::min(parent.constraints.nesting, after_shift(c.nesting, nesting_shift));
  // Inner line counts are moved by the offset to become the parent's. A negative short_line or a
  // long_line of kAny is no bound, and adding the offset would make it look like one.
  if (c.short_line >= 0) parent.constraints.short_line = std::max(parent.constraints.short_line, c.short_line + offset);
  if (c.long_line != kAny) parent.constraints.long_line = std::min(parent.constraints.long_line, c.long_line + offset);
  take_failing(parent, inner);
}

// Takes all four bounds as they are, line counts included, with no shift or offset.
void LoweringPlace::absorb_trial(const MoveScope& inner) {
  if (scopes_.empty()) return;
  MoveScope& parent = scopes_.back();
  const MoveConstraints& c = inner.constraints;
  parent.constraints.level = std::min(parent.constraints.level, c.level);
  parent.constraints.nesting = std::min(parent.constraints.nesting, c.nesting);
  parent.constraints.short_line = std::max(parent.constraints.short_line, c.short_line);
  parent.constraints.long_line = std::min(parent.constraints.long_line, c.long_line);
  take_failing(parent, inner);
}

}  // namespace frontend::emit
