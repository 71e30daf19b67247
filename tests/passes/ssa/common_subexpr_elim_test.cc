// Common-subexpression elimination: what is bound, where, in which order,
// and which occurrences read the variable.
#include <gtest/gtest.h>

#include <functional>

#include "ffi/error.h"
#include "fresh_process.h"
#include "passes/ssa/common_subexpr_elim.h"
#include "ssa_fixtures.h"

namespace ssa_test {
namespace common_subexpr_elim_test {
namespace {

namespace ssa = passes::ssa;

using CommonSubexprElim = NoLeaks;

// The printed body of the function after the pass.
std::string Eliminated(const Stmt& body, std::vector<ir::Var> params = {}) {
  // Calls the pass function directly on a one-function input and compares printed text only, so
  // two distinct variables with the same name look alike here; tests that care about identity
  // inspect the objects themselves. With no `params` the variables of `body` stay free in the
  // function.
  return Repr(FieldOf(ssa::common_subexpr_elim_prim_func(Func(std::move(params), body)), "body"));
}

// The cases hold builders rather than built statements. Their lambdas capture the test's variables
// by reference, so a table must be run while those variables are alive, as ExpectCases does within
// the same full expression.
struct CseCase {
  const char* label;
  std::function<Stmt()> body;
  // Compared whole, so the numbers in the `cse_v` names and the position of each binding are part
  // of what a case checks.
  std::string expected;
};

void ExpectCases(const std::vector<CseCase>& cases) {
  for (const CseCase& c : cases) {
    // A mismatch is reported under its label and the loop goes on, because EXPECT_EQ does not end
    // the test.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Eliminated(c.body()), c.expected);
  }
}

TEST_F(CommonSubexprElim, RepeatedExpressionIsBoundOnceBeforeItsFirstUse) {
  ir::Var x = Var("x"), y = Var("y"), z = Var("z");
  // Each call builds new nodes, so the two statements share no expression object and the repeat
  // has to be found by structure. `x * y` repeats as well, but only inside the sum, so it gets no
  // binding of its own.
  auto sum = [&] { return Add(Mul(x, y), z); };
  Stmt body = Seq({Eval(sum()), Eval(sum())});
  PrimFunc out = ssa::common_subexpr_elim_prim_func(Func({x, y, z}, body));
  EXPECT_EQ(Repr(FieldOf(out, "body")),
            "cse_v1 = (x * y) + z\n"
            "T.evaluate(cse_v1)\n"
            "T.evaluate(cse_v1)");
  // The pass object runs the same body.
  EXPECT_EQ(Repr(FieldOf(RunPass(ssa::common_subexpr_elim(), Any(Func({x, y, z}, body))).as<ObjectRef>(), "body")),
            Repr(FieldOf(out, "body")));
}

TEST_F(CommonSubexprElim, NothingToBindLeavesTheFunctionItself) {
  ir::Var i = Var("i"), n = Var("n");
  vura::BufferVar a = Buffer("A", {Int(8)});
  // Comparisons never become bindings; calls and loads are never bound.
  Expr call = IfThenElseCall(Less(i, n), Int(1), Int(2));
  // The sum of the call and the load occurs twice and still stays in place: binding it would move
  // the call and the load it contains.
  PrimFunc func = Func({i, n, a}, Seq({If(Less(i, n), Store(a, Add(call, Load(a, {i})), {i})),
                                        If(Less(i, n), Store(a, Add(call, Load(a, {i})), {i}))}));
  // Checks identity, not equality: with nothing to bind the caller gets back the very function it
  // passed, not an equal copy.
  EXPECT_TRUE(ssa::common_subexpr_elim_prim_func(func).same_as(func));
}

TEST_F(CommonSubexprElim, WhatIsBoundAndInWhichOrder) {
  // What counts is the uses left once larger repeats are bound. With `(a + b) * c` twice, its
  // single binding leaves one `a + b`, which stays inline. One more `a + b` elsewhere makes two
  // uses, so it becomes cse_v1, placed ahead of cse_v2, which reads it.
  ir::Var a = Var("a"), b = Var("b"), c = Var("c"), i = Var("i"), n = Var("n"), x = Var("x");
  ExpectCases({
      {"a comparison is never bound, its operand is",
       [&] { return Seq({Eval(Less(Add(i, Int(1)), n)), Eval(Less(Add(i, Int(1)), n))}); },
       "cse_v1 = i + 1\nT.evaluate(cse_v1 < n)\nT.evaluate(cse_v1 < n)"},
      {"a child only inside the repeated parent is absorbed",
       [&] { return Seq({Eval(Mul(Add(a, b), c)), Eval(Mul(Add(a, b), c))}); },
       "cse_v1 = (a + b) * c\nT.evaluate(cse_v1)\nT.evaluate(cse_v1)"},
      {"a child also used elsewhere is bound first and read by the parent",
       [&] { return Seq({Eval(Mul(Add(a, b), c)), Eval(Mul(Add(a, b), c)), Eval(Add(a, b))}); },
       "cse_v1 = a + b\ncse_v2 = cse_v1 * c\nT.evaluate(cse_v2)\nT.evaluate(cse_v2)\nT.evaluate(cse_v1)"},
      {"a child twice in each occurrence of the parent",
       [&] { return Seq({Eval(Mul(Add(a, b), Add(a, b))), Eval(Mul(Add(a, b), Add(a, b)))}); },
       "cse_v1 = a + b\ncse_v2 = cse_v1 * cse_v1\nT.evaluate(cse_v2)\nT.evaluate(cse_v2)"},
      {"calls are not bound, their arguments are",
       [&] {
         // The first call is held in a variable and the second is written out again, so their
         // arguments are equal but separate objects. Of the repeated parts only `x * 2` qualifies:
         // `a < b` is a comparison, and the outer sum contains the call.
         Expr call = IfThenElseCall(Less(a, b), Mul(x, Int(2)), c);
         return Seq({Eval(Add(call, c)), Eval(Add(IfThenElseCall(Less(a, b), Mul(x, Int(2)), c), c))});
       },
       "cse_v1 = x * 2\nT.evaluate(prim.if_then_else(a < b, cse_v1, c) + c)\n"
       "T.evaluate(prim.if_then_else(a < b, cse_v1, c) + c)"},
      {"an expression only inside Let bodies is not counted",
       [&] {
         // `a + b` does not read the Let variable, so scoping alone would allow moving it out; it
         // stays because uses in a Let body do not count towards a binding.
         return Seq({Eval(Let(x, a, Add(a, b))), Eval(Let(x, a, Add(a, b)))});
       },
       "T.evaluate(let x = a in a + b)\nT.evaluate(let x = a in a + b)"},
  });
}

TEST_F(CommonSubexprElim, BindingsGoToTheScopeHoldingEveryOccurrence) {
  ir::Var x = Var("x"), y = Var("y"), i = Var("i"), c = Var("c");
  vura::BufferVar a = Buffer("A", {Int(8)});
  ExpectCases({
      {"one occurrence in each branch: before the conditional",
       [&] {
         // Neither branch encloses both uses, so the binding goes to the scope around the
         // conditional, where it is defined whichever branch runs.
         return If(Less(c, Int(0)), Store(a, Add(x, y), {Int(0)}), Store(a, Add(x, y), {Int(1)}));
       },
       "cse_v1 = x + y\nif c < 0:\n  A[0] = cse_v1\nelse:\n  A[1] = cse_v1"},
      {"twice in a loop body: inside the body",
       [&] {
         // `i * x` reads the loop variable and cannot leave the body. The leading store, which
         // does not use it, shows that the binding goes directly before the first statement that
         // needs it, not to the top of the body.
         return Loop(i, Int(0), Int(4),
                     Seq({Store(a, Int(0), {i}), Store(a, Mul(i, x), {Int(0)}),
                          Store(a, Mul(i, x), {Int(1)})}));
       },
       "for i in range(4):\n  A[i] = 0\n  cse_v1 = i * x\n  A[0] = cse_v1\n  A[1] = cse_v1"},
      {"once in the extent and once in the body: before the loop",
       [&] { return Loop(i, Int(0), Add(x, y), Store(a, Add(x, y), {i})); },
       "cse_v1 = x + y\nfor i in range(cse_v1):\n  A[i] = cse_v1"},
  });
}

// A variable defined more than once reads different definitions in
// different places; a binding must not be placed where it reads the wrong
// one or none.
TEST_F(CommonSubexprElim, NeverBindsAboveADefinitionItReads) {
  ir::Var x = Var("x"), i = Var("i"), tx = Var("tx");
  vura::BufferVar a = Buffer("A", {Int(8)});
  // A single IterVar object serves both attributes, so `tx` is one variable with two definitions,
  // each valid only inside its own attribute.
  Any thread = ThreadIterVar(tx, 32, "threadIdx.x");
  const std::string launch =
      "with attr(vura.IterVar(dom=range(0, 32), var=tx, iter_type=1, thread_tag=\"threadIdx.x\", "
      "span=None), \"thread_extent\", 32):\n";
  ExpectCases({
      {"one IterVar in two thread_extent attributes",
       [&] {
         // The only scope holding both uses is the outer sequence, where `tx` is not defined. Each
         // attribute has just one use of its own, so nothing is bound.
         return Seq({Attr(thread, "thread_extent", Int(32), Store(a, Int(0), {Mul(tx, Int(4))})),
                     Attr(thread, "thread_extent", Int(32), Store(a, Int(1), {Mul(tx, Int(4))}))});
       },
       launch + "  A[tx * 4] = 0\n" + launch + "  A[tx * 4] = 1"},
      {"within one of them it is bound there",
       [&] {
         // The second attribute reads `tx` but not `tx * 4`, so both uses of the product lie under
         // the same definition and can share a binding there.
         return Seq({Attr(thread, "thread_extent", Int(32),
                          Seq({Store(a, Int(0), {Mul(tx, Int(4))}), Store(a, Int(1), {Mul(tx, Int(4))})})),
                     Attr(thread, "thread_extent", Int(32), Store(a, Int(1), {tx}))});
       },
       launch + "  cse_v1 = tx * 4\n  A[cse_v1] = 0\n  A[cse_v1] = 1\n" + launch + "  A[tx] = 1"},
      {"one loop variable in two sibling loops",
       [&] {
         return Seq({Loop(i, Int(0), Int(4), Store(a, Int(0), {Add(i, Int(1))})),
                     Loop(i, Int(0), Int(4), Store(a, Int(1), {Add(i, Int(1))}))});
       },
       "for i in range(4):\n  A[i + 1] = 0\nfor i in range(4):\n  A[i + 1] = 1"},
      {"a Bind repeated between the occurrences",
       [&] {
         // The first index is 1 + 1 = 2 and the second 2 + 1 = 3, though both are written `x + 1`.
         // One binding after `x = 1` would make the second store write to element 2.
         return Seq({Bind(x, Int(1)), Store(a, Int(0), {Add(x, Int(1))}), Bind(x, Int(2)),
                     Store(a, Int(1), {Add(x, Int(1))})});
       },
       "x = 1\nA[x + 1] = 0\nx = 2\nA[x + 1] = 1"},
  });
}

TEST_F(CommonSubexprElim, DivisionIsNeverMovedOutOfABranch) {
  ir::Var x = Var("x"), y = Var("y"), c = Var("c");
  vura::BufferVar a = Buffer("A", {Int(8)});
  ExpectCases({
      {"one division in each branch",
       [&] {
         return If(Less(y, Int(1)), Store(a, Div(x, y), {Int(0)}), Store(a, FloorDiv(x, y), {Int(1)}));
       },
       "if y < 1:\n  A[0] = x / y\nelse:\n  A[1] = floordiv(x, y)"},
      {"the same division in both branches stays in them",
       [&] {
         // The enclosing sum repeats too, but binding it above the conditional would carry the
         // division along, so neither is moved.
         return If(Less(y, Int(1)), Store(a, Add(Div(x, y), c), {Int(0)}),
                   Store(a, Add(Div(x, y), c), {Int(1)}));
       },
       "if y < 1:\n  A[0] = (x / y) + c\nelse:\n  A[1] = (x / y) + c"},
      {"twice inside one branch it is bound there",
       [&] {
         // Here the binding stays under the condition, so the division still runs only when the
         // branch is taken.
         return If(Less(y, Int(1)), Seq({Store(a, Div(x, y), {Int(0)}), Store(a, Div(x, y), {Int(1)})}));
       },
       "if y < 1:\n  cse_v1 = x / y\n  A[0] = cse_v1\n  A[1] = cse_v1"},
      {"in the branches of a select",
       [&] {
         // With y = 0 the condition is false and the selects yield 0 and 1; a binding ahead of the
         // store would compute x / 0 regardless. The selects differ in their last operand, so they
         // are not themselves a repeat.
         return Store(a, Add(Select(Less(Int(0), y), Div(x, y), Int(0)),
                             Select(Less(Int(0), y), Div(x, y), Int(1))),
                      {Int(0)});
       },
       "A[0] = select(0 < y, x / y, 0) + select(0 < y, x / y, 1)"},
  });
}

// Occurrences the plan did not count (inside a Let body) are replaced only
// where a binding reaches them.
TEST_F(CommonSubexprElim, OnlyOccurrencesAfterTheBindingReadIt) {
  ir::Var x = Var("x"), y = Var("y"), z = Var("z"), t = Var("t");
  auto sum = [&] { return Add(Mul(x, y), z); };
  // The two plain evaluations are what earns the binding, and it lands before the first of them.
  // The Let ahead of it must keep the full expression, or it would read cse_v1 before its
  // definition; the Let after it can read the variable.
  EXPECT_EQ(Eliminated(Seq({Eval(Let(t, Int(1), sum())), Eval(sum()), Eval(sum()),
                            Eval(Let(t, Int(1), sum()))})),
            "T.evaluate(let t = 1 in (x * y) + z)\n"
            "cse_v1 = (x * y) + z\n"
            "T.evaluate(cse_v1)\n"
            "T.evaluate(cse_v1)\n"
            "T.evaluate(let t = 1 in cse_v1)");
}

TEST_F(CommonSubexprElim, AStatementMetTwiceGetsItsBindingsTwice) {
  ir::Var x = Var("x"), y = Var("y");
  Stmt twice = Eval(Add(x, y));
  // Despite its name, `body` holds the whole rewritten function; the sequence is taken from it on
  // the next line.
  ObjectRef body = ssa::common_subexpr_elim_prim_func(Func({x, y}, Seq({twice, twice})));
  Any seq = FieldOf(ObjectRef(body), "body");
  EXPECT_EQ(Repr(seq), "cse_v1 = x + y\nT.evaluate(cse_v1)\ncse_v1 = x + y\nT.evaluate(cse_v1)");
  auto stmts = FieldOf(seq.as<ObjectRef>(), "stmts").as<tvm_ffi::Array>();
  // Both variables print as cse_v1, so the text above cannot tell them apart. They must be
  // separate objects, since one shared object would be defined twice.
  Any first = FieldOf(stmts[0].as<ObjectRef>(), "var"), second = FieldOf(stmts[2].as<ObjectRef>(), "var");
  EXPECT_NE(first.object(), second.object());
  // The second evaluation has to read the binding made for it, not the one from the first meeting
  // of the statement.
  EXPECT_EQ(FieldOf(stmts[3].as<ObjectRef>(), "value").object(), second.object());
}

TEST_F(CommonSubexprElim, ABufferTypeReadingABoundExpressionFollowsIt) {
  ir::Var x = Var("x"), y = Var("y");
  // The extent in the buffer's type is one use of `x + y` and the stored value the other, so the
  // binding has to come before the allocation.
  vura::BufferVar b = Buffer("B", {Add(x, y)}, "local");
  Any out = FieldOf(ssa::common_subexpr_elim_prim_func(
                        Func({x, y}, Seq({Alloc(b), Store(b, Add(x, y), {Int(0)})}))),
                    "body");
  auto stmts = FieldOf(out.as<ObjectRef>(), "stmts").as<tvm_ffi::Array>();
  ASSERT_EQ(stmts.size(), 3);
  // Index 0 is the binding, 1 the allocation and 2 the store. A changed type needs a new buffer
  // variable, and the allocation and the store must agree on it, or the store would name a buffer
  // that is not allocated.
  Any allocated = FieldOf(stmts[1].as<ObjectRef>(), "buffer");
  EXPECT_FALSE(Same(allocated, b));
  EXPECT_EQ(FieldOf(stmts[2].as<ObjectRef>(), "buffer").object(), allocated.object());
  EXPECT_EQ(Repr(Any(stmts[2])), "B[0] = cse_v1");
}

TEST_F(CommonSubexprElim, VariablesAreNumberedPerFunction) {
  ir::Var x = Var("x"), y = Var("y");
  PrimFunc f = Func({x, y}, Seq({Eval(Add(x, y)), Eval(Add(x, y))}));
  // Both functions get a binding, so a counter carried across the module would name the second one
  // cse_v2.
  ir::IRModule module = Module({f, Func({x, y}, Seq({Eval(Mul(x, y)), Eval(Mul(x, y))}))});
  std::vector<Any> out = Functions(RunPass(ssa::common_subexpr_elim(), Any(module)).as<ir::IRModule>());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Repr(FieldOf(out[1].as<ObjectRef>(), "body")),
            "cse_v1 = x * y\nT.evaluate(cse_v1)\nT.evaluate(cse_v1)");
}

// The hash function is looked up once per process: a fresh one sees the fault.
// The pass asks the host's hash of an expression that defines a variable.
TEST(CommonSubexprElimHost, AFailingHashEndsThePass) {
  tvm_test::InFreshProcess([] {
    ir::Var v = Var("v"), y = Var("y");
    auto sum = [&] { return Add(Let(v, Int(1), v), y); };
    PrimFunc func = Func({y}, Seq({Eval(sum()), Eval(sum())}));
    // Set after the function is built and before the pass first runs in this process, because a
    // lookup made earlier would keep the working hash.
    tvm_test::SetGlobalFault("ffi.StructuralHash", "RuntimeError", "hash refused");
    EXPECT_EQ(ErrorOf([&] { ssa::common_subexpr_elim_prim_func(func); }),
              "RuntimeError: hash refused");
  });
}

// e(k+1) = e(k) + e(k), 60 levels: every level but the top occurs twice
// once its parents are bound.
TEST_F(CommonSubexprElim, SharedSubexpressionsArePlannedOncePerObject) {
  ir::Var x = Var("x");
  Expr e = x;
  // Both operands are the same object, so 60 additions stand for 2^60 paths down to `x`; planning
  // once per path would not finish.
  for (int k = 0; k < 60; ++k) e = Add(e, e);
  Any body = FieldOf(ssa::common_subexpr_elim_prim_func(Func({x}, Eval(e))), "body");
  auto stmts = FieldOf(body.as<ObjectRef>(), "stmts").as<tvm_ffi::Array>();
  // 59 bindings and the evaluation. Inner levels come first, so level k is cse_vk at index k - 1,
  // and the top level, used once, stays inline in the last statement.
  ASSERT_EQ(stmts.size(), 60);
  EXPECT_EQ(Repr(Any(stmts[0])), "cse_v1 = x + x");
  EXPECT_EQ(Repr(Any(stmts[58])), "cse_v59 = cse_v58 + cse_v58");
  EXPECT_EQ(Repr(Any(stmts[59])), "T.evaluate(cse_v59 + cse_v59)");
}

}  // namespace
}  // namespace common_subexpr_elim_test
}  // namespace ssa_test
