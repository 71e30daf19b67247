// The expression-count query: occurrences, not objects.
#include <gtest/gtest.h>

#include "passes/ssa/expr_complexity.h"
#include "ssa_fixtures.h"

namespace ssa_test {
namespace expr_complexity_test {
namespace {

using passes::ssa::expr_complexity;

using ExprComplexity = NoLeaks;

// The function is itself an expression node, one of each count below.
TEST_F(ExprComplexity, CountsEveryOccurrence) {
  ir::Var x = Var("x");
  Expr sum = Add(x, Int(1));
  EXPECT_EQ(expr_complexity(Func({}, Eval(sum))), 1 + 3);
  EXPECT_EQ(expr_complexity(Func({}, Seq({Eval(sum), Eval(sum)}))), 1 + 6);
  // A parameter is an occurrence of its variable, and so is every use.
  EXPECT_EQ(expr_complexity(Func({x}, Seq({Eval(x), Eval(x), Eval(x)}))), 1 + 1 + 3);
}

TEST_F(ExprComplexity, WalksThroughStatementsAndBufferTypes) {
  ir::Var i = Var("i"), n = Var("n");
  vura::BufferVar a = Buffer("A", {n});
  const int64_t base = expr_complexity(Func({n, a}, Eval(Int(0))));
  // i, 0 and n of the loop; A with its type's extent n and offset 0; i * 2
  // and its operands; the index i. The Evaluate(0) of the base held one.
  const int64_t loop = expr_complexity(Func({n, a}, Loop(i, Int(0), n, Store(a, Mul(i, Int(2)), {i}))));
  EXPECT_EQ(loop - base, 3 + 3 + 3 + 1 - 1);
}

// e(k+1) = e(k) + e(k), 60 levels: 2^61 - 1 occurrences, counted without
// walking them one by one.
TEST_F(ExprComplexity, SharedSubexpressionsCountPerPath) {
  Expr e = Var("x");
  for (int k = 0; k < 60; ++k) e = Add(e, e);
  EXPECT_EQ(expr_complexity(Func({}, Eval(e))), int64_t{1} << 61);
}

}  // namespace
}  // namespace expr_complexity_test
}  // namespace ssa_test
