// Floor division and remainder: every row of both ladders, checked for the
// form it builds and, evaluated over the values the analyzer was told, for
// floor semantics; and the maxima and equalities built on them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "host_values.h"
#include "ir_values.h"
#include "legalize_fixtures.h"

namespace floor_lowering_test {
namespace {

using namespace legalize_test;  // NOLINT: the legalisation tests' vocabulary
using tvm_test::Recording;

class FloorLowering : public WithRules {};

// Both ends are inclusive, and lo > hi means no values at all: the float rows use {1, 0} and are
// checked by their text alone.
struct Range {
  int64_t lo, hi;
};

// The value of the body's last evaluation.
Expr LastValue(const Stmt& body) {
  // The expression under test comes last, after the assertion that LowerKnowing may put first.
  Stmt last = body;
  if (auto seq = tvm_ffi::AnyView(body).try_as<vura::SeqStmt>())
    last = (*seq)->stmts[(*seq)->stmts.size() - 1];
  return tvm_ffi::AnyView(last).as<vura::Evaluate>()->value;
}

// `expr` lowered after an assertion that `x` lies in `range` (none: no
// assertion).
Expr LowerKnowing(const ir::Var& x, std::optional<Range> range, const Expr& expr) {
  const std::string dtype = tvm_ffi::AnyView(x).as<ir::PrimExpr>().dtype().str();
  Stmt body = Eval(expr);
  if (range) {
    // The assertion has to come before the evaluation, so that its bounds are known when the
    // expression is lowered.
    body = Seq({Assert(And(Ge(x, Int(range->lo, dtype)), Le(x, Int(range->hi, dtype)))), body});
  }
  return LastValue(BodyOf(Lower(Func(body))));
}

enum class Op { kDiv, kMod };

// The dividend: x, or floormod(x, 6), whose lowered form the analyzer
// cannot tell non-negative although the quotient by 3 is.
enum class Dividend { kX, kRemainderBy6 };

// One row of a ladder, checked twice: lowered is compared with the exact text, so a mere change of
// operand order fails, and evaluated is then walked through value by value. Where x_range is set,
// evaluated must stay inside it, because the lowered form may rely on the bound. For [-10, 100] by
// 6, the form ((x + 12) / 6) - 2 gives -2 at x = -13, where the floor is -3.
struct LadderCase {
  const char* row;
  Op op;
  const char* dtype;
  std::optional<Range> x_range;  // what the analyzer is told
  Dividend dividend;
  int64_t divisor;  // 0: the variable y
  const char* lowered;
  Range evaluated;  // the values of x checked (none for floats)
};

int64_t Expected(Op op, int64_t a, int64_t b) {
  return op == Op::kDiv ? FloorDivOf(a, b) : FloorModOf(a, b);
}

// Every row, in ladder order.
// clang-format off
const LadderCase kLadders[] = {
    {"div 1: a power of two", Op::kDiv, "int32", std::nullopt, Dividend::kX, 8, "x >> 3", {-40, 40}},
    {"div 1: one", Op::kDiv, "int32", std::nullopt, Dividend::kX, 1, "x >> 0", {-5, 5}},
    {"div 2: non-negative dividend", Op::kDiv, "int32", Range{0, 100}, Dividend::kX, 6, "x / 6", {0, 100}},
    {"div 3: non-negative quotient", Op::kDiv, "int32", std::nullopt, Dividend::kRemainderBy6, 3,
     "((x % 6) + (6 & ((x % 6) >> 31))) / 3", {-40, 40}},
    {"div 4: shifted into the non-negative range", Op::kDiv, "int32", Range{-10, 100}, Dividend::kX, 6,
     "((x + 12) / 6) - 2", {-10, 100}},
    // 15 * 7 = 105 brings [-100, 20] into [5, 125], within int8; [-100, 30]
    // and [-125, 0] below leave no room.
    {"div 4: int8 shifted by 15 divisors", Op::kDiv, "int8", Range{-100, 20}, Dividend::kX, 7,
     "((x + int8(105)) / int8(7)) - int8(15)", {-100, 20}},
    {"div 5: int64, the remainder's sign bit", Op::kDiv, "int64", std::nullopt, Dividend::kX, 6,
     "(x / int64(6)) + ((x % int64(6)) >> int64(63))", {-40, 40}},
    {"div 6: int8, a select on the remainder's sign", Op::kDiv, "int8", Range{-100, 30}, Dividend::kX, 7,
     "select((x % int8(7)) >= int8(0), x / int8(7), (x / int8(7)) - int8(1))", {-100, 30}},
    {"div 6: int8 without room to shift", Op::kDiv, "int8", Range{-125, 0}, Dividend::kX, 7,
     "select((x % int8(7)) >= int8(0), x / int8(7), (x / int8(7)) - int8(1))", {-125, 0}},
    {"div 7: a float divisor of unknown sign", Op::kDiv, "float32", std::nullopt, Dividend::kX, 0,
     "vura.floor(x / y)", {1, 0}},
    {"div 8: a divisor of unknown sign", Op::kDiv, "int32", std::nullopt, Dividend::kX, 0,
     "let rmod = x % y in let rdiv = x / y in select(((y >= 0) and (rmod >= 0)) or ((y < 0) and "
     "(rmod <= 0)), rdiv, rdiv - 1)",
     {-20, 20}},
    {"mod 1: a power of two", Op::kMod, "int32", std::nullopt, Dividend::kX, 8, "x & 7", {-40, 40}},
    {"mod 1: one", Op::kMod, "int32", std::nullopt, Dividend::kX, 1, "x & 0", {-5, 5}},
    {"mod 2: non-negative dividend", Op::kMod, "int32", Range{0, 100}, Dividend::kX, 6, "x % 6", {0, 100}},
    {"mod 3: shifted into the non-negative range", Op::kMod, "int32", Range{-10, 100}, Dividend::kX, 6,
     "(x + 12) % 6", {-10, 100}},
    {"mod 4: int64, the remainder's sign bit", Op::kMod, "int64", std::nullopt, Dividend::kX, 6,
     "(x % int64(6)) + (int64(6) & ((x % int64(6)) >> int64(63)))", {-40, 40}},
    {"mod 5: int8, a select on the remainder's sign", Op::kMod, "int8", Range{-100, 30}, Dividend::kX, 7,
     "select((x % int8(7)) >= int8(0), x % int8(7), (x % int8(7)) + int8(7))", {-100, 30}},
    {"mod 6: a float divisor of unknown sign", Op::kMod, "float32", std::nullopt, Dividend::kX, 0,
     "x - (vura.floor(x / y) * y)", {1, 0}},
    {"mod 7: a divisor of unknown sign", Op::kMod, "int32", std::nullopt, Dividend::kX, 0,
     "let rmod = x % y in select(((y >= 0) and (rmod >= 0)) or ((y < 0) and (rmod <= 0)), rmod, "
     "rmod + y)",
     {-20, 20}},
};
// clang-format on

TEST_F(FloorLowering, EveryRowOfBothLaddersKeepsFloorSemantics) {
  for (const LadderCase& c : kLadders) {
    SCOPED_TRACE(c.row);
    ir::Var x = Var("x", c.dtype), y = Var("y", c.dtype);
    // floormod(x, 6) lies in 0..5, so its quotient by 3 is 0 or 1 and plain division is enough for
    // the outer step. At x = -1 the inner form gives -1 + 6 = 5, and 5 / 3 = 1.
    Expr a = c.dividend == Dividend::kX ? Expr(x) : FloorMod(x, Int(6, c.dtype));
    Expr b = c.divisor != 0 ? Int(c.divisor, c.dtype) : Expr(y);
    Expr node = c.op == Op::kDiv ? FloorDiv(a, b) : FloorMod(a, b);
    Expr lowered = LowerKnowing(x, c.x_range, node);
    EXPECT_EQ(Repr(lowered), c.lowered);
    // A variable divisor is tried with both signs, since the select form branches on the sign of
    // y; 0 is left out because division by it is undefined. With x = 7 and y = -3, rmod is 1 and
    // rdiv is -2, so the select takes -2 - 1 = -3.
    const std::vector<int64_t> divisors = c.divisor != 0
                                              ? std::vector<int64_t>{c.divisor}
                                              : std::vector<int64_t>{-7, -3, -1, 1, 2, 5};
    for (int64_t v = c.evaluated.lo; v <= c.evaluated.hi; ++v) {
      for (int64_t d : divisors) {
        Env env = ValueOf(x, v);
        env[tvm_ffi::AnyView(y).object()] = d;
        const int64_t dividend = c.dividend == Dividend::kX ? v : FloorModOf(v, 6);
        ASSERT_EQ(Evaluate(Any(lowered), env), Expected(c.op, dividend, d))
            << "x = " << v << ", b = " << d;
      }
    }
  }
}

TEST_F(FloorLowering, ExtremeInt64DividendsAndTheLastShift) {
  ir::Var x = Var("x", "int64");
  for (Op op : {Op::kDiv, Op::kMod}) {
    // With no assertion on x this is the form that uses the remainder's sign. Shifting right by
    // 63, the largest valid amount, turns the remainder into -1 or 0: -7 by 6 gives -1 + -1 = -2
    // and -1 + (6 & -1) = 5. Adding a multiple of 6 first, as the shifted rows do, would overflow
    // at the maximum.
    Expr lowered =
        LoweredValue(op == Op::kDiv ? FloorDiv(x, Int(6, "int64")) : FloorMod(x, Int(6, "int64")));
    for (int64_t v : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min() + 5,
                      int64_t{-7}, std::numeric_limits<int64_t>::max()}) {
      EXPECT_EQ(Evaluate(Any(lowered), ValueOf(x, v)), Expected(op, v, 6)) << v;
    }
  }
}

TEST_F(FloorLowering, APowerOfTwoDivisorAsksNoAnalyzerQuery) {
  ir::Var x = Var("x");
  Recording queries({"sym.AnalyzerRewriteSimplify", "sym.AnalyzerConstIntBound"});
  LoweredValue(Add(FloorDiv(x, Int(8)), FloorMod(x, Int(16))));
  EXPECT_EQ(queries.count(), 0);
  // A divisor of 6 does need the analyzer, which also shows that the recording catches queries and
  // that the zero above means something.
  LoweredValue(FloorDiv(x, Int(6)));
  EXPECT_GT(queries.count(), 0);
}

TEST_F(FloorLowering, AMissingOperatorFunctionIsLookedUpAtItsUse) {
  ir::Var x = Var("x"), y = Var("y");
  struct Case {
    const char* function;
    Expr expr;
  };
  // The expressions pick rows that need the named function: x >> 3, x & 7, and the let forms,
  // where floor division uses both truncated operators.
  const Case cases[] = {
      {"prim.right_shift", FloorDiv(x, Int(8))},
      {"prim.bitwise_and", FloorMod(x, Int(8))},
      {"prim._OpTruncDiv", FloorDiv(x, y)},
      {"prim._OpTruncMod", FloorMod(x, y)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    ASSERT_TRUE(tvm_test::RemoveGlobal(c.function));
    const std::string error = ErrorOf([&] { LoweredValue(c.expr); });
    // Put back ahead of the checks, so that a failed one cannot leave the function missing for
    // later tests.
    tvm_test::ReinstallHostFunction(c.function);
    EXPECT_EQ(error, "RuntimeError: Function " + std::string(c.function) + " not found");
    // The same expression must lower once the function is back, so the failed lookup may not be
    // remembered.
    EXPECT_NO_THROW(LoweredValue(c.expr));
  }
}

TEST_F(FloorLowering, VectorsByABroadcastDivisor) {
  // Neither a literal nor a divisor the test host's analyzer bounds (it
  // bounds scalars only): the let form, with vector constants.
  ir::Var x = Var("x", "int32x4"), y = Var("y");
  Expr lowered = LoweredValue(FloorDiv(x, Broadcast(y, 4)));
  EXPECT_EQ(
      Repr(lowered),
      "let rmod = x % broadcast(y, 4) in let rdiv = x / broadcast(y, 4) in "
      "select(((broadcast(y, 4) >= int32x4(0)) and (rmod >= int32x4(0))) or ((broadcast(y, 4) "
      "< int32x4(0)) and (rmod <= int32x4(0))), rdiv, rdiv - int32x4(1))");
  for (int64_t v = -9; v <= 9; ++v) {
    // One divisor of each sign reaches both arms of the select: 9 by -4 is corrected from -2 to
    // -3, while 9 by 3 stays 3.
    for (int64_t d : {-4, 3}) {
      Env env = ValueOf(x, v);
      env[tvm_ffi::AnyView(y).object()] = d;
      ASSERT_EQ(Evaluate(Any(lowered), env), FloorDivOf(v, d)) << v << " " << d;
    }
  }
}

TEST_F(FloorLowering, TheFloorOfAFloatGoesThroughTheRules) {
  ir::Var f = Var("f", "float32"), g = Var("g", "float32");
  // The floor call goes through the rules like any other.
  SetRule("vura.floor", "cuda.FLowerIntrinsic", HostRule("replace", "prim.exp"));
  // Had the call been built past the rules, the text would still read vura.floor(f / g).
  EXPECT_EQ(Repr(LoweredValue(FloorDiv(f, g))), "prim.exp(f / g)");
}

TEST_F(FloorLowering, MaximaAndEqualitiesBuiltOnFloorOperations) {
  ir::Var x = Var("x"), y = Var("y");
  struct Case {
    const char* name;
    Expr expr;
    const char* lowered;
  };
  // Truncating division may replace floor division under max with 0, because the two differ just
  // where the true quotient is negative and both are then at most 0: -1 by 4 gives 0 or -1.
  // Against -1 the difference shows, as the maxima are 0 and -1. Likewise a remainder is zero in
  // both senses or in neither, but -7 by 8 leaves -7 truncated and 1 floored, so a test against 1
  // needs the floor form.
  const Case cases[] = {
      {"max with a non-negative literal", Max(FloorDiv(x, Int(4)), Int(0)), "max(x / 4, 0)"},
      {"max with a negative literal: default", Max(FloorDiv(x, Int(4)), Int(-1)),
       "max(x >> 2, -1)"},
      {"max by a divisor of unknown sign: default", Max(FloorDiv(x, y), Int(0)),
       "max(let rmod = x % y in let rdiv = x / y in select(((y >= 0) and (rmod >= 0)) or ((y < 0) "
       "and (rmod <= 0)), rdiv, rdiv - 1), 0)"},
      {"equal to zero", Eq(FloorMod(x, y), Int(0)), "(x % y) == 0"},
      {"not equal to zero", Ne(FloorMod(x, y), Int(0)), "(x % y) != 0"},
      {"equal to one: default", Eq(FloorMod(x, Int(8)), Int(1)), "(x & 7) == 1"},
      {"not equal to two: default", Ne(FloorMod(x, Int(8)), Int(2)), "(x & 7) != 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Repr(LoweredValue(c.expr)), c.lowered);
  }
}

TEST_F(FloorLowering, AFloatTemplateHasNoIntegerConstant) {
  // The shift of a float floor division by a power of two needs an integer
  // constant of the dividend's type.
  ir::Var f = Var("f", "float32");
  // Built from its fields to pair a float dividend with the integer literal 4. That literal is a
  // power of two, so lowering heads for the shift and asks for the amount 2 as a float32 constant,
  // which IntImm refuses.
  auto node =
      tvm_test::Node("prim.FloorDiv",
                     {{"ty", tvm_test::PrimType("float32")}, {"lhs", Any(f)}, {"rhs", Any(Int(4))}})
          .as<Expr>();
  EXPECT_EQ(ErrorOf([&] { LoweredValue(node); }),
            "ValueError: IntImm supports only int, uint, or bool, but float32 was supplied");
}

}  // namespace
}  // namespace floor_lowering_test
