// What intrinsic lowering tells the analyzer, seen in the host's log of
// bindings and constraint contexts and in the floor divisions lowered under
// them, and how statements are rebuilt around it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_values.h"
#include "ir_values.h"
#include "legalize_fixtures.h"
#include "lib_values.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/vura/loops.h"

namespace intrin_scopes_test {
namespace {

using namespace legalize_test;  // NOLINT: the legalisation tests' vocabulary
using tvm_test::Recording;

class IntrinScopes : public WithRules {};

// The analyzer's log while it lives: "bind VAR VALUE", "enter CONDITION",
// "exit CONDITION".
class AnalyzerLog {
 public:
  // The three names are matched again in lines(), where whatever is neither a bind nor an enter
  // counts as an exit, so a fourth name here needs a branch of its own there. Build the log before
  // the lowering it should see.
  AnalyzerLog()
      : recording_({"sym.AnalyzerBind", "sym.AnalyzerEnterConstraintContext",
                    "testhost.ConstraintContextExit"}) {}
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::vector<std::string> names = recording_.names();
    for (size_t i = 0; i < names.size(); ++i) {
      tvm_ffi::Array args = recording_.args(static_cast<int64_t>(i));
      if (names[i] == "sym.AnalyzerBind") {
        // The first argument of a bind or an enter is left out of the line, while an exit has its
        // condition in first place.
        out.push_back("bind " + Repr(Any(args[1])) + " " + Repr(Any(args[2])));
      } else if (names[i] == "sym.AnalyzerEnterConstraintContext") {
        out.push_back("enter " + Repr(Any(args[1])));
      } else {
        out.push_back("exit " + Repr(Any(args[0])));
      }
    }
    return out;
  }

