// __tvm_ffi_lower_intrin and its pass object loaded with dlopen and called
// as a TVM host does, over functions built by the test host with the test
// host's lowering rules, and the example kernel file written from one. Set
// TALVEX_REGENERATE_EXAMPLES=1 to write the file again (then review the
// diff).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "frontend_host.h"
#include "talvex_testhost/build.h"

namespace lower_intrin_e2e_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

Any I32(int64_t v) { return build::IntImm("int32", v); }

// def f(): evaluate(vura.popcount(floordiv(x, 8))), for `target`.
Any LoweringFunc(const char* target) {
  Any x = build::Var("x", "int32");
  Any floordiv = build::Binary("prim.FloorDiv", x, I32(8));
  Any func = build::PrimFunc(
      {}, build::Evaluate(build::Call("vura.popcount", {floordiv}, build::PrimType("int32"))));
  if (target == nullptr) return func;
  Any dict =
      build::Map({{Any::Str("target"), ffi_host::CallGlobal("target.Target", {Any::Str(target)})}});
  build::SetField(func, "attrs", build::Node("ir.DictAttrs", {{"dict", dict}}));
  return func;
}

// def f(A: Buffer((64), int32)): for i in range(64):
//   A[i] = floordiv(i - 8, 6) + floormod(i - 8, 16), for "cuda".
Any ExampleKernel() {
  Any a = build::BufferVar("A", "int32", {I32(64)}, "global");
  Any i = build::Var("i", "int32");
  Any shifted = build::Binary("prim.Sub", i, I32(8));
  Any value = build::Binary("prim.Add", build::Binary("prim.FloorDiv", shifted, I32(6)),
                            build::Binary("prim.FloorMod", shifted, I32(16)));
  Any func =
      build::PrimFunc({a}, build::For(i, I32(0), I32(64), build::BufferStore(a, value, {i})));
  Any dict =
      build::Map({{Any::Str("target"), ffi_host::CallGlobal("target.Target", {Any::Str("cuda")})}});
  build::SetField(func, "attrs", build::Node("ir.DictAttrs", {{"dict", dict}}));
  return func;
}

// def f(A: Buffer((16), int32), x: int32):
//   if x >= 0: A[0] = floordiv(x, 6)
//   A[1] = floordiv(x, 6)
// for "cuda", the two divisions one node (`shared`) or two.
Any DivisionInAndAfterBranch(bool shared) {
  Any a = build::BufferVar("A", "int32", {I32(16)}, "global");
  Any x = build::Var("x", "int32");
  Any division = build::Binary("prim.FloorDiv", x, I32(6));
  Any other = shared ? division : build::Binary("prim.FloorDiv", x, I32(6));
  Any branch = build::IfThenElse(build::Binary("prim.GE", x, I32(0)),
                                 build::BufferStore(a, division, {I32(0)}), Any());
  Any func = build::PrimFunc({a, x}, build::Seq({branch, build::BufferStore(a, other, {I32(1)})}));
  Any dict =
      build::Map({{Any::Str("target"), ffi_host::CallGlobal("target.Target", {Any::Str("cuda")})}});
  build::SetField(func, "attrs", build::Node("ir.DictAttrs", {{"dict", dict}}));
  return func;
}

std::string Repr(const Any& value) {
  return std::string(ffi_host::CallGlobal("ffi.ReprPrint", {value}).as_str());
}

std::string ErrorText(const e2e::Outcome& outcome) {
  return outcome.rc == 0 ? "" : outcome.kind() + ": " + outcome.message();
}

// A rule set on an operator for one test.
class RuleOn {
 public:
  RuleOn(const char* op, const char* attr, const char* behaviour, const char* replacement)
      : op_(op), attr_(attr) {
    Any rule =
        ffi_host::CallGlobal("testhost.LoweringRule",
                             {Any::Str(behaviour), replacement ? Any::Str(replacement) : Any()});
    ffi_host::CallGlobal("testhost.SetOpAttr", {Any::Str(op_), Any::Str(attr_), rule});
  }
  ~RuleOn() { ffi_host::CallGlobal("testhost.SetOpAttr", {Any::Str(op_), Any::Str(attr_), Any()}); }
  RuleOn(const RuleOn&) = delete;
  RuleOn& operator=(const RuleOn&) = delete;

 private:
  const char* op_;
  const char* attr_;
};

