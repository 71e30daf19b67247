// Exports over IR 100,000 levels deep, called from a host thread with a
// 256 KiB stack through the loaded library.
#include <gtest/gtest.h>

#include "../../support/small_stack.h"
#include "../../testhost/deep_ir.h"
#include "bracket_nesting.h"
#include "frontend_host.h"
#include "talvex_testhost/build.h"

namespace deep_ir_exports_test {
namespace {

using deep_ir::kDepth;
using ffi_host::Any;
using test_support::kSmallStack;
using test_support::OnThread;
namespace build = testhost::build;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

// The result of a call that must succeed.
Any Result(const e2e::Outcome& out) {
  EXPECT_EQ(out.rc, 0) << out.kind() << ": " << out.message();
  return out.result;
}

Any Item(const Any& array, int64_t i) { return Any::FromView(ffi_host::ArrayAt(array.as_obj(), i)); }

TEST(DeepIrExports, PostOrderNumbersEveryLevel) {
  SKIP_DEEP_WALKS();
  Any x = build::Var("x", "int32");
  Any sum = deep_ir::Sum(x, kDepth);
  Any nest = deep_ir::Conditionals(x, x, kDepth);
  OnThread(kSmallStack, [&] {
    Any numbered = Result(Frontend().Call("talvex_post_order_nodes", {sum}));
    ASSERT_EQ(ffi_host::ArraySize(numbered.as_obj()), kDepth + 2);  // x, 1 and every addition
    EXPECT_EQ(Item(numbered, 0).as_obj(), x.as_obj());
    EXPECT_EQ(Item(numbered, kDepth + 1).as_obj(), sum.as_obj());
    numbered = Result(Frontend().Call("talvex_post_order_nodes", {nest}));
    // x, 1, the condition, the evaluation and every conditional.
    ASSERT_EQ(ffi_host::ArraySize(numbered.as_obj()), kDepth + 4);
    EXPECT_EQ(Item(numbered, kDepth + 3).as_obj(), nest.as_obj());
  });
}

TEST(DeepIrExports, SemanticIrJsonReadsBackAsTheSameIr) {
  SKIP_DEEP_WALKS();
  Any x = build::Var("x", "int32");
  for (const Any& value : {deep_ir::Sum(x, kDepth), deep_ir::Conditionals(x, x, kDepth)}) {
    OnThread(kSmallStack, [&] {
      Any text = Result(Frontend().Call("talvex_semantic_ir_json", {value, Any::Str("0.21")}));
      Any back = ffi_host::CallGlobal("ffi.FromJSONGraphString", {text});
      EXPECT_TRUE(ffi_host::CallGlobal("ffi.StructuralEqual", {back, value, Any::Bool(true), Any::Bool(false)})
                      .as_bool());
    });
  }
}

Any Schema() {
  return build::Map({{Any::Str("ptx_table_names"), build::Array({})},
                     {Any::Str("vector_dtype_abis"), build::Map({})}});
}

// The kernel analysed, numbering `nodes` post-order nodes.
void Analyse(const Any& kernel, int64_t nodes) {
  Any analysed = Result(Frontend().Call("talvex_analyze_module", {build::Array({kernel}), Schema()}));
  EXPECT_TRUE(ffi_host::MapGet(analysed.as_obj(), Any::Str("error"))->is_none());
  Any numbered = Item(*ffi_host::MapGet(analysed.as_obj(), Any::Str("value")), 1);
  ASSERT_EQ(ffi_host::ArraySize(numbered.as_obj()), 1);
  EXPECT_EQ(ffi_host::ArraySize(Item(numbered, 0).as_obj()), nodes);
}

// The kernel compiled to a module.
void Compile(const Any& kernel) {
  Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                          {Any::Str("split_thresholds"), Result(Frontend().Call("talvex_split_thresholds", {}))}});
  Any compiled = Result(Frontend().Call("talvex_compile_module", {build::Array({kernel}), Schema(), flags}));
  EXPECT_TRUE(ffi_host::MapGet(compiled.as_obj(), Any::Str("error"))->is_none());
  Any source = Item(*ffi_host::MapGet(compiled.as_obj(), Any::Str("value")), 3);
  ASSERT_TRUE(source.is_string());
  const e2e::Nesting nesting = e2e::BracketNesting(source.as_str());
  EXPECT_LE(nesting.depth, e2e::kMaxModuleNesting) << "at line " << nesting.line;
}

Any DeepKernel() {
  Any x = build::Var("x", "int32");
  return build::PrimFunc({x}, deep_ir::Conditionals(x, x, kDepth));
}

// Every loop level binds a variable and opens a generated loop: what the
// emitter saves around each statement must not grow with the depth.
Any DeepLoopNest() {
  Any x = build::Var("x", "int32");
  return build::PrimFunc({x}, deep_ir::Loops(x, kDepth));
}

TEST(DeepIrExports, AnalysisOfADeepKernel) {
  SKIP_DEEP_WALKS();
  Any kernel = DeepKernel();
  // The kernel's post-order nodes: x, 1, the condition, the evaluation and
  // every conditional.
  OnThread(kSmallStack, [&] { Analyse(kernel, kDepth + 4); });
}

TEST(DeepIrExports, CompilationOfADeepKernel) {
  SKIP_DEEP_WALKS();
  Any kernel = DeepKernel();
  OnThread(kSmallStack, [&] { Compile(kernel); });
}

TEST(DeepIrExports, AnalysisOfADeepLoopNest) {
  SKIP_DEEP_WALKS();
  Any kernel = DeepLoopNest();
  // x, 0, 2, the evaluation, and per level the loop and its variable.
  OnThread(kSmallStack, [&] { Analyse(kernel, 2 * kDepth + 4); });
}

TEST(DeepIrExports, CompilationOfADeepLoopNest) {
  SKIP_DEEP_WALKS();
  Any kernel = DeepLoopNest();
  OnThread(kSmallStack, [&] { Compile(kernel); });
}

}  // namespace
}  // namespace deep_ir_exports_test
