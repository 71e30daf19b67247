// "vura.StmtSimplify" through its exports: the plain export and the pass
// object run by the test host's pipeline, over kernels built by the test
// host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssa_host.h"

namespace ssa_e2e {
namespace stmt_simplify_test {
namespace {

Any Simplify(const Any& func) { return Export("stmt_simplify", {func}); }

std::string SimplifiedBody(const Any& body, std::vector<Any> params = {}) {
  return Text(BodyOf(Simplify(Func(std::move(params), body))));
}

Any Ge(Any a, Any b) { return build::Binary("prim.GE", std::move(a), std::move(b)); }

struct Vars {
  Any i = build::Var("i", "int32");
  Any j = build::Var("j", "int32");
  Any k = build::Var("k", "int32");
  Any n = build::Var("n", "int32");
  Any x = build::Var("x", "int32");
  Any a = build::BufferVar("A", "int32", {I32(16)}, "global");
  Any b = build::BufferVar("B", "int32", {I32(16)}, "global");
  Any Set(int64_t value) const { return Store(a, I32(value), {I32(0)}); }
};

TEST(StmtSimplify, NodeRules) {
  Vars v;
  const std::string kAssert = R"(assert n > 0, "RuntimeError", ["failed"])";
  struct Case {
    const char* name;
    Any body;
    std::string expected;
  };
  const Case cases[] = {
      {"the loop range decides a branch; the other is dropped",
       Loop(v.i, I32(0), I32(16), If(Lt(v.i, I32(16)), Store(v.a, I32(1), {v.i}), v.Set(2))),
       "for i in range(16):\n  A[i] = 1"},
      {"a loop body knows its extent is positive",
       Loop(v.i, I32(0), v.n, If(Gt(v.n, I32(0)), v.Set(1))), "for i in range(n):\n  A[0] = 1"},
      {"each branch knows the condition, resp. its negation",
       If(Lt(v.x, I32(4)), If(Lt(v.x, I32(8)), v.Set(1)), If(Ge(v.x, I32(4)), v.Set(2))),
       "if x < 4:\n  A[0] = 1\nelse:\n  A[0] = 2"},
      {"an undecided branch without else", If(Lt(v.x, I32(4)), v.Set(1)), "if x < 4:\n  A[0] = 1"},
      {"a false branch without else", If(Bool(false), v.Set(1)), "T.evaluate(0)"},
      {"a false branch with else", If(Bool(false), v.Set(1), v.Set(2)), "A[0] = 2"},
      {"a store of the value just loaded from the same place",
       Seq({Store(v.a, Load(v.a, {v.i}), {v.i}), Store(v.a, Load(v.b, {v.i}), {v.i})}),
       "A[i] = B[i]"},
      {"a store of another element", Store(v.a, Load(v.a, {v.j}), {v.i}), "A[i] = A[j]"},
      {"a pure Bind's value is substituted into later conditions",
       Seq({build::Bind(v.x, Mul(v.i, I32(2))), If(Eq(v.x, Mul(v.i, I32(2))), v.Set(1))}),
       "x = i * 2\nA[0] = 1"},
      {"a Bind that reads memory records nothing",
       Seq({build::Bind(v.x, Load(v.b, {I32(0)})), If(Eq(v.x, Load(v.b, {I32(0)})), v.Set(1))}),
       "x = B[0]\nif x == B[0]:\n  A[0] = 1"},
      {"an assertion holds after it, not before it",
       Seq({If(Gt(v.n, I32(0)), v.Set(1)), Assert(Gt(v.n, I32(0))), If(Gt(v.n, I32(0)), v.Set(2))}),
       "if n > 0:\n  A[0] = 1\n" + kAssert + "\nA[0] = 2"},
      {"an assertion inside an attribute ends with it",
       Seq({Attr(I32(0), "pragma_x", I32(1), Assert(Gt(v.n, I32(0)))), If(Gt(v.n, I32(0)), v.Set(1))}),
       "with attr(0, \"pragma_x\", 1):\n  " + kAssert + "\nif n > 0:\n  A[0] = 1"},
      {"an assertion inside a while loop is no fact after it",
       Seq({While(Lt(v.k, I32(4)), Assert(Gt(v.n, I32(0)))), If(Gt(v.n, I32(0)), v.Set(1))}),
       "while k < 4:\n  " + kAssert + "\nif n > 0:\n  A[0] = 1"},
      {"a Bind inside a while loop is a fact there, not after it",
       Seq({While(Lt(v.k, I32(4)), Seq({build::Bind(v.x, I32(1)), If(Eq(v.x, I32(1)), v.Set(1))})),
            If(Eq(v.x, I32(1)), v.Set(2))}),
       "while k < 4:\n  x = 1\n  A[0] = 1\nif x == 1:\n  A[0] = 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SimplifiedBody(c.body, {v.n, v.a, v.b}), c.expected);
  }
}

// The thread attribute keeps its node and value; the analyzer's answer
// replaces the branch.
TEST(StmtSimplify, ThreadExtentKeepsTheAttribute) {
  Vars v;
  Any tx = build::Var("tx", "int32");
  Any iter = ThreadIter(tx, "threadIdx.x");
  Any body = Attr(iter, "thread_extent", I32(128), If(Lt(tx, I32(128)), v.Set(1)));
  Any result = BodyOf(Simplify(Func({v.a}, body)));
  EXPECT_TRUE(Same(FieldOf(result, "node"), iter));
  EXPECT_EQ(Text(FieldOf(result, "body")), "A[0] = 1");
}

TEST(StmtSimplify, FalseBranchGivesANewFunctionWithANoOpBody) {
  Vars v;
  Any func = Func({v.a}, If(Bool(false), v.Set(1)));
  Any result = Simplify(func);
  EXPECT_FALSE(Same(result, func));
  EXPECT_EQ(Text(BodyOf(result)), "T.evaluate(0)");
  EXPECT_TRUE(Same(FieldOf(result, "params"), FieldOf(func, "params")));
  EXPECT_TRUE(Same(FieldOf(result, "attrs"), FieldOf(func, "attrs")));
}

TEST(StmtSimplify, UnchangedBodyInANewFunction) {
  Vars v;
  Any body = If(Lt(v.x, v.n), Store(v.a, v.x, {v.i}));
  Any func = Func({v.n, v.a}, body);
  Any result = Simplify(func);
  EXPECT_FALSE(Same(result, func));
  EXPECT_TRUE(Same(BodyOf(result), body));
}

// The pass object reads its options from "vura.StmtSimplify" and hands the
// analyzer their extension mask, also when it is 0.
TEST(StmtSimplify, PassObjectHandsTheExtensionMaskToTheAnalyzer) {
  Vars v;
  Any func = Func({v.a}, v.Set(1));
  auto config = [](bool transitive, bool and_of_ors, bool boolean_branches) {
    return StrMap({{"vura.StmtSimplify",
                    ConfigNode("vura.transform.StmtSimplifyConfig",
                               {{"transitively_prove_inequalities", Any::Bool(transitive)},
                                {"convert_boolean_to_and_of_ors", Any::Bool(and_of_ors)},
                                {"apply_constraints_to_boolean_branches", Any::Bool(boolean_branches)}})}});
  };
  Recording recording({"sym.AnalyzerSetEnabledExtensions"});
  RunPass("stmt_simplify_pass", func);
  RunPass("stmt_simplify_pass", func, config(true, true, true));
  RunPass("stmt_simplify_pass", func, config(false, false, true));
  std::vector<int64_t> masks;
  for (const auto& args : recording.calls()) masks.push_back(args[1].as_int());
  EXPECT_EQ(masks, (std::vector<int64_t>{0, 7, 4}));
}

TEST(StmtSimplify, PassObjectSimplifiesEveryFunctionOfAModule) {
  Vars v;
  Any result = RunPass("stmt_simplify_pass", Module(Func({v.a}, If(Bool(true), v.Set(1)))));
  auto functions = ffi_host::MapItems(FieldOf(result, "functions").as_obj());
  ASSERT_EQ(functions.size(), 1u);
  EXPECT_EQ(Text(BodyOf(functions[0].second)), "A[0] = 1");
}

TEST(StmtSimplify, ConfigurationOfAnotherTypeIsATypeError) {
  Vars v;
  Any func = Func({v.a}, v.Set(1));
  const std::pair<Any, std::string> cases[] = {
      {StrMap({}), "ffi.Map"},
      {Any::Int(1), "int"},
      {Any(), "None"},
  };
  for (const auto& [config, type_name] : cases) {
    SCOPED_TRACE(type_name);
    const Any& value = config;
    EXPECT_EQ(ErrorOf([&] { RunPass("stmt_simplify_pass", func, StrMap({{"vura.StmtSimplify", value}})); }),
              "TypeError: Cannot convert from type `" + type_name +
                  "` to `vura.transform.StmtSimplifyConfig`");
  }
}

TEST(StmtSimplify, BufferDimensionsAreNonNegative) {
  Vars v;
  Any m = build::Var("m", "int32");
  Any c = build::BufferVar("C", "int32", {m, I32(16)}, "global");
  Recording recording({"sym.AnalyzerEnterConstraintContext", "testhost.ConstraintContextExit"});
  EXPECT_EQ(SimplifiedBody(If(Ge(m, I32(0)), v.Set(1)), {v.n, c, v.a}), "A[0] = 1");
  std::vector<std::string> log;
  for (const auto& args : recording.calls()) log.push_back(Text(args.back()));
  EXPECT_EQ(log, (std::vector<std::string>{"m >= 0", "16 >= 0", "16 >= 0", "16 >= 0", "16 >= 0", "m >= 0"}));
}

TEST(StmtSimplify, FloatBufferDimensionIsAValueError) {
  Vars v;
  Any c = build::BufferVar("C", "int32", {build::FloatImm("float32", 4.0)}, "global");
  EXPECT_EQ(ErrorOf([&] { Simplify(Func({c}, v.Set(1))); }),
            "ValueError: IntImm supports only int, uint, or bool, but float32 was supplied");
}

// A rule failing inside a loop inside an attribute: every constraint entered
// is left again, last first, and the rule's error wins over a failing exit.
TEST(StmtSimplify, FailingRuleLeavesEveryScope) {
  Vars v;
  Any bad_thread = Attr(I32(0), "thread_extent", I32(4), v.Set(1));
  Any body = Attr(I32(0), "pragma_x", I32(1), Loop(v.i, I32(0), v.n, bad_thread));
  const std::string expected = "TypeError: Cannot convert from type `ir.IntImm` to `vura.IterVar`";
  for (int64_t refused_exit : {0, 1}) {
    SCOPED_TRACE(refused_exit);
    ffi_host::CallGlobal("testhost.RefuseConstraintExit", {Any::Int(refused_exit)});
    Recording recording({"sym.AnalyzerEnterConstraintContext", "testhost.ConstraintContextExit"});
    EXPECT_EQ(ErrorOf([&] { Simplify(Func({v.n, v.a}, body)); }), expected);
    std::vector<std::string> log;
    for (const auto& args : recording.calls()) log.push_back(Text(args.back()));
    EXPECT_EQ(log, (std::vector<std::string>{"16 >= 0", "i >= 0", "i < (0 + n)", "n > 0", "n > 0",
                                             "i < (0 + n)", "i >= 0", "16 >= 0"}));
  }
  ffi_host::CallGlobal("testhost.RefuseConstraintExit", {Any::Int(0)});
}

}  // namespace
}  // namespace stmt_simplify_test
}  // namespace ssa_e2e
