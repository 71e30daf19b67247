// Deep IR through the stand-ins' own walks (the JSON graph, structural
// equality and hashing, printing, the analyzer) on a 256 KiB thread, their
// depth limit, and releasing a million nested containers.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "../support/small_stack.h"
#include "deep_ir.h"
#include "talvex_testhost/build.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace deep_ir_test {
namespace {

using ffi_host::Any;
using ffi_host::CallGlobal;
using test_support::kSmallStack;
using test_support::OnThread;
namespace b = testhost::build;

using deep_ir::kDepth;

// Free variables mapped, so that a copy read back equals its original.
bool StructEqual(const Any& a, const Any& c) {
  return CallGlobal("ffi.StructuralEqual", {a, c, Any::Bool(true), Any::Bool(false)}).as_bool();
}
int64_t StructHash(const Any& a) {
  return CallGlobal("ffi.StructuralHash", {a, Any::Bool(true), Any::Bool(false)}).as_int();
}
Any JsonRoundTrip(const Any& value) {
  Any text = CallGlobal("ffi.ToJSONGraphString", {value, Any()});
  return CallGlobal("ffi.FromJSONGraphString", {text});
}

int64_t LiveNodes() { return CallGlobal("testhost.LiveNodeCount", {}).as_int(); }

class DeepHostIr : public ::testing::Test {
 protected:
  void SetUp() override { live_ = LiveNodes(); }
  void TearDown() override { EXPECT_EQ(LiveNodes(), live_) << "test-host nodes left behind"; }

 private:
  int64_t live_ = 0;
};

TEST_F(DeepHostIr, JsonGraphEqualityAndHashingOnASmallStack) {
  SKIP_DEEP_WALKS();
  Any x = b::Var("x", "int32");
  struct Case {
    const char* name;
    Any value;
    Any other;  // differs only at its innermost level
  };
  const Case cases[] = {
      {"expression", deep_ir::Sum(x, kDepth), deep_ir::Sum(b::Binary("prim.Sub", x, b::IntImm("int32", 1)), kDepth - 1)},
      {"statements", deep_ir::Conditionals(x, x, kDepth), deep_ir::Conditionals(x, b::IntImm("int32", 0), kDepth)},
  };
  OnThread(kSmallStack, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Any back = JsonRoundTrip(c.value);
      EXPECT_NE(back.as_obj(), c.value.as_obj());
      EXPECT_TRUE(StructEqual(back, c.value));
      EXPECT_EQ(StructHash(back), StructHash(c.value));
      EXPECT_FALSE(StructEqual(c.value, c.other));
    }
  });
}

TEST_F(DeepHostIr, PrintingOnASmallStack) {
  SKIP_DEEP_WALKS();
  // The text grows with the depth at every level, so printing costs the
  // square of the depth: a shallower nest than the other walks.
  constexpr int64_t kPrintDepth = 10000;
  Any sum = deep_ir::Sum(b::Var("x", "int32"), kPrintDepth);
  std::string expected(kPrintDepth - 1, '(');
  expected += "x + 1";
  for (int64_t i = 1; i < kPrintDepth; ++i) expected += ") + 1";
  OnThread(kSmallStack, [&] { EXPECT_EQ(CallGlobal("ffi.ReprPrint", {sum}).as_str(), expected); });
}

