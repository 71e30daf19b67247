#include "frontend/emit/core/lowering_place.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "ffi/error.h"

namespace frontend::emit {
namespace {

constexpr int64_t kAny = MoveConstraints::kAny;

// What one question at a place answers and records in the scope it is
// asked in (a pending one reported, or said alike either way).
TEST(LoweringPlaceQuestions, RecordTheSlackOfTheirAnswer) {
  struct Case {
    std::string name;
    uint64_t level;
    uint64_t nesting;
    std::function<bool(LoweringPlace&)> ask;
    bool answer;
    int64_t level_slack;
    int64_t nesting_slack;
  };
  const Case cases[] = {
      {"level at least 2, two above", 4, 3, [](LoweringPlace& p) { return p.level_at_least(2); }, true, 2, kAny},
      {"level at least 2, at it", 2, 3, [](LoweringPlace& p) { return p.level_at_least(2); }, true, 0, kAny},
      // Lower keeps a false answer false.
      {"level at least 2, below it", 1, 3, [](LoweringPlace& p) { return p.level_at_least(2); }, false, kAny, kAny},
      // Holding down to the floor, it holds wherever the lines may stand.
      {"level at least 1", 5, 3, [](LoweringPlace& p) { return p.level_at_least(1); }, true, kAny, kAny},
      {"nesting at least 2", 5, 7, [](LoweringPlace& p) { return p.nesting_at_least(2); }, true, kAny, 5},
      {"nesting at least 1", 5, 7, [](LoweringPlace& p) { return p.nesting_at_least(1); }, true, kAny, kAny},
      {"nesting at least 2, below it", 5, 1, [](LoweringPlace& p) { return p.nesting_at_least(2); }, false, kAny,
       kAny},
      {"level compared with 1, at it", 1, 1, [](LoweringPlace& p) { return p.level_compared(1).at(); }, true, kAny,
       kAny},
      {"level compared with 1, above it", 4, 3, [](LoweringPlace& p) { return p.level_compared(1).above(); }, true,
       2, kAny},
      {"level compared with 1, above it, alike either way", 4, 3,
       [](LoweringPlace& p) {
         LevelAnswer a = p.level_compared(1);
         a.alike_either_way();
         return a.above();
       },
       true, kAny, kAny},
      {"nesting at least 2, pending", 2, 3, [](LoweringPlace& p) { return p.nesting_at_least_pending(2).yes(); },
       true, kAny, 1},
      {"nesting at least 2, pending, alike either way", 2, 3,
       [](LoweringPlace& p) {
         PendingAnswer a = p.nesting_at_least_pending(2);
         a.alike_either_way();
         return a.yes();
       },
       true, kAny, kAny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoweringPlace place = LoweringPlace::at(c.level, c.nesting);
    place.open_scope(MoveScope());
    EXPECT_EQ(c.ask(place), c.answer);
    const MoveScope scope = place.close_scope();
    EXPECT_EQ(scope.constraints.level, c.level_slack);
    EXPECT_EQ(scope.constraints.nesting, c.nesting_slack);
    // With no scope open the same question records nothing, and a scope
    // opened after it starts clean.
    LoweringPlace bare = LoweringPlace::at(c.level, c.nesting);
    EXPECT_EQ(c.ask(bare), c.answer);
    bare.open_scope(MoveScope());
    EXPECT_TRUE(bare.close_scope().constraints.settled());
  }
}

TEST(LoweringPlaceQuestions, APendingReadReportsToTheScopeItWasAskedInWhenItGoes) {
  LoweringPlace place = LoweringPlace::at(3, 3);
  place.open_scope(MoveScope());
  MoveScope inner;
  {
    LevelAnswer level = place.level_compared(1);  // holds down to 2: slack 1
    place.open_scope(MoveScope());
    inner = place.close_scope();
    const uint64_t outer = place.enter_capture_at(5, false);
    EXPECT_TRUE(place.level_at_least(2));  // slack 3
    place.leave_capture(outer);
    EXPECT_TRUE(level.above());
  }
  EXPECT_TRUE(inner.constraints.settled());
  // The smaller slack stands.
  EXPECT_EQ(place.close_scope().constraints.level, 1);
}

// A line position before a run: reached, the lowest at which a run was
// tried; not, the highest at which one was not.
TEST(LoweringPlaceQuestions, ALinePositionIsReportedAsTheRunItDecided) {
  struct Case {
    size_t lines;
    uint64_t target;
    bool alike;
    bool reached;
    int64_t short_line;
    int64_t long_line;
  };
  const Case cases[] = {
      {5, 3, false, true, -1, 5},
      {2, 3, false, false, 2, kAny},
      {2, 3, true, false, -1, kAny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lines) + (c.alike ? " alike" : ""));
    LoweringPlace place = LoweringPlace::at(2, 2);
    place.open_scope(MoveScope());
    {
      PendingAnswer reached = place.lines_reach_pending(c.lines, c.target);
      EXPECT_EQ(reached.yes(), c.reached);
      if (c.alike) reached.alike_either_way();
    }
    place.note_run_lines(true, 9);
    const MoveScope scope = place.close_scope();
    EXPECT_EQ(scope.constraints.short_line, c.short_line);
    EXPECT_EQ(scope.constraints.long_line, std::min<int64_t>(c.long_line, 9));
  }
}

// Moved in place, what the capture's lines read holds for as many levels
// fewer as its place is lower; kept, for as many as it read.
TEST(LoweringPlaceQuestions, ScopesGiveTheirSlackToTheScopeAround) {
  LoweringPlace place = LoweringPlace::at(2, 2);
  place.open_scope(MoveScope());
  const uint64_t outer = place.enter_capture_deeper(1, true);
  place.open_scope(MoveScope());
  EXPECT_TRUE(place.level_at_least(2));
  place.nest();
  EXPECT_TRUE(place.nesting_at_least(2));
  place.unnest();
  const MoveScope captured = place.close_scope();
  place.leave_capture(outer);
  EXPECT_EQ(captured.constraints.level, 1);
  EXPECT_EQ(captured.constraints.nesting, 1);

  place.absorb_moved(captured, 1, 1, 0);
  MoveScope moved = place.close_scope();
  EXPECT_EQ(moved.constraints.level, 0);
  EXPECT_EQ(moved.constraints.nesting, 0);

  place.open_scope(MoveScope());
  place.absorb_kept(captured, false);  // a run's own level
  MoveScope kept = place.close_scope();
  EXPECT_EQ(kept.constraints.level, kAny);
  EXPECT_EQ(kept.constraints.nesting, 1);
}

TEST(LoweringPlaceQuestions, WritesRecordNothingAndRefuseAPlaceShallowerThanTheFloor) {
  LoweringPlace place = LoweringPlace::at(1, 1);
  place.open_scope(MoveScope());
  const LoweringPlace::Saved saved = place.save();
  const uint64_t outer = place.enter_capture_at(2, true);
  EXPECT_EQ(outer, 1u);
  place.nest();
  place.unnest();
  place.leave_capture(outer);
  EXPECT_TRUE(place.save() == saved);
  EXPECT_TRUE(place.close_scope().constraints.settled());

  // Past 2 every question would answer otherwise higher up.
  EXPECT_THROW((void)place.level_at_least(3), tvm_ffi::Error);
  EXPECT_THROW((void)place.nesting_at_least(3), tvm_ffi::Error);
  EXPECT_THROW((void)place.level_compared(2), tvm_ffi::Error);
  // A capture that may be moved, and a trial, open only as deep as their
  // lines are assumed to stand.
  LoweringPlace root;
  EXPECT_THROW((void)root.enter_capture_deeper(1, true), tvm_ffi::Error);
  EXPECT_EQ(root.enter_capture_deeper(1, false), 0u);
  MoveScope trial;
  trial.trial = true;
  EXPECT_THROW(place.open_scope(trial), tvm_ffi::Error);
}

}  // namespace
}  // namespace frontend::emit