TEST(LowerIntrinExports, ApplyNowAndAsAHostPass) {
  const e2e::LoadedLibrary& library = e2e::FrontendWithTestHost();
  const RuleOn rule("vura.popcount", "cuda.FLowerIntrinsic", "replace", "prim.clz");
  const RuleOn fast_rule("vura.popcount", "cuda.fastmath.FLowerIntrinsic", "replace",
                         "vura.cuda.ffs_u32");
  Any func = LoweringFunc("cuda");
  e2e::Outcome applied = library.Call("lower_intrin", {func});
  ASSERT_EQ(applied.rc, 0) << ErrorText(applied);
  EXPECT_NE(applied.result.as_obj(), func.as_obj());
  EXPECT_EQ(Repr(build::Field(applied.result, "body")), "prim.clz(x >> 3)");

  e2e::Outcome pass = library.Call("lower_intrin_pass", {});
  ASSERT_EQ(pass.rc, 0) << ErrorText(pass);
  EXPECT_EQ(build::KeyOf(pass.result), "vura.transform.PrimFuncPass");
  Any run = ffi_host::CallGlobal("testhost.RunPass", {pass.result, func, Any(), Any::Bool(false)});
  EXPECT_TRUE(ffi_host::CallGlobal("ffi.StructuralEqual",
                                   {run, applied.result, Any::Bool(false), Any::Bool(false)})
                  .as_bool());
  // Fast math from the pass context.
  Any fast = build::Map({{Any::Str("vura.enable_fast_math"), Any::Bool(true)}});
  Any fast_run =
      ffi_host::CallGlobal("testhost.RunPass", {pass.result, func, fast, Any::Bool(false)});
  EXPECT_EQ(Repr(build::Field(fast_run, "body")), "vura.cuda.ffs_u32(x >> 3)");
}

TEST(LowerIntrinExports, TheExampleFileIsTheKernel) {
  const std::string path = std::string(TALVEX_EXAMPLES_DIR) + "/floor_index_kernel.json";
  Any func = ExampleKernel();
  if (std::getenv("TALVEX_REGENERATE_EXAMPLES") != nullptr)
    testhost::SaveJSONGraphFile(path, func, Any());
  EXPECT_TRUE(ffi_host::CallGlobal("ffi.StructuralEqual", {testhost::LoadJSONGraphFile(path), func,
                                                           Any::Bool(false), Any::Bool(false)})
                  .as_bool());
  e2e::Outcome lowered = e2e::FrontendWithTestHost().Call("lower_intrin", {func});
  ASSERT_EQ(lowered.rc, 0) << ErrorText(lowered);
  // i - 8 lies in [-8, 56): shifted by 2 * 6 for the division, a mask for
  // the remainder.
  EXPECT_EQ(Repr(build::Field(lowered.result, "body")),
            "for i in range(64):\n  A[i] = ((((i - 8) + 12) / 6) - 2) + ((i - 8) & 15)");
}

TEST(LowerIntrinExports, ErrorsReachTheHost) {
  const e2e::LoadedLibrary& library = e2e::FrontendWithTestHost();
  const char* untargeted = "ValueError: LowerIntrin requires the target attribute";
  EXPECT_EQ(ErrorText(library.Call("lower_intrin", {LoweringFunc(nullptr)})), untargeted);
  e2e::Outcome pass = library.Call("lower_intrin_pass", {});
  ASSERT_EQ(pass.rc, 0) << ErrorText(pass);
  try {
    ffi_host::CallGlobal("testhost.RunPass",
                         {pass.result, LoweringFunc(nullptr), Any(), Any::Bool(false)});
    ADD_FAILURE() << "the pass ran without a target";
  } catch (const ffi_host::Error& e) {
    EXPECT_EQ(e.kind() + ": " + e.message(), untargeted);
  }
  EXPECT_EQ(ErrorText(library.Call("lower_intrin", {I32(0)})),
            "TypeError: Argument #0: Cannot convert from type `ir.IntImm` to `vura.PrimFunc`");
  EXPECT_EQ(ErrorText(library.Call("lower_intrin_pass", {I32(0)})),
            "ValueError: Expected 0 arguments, got 1");
  const RuleOn looping("vura.popcount", "cuda.FLegalize", "fresh", nullptr);
  EXPECT_EQ(ErrorText(library.Call("lower_intrin", {LoweringFunc("cuda")})),
            "RuntimeError: intrinsic lowering rules did not converge for vura.popcount");
}

// A node shared by two statements is lowered under the facts each one
// knows: the division the branch knows non-negative and the one after it
// lower apart, as they do when written twice.
TEST(LowerIntrinExports, SharedNodeLoweredUnderTheFactsOfEachPlace) {
  const e2e::LoadedLibrary& library = e2e::FrontendWithTestHost();
  e2e::Outcome on_tree = library.Call("lower_intrin", {DivisionInAndAfterBranch(false)});
  e2e::Outcome on_shared = library.Call("lower_intrin", {DivisionInAndAfterBranch(true)});
  ASSERT_EQ(on_tree.rc, 0) << ErrorText(on_tree);
  ASSERT_EQ(on_shared.rc, 0) << ErrorText(on_shared);
  auto stored = [](const Any& func, int64_t i) {
    Any stmts = build::Field(build::Field(func, "body"), "stmts");
    Any store = ffi_host::CallGlobal("ffi.ArrayGetItem", {stmts, Any::Int(i)});
    if (i == 0) store = build::Field(store, "then_branch");
    return Repr(build::Field(store, "value"));
  };
  ASSERT_NE(stored(on_tree.result, 0), stored(on_tree.result, 1));
  EXPECT_EQ(stored(on_shared.result, 0), stored(on_tree.result, 0));
  EXPECT_EQ(stored(on_shared.result, 1), stored(on_tree.result, 1));
}

}  // namespace
}  // namespace lower_intrin_e2e_test
