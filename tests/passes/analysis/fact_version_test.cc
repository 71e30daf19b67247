// The version of the facts a simplifying pass keeps its answers for shared
// nodes by: a scope gives its version back when it ends, a lasting fact
// never does, and a condition entered again where it was entered before
// leads where it led then.
#include "passes/analysis/fact_version.h"

#include <gtest/gtest.h>

#include <exception>
#include <iterator>
#include <vector>

#include "host_values.h"
#include "ssa/ssa_fixtures.h"

namespace ssa_test {
namespace fact_version_test {
namespace {

using passes::analysis::FactVersion;
using FactVersions = NoLeaks;

TEST_F(FactVersions, AScopeGivesItsVersionBackUnlessALastingFactCameInIt) {
  const ir::Var x = Var("x");
  const Expr small = Less(x, Int(4));
  struct Case {
    const char* name;
    void (*inside)(FactVersion& facts, const Expr& condition);
    bool version_back;  // leaving gives the version the scope began at
    bool changed;       // the version inside differs from the one before
  };
  const Case cases[] = {
      {"a condition", [](FactVersion& f, const Expr& c) { f.enter(c); }, true, true},
      {"a fact known by no condition", [](FactVersion& f, const Expr&) { f.scoped_change(); }, true, true},
      {"a true literal adds nothing", [](FactVersion& f, const Expr&) { f.enter(Int(1)); }, true, false},
      {"a false literal is a fact", [](FactVersion& f, const Expr&) { f.enter(Int(0)); }, true, true},
      {"a negated false literal adds nothing",
       [](FactVersion& f, const Expr&) { f.enter(Int(0), FactVersion::kNegated); }, true, false},
      {"a lasting fact", [](FactVersion& f, const Expr&) { f.lasting_change(); }, false, true},
      {"a condition, then a lasting fact",
       [](FactVersion& f, const Expr& c) {
         f.enter(c);
         f.lasting_change();
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FactVersion facts;
    facts.scoped_change();
    const uint64_t before = facts.current();
    const FactVersion::Mark mark = facts.mark();
    c.inside(facts, small);
    EXPECT_EQ(facts.current() != before, c.changed);
    const uint64_t inside = facts.current();
    facts.leave(mark);
    if (c.version_back) {
      EXPECT_EQ(facts.current(), before);
    } else {
      EXPECT_NE(facts.current(), before);
      EXPECT_NE(facts.current(), inside);
    }
  }
}

TEST_F(FactVersions, AConditionEnteredAgainLeadsWhereItLedAndOneInForceChangesNothing) {
  const ir::Var x = Var("x");
  const Expr small = Less(x, Int(4));
  const Expr other = Less(x, Int(8));
  FactVersion facts;
  const FactVersion::Mark start = facts.mark();

  facts.enter(small);
  const uint64_t under_small = facts.current();
  facts.enter(small);  // in force already
  EXPECT_EQ(facts.current(), under_small);
  facts.leave(start);

  // The same condition at the same version: the same version, as for the
  // branch a graph shares between both arms above it.
  facts.enter(small);
  EXPECT_EQ(facts.current(), under_small);
  facts.leave(start);

  // Entered another way, or after another condition, it is another fact.
  facts.enter(small, FactVersion::kNegated);
  EXPECT_NE(facts.current(), under_small);
  facts.leave(start);
  facts.enter(other);
  facts.enter(small);
  EXPECT_NE(facts.current(), under_small);
  facts.leave(start);

  // A condition left is no longer in force: entering it inside another
  // scope changes the version again.
  facts.enter(other);
  const uint64_t under_other = facts.current();
  const FactVersion::Mark inner = facts.mark();
  facts.enter(small);
  facts.leave(inner);
  EXPECT_EQ(facts.current(), under_other);
  facts.enter(small);
  EXPECT_NE(facts.current(), under_other);
}

TEST_F(FactVersions, ABindingMadeAgainAsItIsChangesNothing) {
  const ir::Var i = Var("i");
  const Expr n = Var("n");
  FactVersion facts;
  EXPECT_TRUE(facts.lasting_binding(i, Int(0), &n, FactVersion::kRangeBinding));
  const uint64_t bound = facts.current();
  // The same objects, literals by value: a shared loop met again.
  EXPECT_FALSE(facts.lasting_binding(i, Int(0), &n, FactVersion::kRangeBinding));
  EXPECT_EQ(facts.current(), bound);
  // Another extent, another kind of binding: lasting changes.
  const Expr m = Var("m");
  EXPECT_TRUE(facts.lasting_binding(i, Int(0), &m, FactVersion::kRangeBinding));
  EXPECT_NE(facts.current(), bound);
  const uint64_t rebound = facts.current();
  EXPECT_TRUE(facts.lasting_binding(i, Int(0), nullptr, FactVersion::kValueBinding));
  EXPECT_NE(facts.current(), rebound);
}

// A binding that changes nothing is not told to the analyzer again: the
// host would learn every later fact again, to the same end.
TEST_F(FactVersions, ABindingMadeAgainAsItIsIsNotToldToTheAnalyzer) {
  const ir::Var i = Var("i"), v = Var("v");
  const Expr n = Var("n"), m = Var("m");
  const tvm::analysis::Analyzer analyzer = tvm::analysis::Analyzer::new_();
  FactVersion facts;
  auto range = [](const Expr& extent) { return ir::Range::from_min_extent_with_span(Int(0), extent, std::nullopt); };
  tvm_test::CallGlobal("testhost.StartRecording", {tvm_test::Array({Any("sym.AnalyzerBind")})});
  const bool told[] = {
      facts.bind_range(analyzer, i, range(n)),
      facts.bind_range(analyzer, i, range(n)),  // a shared loop met again
      facts.bind_range(analyzer, i, range(m)),
      facts.bind_value(analyzer, v, ir::PrimExpr::unchecked(n)),
      facts.bind_value(analyzer, v, ir::PrimExpr::unchecked(n)),
  };
  const auto calls = tvm_test::CallGlobal("testhost.RecordedCalls").as<tvm_ffi::Array>();
  tvm_test::CallGlobal("testhost.StopRecording");
  EXPECT_EQ(std::vector<bool>(std::begin(told), std::end(told)), (std::vector<bool>{true, false, true, true, false}));
  EXPECT_EQ(calls.size(), 3);
}

// A range of literal bounds is bound for the rest of the run: it tells of
// its variable alone. Any other range is entered as constraints for its
// scope, and leaving the scope gives the version back; a variable bound
// already to another range is bound again, as the old binding must not hold
// in the new scope.
TEST_F(FactVersions, ARangeReadingOtherVariablesHoldsForItsScopeOnly) {
  const ir::Var i = Var("i"), j = Var("j");
  const Expr n = Var("n");
  const tvm::analysis::Analyzer analyzer = tvm::analysis::Analyzer::new_();
  auto range = [](const Expr& min, const Expr& extent) {
    return ir::Range::from_min_extent_with_span(min, extent, std::nullopt);
  };
  struct Case {
    const char* name;
    ir::Var var;
    ir::Range range;
    FactVersion::RangeConstraints constraints;
    size_t exits;
    int64_t binds;
    bool version_back;
  };
  const Case cases[] = {
      {"literal bounds", i, range(Int(0), Int(4)), FactVersion::RangeConstraints::kEntered, 0, 1, false},
      {"a symbolic extent", j, range(Int(0), n), FactVersion::RangeConstraints::kEntered, 2, 0, true},
      {"a symbolic start", j, range(n, Int(2)), FactVersion::RangeConstraints::kEntered, 2, 0, true},
      {"constraints the caller enters", j, range(Int(0), n), FactVersion::RangeConstraints::kByCaller, 0, 0, true},
      {"a variable bound before to another range", i, range(Int(0), n), FactVersion::RangeConstraints::kEntered, 0, 1,
       false},
  };
  FactVersion facts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tvm_test::CallGlobal("testhost.StartRecording", {tvm_test::Array({Any("sym.AnalyzerBind")})});
    const uint64_t before = facts.current();
    const FactVersion::Mark mark = facts.mark();
    std::vector<tvm_ffi::Function> exits = facts.enter_range(analyzer, c.var, c.range, c.constraints);
    const int64_t binds = tvm_test::CallGlobal("testhost.RecordedCalls").as<tvm_ffi::Array>().size();
    tvm_test::CallGlobal("testhost.StopRecording");
    EXPECT_NE(facts.current(), before);
    EXPECT_EQ(exits.size(), c.exits);
    EXPECT_EQ(binds, c.binds);
    tvm::transform::utils::finish_constraint_contexts(std::exception_ptr(), std::move(exits));
    facts.leave(mark);
    EXPECT_EQ(facts.current() == before, c.version_back);
  }
  // A shared loop met again at the same version: the same version inside.
  const FactVersion::Mark mark = facts.mark();
  facts.enter_range(analyzer, j, range(Int(0), n), FactVersion::RangeConstraints::kByCaller);
  const uint64_t inside = facts.current();
  facts.leave(mark);
  facts.enter_range(analyzer, j, range(Int(0), n), FactVersion::RangeConstraints::kByCaller);
  EXPECT_EQ(facts.current(), inside);
}

}  // namespace
}  // namespace fact_version_test
}  // namespace ssa_test
