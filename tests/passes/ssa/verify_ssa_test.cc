// SSA verification: what counts as a definition, the pass over a module,
// and conversion output passing it.
#include <gtest/gtest.h>

#include <functional>

#include "passes/ssa/convert_ssa.h"
#include "passes/ssa/verify_ssa.h"
#include "ssa_fixtures.h"

namespace ssa_test {
namespace verify_ssa_test {
namespace {

namespace ssa = passes::ssa;

using VerifySsa = NoLeaks;

struct VerifyCase {
  const char* label;
  std::function<PrimFunc()> func;
  bool in_ssa_form;
};

TEST_F(VerifySsa, DefinitionsAreToldApartByIdentity) {
  const VerifyCase cases[] = {
      {"one i in two sibling loops",
       [] {
         // Both loops bind the same variable object. Their scopes do not overlap, yet the second
         // loop still counts as a second definition.
         ir::Var i = Var("i");
         vura::BufferVar a = Buffer("A", {Int(4)});
         return Func({a}, Seq({Loop(i, Int(0), Int(4), Store(a, i, {i})),
                               Loop(i, Int(0), Int(4), Store(a, i, {i}))}));
       },
       false},
      {"two distinct variables named i",
       [] {
         // The names match but the objects differ, so each loop defines a variable of its own.
         ir::Var i0 = Var("i"), i1 = Var("i");
         vura::BufferVar a = Buffer("A", {Int(4)});
         return Func({a}, Seq({Loop(i0, Int(0), Int(4), Store(a, i0, {i0})),
                               Loop(i1, Int(0), Int(4), Store(a, i1, {i1}))}));
       },
       true},
      {"parameters [x, x]",
       [] {
         ir::Var x = Var("x");
         return Func({x, x}, Eval(x));
       },
       false},
      {"two Binds of x to the same value",
       [] {
         ir::Var x = Var("x");
         return Func({}, Seq({Bind(x, Int(1)), Bind(x, Int(1)), Eval(x)}));
       },
       false},
      {"two Lets of x to deep-equal values",
       [] {
         // The two `y + 1` values are separate objects of equal structure, so they have to be
         // compared by structure: comparing handles would reject this case. The Bind case above
         // shows that equal values do not excuse a repeated Bind.
         ir::Var x = Var("x"), y = Var("y");
         return Func({y}, Seq({Eval(Let(x, Add(y, Int(1)), x)), Eval(Let(x, Add(y, Int(1)), x))}));
       },
       true},
      {"two Lets of x to different values",
       [] {
         ir::Var x = Var("x"), y = Var("y");
         return Func({y}, Seq({Eval(Let(x, Add(y, Int(1)), x)), Eval(Let(x, Add(y, Int(2)), x))}));
       },
       false},
      {"a Let binding a parameter to itself",
       [] {
         // x is already defined as a parameter, but the value the Let gives it is x itself, so the
         // repetition is accepted.
         ir::Var x = Var("x");
         return Func({x}, Eval(Let(x, x, Add(x, Int(1)))));
       },
       true},
      {"a variable used but never defined",
       [] { return Func({}, Eval(Add(Var("free"), Int(1)))); },
       true},
      {"a dimension shared by two buffers and a scalar parameter",
       [] {
         // n is a parameter and also occurs in both shapes; meeting it again as a dimension is not
         // counted as another definition.
         ir::Var n = Var("n");
         vura::BufferVar a = Buffer("A", {n}), b = Buffer("B", {n});
         return Func({n, a, b}, Store(a, Load(b, {Int(0)}), {Int(0)}));
       },
       true},
      {"a dimension redefined as a loop variable",
       [] {
         // No parameter lists n: the shape of A alone introduces it, which is enough to make the
         // loop over n a second definition.
         ir::Var n = Var("n");
         vura::BufferVar a = Buffer("A", {n});
         return Func({a}, Loop(n, Int(0), Int(4), Store(a, n, {n})));
       },
       false},
      {"an allocation of a parameter",
       [] {
         vura::BufferVar a = Buffer("A", {Int(4)});
         return Func({a}, Seq({Alloc(a), Store(a, Int(0), {Int(0)})}));
       },
       false},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ssa::verify_ssa_prim_func(c.func()), c.in_ssa_form);
  }
}

TEST_F(VerifySsa, PassFailsOnTheFirstFunctionOutOfSsaForm) {
  ir::Var i = Var("i");
  vura::BufferVar a = Buffer("A", {Int(4)});
  PrimFunc good = Func({a}, Loop(i, Int(0), Int(4), Store(a, i, {i})));
  ir::IRModule fine = Module({good});
  EXPECT_TRUE(Same(RunPass(ssa::verify_ssa(), Any(fine)), fine));
  // i is a parameter here as well as the loop variable, so the loop defines it again. `good` comes
  // first in the module below, so the pass has to go on past a function that verifies.
  PrimFunc bad = Func({i, a}, Loop(i, Int(0), Int(4), Store(a, i, {i})));
  EXPECT_EQ(ErrorOf([&] { RunPass(ssa::verify_ssa(), Any(Module({good, bad}))); }),
            "RuntimeError: IR is not in SSA form");
}

TEST_F(VerifySsa, ConversionOutputIsInSsaForm) {
  ir::Var i = Var("i"), x = Var("x"), n = Var("n");
  vura::BufferVar a = Buffer("A", {n});
  // The input breaks the form in three ways: two loops bind i, two Binds give x different values,
  // and the last loop redefines the parameter n. The ASSERT_FALSE below confirms this before
  // conversion, as the test would otherwise prove nothing.
  Stmt body = Seq({Loop(i, Int(0), Int(4), Seq({Bind(x, i), Store(a, x, {i})})),
                   Loop(i, Int(0), Int(4), Seq({Bind(x, Add(i, Int(1))), Store(a, x, {i})})),
                   Loop(n, Int(0), Int(2), Store(a, n, {Int(0)}))});
  PrimFunc func = Func({n, a}, body);
  ASSERT_FALSE(ssa::verify_ssa_prim_func(func));
  EXPECT_TRUE(ssa::verify_ssa_prim_func(ssa::convert_ssa_prim_func(func)));
  ir::IRModule module = ssa::convert_ssa_module(Module({func, func}));
  EXPECT_NO_THROW(RunPass(ssa::verify_ssa(), Any(module)));
}

// e(k+1) = e(k) + e(k), 60 levels, inside a Let: each object checked once.
TEST_F(VerifySsa, SharedSubexpressionsAreVisitedOncePerObject) {
  ir::Var x = Var("x"), y = Var("y");
  Expr e = Let(x, y, x);
  // Each level uses the previous object twice, so a walk by path would meet the Let 2^60 times and
  // not finish.
  for (int k = 0; k < 60; ++k) e = Add(e, e);
  EXPECT_TRUE(ssa::verify_ssa_prim_func(Func({y}, Eval(e))));
  // The Let inside `e` binds x to y and the later one binds it to 3, so a definition found in the
  // shared part must still be known afterwards.
  EXPECT_FALSE(ssa::verify_ssa_prim_func(Func({y}, Seq({Eval(e), Eval(Let(x, Int(3), x))}))));
}

}  // namespace
}  // namespace verify_ssa_test
}  // namespace ssa_test