// The sum is also a constraint, and is met again after a binding made in
// that constraint's context was kept when the context was left.
TEST_F(DeepHostIr, AnalyzerOnASmallStack) {
  SKIP_DEEP_WALKS();
  Any x = b::Var("x", "int32");
  Any y = b::Var("y", "int32");
  Any sum = deep_ir::Sum(x, kDepth);
  OnThread(kSmallStack, [&] {
    Any analyzer = CallGlobal("sym.Analyzer", std::span<const Any>());
    auto simplified = [&](const Any& e) {
      return CallGlobal("sym.AnalyzerSimplify", {analyzer, e, Any::Int(2)});
    };
    auto upper_bound = [&](const Any& e) {
      return b::Field(CallGlobal("sym.AnalyzerConstIntBound", {analyzer, e}), "upper_bound").as_int();
    };
    EXPECT_TRUE(StructEqual(simplified(sum), b::Binary("prim.Add", x, b::IntImm("int32", kDepth))));
    Any below = b::Binary("prim.LT", sum, b::IntImm("int32", kDepth + 10));
    Any exit = CallGlobal("sym.AnalyzerEnterConstraintContext", {analyzer, below});
    EXPECT_EQ(upper_bound(x), 9);
    Any range = b::Node("ir.Range", {{"min", b::IntImm("int32", 0)}, {"extent", b::IntImm("int32", 4)}});
    CallGlobal("sym.AnalyzerBind", {analyzer, y, range});
    ffi_host::Call(exit.as_obj(), std::span<const Any>());
    EXPECT_EQ(upper_bound(x), std::numeric_limits<int32_t>::max());
    Any y_again = b::Binary("prim.Sub", b::Binary("prim.Add", sum, y), sum);
    Any decided = simplified(b::Binary("prim.LT", y_again, b::IntImm("int32", 4)));
    ASSERT_EQ(b::KeyOf(decided), "ir.IntImm");
    EXPECT_EQ(b::Field(decided, "value").as_int(), 1);
  });
}

// Other expressions nested in each other: each level's children are
// simplified within it, and the innermost change rebuilds every level.
TEST_F(DeepHostIr, AnalyzerSimplifiesNestedAtomsOnASmallStack) {
  SKIP_DEEP_WALKS();
  Any x = b::Var("x", "int32");
  Any buffer = b::BufferVar("A", "int32", {b::IntImm("int32", 64)}, "global");
  auto loads = [&](Any index) {
    for (int64_t i = 0; i < kDepth; ++i) index = b::TensorLoad(buffer, {index});
    return index;
  };
  Any nested = loads(b::Binary("prim.Add", x, b::IntImm("int32", 0)));
  Any expected = loads(x);
  OnThread(kSmallStack, [&] {
    Any analyzer = CallGlobal("sym.Analyzer", std::span<const Any>());
    EXPECT_TRUE(StructEqual(CallGlobal("sym.AnalyzerSimplify", {analyzer, nested, Any::Int(2)}), expected));
  });
}

TEST_F(DeepHostIr, BeyondTheLimitTheWalksFailWithTheLimit) {
  constexpr size_t kLimit = 1000;
  const size_t saved = ffi_host::SetDepthLimit(kLimit);
  Any sum = deep_ir::Sum(b::Var("x", "int32"), 2 * kLimit);
  const std::string expected = "RuntimeError: IR nesting reached 1001 levels, beyond the walk depth limit of 1000 levels";
  auto error_of = [](const std::function<void()>& walk) {
    try {
      walk();
    } catch (const ffi_host::Error& e) {
      return e.text();
    }
    return std::string("no error");
  };
  EXPECT_EQ(error_of([&] { JsonRoundTrip(sum); }), expected);
  EXPECT_EQ(error_of([&] { StructEqual(sum, sum); }), expected);
  EXPECT_EQ(error_of([&] { StructHash(sum); }), expected);
  EXPECT_EQ(error_of([&] { CallGlobal("ffi.ReprPrint", {sum}); }), expected);
  ffi_host::SetDepthLimit(saved);
  EXPECT_TRUE(StructEqual(JsonRoundTrip(sum), sum));
}

TEST_F(DeepHostIr, AMillionNestedContainersAreReleasedOnASmallStack) {
  Any nest = Any::Int(0);
  for (int i = 0; i < 1000000; ++i) nest = b::Array({nest});
  OnThread(kSmallStack, [&] { nest = Any(); });
  EXPECT_TRUE(nest.is_none());
}

}  // namespace
}  // namespace deep_ir_test