 private:
  Recording recording_;
};

using Lines = std::vector<std::string>;

// Each case lowers the same floor division inside the loop and after it, so the two printed lines
// differ only where the known facts about i differ.
TEST_F(IntrinScopes, ALoopsRangeHoldsInsideItAndALiteralOneStaysBound) {
  // A literal range tells of the loop variable alone and stays bound; a
  // range over another variable would tell that n >= 1 after the loop too,
  // so it is a constraint of the loop. The floor division after the loop
  // reads i outside it (a function not in SSA form) to show what is known
  // there.
  ir::Var i = Var("i"), n = Var("n");
  struct Case {
    const char* name;
    Expr extent;
    const char* lowered;
    Lines log;
  };
  // After the symbolic loop i may be negative, and truncating division then needs a correction:
  // for i = -7, i / 6 is -1 and i % 6 is -1, whose shift by 31 is -1, giving -2, the floor. With i
  // bound to range(0, 8), i / 6 is already the floor in both places. Constraints are left in the
  // reverse of the order they were entered.
  const Case cases[] = {
      {"literal", Int(8), "for i in range(8):\n  T.evaluate(i / 6)\nT.evaluate(i / 6)",
       Lines{"bind i range(0, 8)", "enter 8 > 0", "exit 8 > 0"}},
      {"symbolic", n, "for i in range(n):\n  T.evaluate(i / 6)\nT.evaluate((i / 6) + ((i % 6) >> 31))",
       Lines{"enter i >= 0", "enter i < (0 + n)", "enter n > 0", "exit n > 0", "exit i < (0 + n)", "exit i >= 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log for each case keeps the calls of the first out of the second expectation.
    AnalyzerLog log;
    EXPECT_EQ(Lowered(Seq({Loop(i, Int(0), c.extent, Eval(FloorDiv(i, Int(6)))), Eval(FloorDiv(i, Int(6)))})),
              c.lowered);
    EXPECT_EQ(log.lines(), c.log);
  }
}

// With tx in [0, 128) and vt in [0, 2) the sum is never negative, so the floor division needs no
// sign correction. That plain form shows that both bindings were known when the innermost body was
// lowered.
TEST_F(IntrinScopes, ThreadExtentsBindTheirVariable) {
  ir::Var tx = Var("tx"), vt = Var("vt");
  AnalyzerLog log;
  // Any other attribute binds nothing and is only lowered.
  const std::string lowered = Lowered(
      Attr(ThreadIterVar(tx, "threadIdx.x"), "thread_extent", Int(128),
           Attr(ThreadIterVar(vt, "vthread"), "virtual_thread", Int(2),
                Attr(Any(Int(0)), "pragma_key", Int(1), Eval(FloorDiv(Add(tx, vt), Int(6)))))));
  EXPECT_NE(lowered.find("T.evaluate((tx + vt) / 6)"), std::string::npos) << lowered;
  EXPECT_EQ(log.lines(), (Lines{"bind tx range(0, 128)", "bind vt range(0, 2)"}));
}

// The node of a thread attribute must be an IterVar with a non-empty tag; each half breaks one of
// these conditions.
TEST_F(IntrinScopes, ThreadExtentRefusals) {
  ir::Var tx = Var("tx");
  EXPECT_EQ(
      ErrorOf([&] { Lowered(Attr(ThreadIterVar(tx, ""), "thread_extent", Int(8), Eval(Int(0)))); }),
      "ValueError: thread extent requires a thread tag");
  EXPECT_EQ(ErrorOf([&] { Lowered(Attr(Any(Int(0)), "virtual_thread", Int(8), Eval(Int(0)))); }),
            "TypeError: Cannot convert from type `ir.IntImm` to `vura.IterVar`");
}

// Knowing n > 0, a mask mends the remainder: x = -7, n = 4 gives x % n = -3, its shift by 31 is
// -1, and -3 + (4 & -1) = 1. Without that fact the sign of n is tested too: x = 7, n = -4 gives
// rmod = 3, neither side of the "or" holds, and the result is 3 - 4 = -1.
TEST_F(IntrinScopes, AnAssertionHoldsUntilItsScopeEnds) {
  ir::Var i = Var("i"), n = Var("n"), x = Var("x");
  Expr positive = Gt(n, Int(0));
  AnalyzerLog log;
  // Inside the loop body, after the assertion, n is known positive; after
  // the loop it is not.
  EXPECT_EQ(
      Lowered(Seq({Loop(i, Int(0), Int(4), Seq({Assert(positive), Eval(FloorMod(x, n))})),
                   Eval(FloorMod(x, n))})),
      "for i in range(4):\n"
      "  assert n > 0, \"RuntimeError\", [\"failed\"]\n"
      "  T.evaluate((x % n) + (n & ((x % n) >> 31)))\n"
      "T.evaluate(let rmod = x % n in select(((n >= 0) and (rmod >= 0)) or ((n < 0) and (rmod "
      "<= 0)), rmod, rmod + n))");
  // The assertion is entered after the loop's own constraint and left before it, so the scopes
  // nest.
  EXPECT_EQ(log.lines(), (Lines{"bind i range(0, 4)", "enter 4 > 0", "enter n > 0", "exit n > 0",
                                "exit 4 > 0"}));
}

// No loop or branch encloses the assertion, so nothing but the end of the run can close its scope;
// the exit line shows that the constraint is not left open.
TEST_F(IntrinScopes, ATopLevelAssertionIsLeftWhenTheRunEnds) {
  ir::Var n = Var("n"), x = Var("x");
  AnalyzerLog log;
  EXPECT_EQ(
      Lowered(Seq({Assert(Gt(n, Int(0))), Eval(FloorMod(x, n))})),
      "assert n > 0, \"RuntimeError\", [\"failed\"]\nT.evaluate((x % n) + (n & ((x % n) >> 31)))");
  EXPECT_EQ(log.lines(), (Lines{"enter n > 0", "exit n > 0"}));
}

// Division and remainder by 8 become a shift and a mask whatever the sign of x, so the printed
// branches do not show what was known. The log does: the bare comparison for the first branch, its
// negation for the second.
TEST_F(IntrinScopes, BranchesKnowTheirConditionWithoutItsLikelyWrapper) {
  ir::Var x = Var("x");
  Expr likely = Call("prim.likely", {Lt(x, Int(10))}, "bool");
  AnalyzerLog log;
  // A rebuilt conditional keeps the wrapper.
  EXPECT_EQ(Lowered(If(likely, Eval(FloorDiv(x, Int(8))), Eval(FloorMod(x, Int(8))))),
            "if prim.likely(x < 10):\n  T.evaluate(x >> 3)\nelse:\n  T.evaluate(x & 7)");
  EXPECT_EQ(log.lines(), (Lines{"enter x < 10", "exit x < 10", "enter x >= 10", "exit x >= 10"}));
  // Unwrapping reads the wrapper's first argument, so a call without arguments fails in the array
  // access.
  EXPECT_EQ(ErrorOf([&] { Lowered(If(Call("prim.likely", {}, "bool"), Eval(Int(0)))); }),
            "IndexError: Array get index out of bound");
  // The else branch needs the negated condition, and an int32 variable has no logical negation.
  EXPECT_EQ(ErrorOf([&] { Lowered(If(x, Eval(Int(0)), Eval(Int(1)))); }),
            "TypeError: logical negation operand must have bool type");
}

TEST_F(IntrinScopes, ALiteralConditionKeepsOneBranch) {
  ir::Var x = Var("x");
  // The branches lower to different texts, a shift and a mask, so the result tells which one was
  // kept.
  const Stmt then_branch = Eval(FloorDiv(x, Int(2))), else_branch = Eval(FloorMod(x, Int(2)));
  struct Case {
    const char* name;
    Stmt stmt;
    const char* lowered;
  };
  // The wrapper is looked through before the literal is tested, and a false condition without an
  // else leaves an evaluation of 0 to stand as the statement.
  const Case cases[] = {
      {"true", If(Int(1, "bool"), then_branch, else_branch), "T.evaluate(x >> 1)"},
      {"true in likely",
       If(Call("prim.likely", {Int(1, "bool")}, "bool"), then_branch, else_branch),
       "T.evaluate(x >> 1)"},
      {"false", If(Int(0, "bool"), then_branch, else_branch), "T.evaluate(x & 1)"},
      {"false without else", If(Int(0, "bool"), then_branch), "T.evaluate(0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lowered(c.stmt), c.lowered);
  }
}

// A Bind statement and a Let expression report through the same analyzer call. The printed result
// is dropped because the log carries the whole expectation.
TEST_F(IntrinScopes, OnlyPureValuesAreBound) {
  ir::Var a = Var("a"), b = Var("b"), c = Var("c"), x = Var("x");
  AnalyzerLog log;
  // a = x * 2 and c = 3 are bound; b reads the clock, so it is not.
  Lowered(Seq({Bind(a, Mul(x, Int(2))), Bind(b, Call("vura.cuda.clock64", {})),
               Eval(Let(c, Int(3), Add(c, b)))}));
  EXPECT_EQ(log.lines(), (Lines{"bind a x * 2", "bind c 3"}));
}

TEST_F(IntrinScopes, SelectsLowerEachValueKnowingItsSide) {
  ir::Var x = Var("x");
  AnalyzerLog log;
  EXPECT_EQ(Repr(LoweredValue(Select(Ge(x, Int(0)), FloorDiv(x, Int(6)), Int(0)))),
            "select(x >= 0, x / 6, 0)");
  // This check comes before the two lowerings below, which run while the log is still recording.
  EXPECT_EQ(log.lines(), (Lines{"enter x >= 0", "exit x >= 0", "enter x < 0", "exit x < 0"}));
  EXPECT_EQ(Repr(LoweredValue(Select(Int(1, "bool"), FloorDiv(x, Int(2)), x))), "x >> 1");
  EXPECT_EQ(Repr(LoweredValue(Select(Int(0, "bool"), x, FloorDiv(x, Int(2))))), "x >> 1");
}

TEST_F(IntrinScopes, RebuiltStatementsKeepTheirSpanRebuiltExpressionsHaveNone) {
  ir::Var i = Var("i"), x = Var("x"), v = Var("v");
  const ir::Span span = tvm_lib::SpanAt(7);
  // Lowers to x >> 1, so whatever holds it has to be rebuilt.
  const Expr changes = FloorDiv(x, Int(2));
  const Stmt stmts[] = {
      vura::For::with_metadata(i, Int(0), Int(4), vura::SERIAL, Eval(changes), std::nullopt,
                               tvm_ffi::Map(), std::nullopt, span),
      vura::IfThenElse::with_span(Lt(x, Int(1)), Eval(changes), std::nullopt, span),
      vura::Bind::with_span(v, changes, span),
      vura::AssertStmt::with_metadata(Eq(changes, Int(0)), ir::StringImm::new_("E"), {}, span),
  };
  for (const Stmt& stmt : stmts) {
    SCOPED_TRACE(Repr(stmt));
    Stmt lowered = BodyOf(Lower(Func(stmt)));
    // Shows that the statement really was rebuilt; an untouched one would carry its span anyway,
    // and the next check would prove nothing.
    EXPECT_FALSE(lowered.same_as(stmt));
    EXPECT_TRUE(tvm_test::StructurallyEqual(tvm_test::Field(Any(lowered), "span"), Any(span)));
  }
  const Expr exprs[] = {
      tvm::prim::Select::with_span(Lt(x, Int(1)), changes, x, span),
      tvm::prim::Let::with_span(v, changes, v, span),
  };
  for (const Expr& expr : exprs) {
    SCOPED_TRACE(Repr(expr));
    EXPECT_TRUE(tvm_test::Field(Any(LoweredValue(expr)), "span").is_none());
  }
}

// The tree mixes a loop, a conditional, a binding, an assertion, an attribute, a select and a let,
// none of which needs lowering here. Rebuilding any one of them without need would also replace
// its parents and break the identity at the root.
TEST_F(IntrinScopes, AnUnchangedBodyIsTheSameObject) {
  ir::Var i = Var("i"), x = Var("x"), v = Var("v");
  const Stmt body =
      Seq({Loop(i, Int(0), Int(4), If(Lt(i, Int(2)), Bind(v, Add(i, x)), Assert(Gt(x, Int(0))))),
           Attr(Any(Int(0)), "pragma", Int(1), Eval(Select(Lt(x, Int(1)), Let(v, x, v), x)))});
  PrimFunc func = Func(body);
  PrimFunc lowered = Lower(func);
  EXPECT_FALSE(lowered.same_as(func));
  EXPECT_TRUE(BodyOf(lowered).same_as(body));
}

}  // namespace
}  // namespace intrin_scopes_test
