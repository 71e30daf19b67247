// The version of the facts a simplifying pass keeps its answers for shared
// nodes by: a scope gives its version back when it ends, a lasting fact
// never does, and a condition entered again where it was entered before
// leads where it led then.
#include "passes/analysis/fact_version.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace fact_version_test
}  // namespace ssa_test
