// "vura.RemoveNoOp" through its exports: the plain export and the pass
// object run by the test host's pipeline, over kernels built by the test
// host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssa_host.h"

namespace ssa_e2e {
namespace remove_no_op_test {
namespace {

// Feeds small kernels to the pass and checks what is left of each body, mostly as printed text.
// Kernel supplies the variables, buffers and sample effects, and its Removed() joins the steps:
// wrap the body in a function, run the export, take the body out and print it. Where text cannot
// tell a reused node from an equal copy, the tests compare object identity instead. Others record
// the analyzer calls made during a run to check their arguments, or run the pass object with a
// configuration to see how its options act.
Any RemoveNoOp(const Any& func) { return Export("remove_no_op", {func}); }

// Func() declares only n, A and B as parameters. The variables i, j, x and y are bound by a loop
// or Bind in the test's body, or stay free there, as i does in the write-back cases.
struct Kernel {
  Any i = build::Var("i", "int32");
  Any j = build::Var("j", "int32");
  Any n = build::Var("n", "int32");
  Any x = build::Var("x", "int32");
  Any y = build::Var("y", "int32");
  Any a = build::BufferVar("A", "int32", {I32(16)}, "global");
  Any b = build::BufferVar("B", "int32", {I32(16)}, "global");
  // The value marks the store, so the printed result shows by its number which branch or statement
  // survived.
  Any Set(int64_t value) const { return Store(a, I32(value), {I32(0)}); }
  // An opaque call (call-effect kind 3) and one that reads state (kind 2).
  Any Opaque() const { return CallOp("vura.cuda.printf", {}); }
  Any ReadsState() const { return CallOp("vura.cuda.clock64", {}); }
  Any Func(Any body) const { return ssa_e2e::Func({n, a, b}, std::move(body)); }
  std::string Removed(Any body) const { return Text(BodyOf(RemoveNoOp(Func(std::move(body))))); }
};

Any Likely(Any condition) { return CallOp("prim.likely", {std::move(condition)}, build::PrimType("bool")); }
Any IfThenElseCall(Any condition, Any a, Any b) {
  return CallOp("prim.if_then_else", {std::move(condition), std::move(a), std::move(b)});
}
// Puts the in-flight count directly inside the queue scope, the nesting the pass looks for. The
// count decides the outcome: -1 removes both attributes and keeps the body, while 0 keeps
// everything.
Any WaitScope(Any count, Any body) {
  return Attr(I32(0), "async_wait_queue_scope", I32(0), Attr(I32(0), "async_wait_inflight_count", count, body));
}

TEST(RemoveNoOp, NodeRules) {
  Kernel k;
  // Shared by the two assertion cases. The fact n > 0 reaches only what follows the assertion in
  // its own sequence: the same test before it stays, the one after it is dropped, and a test after
  // the inner sequence has ended stays again.
  const std::string kAssert = R"(assert n > 0, "RuntimeError", ["failed"])";
  struct Case {
    const char* name;
    Any body;
    std::string expected;
  };
  // A nested loop's extent is judged with the range of the enclosing loop: for i in [0, 4), i - 4
  // runs from -4 to -1, so the j loop never runs. A store is a write-back when its value minus the
  // load at its own index is zero: A[i] - A[i] is 0, but (A[i] + 1) - A[i] is 1, so that store
  // stays. Dropping a statement must not drop an opaque call inside it: with one printf in the
  // load's index and another in the store's, two evaluations remain.
  const Case cases[] = {
      {"an evaluation of an operator that reads state", build::Evaluate(k.ReadsState()), "T.evaluate(0)"},
      {"an opaque evaluation stays", build::Evaluate(k.Opaque()), "vura.cuda.printf()"},
      {"a debug-skipped region", Attr(I32(0), "pragma_debug_skip_region", I32(0), k.Set(1)), "T.evaluate(0)"},
      {"an attribute around nothing, of a pure value", Attr(I32(0), "pragma_x", k.n, Nop()), "T.evaluate(0)"},
      {"an attribute around nothing, of an opaque value", Attr(I32(0), "pragma_x", k.Opaque(), Nop()),
       "vura.cuda.printf()"},
      {"no in-flight copies left: both attributes go", WaitScope(I32(-1), k.Set(1)), "A[0] = 1"},
      {"copies in flight: both attributes stay", WaitScope(I32(0), k.Set(1)),
       "with attr(0, \"async_wait_queue_scope\", 0):\n  with attr(0, \"async_wait_inflight_count\", 0):\n"
       "    A[0] = 1"},
      {"a loop of extent 0, body not visited", Loop(k.i, I32(0), I32(0), WaitScope(I32(0), Nop())),
       "T.evaluate(0)"},
      {"a loop that never runs under the enclosing loop",
       Loop(k.i, I32(0), I32(4), Seq({Loop(k.j, I32(0), Sub(k.i, I32(4)), k.Set(1)), Store(k.a, I32(1), {k.i})})),
       "for i in range(4):\n  A[i] = 1"},
      {"a loop that never runs keeps the effects of its bounds",
       Loop(k.i, I32(0), I32(4), Seq({Loop(k.j, k.Opaque(), Sub(k.i, I32(4)), k.Set(1)), Store(k.a, I32(1), {k.i})})),
       "for i in range(4):\n  vura.cuda.printf()\n  A[i] = 1"},
      {"a loop around nothing", Loop(k.i, I32(0), k.n, build::Evaluate(k.ReadsState())), "T.evaluate(0)"},
      {"a loop around nothing keeps an opaque bound", Loop(k.i, I32(0), k.Opaque(), Nop()), "vura.cuda.printf()"},
      {"a likely condition: the branches know it, the hint stays",
       If(Likely(Lt(k.x, I32(4))), If(Lt(k.x, I32(4)), k.Set(1)), If(Lt(k.x, I32(4)), k.Set(2), k.Set(3))),
       "if prim.likely(x < 4):\n  A[0] = 1\nelse:\n  A[0] = 3"},
      {"an empty then branch: the negated condition guards the else branch",
       If(Lt(k.x, I32(4)), build::Evaluate(k.ReadsState()), k.Set(2)), "if not (x < 4):\n  A[0] = 2"},
      {"an empty else branch goes", If(Lt(k.x, I32(4)), k.Set(1), Nop()), "if x < 4:\n  A[0] = 1"},
      {"both branches empty, an opaque condition stays",
       If(Eq(k.Opaque(), I32(0)), Nop()), "T.evaluate(vura.cuda.printf() == 0)"},
      {"a false branch without else", If(Bool(false), k.Set(1)), "T.evaluate(0)"},
      {"a literal conditional call", build::Bind(k.x, IfThenElseCall(Bool(true), k.y, k.n)), "x = y"},
      {"an assertion holds for the rest of its sequence",
       Seq({If(Gt(k.n, I32(0)), k.Set(1)), Assert(Gt(k.n, I32(0))), If(Gt(k.n, I32(0)), k.Set(2))}),
       "if n > 0:\n  A[0] = 1\n" + kAssert + "\nA[0] = 2"},
      {"an assertion ends with its sequence",
       Seq({Seq({Assert(Gt(k.n, I32(0))), k.Set(1)}), If(Gt(k.n, I32(0)), k.Set(2))}),
       kAssert + "\nA[0] = 1\nif n > 0:\n  A[0] = 2"},
      {"a write-back goes, a store of the next value stays",
       Seq({Store(k.a, Load(k.a, {k.i}), {k.i}), Store(k.a, Add(Load(k.a, {k.i}), I32(1)), {k.i})}),
       "A[i] = A[i] + 1"},
      {"a write-back keeps an opaque index", Store(k.a, Load(k.a, {k.Opaque()}), {k.Opaque()}),
       "T.evaluate(A[vura.cuda.printf()])\nvura.cuda.printf()"},
      {"a store of another buffer stays", Store(k.a, Load(k.b, {k.i}), {k.i}), "A[i] = B[i]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(k.Removed(c.body), c.expected);
  }
}

TEST(RemoveNoOp, WriteBackBeforeAStoreGivesTheStoreItself) {
  Kernel k;
  // This store writes a constant, so only the one placed before it, A[0] = A[0], is a write-back.
  // The sequence then has one statement left and gives way to it.
  Any s2 = Store(k.a, I32(2), {k.i});
  Any func = k.Func(Seq({Store(k.a, Load(k.a, {I32(0)}), {I32(0)}), s2}));
  Any result = RemoveNoOp(func);
  EXPECT_FALSE(Same(result, func));
  EXPECT_TRUE(Same(BodyOf(result), s2));
}

TEST(RemoveNoOp, UnchangedNodesStayTheSameObjects) {
  Kernel k;
  // The loop starts at 0, so i < 0 is false in each iteration, yet this conditional call is not
  // folded, unlike the one on a literal true in NodeRules. Nor is the store a write-back, since 1
  // or 2 is added to A[i]. With nothing to rewrite, the store and the loop around it must come
  // back as the same objects.
  Any store = Store(k.a, Add(Load(k.a, {k.i}), IfThenElseCall(Lt(k.i, I32(0)), I32(1), I32(2))), {k.i});
  Any opaque = build::Evaluate(k.Opaque());
  Any loop = Loop(k.i, I32(0), k.n, store);
  Any seq = Seq({loop, opaque});
  Any result = BodyOf(RemoveNoOp(k.Func(seq)));
  // The sequence is rebuilt without its span; its statements are the same.
  EXPECT_FALSE(Same(result, seq));
  EXPECT_TRUE(FieldOf(result, "span").is_none());
  Any stmts = FieldOf(result, "stmts");
  EXPECT_TRUE(Same(Any::FromView(ffi_host::ArrayAt(stmts.as_obj(), 0)), loop));
  EXPECT_TRUE(Same(Any::FromView(ffi_host::ArrayAt(stmts.as_obj(), 1)), opaque));
}

// A reduction binds its axes before its source is rewritten; the combiner
// and the axes stay.
TEST(RemoveNoOp, ReductionSourceIsRewrittenWithItsAxesBound) {
  Kernel k;
  Any r = build::Var("r", "int32");
  Any lhs = build::Var("lhs", "int32");
  Any rhs = build::Var("rhs", "int32");
  Any combiner = build::Node("te.CommReducer", {{"lhs", build::Array({lhs})},
                                                {"rhs", build::Array({rhs})},
                                                {"result", build::Array({Add(lhs, rhs)})},
                                                {"identity_element", build::Array({I32(0)})}});
  Any axis = build::Node("vura.IterVar", {{"dom", build::Node("ir.Range", {{"min", I32(0)}, {"extent", I32(4)}})},
                                          {"var", r},
                                          {"iter_type", Any::Int(2)},
                                          {"thread_tag", Any::Str("")}});
  // The source is a conditional call on a literal true, which folds to B[r]. That makes the visit
  // to the source visible and forces a new reduction node, against which the reuse of the combiner
  // and the axis can be checked.
  Any reduce = build::Node("te.Reduce", {{"ty", build::PrimType("int32")},
                                         {"combiner", combiner},
                                         {"source", build::Array({IfThenElseCall(Bool(true), Load(k.b, {r}), I32(0))})},
                                         {"init", build::Array({})},
                                         {"axis", build::Array({axis})},
                                         {"condition", Bool(true)},
                                         {"value_index", Any::Int(0)}});
  // The recording has to exist before the pass runs. Exactly one bind is expected, for the axis r;
  // the Bind statement that gives x its value adds none.
  Recording recording({"sym.AnalyzerBind"});
  Any result = FieldOf(BodyOf(RemoveNoOp(k.Func(build::Bind(k.x, reduce)))), "value");
  ASSERT_EQ(recording.calls().size(), 1u);
  // Argument 1 is the variable and argument 2 its range, here built from the axis's min 0 and
  // extent 4.
  EXPECT_TRUE(Same(recording.calls()[0][1], r));
  EXPECT_EQ(Text(recording.calls()[0][2]), "range(0, 4)");
  EXPECT_FALSE(Same(result, reduce));
  EXPECT_EQ(Text(FieldOf(result, "source")), "[B[r]]");
  EXPECT_TRUE(Same(FieldOf(result, "combiner"), combiner));
  EXPECT_TRUE(Same(Any::FromView(ffi_host::ArrayAt(FieldOf(result, "axis").as_obj(), 0)), axis));
}

TEST(RemoveNoOp, FloatWriteBackIsComparedWithAFloatZero) {
  Kernel k;
  Any f = build::BufferVar("F", "float32", {I32(16)}, "global");
  Recording recording({"sym.AnalyzerSimplify"});
  Any result = RemoveNoOp(Func({f}, Store(f, Load(f, {k.i}), {k.i})));
  EXPECT_EQ(Text(BodyOf(result)), "T.evaluate(0)");
  ASSERT_EQ(recording.calls().size(), 1u);
  // The difference has the buffer's element type, so the zero it is compared with must be a
  // float32 too, not an integer 0.
  EXPECT_EQ(Text(recording.calls()[0][1]), "(F[i] - F[i]) == float32(0.0)");
}

TEST(RemoveNoOp, AsyncWaitScopeWithoutInflightCount) {
  Kernel k;
  // The store sits directly under the queue scope, so there is no count to judge. The pass stops
  // with an error here; it does not keep the scope unchanged.
  Any body = Attr(I32(0), "async_wait_queue_scope", I32(0), k.Set(1));
  EXPECT_EQ(ErrorOf([&] { RemoveNoOp(k.Func(body)); }),
            "RuntimeError: async_wait_queue_scope must contain async_wait_inflight_count");
}

// The in-flight count is proved negative without the facts gathered so far.
TEST(RemoveNoOp, AsyncWaitCountIsProvedWithoutFacts) {
  Kernel k;
  // Inside this branch n < 0 is known, and a nested If on the same condition would be decided by
  // it. The count n is still not taken as negative, because by itself it could have any value,
  // whereas the literal -1 needs no facts. Both attributes therefore stay.
  Any body = If(Lt(k.n, I32(0)), WaitScope(k.n, k.Set(1)));
  EXPECT_EQ(k.Removed(body),
            "if n < 0:\n  with attr(0, \"async_wait_queue_scope\", 0):\n"
            "    with attr(0, \"async_wait_inflight_count\", n):\n      A[0] = 1");
}

TEST(RemoveNoOp, PassObjectReadsItsOptions) {
  Kernel k;
  Any timer = build::Evaluate(CallOp("vura.timer_start_cuda", {}));
  // A profiler call is paired with an ordinary opaque call, so the configured run shows that
  // ignore_profiler_call drops the first and leaves the second.
  Any func = k.Func(Seq({timer, build::Evaluate(k.Opaque())}));
  auto config = [](int64_t steps, bool ignore) {
    return StrMap({{"vura.RemoveNoOp", ConfigNode("vura.transform.RemoveNoOpConfig",
                                                  {{"max_simplification_steps", Any::Int(steps)},
                                                   {"ignore_profiler_call", Any::Bool(ignore)}})}});
  };
  // Three runs follow under this recording, and each sets the rewrite limit once. Their order
  // fixes the vector compared at the end: 0 without a configuration, 5 from config(5, true), and 0
  // from the plain export. Adding or moving a run changes that vector.
  Recording recording({"sym.AnalyzerSetMaximumRewriteSteps"});
  EXPECT_EQ(Text(BodyOf(RunPass("remove_no_op_pass", func))), "vura.timer_start_cuda()\nvura.cuda.printf()");
  EXPECT_EQ(Text(BodyOf(RunPass("remove_no_op_pass", func, config(5, true)))), "vura.cuda.printf()");
  // The plain export reads no pass context.
  EXPECT_EQ(Text(BodyOf(RemoveNoOp(func))), "vura.timer_start_cuda()\nvura.cuda.printf()");
  std::vector<int64_t> steps;
  for (const auto& args : recording.calls()) steps.push_back(args[1].as_int());
  EXPECT_EQ(steps, (std::vector<int64_t>{0, 5, 0}));
}

TEST(RemoveNoOp, ConfigurationOfAnotherTypeIsATypeError) {
  Kernel k;
  // The key is the right one and only the value has the wrong type, so the conversion is what
  // fails. Even an empty map is refused; it is not read as a configuration made of defaults.
  const std::pair<Any, std::string> cases[] = {{StrMap({}), "ffi.Map"}, {Any::Int(1), "int"}};
  for (const auto& [config, type_name] : cases) {
    SCOPED_TRACE(type_name);
    // Before C++20 a lambda cannot capture a structured binding, so this reference gives the value
    // an ordinary name for the lambda to capture.
    const Any& value = config;
    EXPECT_EQ(ErrorOf([&] { RunPass("remove_no_op_pass", k.Func(k.Set(1)), StrMap({{"vura.RemoveNoOp", value}})); }),
              "TypeError: Cannot convert from type `" + type_name + "` to `vura.transform.RemoveNoOpConfig`");
  }
}

}  // namespace
}  // namespace remove_no_op_test
}  // namespace ssa_e2e
