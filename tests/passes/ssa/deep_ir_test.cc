// Deep IR through every pass of the family on a small stack: each level of
// their walks goes through the stack guard.
#include <gtest/gtest.h>

#include "passes/ssa/common_subexpr_elim.h"
#include "passes/ssa/convert_ssa.h"
#include "passes/ssa/expr_complexity.h"
#include "passes/ssa/remove_assume.h"
#include "passes/ssa/remove_no_op.h"
#include "passes/ssa/stmt_simplify.h"
#include "passes/ssa/unroll_loop.h"
#include "passes/ssa/vectorize_loop.h"
#include "passes/ssa/verify_ssa.h"
#include "small_stack.h"
#include "ssa_fixtures.h"

namespace ssa_test {
namespace deep_ir_test {
namespace {

namespace ssa = passes::ssa;

using DeepIr = NoLeaks;

// A chain of `depth` additions over `x`, in a loop that redefines `x`, after
// `depth` nested conditionals.
PrimFunc DeepFunction(int depth) {
  ir::Var x = Var("x"), c = Var("c");
  vura::BufferVar a = Buffer("A", {Int(8)});
  Expr chain = x;
  for (int k = 0; k < depth; ++k) chain = Add(chain, Int(k % 5));
  Stmt nest = Store(a, Add(c, Int(1)), {Int(0)});
  for (int k = 0; k < depth; ++k) nest = If(Less(c, Int(k)), nest);
  Stmt body = Seq({Loop(x, Int(0), Int(2), Store(a, Add(c, Int(1)), {x}), vura::UNROLLED),
                   Loop(x, Int(0), Int(2), Store(a, chain, {Int(0)}), vura::UNROLLED), nest});
  return Func({c, a}, body);
}

TEST_F(DeepIr, EveryPassRunsOnASmallStack) {
  constexpr int kDepth = 600;
  test_support::OnThread(test_support::kSmallStack, [&] {
    PrimFunc func = DeepFunction(kDepth);
    PrimFunc converted = ssa::convert_ssa_prim_func(func);
    EXPECT_FALSE(converted.same_as(func));
    EXPECT_TRUE(ssa::verify_ssa_prim_func(converted));
    EXPECT_GT(ssa::expr_complexity(converted), 4 * kDepth);
    EXPECT_TRUE(ssa::verify_ssa_prim_func(ssa::unroll_loop_prim_func(func)));
    // c + 1 in the first loop and at the bottom of the nest.
    EXPECT_FALSE(ssa::common_subexpr_elim_prim_func(func).same_as(func));
  });
}

// The simplification passes and the vectorizer over a chain of `depth`
// additions and `depth` nested attribute statements (deep nests of the
// analyzer's facts: analyzer_facts_test.cc).
TEST_F(DeepIr, SimplificationPassesRunOnASmallStack) {
  constexpr int kDepth = 600;
  test_support::OnThread(test_support::kSmallStack, [&] {
    ir::Var i = Var("i"), c = Var("c"), y = Var("y");
    vura::BufferVar a = Buffer("A", {Int(8)});
    Expr chain = i;
    for (int k = 0; k < kDepth; ++k) chain = Add(chain, Int(k % 5 + 1));
    Stmt nest = Store(a, Add(c, Int(1)), {Int(0)});
    for (int k = 0; k < kDepth; ++k) nest = Attr(Any(int64_t{k}), "pragma_level", c, nest);
    PrimFunc func = Func({c, a}, Seq({Bind(y, Mul(chain, Int(1))), nest}));
    EXPECT_FALSE(ssa::stmt_simplify(func).same_as(func));
    EXPECT_FALSE(ssa::remove_no_op(func).same_as(func));
    EXPECT_FALSE(ssa::remove_assume(func).same_as(func));
    PrimFunc vectorized = Func({a}, Loop(i, Int(0), Int(4), Store(a, chain, {i}), vura::VECTORIZED));
    Stmt body = ssa::vectorize_loop_prim_func(vectorized, true)->body.value().value();
    EXPECT_EQ(body.type_index(), vura::BufferStoreObj::type_index());
  });
}

// A store of a chain of conditional values, each over the one below: one
// expression the analyzer simplifies whole, its children within each level,
// deep enough to outgrow a stack segment of the guard unless every level
// goes through it.
TEST_F(DeepIr, SimplificationPassesTakeAChainOfConditionalValuesOnASmallStack) {
  constexpr int kDepth = 30000;
  test_support::OnThread(test_support::kSmallStack, [&] {
    ir::Var c = Var("c");
    vura::BufferVar a = Buffer("A", {Int(8)});
    Expr chain = Load(a, {Add(c, Int(0))});
    for (int k = 0; k < kDepth; ++k) chain = IfThenElseCall(Less(c, Int(k % 7 + 1)), chain, Load(a, {Int(k % 8)}));
    PrimFunc func = Func({c, a}, Store(a, chain, {Int(0)}));
    EXPECT_FALSE(ssa::stmt_simplify(func).same_as(func));
    EXPECT_FALSE(ssa::remove_no_op(func).same_as(func));
    EXPECT_FALSE(ssa::remove_assume(func).same_as(func));
  });
}

}  // namespace
}  // namespace deep_ir_test
}  // namespace ssa_test
