// Statement and call lowering as the host sees it through the exports: the
// refusals the analyze export lists for rejected, unregistered and
// mis-typed calls and misplaced transfers, and kernels of launch
// coordinates, bindings, scope ids, assertions, conditionals and loops that
// lower without findings and reach the renderer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace lowering_exports_test {
namespace {

using ffi_host::Any;
using nlohmann::json;
namespace build = testhost::build;
using e2e::Entry;
using e2e::Item;
using e2e::EmptySchema;
using e2e::Findings;
using e2e::Kernel;
using e2e::Value;

// Builds small kernels node by node, passes them to the analyze and compile exports, and compares
// the findings, source and failure text that come back. Findings gives the refusals as strings
// that start with a post-order op id, so the expected lists depend on the exact shape and sharing
// of the nodes built here. Compile results go through Value, and Item then picks a slot: 0 is the
// manifest, 2 the facts, 3 the source and 4 the rendering failure.
const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any Void() { return build::PrimType("void"); }

// Op ids count from the kernel body, and a node met again keeps its first id. The first call is 0
// and its Evaluate 1; one and x take 2 and 3, so read_state is 4. The if_then_else call reuses k
// and x, so it is 10, right after the Bind at 9. Inserting a statement, or building a new variable
// where one is shared, moves every later id.
TEST(LoweringExports, AnalyzeListsCallsThatCannotLower) {
  Any x = build::Var("x", "float32"), k = build::Var("k", "int32"), u = build::Var("u", "uint32");
  // Bound in the body, so it is not a kernel parameter. It is numbered before the call it is bound
  // to: y and k take 6 and 7, and vura.popcount gets 8.
  Any y = build::Var("y", "uint32");
  Any one = build::IntImm("int32", 1);
  Any body = build::Seq({
      build::Evaluate(build::Call("vura.cuda.wgmma_noop_barrier", {}, Void())),
      build::Evaluate(build::Call("testhost.read_state", {one, x}, build::PrimType("int8"))),
      build::Bind(y, build::Call("vura.popcount", {k}, build::PrimType("uint32"))),
      build::Evaluate(build::Call("prim.if_then_else", {k, x, x}, build::PrimType("float32"))),
      build::Evaluate(build::Call("vura.cuda.trap_when_assert_failed", {u}, build::PrimType("int32"))),
      build::Evaluate(build::Binary("prim.Add", build::Call("vura.popcount", {u}, build::PrimType("uint32")), u)),
      build::Evaluate(build::Call("vura.cuda.float22half2", {}, Void())),
  });
  // Each refused call at its own op id (post order), the statement that
  // would drop a call at the statement's.
  EXPECT_EQ(Findings(Kernel({x, k, u}, body)),
            (std::vector<std::string>{
                "op#0:vura.cuda.wgmma_noop_barrier is unsupported: WGMMA is not supported by the SM100 TalVex target",
                "op#4:Call(testhost.read_state(int32, float32)->int8): unregistered raw call (no TalVex classifier "
                "registration)",
                "op#8:Call(vura.popcount(int32)->uint32): expected vura.popcount(uint32)->uint32",
                "op#10:Call(prim.if_then_else(int32, float32, float32)->float32): condition must be bool",
                "op#13:vura.cuda.trap_when_assert_failed expects one scalar argument and a void result, got arguments "
                "[\"uint32\"] and result dtype \"int32\"",
                "op#17:Evaluate of an expression that is not a call but contains one is not lowered",
                "op#18:Call(vura.cuda.float22half2): expected args [\"handle\", \"handle\"], got []",
            }));
}

// The values form a chain: n adds the launch coordinate to lane, and the assertion tests n < 64.
// Since lane is neither a parameter nor the target of a Bind, the ScopeIdDefStmt has to come
// before the Bind that reads it.
TEST(LoweringExports, LaunchBindingsScopeIdsAndAssertionsLower) {
  Any iter = build::Node("vura.IterVar", {{"var", build::Var("threadIdx.x", "int32")},
                                          {"iter_type", Any::Int(1)},
                                          {"thread_tag", Any::Str("threadIdx.x")}});
  // Read back from the iter var so that the body uses the variable the AttrStmt describes; a
  // second Var of the same name would be another node.
  Any tid = build::Field(iter, "var");
  Any lane = build::Var("lane", "int32"), n = build::Var("n", "int32"), b = build::Var("b", "bool");
  Any def = build::Node("vura.ScopeIdDef", {{"vars", build::Array({lane})}, {"binding", Any::Int(6)}});
  Any body = build::Seq({
      build::Node("vura.ScopeIdDefStmt", {{"def", def}}),
      build::Bind(n, build::Binary("prim.Add", tid, lane)),
      build::Node("vura.AssertStmt", {{"condition", build::Binary("prim.LT", n, build::IntImm("int32", 64))},
                                      {"error_kind", build::StringImm("RuntimeError")},
                                      {"message_parts", build::Array({build::StringImm("too big")})}}),
      build::Evaluate(build::Call("vura.cuda.trap_when_assert_failed", {b}, Void())),
  });
  Any attr = build::Node("vura.AttrStmt", {{"node", iter},
                                           {"attr_key", Any::Str("thread_extent")},
                                           {"value", build::IntImm("int32", 32)},
                                           {"body", body}});
  Any kernel = Kernel({b}, attr);
  EXPECT_EQ(Findings(kernel), std::vector<std::string>{});
  Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(1)},
                          {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
  Any value = Value(Frontend().Call("talvex_compile_module", {build::Array({kernel}), EmptySchema(), flags}));
  EXPECT_TRUE(Item(value, 4).is_none());
  EXPECT_NE(std::string(Item(value, 3).as_str()).find("GPU assertion condition failed"), std::string::npos);
}

// A loop that starts at 0. Both bounds are new IntImm nodes on each call, so equal constants still
// get op ids of their own.
Any For(Any var, int64_t extent, Any body) {
  return build::Node("vura.For", {{"loop_var", var},
                                  {"min", build::IntImm("int32", 0)},
                                  {"extent", build::IntImm("int32", extent)},
                                  {"kind", Any::Int(0)},
                                  {"body", body},
                                  {"annotations", build::Map({})}});
}
Any If(Any condition, Any then_case, Any else_case = Any()) {
  if (else_case.is_none()) return build::Node("vura.IfThenElse", {{"condition", condition}, {"then_branch", then_case}});
  return build::Node("vura.IfThenElse",
                     {{"condition", condition}, {"then_branch", then_case}, {"else_branch", else_case}});
}

// The first body puts each transfer where it is accepted: a break under a conditional in a loop, a
// continue in a one-iteration loop, a break in a while loop and a return of 0 at the end. The
// second misplaces or mistypes them.
TEST(LoweringExports, ConditionalsLoopsAndTransfers) {
  Any n = build::Var("n", "int32"), b = build::Var("b", "bool");
  Any i = build::Var("i", "int32"), j = build::Var("j", "int32"), k = build::Var("k", "int32");
  Any trap = build::Evaluate(build::Call("vura.cuda.trap_when_assert_failed", {b}, Void()));
  Any brk = build::Node("vura.Break", {});
  // The WGMMA call in the loop over k is refused in AnalyzeListsCallsThatCannotLower, so the empty
  // finding list depends on that loop's extent of 0.
  Any body = build::Seq({
      For(i, 4, build::Seq({If(build::Binary("prim.LT", i, n), brk), trap})),
      For(j, 1, build::Evaluate(build::Call("vura.continue_loop", {}, Void()))),
      For(k, 0, build::Evaluate(build::Call("vura.cuda.wgmma_noop_barrier", {}, Void()))),
      build::Node("vura.While", {{"condition", b}, {"body", build::Seq({trap, build::Evaluate(build::Call(
                                                                                  "vura.break_loop", {}, Void()))})}}),
      If(b, trap, trap),
      build::Node("vura.Return", {{"value", build::IntImm("int32", 0)}}),
  });
  // A zero-extent loop never lowers its body.
  EXPECT_EQ(Findings(Kernel({n, b}, body)), std::vector<std::string>{});
  Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(1)},
                          {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
  Any value = Value(Frontend().Call("talvex_compile_module", {build::Array({Kernel({n, b}, body)}), EmptySchema(), flags}));
  EXPECT_TRUE(Item(value, 4).is_none());
  EXPECT_NE(std::string(Item(value, 3).as_str()).find("async fn warp_main("), std::string::npos);

  // Ids start again for this kernel: brk is 0, n 1 and the continue call 2. The loop's variable,
  // its bounds and the returned 0 take 4 to 7, the Return 8 and the For 9, so the inner finding is
  // listed ahead of the loop's. The float condition, b, the trap call and its Evaluate take 10 to
  // 13, which leaves 14 for the If. The last Return follows its value and is 16.
  Any refused = build::Seq({
      brk,
      build::Evaluate(build::Call("vura.continue_loop", {n}, Void())),
      For(i, 4, build::Node("vura.Return", {{"value", build::IntImm("int32", 0)}})),
      If(build::FloatImm("float32", 1.0), trap),
      build::Node("vura.Return", {{"value", build::IntImm("int32", 1)}}),
  });
  // The loop is refused when it asks whether its body may transfer; the
  // walk beneath it then finds the return inside a loop.
  EXPECT_EQ(Findings(Kernel({n, b}, refused)),
            (std::vector<std::string>{
                "op#0:Break outside a generated loop",
                "op#2:vura.continue_loop expects no arguments and a void result, got 1 arguments and result dtype "
                "\"\"",
                "op#8:Return from inside a generated loop is not implemented",
                "op#9:loop-control traversal is not implemented for statement Return",
                "op#14:If condition must be bool or integer, got f32",
                "op#16:device kernels may only contain a successful return 0",
            }));
}

// A compile lowers each kernel once, to render it, and lists what cannot be
// lowered only when that fails: its manifest and facts are still those of
// the analyze export, findings in the same order, whichever kernel fails
// and however (a finding, or a module that cannot be rendered).
TEST(LoweringExports, CompileListsWhatAnalyzeLists) {
  Any b = build::Var("b", "bool");
  // The global_symbol is the name a rendering failure uses for the kernel, as in kernel:too_wide.
  auto named = [&](std::string_view name, Any body) {
    return Kernel({b}, body, {{Any::Str("global_symbol"), Any::Str(std::string(name))}});
  };
  Any trap = build::Evaluate(build::Call("vura.cuda.trap_when_assert_failed", {b}, Void()));
  Any lowers = named("lowers", build::Seq({trap, trap}));
  // b, the trap call and its Evaluate take ids 0 to 2, so the refused calls are 3 and 5, with an
  // Evaluate between them. Two findings in one kernel let their order be checked.
  Any refused = named("refused", build::Seq({trap, build::Evaluate(build::Call("vura.cuda.wgmma_noop_barrier", {}, Void())),
                                             build::Evaluate(build::Call("vura.cuda.float22half2", {}, Void()))}));
  // 262160 one-byte elements are 16 more than the 262144 that 18 bits can address.
  Any pool = build::BufferVar("pool", "uint8", {build::IntImm("int32", 262160)}, "shared");
  Any too_wide = named("too_wide", build::Seq({build::Node("vura.AllocBuffer", {{"buffer", pool},
                                                                               {"annotations", build::Map({})}}),
                                               trap}));
  // Separates three outcomes. A rendered module returns a source string, a module with findings
  // returns neither source nor failure, and one that fails in rendering returns no source but the
  // message in rendering_failure.
  struct Case {
    const char* name;
    std::vector<Any> kernels;
    bool renders;
    std::string rendering_failure;
  };
  const Case cases[] = {
      {"every kernel lowers", {lowers, lowers}, true, ""},
      {"the only kernel has findings", {refused}, false, ""},
      {"the second kernel has findings", {lowers, refused}, false, ""},
      {"the first kernel has findings", {refused, lowers}, false, ""},
      {"a kernel cannot be rendered", {lowers, too_wide},
       false, "kernel:too_wide:shared-memory virtual address span 262160 exceeds the 18-bit descriptor address space"},
  };
  Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(1)},
                          {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Any analyzed = Value(Frontend().Call("talvex_analyze_module", {build::Array(c.kernels), EmptySchema()}));
    Any compiled = Value(Frontend().Call("talvex_compile_module", {build::Array(c.kernels), EmptySchema(), flags}));
    EXPECT_EQ(Item(compiled, 0).as_str(), Item(analyzed, 0).as_str());
    EXPECT_EQ(Item(compiled, 2).as_str(), Item(analyzed, 2).as_str());
    EXPECT_EQ(Item(compiled, 3).is_string(), c.renders);
    // None becomes an empty string here, so one comparison covers all three outcomes.
    const Any failure = Item(compiled, 4);
    EXPECT_EQ(failure.is_none() ? "" : std::string(Entry(failure, "message").as_str()), c.rendering_failure);
  }
  // The loop above shows only that the exports agree, which they would also do if both lost a
  // finding, so the findings are spelled out once here. The refused kernel is second, yet its ids
  // still count from its own body.
  const json manifest = json::parse(std::string(
      Item(Value(Frontend().Call("talvex_compile_module", {build::Array({lowers, refused}), EmptySchema(), flags})), 0)
          .as_str()));
  EXPECT_EQ(manifest["kernels"][1]["unsupported"],
            json::parse(R"(["op#3:vura.cuda.wgmma_noop_barrier is unsupported: WGMMA is not supported by the SM100 )"
                        R"(TalVex target", "op#5:Call(vura.cuda.float22half2): expected args [\"handle\", )"
                        R"(\"handle\"], got []"])"));
}

}  // namespace
}  // namespace lowering_exports_test
