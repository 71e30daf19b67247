// Where the statements being lowered stand, as far as a lowering decision
// may depend on it: the async level, the nesting depth, and the move scopes
// that gather how far that place may change before a decision would.
//
// A declined capture's lines are kept in place of its lowering there only
// when no decision inside read the place in a way the move turns
// (core/moves.h). So the level and the nesting are private here, and a
// decision reads them only by asking a question, which records in the
// innermost open move scope how far the place may move down before the
// answer would change (its slack): the decision holds for `slack` levels
// lower. No caller computes a slack; nothing reads the raw values.
//
// How it is used:
//   - a decision asks `level_at_least(n)` or `nesting_at_least(n)`, and the
//     read is reported as it is answered;
//   - a decision whose answer only chooses whether a split is attempted,
//     where the attempt the other answer makes is judged to come out as the
//     lowering this one gives (a trial at a deeper level, a declined inner
//     if, a declined run, which is never tried again), asks
//     `level_compared(n)`, `nesting_at_least_pending(n)` or (of a line
//     position) `lines_reach_pending`: the read is reported when the answer
//     goes, unless the caller said first, by `alike_either_way()`, that the
//     two lowerings were judged alike;
//   - captures, runs and scopes change the place through the writes
//     (`enter_capture_deeper`, `enter_capture_at`, `leave_capture`, `nest`,
//     `unnest`; a diagnostic attempt's `save` and `restore`), which record
//     nothing: a set is not a decision.
//
// The floor. A lowering inside a move scope stands at level 1 and nesting 1
// or deeper wherever its lines go: a capture that may be moved in place
// opens only where the place is at least that deep (`enter_capture_*`
// raises a RuntimeError otherwise), so its lines, kept in place, stand
// there; a trial stands for an attempt made at level 1, whose lines stand
// at level 2 and nesting 2. An answer that holds down to the floor holds
// wherever the lines may stand, and is recorded as holding for any change.
//
// Places also go deeper: an inner run lowers its lines at level 2
// absolutely, and kept in place they may stand at a deeper level; the
// attempt a trial stands for may lower the lines a nesting level deeper than
// the trial. Every question answers alike at 2 and deeper, so a question
// may ask only up to there: `level_at_least` and `nesting_at_least` up to
// 2, `level_compared` up to 1 (a RuntimeError otherwise).
//
// The emitter reports the other two things a decision may read the same
// way: a line position through `Emitter::lines_reach`, an outer value
// through `Emitter::lookup_variable`, its lines and bindings being private.
#ifndef TALVEX_FRONTEND_EMIT_CORE_LOWERING_PLACE_H_
#define TALVEX_FRONTEND_EMIT_CORE_LOWERING_PLACE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ffi/object.h"
#include "frontend/emit/core/moves.h"

namespace frontend::emit {

class LoweringPlace;

// A read whose report waits for the attempt it decides. Reported into the
// scope it was asked in when it goes, unless `alike_either_way` was said;
// it goes before that scope closes.
class [[nodiscard]] PendingReport {
 public:
  // What is read: the level, the nesting (`value` a slack), or a line
  // position at which a run was not tried, or was (`value` the position).
  enum class Read : uint8_t { kLevel, kNesting, kShortLine, kLongLine };

  PendingReport(PendingReport&& other) noexcept
      : place_(other.place_), scope_(other.scope_), read_(other.read_), value_(other.value_) {
    other.place_ = nullptr;
  }
  PendingReport(const PendingReport&) = delete;
  PendingReport& operator=(const PendingReport&) = delete;
  PendingReport& operator=(PendingReport&&) = delete;
  ~PendingReport();

  // The attempt the other answer would make was judged to come out as the
  // lowering with this answer: the answer decided nothing.
  void alike_either_way() noexcept { place_ = nullptr; }

 private:
  friend class LoweringPlace;
  PendingReport(LoweringPlace* place, uint32_t scope, Read read, int64_t value)
      : place_(place), scope_(scope), read_(read), value_(value) {}

  LoweringPlace* place_;  // null: nothing to report
  uint32_t scope_;
  Read read_;
  int64_t value_;
};

// How the level compares with the one level at which a split is attempted.
class [[nodiscard]] LevelAnswer {
 public:
  bool at() const { return where_ == 0; }
  bool above() const { return where_ > 0; }
  void alike_either_way() noexcept { report_.alike_either_way(); }

 private:
  friend class LoweringPlace;
  LevelAnswer(int where, PendingReport report) : where_(where), report_(std::move(report)) {}
  int where_;  // below: -1, at: 0, above: 1
  PendingReport report_;
};

// The answer to a question of the nesting or of a line position.
class [[nodiscard]] PendingAnswer {
 public:
  bool yes() const { return yes_; }
  void alike_either_way() noexcept { report_.alike_either_way(); }

