// Constraint facts from floor division: for each guard, the contexts the
// host analyzer sees entered and left, in order, as its recorder logs them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_host.h"
#include "tvm/transform/analyzer_constraints.h"
#include "tvm/transform/utils.h"

namespace constraint_facts_test {
namespace {

using services_test::Any;
using services_test::FloorDiv;
using services_test::I32;
using services_test::Make;
using services_test::Recording;
using services_test::Repr;
using tvm::ir::PrimExpr;
using tvm::transform::analyzer_constraints::enter_constraint_facts;
using Log = std::vector<std::string>;

class ConstraintFactsTest : public ::testing::Test {
 protected:
  void TearDown() override { tvm_test::CallGlobal("testhost.RefuseConstraintEntry", {Any(0)}); }

  // Enters the facts of `guard`, leaves them again, and returns the host's
  // log of entries and exits.
  Log EnterAndLeave(const Any& guard) {
    Recording recording({"sym.AnalyzerEnterConstraintContext", "testhost.ConstraintContextExit"});
    std::string error = tvm_test::ErrorOf([&] {
      std::vector<tvm_ffi::Function> exits = enter_constraint_facts(analyzer, guard.as<PrimExpr>());
      EXPECT_EQ(exits.size(), recording.calls().size());  // one per context entered
      tvm::transform::utils::finish_constraint_contexts(nullptr, std::move(exits));
    });
    Log log;
    for (const services_test::Call& call : recording.calls()) {
      bool enter = call.name == "sym.AnalyzerEnterConstraintContext";
      log.push_back((enter ? "enter " : "exit ") + Repr(call.args[enter ? 1 : 0]));
    }
    if (!error.empty()) log.push_back(error);
    return log;
  }

