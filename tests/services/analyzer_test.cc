// The analyzer handle against the test host's analyzer: the arguments each
// operation sends (as the host records them), result conversions, the
// constraint scope of with_constraint on every outcome, and lookups of
// functions the host lacks.
#include "tvm/analysis/analyzer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ffi/error.h"
#include "ffi/string.h"
#include "service_host.h"
#include "tvm/ir/services.h"

namespace analyzer_test {
namespace {

using services_test::Any;
using services_test::I32;
using services_test::Make;
using services_test::Recording;
using services_test::Repr;
using tvm::analysis::Analyzer;
using tvm::ir::PrimExpr;

// The host's nodes travel as Any, while the analyzer's operations take typed expressions, so each
// argument is converted here first.
PrimExpr Expr(const Any& value) { return value.as<PrimExpr>(); }

// GoogleTest builds a new fixture for each test, so a binding such as x = 3 made in one test stays
// with that test's analyzer. Within a test, x and y are the same two variable objects throughout.
class AnalyzerTest : public ::testing::Test {
 protected:
  Analyzer analyzer = Analyzer::new_();
  Any x = tvm_test::Var("x", "int32");
  Any y = tvm_test::Var("y", "int32");
};

// The host's text of each argument of the one recorded call; the analyzer
// itself is shown as "analyzer".
std::vector<std::string> RecordedArgs(const Recording& recording, const Analyzer& analyzer) {
  std::vector<services_test::Call> calls = recording.calls();
  // This check does not stop the test, so the empty case returns below before calls[0] is read.
  // With two or more calls the failure is reported and the first call's arguments are still
  // returned.
  EXPECT_EQ(calls.size(), 1u);
  std::vector<std::string> args;
  if (calls.empty()) return args;
  for (tvm_ffi::AnyView arg : calls[0].args) {
    // The analyzer is recognised by object identity, not by its type, so a call that went to a
    // different analyzer would show up as a mismatch.
    args.push_back(arg.object() == static_cast<const tvm_ffi::ObjectRef&>(analyzer).get()
                       ? "analyzer"
                       : arg.type_name() + " " + Repr(arg));
  }
  return args;
}

TEST_F(AnalyzerTest, EachOperationSendsItsFixedArguments) {
  // The expected texts below rely on this node staying "x + 0": building it does not fold the zero
  // away.
  Any sum = Make<tvm::prim::Add>(x, I32(0));
  Any cond = Make<tvm::prim::LT>(x, y);
  Any interval_min = I32(0);
  struct Case {
    const char* function;
    // The calls capture the fixture and the locals above by reference, which holds because they
    // run before the test body returns.
    std::function<void()> call;
    std::vector<std::string> args;
  };
  // All rows share one analyzer, so the Bind row leaves x bound to 3 for the rows after it. That
  // does no harm, because only the arguments sent are compared, never the results. Some of them
  // are not given by the caller: simplify adds "int 2" and can_prove adds "int 0". The constraint
  // row calls the returned exit function at once, so its context does not stay entered.
  const Case cases[] = {
      {"sym.AnalyzerSimplify",
       [&] { analyzer.simplify(Expr(sum)); },
       {"analyzer", "prim.Add x + 0", "int 2"}},
      {"sym.AnalyzerRewriteSimplify",
       [&] { analyzer.rewrite_simplify(Expr(sum)); },
       {"analyzer", "prim.Add x + 0"}},
      {"sym.AnalyzerCanonicalSimplify",
       [&] { analyzer.canonical_simplify(Expr(sum)); },
       {"analyzer", "prim.Add x + 0"}},
      {"sym.AnalyzerConstIntBound",
       [&] { analyzer.const_int_bound(Expr(x)); },
       {"analyzer", "ir.Var x"}},
      {"sym.AnalyzerModularSet", [&] { analyzer.modular_set(Expr(x)); }, {"analyzer", "ir.Var x"}},
      {"sym.AnalyzerCanProveEqual",
       [&] { analyzer.can_prove_equal(Expr(x), Expr(y)); },
       {"analyzer", "ir.Var x", "ir.Var y"}},
      {"sym.AnalyzerCanProve",
       [&] { analyzer.can_prove(Expr(cond)); },
       {"analyzer", "prim.LT x < y", "int 0"}},
      {"sym.AnalyzerBind",
       [&] { analyzer.bind_expression(x.as<tvm::ir::Var>(), Expr(I32(3))); },
       {"analyzer", "ir.Var x", "ir.IntImm 3"}},
      {"sym.AnalyzerSetMaximumRewriteSteps",
       [&] { analyzer.set_maximum_rewrite_steps(17); },
       {"analyzer", "int 17"}},
      {"sym.AnalyzerEnterConstraintContext",
       [&] { analyzer.enter_constraint(Expr(cond))(); },
       {"analyzer", "prim.LT x < y"}},
      {"sym.DetectLinearEquation",
       [&] { tvm::analysis::detect_linear_equation(Expr(sum), {y.as<tvm::ir::Var>()}); },
       {"prim.Add x + 0", "ffi.Array [y]"}},
      {"sym.intset_interval",
       [&] { tvm::ir::IntSet::interval(Expr(interval_min), Expr(y)); },
       {"ir.IntImm 0", "ir.Var y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // Only this row's function is recorded, so the exit call that the constraint row also makes
    // does not break the count of one.
    Recording recording({c.function});
    c.call();
    EXPECT_EQ(RecordedArgs(recording, analyzer), c.args);
  }
}

TEST_F(AnalyzerTest, ResultsComeBackAsTheirKinds) {
  PrimExpr folded = analyzer.simplify(Expr(Make<tvm::prim::Add>(I32(2), I32(3))));
  EXPECT_EQ(Repr(Any(folded)), "5");
  EXPECT_EQ(folded.dtype().str(), "int32");

  // Nothing is known about y, yet a floor modulo by 8 lies between 0 and 7.
  tvm::analysis::ConstIntBound bound =
      analyzer.const_int_bound(Expr(Make<tvm::prim::FloorMod>(y, I32(8))));
  EXPECT_EQ(bound->lower_bound, 0);
  EXPECT_EQ(bound->upper_bound, 7);
  Any x4 = Make<tvm::prim::Mul>(x, I32(4));
  // 4x + 1 is a multiple of 4 plus 1 for every integer x, hence coefficient 4 and remainder 1.
  tvm::analysis::ModularSet modular = analyzer.modular_set(Expr(Make<tvm::prim::Add>(x4, I32(1))));
  EXPECT_EQ(modular->coefficient, 4);
  EXPECT_EQ(modular->remainder, 1);
  EXPECT_TRUE(
      analyzer.can_prove_equal(Expr(Make<tvm::prim::Add>(x, y)), Expr(Make<tvm::prim::Add>(y, x))));

  // The host's interval sets are of a kind derived from "ir.IntSet".
  tvm::ir::IntSet range = tvm::ir::IntSet::interval(Expr(I32(0)), Expr(I32(9)));
  // The result was accepted although its exact type key differs, so the conversion has to admit
  // derived kinds and not compare keys for equality.
  EXPECT_NE(range.type_key(), "ir.IntSet");
  // The range of x comes in through the map: x is at most 9, so x * 2 is at most 18.
  tvm::ir::IntSet doubled =
      analyzer.int_set(Expr(Make<tvm::prim::Mul>(x, I32(2))), tvm_ffi::Map{{x, Any(range)}});
  EXPECT_EQ(Repr(Any(doubled.maximum())), "18");

  // For 3x + y in the single variable x, the result holds the coefficient 3 followed by the
  // remaining term y, one entry more than there are variables.
  auto coefficients = tvm::analysis::detect_linear_equation(
      Expr(Make<tvm::prim::Add>(Make<tvm::prim::Mul>(x, I32(3)), y)), {x.as<tvm::ir::Var>()});
  ASSERT_EQ(coefficients.size(), 2);
  EXPECT_EQ(Repr(Any(coefficients[0])), "3");
  EXPECT_EQ(Repr(Any(coefficients[1])), "y");

  // The binding stays in this analyzer, so it comes after the checks that treat x as free. From
  // here x + 1 is 3 + 1.
  analyzer.bind_expression(x.as<tvm::ir::Var>(), Expr(I32(3)));
  EXPECT_EQ(Repr(Any(analyzer.simplify(Expr(Make<tvm::prim::Add>(x, I32(1)))))), "4");
}

TEST_F(AnalyzerTest, ResultsOfAnotherKindAreRefused) {
  Any cond = Make<tvm::prim::LT>(x, y);
  struct Case {
    const char* function;
    std::function<void()> call;
    const char* expected_type;
  };
  const Case cases[] = {
      {"sym.Analyzer", [] { Analyzer::new_(); }, "sym.Analyzer"},
      {"sym.AnalyzerSimplify", [&] { analyzer.simplify(Expr(x)); }, "TypedExpr<ir.PrimType>"},
      {"sym.AnalyzerConstIntBound", [&] { analyzer.const_int_bound(Expr(x)); },
       "sym.ConstIntBound"},
      {"sym.AnalyzerCanProve", [&] { analyzer.can_prove(Expr(cond)); }, "bool"},
      {"sym.DetectLinearEquation",
       [&] { tvm::analysis::detect_linear_equation(Expr(x), {x.as<tvm::ir::Var>()}); },
       "Array<TypedExpr<ir.PrimType>>"},
      {"sym.intset_interval", [&] { tvm::ir::IntSet::interval(Expr(x), Expr(y)); }, "ir.IntSet"},
      // The host has entered a context whose exit function never arrives, so
      // this analyzer is not used again.
      {"sym.AnalyzerEnterConstraintContext", [&] { analyzer.enter_constraint(Expr(cond)); },
       "ffi.Function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // The fault is held by the host under the function's name, so it is switched on for this one
    // call only. ErrorOf turns the exception into text, which lets the line that switches it off
    // run after a failure too.
    tvm_test::SetWrongKind(c.function, true);
    std::string error = tvm_test::ErrorOf(c.call);
    tvm_test::SetWrongKind(c.function, false);
    // Only the two ends of the message are compared, so the type the host returned instead is left
    // open and the wanted type is pinned.
    EXPECT_TRUE(error.starts_with("TypeError: Cannot convert from type `")) << error;
    EXPECT_TRUE(error.ends_with(std::string("` to `") + c.expected_type + "`")) << error;
  }
}

// The first use of an operation whose host function is missing fails; once
// the host registers it, the next use finds it.
TEST_F(AnalyzerTest, AMissingHostFunctionIsLookedUpAgain) {
  // A host function that has been found stays cached for the process. This works because no other
  // test in this file calls set_enabled_extensions, and a new test that did could hide the
  // removal.
  ASSERT_TRUE(tvm_test::RemoveGlobal("sym.AnalyzerSetEnabledExtensions"));
  EXPECT_EQ(tvm_test::ErrorOf([&] { analyzer.set_enabled_extensions(5); }),
            "RuntimeError: global function `sym.AnalyzerSetEnabledExtensions` is not registered");
  tvm_test::ReinstallHostFunction("sym.AnalyzerSetEnabledExtensions");
  Recording recording({"sym.AnalyzerSetEnabledExtensions"});
  analyzer.set_enabled_extensions(5);
  EXPECT_EQ(RecordedArgs(recording, analyzer), (std::vector<std::string>{"analyzer", "int 5"}));
}

// with_constraint on each outcome of entering, the body and leaving, as the
// host records its entries and exits.
class WithConstraintTest : public AnalyzerTest {
 protected:
  const char* kEnter = "sym.AnalyzerEnterConstraintContext";
  const char* kExit = "testhost.ConstraintContextExit";

  // The refusals are state of the host, not of the fixture, so without this reset they would carry
  // over into later tests. Zero turns them off.
  void TearDown() override {
    tvm_test::CallGlobal("testhost.RefuseConstraintEntry", {Any(0)});
    tvm_test::CallGlobal("testhost.RefuseConstraintExit", {Any(0)});
  }

  // "enter COND" / "exit COND" for each recorded call.
  static std::vector<std::string> Log(const Recording& recording) {
    std::vector<std::string> log;
    for (const services_test::Call& call : recording.calls()) {
      bool enter = call.name == "sym.AnalyzerEnterConstraintContext";
      // Entering passes the analyzer first and the condition second, while the exit call has the
      // condition as its first argument.
      log.push_back((enter ? "enter " : "exit ") + Repr(call.args[enter ? 1 : 0]));
    }
    return log;
  }

  Any guard = Make<tvm::prim::LT>(x, I32(10));
  const std::vector<std::string> kEnterAndExit = {"enter x < 10", "exit x < 10"};
};

TEST_F(WithConstraintTest, TheBodySeesTheConstraint) {
  Recording recording({kEnter, kExit});
  Any weaker = Make<tvm::prim::LT>(x, I32(20));
  EXPECT_TRUE(
      analyzer.with_constraint(Expr(guard), [&] { return analyzer.can_prove(Expr(weaker)); }));
  // x < 10 implied x < 20 inside the body. The same question fails here, which shows that the
  // constraint did not outlast the call.
  EXPECT_FALSE(analyzer.can_prove(Expr(weaker)));
  EXPECT_EQ(Log(recording), kEnterAndExit);
}

TEST_F(WithConstraintTest, TheBodysErrorWinsAndTheContextIsLeftOnce) {
  for (bool exit_fails : {false, true}) {
    SCOPED_TRACE(exit_fails ? "exit fails too" : "exit succeeds");
    // Set for the second round only, and cleared by TearDown. Each round has its own recording, so
    // the log below covers one entry and one exit.
    if (exit_fails) tvm_test::CallGlobal("testhost.RefuseConstraintExit", {Any(1)});
    Recording recording({kEnter, kExit});
    std::string error = tvm_test::ErrorOf([&] {
      analyzer.with_constraint(
          Expr(guard), []() -> int { throw tvm_ffi::Error("ValueError", "the body failed"); });
    });
    EXPECT_EQ(error, "ValueError: the body failed");
    EXPECT_EQ(Log(recording), kEnterAndExit);
  }
}

TEST_F(WithConstraintTest, AFailedExitReleasesTheBodysValue) {
  tvm_ffi::ObjectRef tracked = y.as<tvm_ffi::ObjectRef>();
  // Read after `tracked` took its own reference, so any increase seen later comes from the value
  // the body returned.
  uint32_t before = tracked.use_count();
  tvm_test::CallGlobal("testhost.RefuseConstraintExit", {Any(1)});
  Recording recording({kEnter, kExit});
  std::string error =
      tvm_test::ErrorOf([&] { analyzer.with_constraint(Expr(guard), [&] { return tracked; }); });
  EXPECT_EQ(error, "RuntimeError: the test host refused to leave a constraint context");
  EXPECT_EQ(tracked.use_count(), before);
  EXPECT_EQ(Log(recording), kEnterAndExit);
}

TEST_F(WithConstraintTest, AFailedEntryRunsNothing) {
  tvm_test::CallGlobal("testhost.RefuseConstraintEntry", {Any(1)});
  Recording recording({kEnter, kExit});
  bool ran = false;
  std::string error =
      tvm_test::ErrorOf([&] { analyzer.with_constraint(Expr(guard), [&] { return ran = true; }); });
  EXPECT_EQ(error, "RuntimeError: the test host refused to enter a constraint context");
  EXPECT_FALSE(ran);
  // The refused entry is still recorded, but no exit follows because no context was entered.
  EXPECT_EQ(Log(recording), std::vector<std::string>{"enter x < 10"});
}

}  // namespace
}  // namespace analyzer_test