 private:
  friend class LoweringPlace;
  PendingAnswer(bool yes, PendingReport report) : yes_(yes), report_(std::move(report)) {}
  bool yes_;
  PendingReport report_;
};

class LoweringPlace {
 public:
  static constexpr int64_t kAny = MoveConstraints::kAny;
  // Wherever the lines of a lowering inside a move scope may stand, the
  // level and the nesting are at least this.
  static constexpr uint64_t kFloor = 1;
  // Every question answers alike at this level or nesting and above.
  static constexpr uint64_t kAlikeFrom = 2;

  LoweringPlace() = default;
  // A place at `level` and `nesting` with no move scope open (a lowering
  // starts at 0 and 0; tests start one elsewhere).
  static LoweringPlace at(uint64_t level, uint64_t nesting);

  // ---- Questions ----------------------------------------------------------
  // Whether the level (the nesting) is at least `n`. True, the answer holds
  // down to `n`; false, it holds at every lower place, and nothing is
  // recorded.
  bool level_at_least(uint64_t n);
  bool nesting_at_least(uint64_t n);
  // Whether the level is `n`, at which alone a split is attempted, or above
  // it, where the attempt a lower place would make is judged by a trial.
  // At `n` the answer holds at `n`; above, down to `n + 1`; below, at every
  // lower place.
  LevelAnswer level_compared(uint64_t n);
  // `nesting_at_least(n)`, reported when the answer goes.
  PendingAnswer nesting_at_least_pending(uint64_t n);
  // Whether `lines` lines before a run reach its `target`, reported when
  // the answer goes as `note_run_lines` reports it (Emitter::lines_reach
  // answers it for the lines written).
  PendingAnswer lines_reach_pending(size_t lines, uint64_t target);

  // ---- Writes (record nothing) --------------------------------------------
  // The lowering enters a capture whose lines stand `deeper` levels below the
  // place (a synchronous root run: 0), or at the absolute `level` of a run;
  // the level around it, which `leave_capture` puts back and a capture keeps
  // for its move. A `movable` capture opens only at the floor or deeper.
  uint64_t enter_capture_deeper(uint64_t deeper, bool movable);
  uint64_t enter_capture_at(uint64_t level, bool movable);
  void leave_capture(uint64_t outer_level);
  // A scope one nesting level deeper, and back.
  void nest() { ++nesting_; }
  void unnest() { --nesting_; }
  // The level and the nesting, for a statement's attempt that may be undone.
  class Saved {
   public:
    friend bool operator==(const Saved&, const Saved&) = default;

   private:
    friend class LoweringPlace;
    uint64_t level = 0;
    uint64_t nesting = 0;
  };
  Saved save() const;
  void restore(Saved saved);

  // ---- Move scopes (moves.cc) ---------------------------------------------
  bool watched() const { return !scopes_.empty(); }
  // The open captures when the innermost scope opened; SIZE_MAX with none.
  size_t watched_depth() const { return scopes_.empty() ? SIZE_MAX : scopes_.back().depth; }
  // Opens `scope` (its constraints and what it gathers start empty); a
  // trial only at level 2 and nesting 2 or deeper (a RuntimeError
  // otherwise).
  void open_scope(MoveScope scope);
  MoveScope close_scope();
  // A run tried or taken, or not tried, for the `at` lines before it.
  void note_run_lines(bool tried, size_t at);
  // An outer value no by-reference capture can take, looked up while
  // `opener` opens, when it is an outer variable of the innermost scope.
  void note_refusal(const tvm_ffi::ObjectRef& var, uint32_t opener);
  // A break with `loops` loops open.
  void note_break(size_t loops);
  // What a closed scope gathered goes to the innermost one: a capture kept
  // (as a helper) or given up, captured again wherever the code around it
  // moves (its level too unless it sets its own); a capture whose lines
  // were moved in place `offset` lines in, its place `level_shift` and
  // `nesting_shift` lower than its lines; a closed trial.
  void absorb_kept(const MoveScope& inner, bool with_level);
  void absorb_moved(const MoveScope& inner, int64_t level_shift, int64_t nesting_shift, int64_t offset);
  void absorb_trial(const MoveScope& inner);

 private:
  friend class PendingReport;
  // The slack of an answer that holds down to `lowest`, from `value`.
  static int64_t slack_down_to(uint64_t value, uint64_t lowest);
  void record(size_t scope, PendingReport::Read read, int64_t value);
  // The innermost scope's index; some scope is open.
  uint32_t innermost_scope() const { return static_cast<uint32_t>(scopes_.size() - 1); }

  uint64_t level_ = 0;
  uint64_t nesting_ = 0;
  // Innermost last: each gathers how far the code around it may change
  // before its decisions would.
  std::vector<MoveScope> scopes_;
};

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_CORE_LOWERING_PLACE_H_