  tvm::analysis::Analyzer analyzer = tvm::analysis::Analyzer::new_();
};

Any X(const char* dtype = "int32") { return tvm_test::Var("x", dtype); }

// Only the host builds bitwise-and nodes; this one shares the left
// operand's type.
Any BitwiseAnd(const Any& lhs, const Any& rhs) {
  return tvm_test::Node("prim.BitwiseAnd",
                        {{"ty", tvm_test::Field(lhs, "ty")}, {"lhs", lhs}, {"rhs", rhs}});
}

// The contexts of `facts` entered in order, then left last first.
Log EnteredAndLeft(const std::vector<std::string>& facts) {
  Log log;
  for (const std::string& fact : facts) log.push_back("enter " + fact);
  for (auto it = facts.rbegin(); it != facts.rend(); ++it) log.push_back("exit " + *it);
  return log;
}

struct GuardCase {
  const char* name;
  Any guard;
  std::vector<std::string> facts;  // the guard's own text first
};

TEST_F(ConstraintFactsTest, GuardsEnterTheirFactsInOrderAndLeaveThemLastFirst) {
  Any x = X();
  Any y = tvm_test::Var("y", "int32");
  Any x_div_4_is_1 = Make<tvm::prim::EQ>(FloorDiv(x, 4), I32(1));
  Any y_div_8_ge_2 = Make<tvm::prim::GE>(FloorDiv(y, 8), I32(2));
  auto int8 = [](int64_t v) { return tvm_test::IntImm("int8", v); };
  auto uint64 = [](int64_t v) { return tvm_test::IntImm("uint64", v); };
  Any x8_div_64 = Make<tvm::prim::FloorDiv>(X("int8"), int8(64));
  const GuardCase cases[] = {
      {"equal",
       Make<tvm::prim::EQ>(FloorDiv(x, 4), I32(3)),
       {"floordiv(x, 4) == 3", "x >= (3 * 4)", "x < ((3 + 1) * 4)"}},
      {"literal on the left",
       Make<tvm::prim::LT>(I32(3), FloorDiv(x, 4)),
       {"3 < floordiv(x, 4)", "x >= ((3 + 1) * 4)"}},
      {"negative quotient",
       Make<tvm::prim::LE>(FloorDiv(x, 4), I32(-1)),
       {"floordiv(x, 4) <= -1", "x < ((-1 + 1) * 4)"}},
      {"greater",
       Make<tvm::prim::GT>(FloorDiv(x, 4), I32(2)),
       {"floordiv(x, 4) > 2", "x >= ((2 + 1) * 4)"}},
      {"greater or equal",
       Make<tvm::prim::GE>(FloorDiv(x, 4), I32(2)),
       {"floordiv(x, 4) >= 2", "x >= (2 * 4)"}},
      {"less", Make<tvm::prim::LT>(FloorDiv(x, 4), I32(2)), {"floordiv(x, 4) < 2", "x < (2 * 4)"}},
      {"zero divisor", Make<tvm::prim::EQ>(FloorDiv(x, 0), I32(1)), {"floordiv(x, 0) == 1"}},
      {"negative divisor", Make<tvm::prim::EQ>(FloorDiv(x, -2), I32(1)), {"floordiv(x, -2) == 1"}},
      {"divisor not a literal",
       Make<tvm::prim::EQ>(Make<tvm::prim::FloorDiv>(x, y), I32(1)),
       {"floordiv(x, y) == 1"}},
      {"floor modulo",
       Make<tvm::prim::EQ>(Make<tvm::prim::FloorMod>(x, I32(4)), I32(1)),
       {"floormod(x, 4) == 1"}},
      {"not an order", Make<tvm::prim::NE>(FloorDiv(x, 4), I32(1)), {"floordiv(x, 4) != 1"}},
      {"conjunction",
       Make<tvm::prim::And>(x_div_4_is_1, y_div_8_ge_2),
       {"(floordiv(x, 4) == 1) and (floordiv(y, 8) >= 2)", "x >= (1 * 4)", "x < ((1 + 1) * 4)",
        "y >= (2 * 8)"}},
      {"boolean bitwise-and",
       BitwiseAnd(x_div_4_is_1, y_div_8_ge_2),
       {"(floordiv(x, 4) == 1) & (floordiv(y, 8) >= 2)", "x >= (1 * 4)", "x < ((1 + 1) * 4)",
        "y >= (2 * 8)"}},
      {"integer bitwise-and",
       Make<tvm::prim::EQ>(BitwiseAnd(FloorDiv(x, 4), y), I32(1)),
       {"(floordiv(x, 4) & y) == 1"}},
      // (1 + 1) * 64 is no int8: only the lower bound is a fact.
      {"int8 upper bound past the type",
       Make<tvm::prim::EQ>(x8_div_64, int8(1)),
       {"floordiv(x, int8(64)) == int8(1)", "x >= (int8(1) * int8(64))"}},
      // -3 * 64 is no int8: only the upper bound is a fact.
      {"int8 lower bound past the type",
       Make<tvm::prim::EQ>(x8_div_64, int8(-3)),
       {"floordiv(x, int8(64)) == int8(-3)", "x < ((int8(-3) + int8(1)) * int8(64))"}},
      // (2^62 + 1) * 2 is past int64 but a uint64.
      {"uint64 bound past int64",
       Make<tvm::prim::GT>(Make<tvm::prim::FloorDiv>(X("uint64"), uint64(2)),
                           uint64(int64_t{1} << 62)),
       {"floordiv(x, uint64(2)) > uint64(4611686018427387904)",
        "x >= ((uint64(4611686018427387904) + uint64(1)) * uint64(2))"}},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EnterAndLeave(c.guard), EnteredAndLeft(c.facts));
  }
}

TEST_F(ConstraintFactsTest, ARefusedFactLeavesTheContextsEnteredBefore) {
  tvm_test::CallGlobal("testhost.RefuseConstraintEntry", {Any(2)});
  EXPECT_EQ(EnterAndLeave(Make<tvm::prim::EQ>(FloorDiv(X(), 4), I32(3))),
            (Log{"enter floordiv(x, 4) == 3", "enter x >= (3 * 4)", "exit floordiv(x, 4) == 3",
                 "RuntimeError: the test host refused to enter a constraint context"}));
}

// A quotient literal that x's type cannot hold (the host built the guard
// from mismatched types) fails before any context is entered.
TEST_F(ConstraintFactsTest, AnInvalidLiteralEntersNothing) {
  Any x_div_4 = Make<tvm::prim::FloorDiv>(X("int8"), tvm_test::IntImm("int8", 4));
  Any guard = tvm_test::Node(
      "prim.EQ", {{"ty", tvm_test::PrimType("bool")}, {"lhs", x_div_4}, {"rhs", I32(300)}});
  EXPECT_EQ(EnterAndLeave(guard),
            Log{"ValueError: literal value 300 is outside the range of int8"});
}

// The facts reach the analyzer: with them it proves what the guard alone
// says about x.
TEST_F(ConstraintFactsTest, TheAnalyzerProvesWithTheFacts) {
  Any x = X();
  Any in_range =
      Make<tvm::prim::And>(Make<tvm::prim::GE>(x, I32(12)), Make<tvm::prim::LT>(x, I32(16)));
  std::vector<tvm_ffi::Function> exits =
      enter_constraint_facts(analyzer, Make<tvm::prim::EQ>(FloorDiv(x, 4), I32(3)).as<PrimExpr>());
  EXPECT_TRUE(analyzer.can_prove(in_range.as<PrimExpr>()));
  tvm::transform::utils::finish_constraint_contexts(nullptr, std::move(exits));
  EXPECT_FALSE(analyzer.can_prove(in_range.as<PrimExpr>()));
}

}  // namespace
}  // namespace constraint_facts_test
