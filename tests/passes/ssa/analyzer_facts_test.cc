// The facts the simplifying passes give the host analyzer on the way down,
// through the exports: a branch, loop or sequence adds facts for what it
// holds and takes them along when it ends, while bindings stay; and nests
// so deep that the passes could not end if every query of the analyzer read
// all the enclosing facts again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "small_stack.h"
#include "ssa_host.h"

namespace ssa_e2e {
namespace analyzer_facts_test {
namespace {

struct Kernel {
  Any i = build::Var("i", "int32");
  Any n = build::Var("n", "int32");
  Any x = build::Var("x", "int32");
  Any a = build::BufferVar("A", "int32", {I32(16)}, "global");
  Any Set(int64_t value) const { return Store(a, I32(value), {I32(0)}); }
  Any SetAt(const Any& index, int64_t value) const { return Store(a, I32(value), {index}); }
  std::string Rewritten(const char* pass, Any body) const {
    return Text(BodyOf(Export(pass, {Func({n, a}, std::move(body))})));
  }
};

Any FloorDiv(Any a, Any b) { return build::Binary("prim.FloorDiv", std::move(a), std::move(b)); }

TEST(AnalyzerFacts, EachScopeTakesItsFactsAlongAndBindingsStay) {
  Kernel k;
  const std::string kAssert = R"(assert x > 0, "RuntimeError", ["failed"])";
  struct Case {
    const char* name;
    const char* pass;
    Any body;
    std::string expected;
  };
  const Case cases[] = {
      {"a branch's condition does not reach its sibling", "stmt_simplify",
       Seq({If(Lt(k.x, I32(4)), If(Lt(k.x, I32(8)), k.Set(1))), If(Lt(k.x, I32(8)), k.Set(2))}),
       "if x < 4:\n  A[0] = 1\nif x < 8:\n  A[0] = 2"},
      {"an inner branch leaves before its outer one", "stmt_simplify",
       If(Lt(k.x, I32(8)), Seq({If(Lt(k.x, I32(4)), k.Set(1)), If(Lt(k.x, I32(8)), k.Set(2)),
                                If(Lt(k.x, I32(4)), k.Set(3))})),
       "if x < 8:\n  if x < 4:\n    A[0] = 1\n  A[0] = 2\n  if x < 4:\n    A[0] = 3"},
      {"a loop variable bound again has its latest range only", "stmt_simplify",
       Seq({Loop(k.i, I32(0), I32(4), k.SetAt(k.i, 1)),
            Loop(k.i, I32(0), I32(8), If(Lt(k.i, I32(4)), k.SetAt(k.i, 2)))}),
       "for i in range(4):\n  A[i] = 1\nfor i in range(8):\n  if i < 4:\n    A[i] = 2"},
      {"a loop variable's range stays after its loop, one that ended inside a branch too", "stmt_simplify",
       Seq({If(Lt(k.x, I32(4)), Loop(k.i, I32(0), I32(16), k.SetAt(k.i, 1))), If(Lt(k.i, I32(16)), k.Set(2))}),
       "if x < 4:\n  for i in range(16):\n    A[i] = 1\nA[0] = 2"},
      {"a condition and the bounds derived from it leave with their branch", "remove_no_op",
       Seq({If(Eq(FloorDiv(k.x, I32(4)), I32(1)), If(Lt(k.x, I32(8)), k.Set(1))), If(Lt(k.x, I32(8)), k.Set(2))}),
       "if floordiv(x, 4) == 1:\n  A[0] = 1\nif x < 8:\n  A[0] = 2"},
      {"an assertion holds for the rest of its sequence only", "remove_no_op",
       Seq({If(Gt(k.n, I32(0)), Seq({Assert(Gt(k.x, I32(0))), If(Gt(k.x, I32(0)), k.Set(1))})),
            If(Gt(k.x, I32(0)), k.Set(2))}),
       "if n > 0:\n  " + kAssert + "\n  A[0] = 1\nif x > 0:\n  A[0] = 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(k.Rewritten(c.pass, c.body), c.expected);
  }
}

// A loop whose extent's greatest value over the enclosing loops' ranges is
// not positive goes; the ranges reach it directly, through the range of a
// loop between, and through a variable bound to their loop variables.
TEST(AnalyzerFacts, RemoveNoOpRelaxesLoopExtentsOverEnclosingRanges) {
  Kernel k;
  Any j = build::Var("j", "int32");
  Any l = build::Var("l", "int32");
  Any m = build::Var("m", "int32");
  auto inner = [&](Any extent) { return Loop(l, I32(0), std::move(extent), k.SetAt(l, 2)); };
  struct Case {
    const char* name;
    Any body;
    std::string expected;
  };
  const Case cases[] = {
      {"an extent the enclosing range makes negative", Loop(k.i, I32(0), I32(4), Seq({k.SetAt(k.i, 1), inner(Sub(k.i, I32(4)))})),
       "for i in range(4):\n  A[i] = 1"},
      {"an extent the enclosing range leaves positive", Loop(k.i, I32(0), I32(4), inner(Sub(k.i, I32(2)))),
       "for i in range(4):\n  for l in range(i - 2):\n    A[l] = 2"},
      {"an extent whose loop's range ends at an outer variable", 
       Loop(k.i, I32(0), I32(4), Loop(j, I32(0), k.i, Seq({k.SetAt(j, 1), inner(Sub(j, I32(2)))}))),
       "for i in range(4):\n  for j in range(i):\n    A[j] = 1"},
      {"the same, one step short of never running",
       Loop(k.i, I32(0), I32(4), Loop(j, I32(0), k.i, Seq({k.SetAt(j, 1), inner(Sub(j, I32(1)))}))),
       "for i in range(4):\n  for j in range(i):\n    A[j] = 1\n    for l in range(j - 1):\n      A[l] = 2"},
      // Each variable of m = i - j over its own range: the greatest value is
      // 3 - i, whatever ties j to i.
      {"an extent bound to loop variables",
       Loop(k.i, I32(0), I32(4), Loop(j, k.i, Sub(I32(8), k.i), Seq({build::Bind(m, Sub(k.i, j)), inner(m)}))),
       "for i in range(4):\n  for j in range(i, i + 8 - i):\n    m = i - j\n    for l in range(m):\n      A[l] = 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(k.Rewritten("remove_no_op", c.body), c.expected);
  }
}

// Deep enough that reading every enclosing fact at each query would take
// hours; on a small stack.
constexpr int64_t kDepth = 20000;

// The statement `levels` levels down `field` (a field of every level).
Any Down(Any stmt, const char* field, int64_t levels) {
  for (int64_t k = 0; k < levels; ++k) stmt = FieldOf(stmt, field);
  return stmt;
}

// for i_k in range(k % 61 + 4), nested: the outermost range decides the
// first branch inside, no range the second.
TEST(AnalyzerFacts, DeepLoopNestsAreSimplifiedWithEveryEnclosingRange) {
  SKIP_DEEP_WALKS();
  Kernel k;
  std::vector<Any> vars;
  for (int64_t level = 0; level < kDepth; ++level) vars.push_back(build::Var("i" + std::to_string(level), "int32"));
  Any body = Seq({If(Lt(vars.front(), I32(4)), k.Set(1)), If(Lt(vars.back(), I32(3)), k.SetAt(vars.back(), 2))});
  for (int64_t level = kDepth; level-- > 0;) body = Loop(vars[level], I32(0), I32(level % 61 + 4), body);
  test_support::OnThread(test_support::kSmallStack, [&] {
    Any simplified = BodyOf(Export("stmt_simplify", {Func({k.n, k.a}, body)}));
    EXPECT_EQ(Text(Down(simplified, "body", kDepth)),
              "A[0] = 1\nif i" + std::to_string(kDepth - 1) + " < 3:\n  A[i" + std::to_string(kDepth - 1) + "] = 2");
  });
}

// for i_k in range(i_(k-1) + k % 61 + 4), nested: the outermost range
// removes the first loop inside, the innermost range keeps the second.
TEST(AnalyzerFacts, DeepLoopNestsLoseTheLoopsTheirRangesRuleOut) {
  SKIP_DEEP_WALKS();
  Kernel k;
  std::vector<Any> vars;
  for (int64_t level = 0; level < kDepth; ++level) vars.push_back(build::Var("i" + std::to_string(level), "int32"));
  Any j = build::Var("j", "int32");
  const std::string last = "i" + std::to_string(kDepth - 1);
  Any body = Seq({Loop(j, I32(0), Sub(vars.front(), I32(3)), k.SetAt(j, 1)),
                  Loop(j, I32(0), Sub(vars.back(), I32(3)), k.SetAt(j, 2))});
  for (int64_t level = kDepth; level-- > 0;) {
    Any extent = level == 0 ? I32(4) : Add(vars[level - 1], I32(level % 61 + 4));
    body = Loop(vars[level], I32(0), extent, body);
  }
  test_support::OnThread(test_support::kSmallStack, [&] {
    Any removed = BodyOf(Export("remove_no_op", {Func({k.n, k.a}, body)}));
    EXPECT_EQ(Text(Down(removed, "body", kDepth)), "for j in range(" + last + " - 3):\n  A[j] = 2");
  });
}

// if x_k < k % 7 + 1, nested, each on its own variable: the outermost
// condition makes the first store inside stay and the second go.
TEST(AnalyzerFacts, DeepBranchNestsAreRewrittenWithEveryEnclosingCondition) {
  SKIP_DEEP_WALKS();
  Kernel k;
  std::vector<Any> vars;
  for (int64_t level = 0; level < kDepth; ++level) vars.push_back(build::Var("x" + std::to_string(level), "int32"));
  Any body = Seq({If(Lt(vars.front(), I32(5)), k.Set(1)), If(Gt(vars.front(), I32(3)), k.Set(2))});
  for (int64_t level = kDepth; level-- > 0;) body = If(Lt(vars[level], I32(level % 7 + 1)), body);
  test_support::OnThread(test_support::kSmallStack, [&] {
    Any removed = BodyOf(Export("remove_no_op", {Func({k.n, k.a}, body)}));
    EXPECT_EQ(Text(Down(removed, "then_branch", kDepth)), "A[0] = 1");
  });
}

}  // namespace
}  // namespace analyzer_facts_test
}  // namespace ssa_e2e
