// "vura.RemoveAssume" through its exports: both steps applied at once, and
// the host's sequential pass run by the test host's pipeline.
#include <gtest/gtest.h>

#include <string>

#include "ssa_host.h"

namespace ssa_e2e {
namespace remove_assume_test {
namespace {

// Runs small kernels over an int32 x and a 16-element global buffer A through the plain export or
// the pass object, then checks the printed body or the identity of the returned nodes. Kernel
// holds its store as one object, so a test can tell a reused node from an equal copy, while
// Assume() and Func() build new nodes at each call. Each test makes its own Kernel, so the tests
// share no nodes.
struct Kernel {
  Any x = build::Var("x", "int32");
  Any a = build::BufferVar("A", "int32", {I32(16)}, "global");
  Any store = Store(a, I32(1), {I32(0)});
  Any Assume() const { return EvalCall("vura.assume", {Gt(x, I32(0))}); }
  Any Func(Any body) const { return ssa_e2e::Func({x, a}, std::move(body)); }
};

Any RemoveAssume(const Any& func) { return Export("remove_assume", {func}); }

TEST(RemoveAssume, AssumptionBeforeAStoreGivesTheStoreItself) {
  Kernel k;
  Any func = k.Func(Seq({k.Assume(), k.store}));
  Any result = RemoveAssume(func);
  // The function is new because its body changed, but a sequence left with one statement collapses
  // to that statement, not to a rebuilt copy of the store.
  EXPECT_FALSE(Same(result, func));
  EXPECT_TRUE(Same(BodyOf(result), k.store));
}

TEST(RemoveAssume, Bodies) {
  Kernel k;
  // Here the assumption is an argument of printf, not the evaluated call itself, so it must
  // survive.
  Any opaque_around = EvalCall("vura.cuda.printf", {CallOp("vura.assume", {Gt(k.x, I32(0))})});
  struct Case {
    const char* name;
    Any body;
    std::string expected;
  };
  const Case cases[] = {
      {"a lone assumption", k.Assume(), "T.evaluate(0)"},
      {"an assumption inside a loop", Loop(k.x, I32(0), I32(4), Seq({k.Assume(), k.store})),
       "for x in range(4):\n  A[0] = 1"},
      {"an assumption inside a larger evaluated call stays", opaque_around,
       "vura.cuda.printf(vura.assume(x > 0))"},
      {"the no-op removal runs without assumptions too",
       Seq({Store(k.a, Load(k.a, {I32(0)}), {I32(0)}), k.store}), "A[0] = 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(BodyOf(RemoveAssume(k.Func(c.body)))), c.expected);
  }
}

// The pass object is the host's sequence of the assumption step and the
// no-op removal, which reads its options from the pass context.
TEST(RemoveAssume, PassObjectRunsBothStepsWithTheContextsOptions) {
  Kernel k;
  Any pass = Export("remove_assume_pass", {});
  EXPECT_EQ(FieldOf(FieldOf(pass, "pass_info"), "name").as_str(), "vura.RemoveAssume");
  Any timer = EvalCall("vura.timer_end_cuda");
  Any func = k.Func(Seq({k.Assume(), timer, k.store}));
  // The options are keyed by the inner step's name, not by that of the pass being run. With
  // ignore_profiler_call set the timer call goes; without a configuration it stays.
  Any config = StrMap({{"vura.RemoveNoOp", ConfigNode("vura.transform.RemoveNoOpConfig",
                                                      {{"max_simplification_steps", Any::Int(0)},
                                                       {"ignore_profiler_call", Any::Bool(true)}})}});
  EXPECT_EQ(Text(BodyOf(RunPass("remove_assume_pass", func))), "vura.timer_end_cuda()\nA[0] = 1");
  EXPECT_EQ(Text(BodyOf(RunPass("remove_assume_pass", func, config))), "A[0] = 1");
  EXPECT_EQ(Text(BodyOf(RemoveAssume(func))), "vura.timer_end_cuda()\nA[0] = 1");
}

}  // namespace
}  // namespace remove_assume_test
}  // namespace ssa_e2e
