// The analyze export over kernels built by the test host, loaded with dlopen
// and called as a TVM host does: each kernel's facts object (keys, name,
// hash, parameter entries, topology), the order of its unsupported reasons,
// a kernel whose memory plan fails, and a kernel that has no plan at all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace analyze_module_test {
namespace {

using ffi_host::Any;
using nlohmann::json;
namespace build = testhost::build;
using e2e::Entry;
using e2e::Item;
using e2e::EmptySchema;
using e2e::Kernel;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

std::string Status(const e2e::Outcome& out) { return out.rc == 0 ? "ok" : out.kind() + ": " + out.message(); }


e2e::Outcome Analyze(std::vector<Any> kernels) {
  return Frontend().Call("talvex_analyze_module", {build::Array(std::move(kernels)), EmptySchema()});
}

// The manifest's kernel facts, in kernel order.
json Facts(std::vector<Any> kernels) {
  e2e::Outcome out = Analyze(std::move(kernels));
  EXPECT_EQ(Status(out), "ok");
  if (out.rc != 0) return json::array();
  EXPECT_TRUE(Entry(out.result, "error").is_none());
  Any value = Entry(out.result, "value");
  return json::parse(Item(value, 0).as_str())["kernels"];
}

Any Int(int64_t v) { return build::IntImm("int32", v); }
Any Nop() { return build::Evaluate(Int(0)); }

Any PointerParam(std::string_view name, std::string_view dtype, std::string_view scope) {
  return build::Node("ir.Var", {{"name", Any::Str(name)},
                                {"ty", build::Node("ir.PointerType", {{"element_type", build::PrimType(dtype)},
                                                                      {"storage_scope", Any::Str(scope)}})}});
}

Any Named(std::string_view name) { return Kernel({}, Nop(), {{Any::Str("global_symbol"), Any::Str(name)}}); }

TEST(AnalyzeModuleFacts, KeysNamesHashAndParameters) {
  Any n = build::Var("n", "int32");
  Any a = build::BufferVar("A", "float32", {n, Int(4)}, "global");
  Any p = PointerParam("p", "float32", "global");
  Any opaque = PointerParam("h", "handle", "global");
  Any body = build::Evaluate(build::Binary("prim.Add", n, n));
  Any first = Kernel({a, n, p, opaque}, body, {{Any::Str("global_symbol"), Any::Str("first")}});
  Any unnamed = Kernel({}, Nop());
  Any numbered = Kernel({}, Nop(), {{Any::Str("global_symbol"), Any::Int(7)}});
  json facts = Facts({first, unnamed, numbered});
  ASSERT_EQ(facts.size(), 3u);

  const std::vector<std::string> keys = {"buffers", "name", "pointers", "requires_implicit_tmem",
                                         "scalars", "semantic_requirements", "source_map", "structural_hash",
                                         "tensor_maps", "topology", "unsupported", "uses_dynamic_tmem_lifecycle"};
  for (const json& kernel : facts) {
    std::vector<std::string> found;
    for (const auto& [key, value] : kernel.items()) found.push_back(key);
    EXPECT_EQ(found, keys);
  }
  EXPECT_EQ(facts[0]["name"], "first");
  EXPECT_EQ(facts[1]["name"], "main");
  EXPECT_EQ(facts[2]["name"], "main");

  // The host's hash, read as the unsigned number of its 64 bits.
  int64_t host_hash = ffi_host::CallGlobal("ffi.StructuralHash", {first, Any::Bool(false), Any::Bool(false)}).as_int();
  EXPECT_EQ(facts[0]["structural_hash"], std::to_string(static_cast<uint64_t>(host_hash)));
  EXPECT_NE(facts[0]["structural_hash"], facts[1]["structural_hash"]);

  const json& buffer = facts[0]["buffers"].at(0);
  EXPECT_EQ(buffer["parameter"], "A");
  EXPECT_EQ(buffer["shape"], json({"n", "4"}));
  EXPECT_EQ(buffer["dtype"], "float32");
  EXPECT_EQ(buffer["scope"], "global");
  EXPECT_EQ(facts[0]["scalars"], json::parse(R"([{"dtype":"int32","name":"n","parameter_index":1}])"));
  // The opaque pointer has no entry.
  EXPECT_EQ(facts[0]["pointers"],
            json::parse(R"([{"dtype":"float32","name":"p","parameter_index":2,"storage_scope":"global"}])"));
  EXPECT_EQ(facts[0]["topology"],
            json::parse(R"({"clusters":1,"ctas_per_cluster":1,"warps_per_cta":1,"warps_per_warpgroup":4})"));
  EXPECT_EQ(facts[0]["source_map"].size(), 3u);  // n once, the sum, the statement
  EXPECT_EQ(facts[0]["semantic_requirements"], json::array());
  EXPECT_EQ(facts[0]["tensor_maps"], json::array());
  EXPECT_EQ(facts[0]["requires_implicit_tmem"], false);
  EXPECT_EQ(facts[0]["uses_dynamic_tmem_lifecycle"], false);
}

// The manifest is JSON, so it holds text that is not valid UTF-8 (a name
// the host gave) with U+FFFD in place of each invalid byte; each place that
// held such text is a reason the kernel is unsupported, naming the text with
// the escapes of every message; the other kernels' analysis stands.
TEST(AnalyzeModuleFacts, TextThatIsNotUtf8IsAReasonNamingWhereItIs) {
  Any n = build::Var("n\xff", "int32");
  Any bad = Kernel({n}, build::Evaluate(n), {{Any::Str("global_symbol"), Any::Str("k\xfe")}});
  json facts = Facts({bad, Named("fine")});
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0]["name"], "k\uFFFD");
  EXPECT_EQ(facts[0]["scalars"][0]["name"], "n\uFFFD");
  EXPECT_EQ(facts[0]["source_map"][0]["text"], "n\uFFFD");
  EXPECT_EQ(facts[0]["unsupported"], json({"kernel fact name is not valid UTF-8: \"k\\x{fe}\"",
                                           "kernel fact scalars[0].name is not valid UTF-8: \"n\\x{ff}\"",
                                           "op#0:source map text is not valid UTF-8: \"n\\x{ff}\""}));
  EXPECT_EQ(facts[1]["name"], "fine");
  EXPECT_TRUE(facts[1]["unsupported"].empty());
}

TEST(AnalyzeModuleFacts, TensorMemoryRequirements) {
  auto with_call = [](std::string_view op) {
    return Kernel({}, build::Evaluate(build::Call(op, {}, build::PrimType("void"))));
  };
  struct Case {
    std::string name;
    Any kernel;
    bool implicit, dynamic;
  };
  const Case cases[] = {
      {"alloc", with_call("vura.ptx.tcgen05_alloc"), true, true},
      {"exclusive alloc", with_call("vura.ptx.tcgen05_alloc_exclusive"), true, true},
      {"dealloc only", with_call("vura.ptx.tcgen05_dealloc"), true, false},
      {"descriptor only", with_call("vura.cuda.tcgen05_encode_matrix_descriptor"), true, false},
      {"no tcgen05", with_call("vura.cuda.nano_sleep"), false, false},
      // A declared tensor-memory view serves the kernel: nothing implicit.
      {"alloc beside a declared view",
       [&] {
         Any view = e2e::TmemView("T", "float32", build::IntImm("int32", 0));
         return Kernel({}, build::Seq({build::Node("vura.DeclBuffer", {{"buffer", view},
                                                                       {"data", build::Var("tmem_base", "handle")}}),
                                       build::Evaluate(build::Call("vura.ptx.tcgen05_alloc", {}, build::PrimType("void")))}));
       }(),
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json facts = Facts({c.kernel});
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0]["requires_implicit_tmem"], c.implicit);
    EXPECT_EQ(facts[0]["uses_dynamic_tmem_lifecycle"], c.dynamic);
  }
}

TEST(AnalyzeModuleFacts, ANegativeHostHashIsReadAsUnsigned) {
  // The library keeps the hash function once found: only a fresh process
  // finds the replaced one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Frontend();
        testhost::RegisterHostFunction("ffi.StructuralHash", [](ffi_host::Args) { return Any::Int(-1); });
        json facts = Facts({Named("k")});
        std::exit(facts.size() == 1 && facts[0]["structural_hash"] == "18446744073709551615" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AnalyzeModuleFacts, UnsupportedReasonsInTheirOrder) {
  Any x = build::Var("x", "float32"), v = build::Var("v", "float32");
  Any packed = build::BufferVar("W", "int4", {Int(4)}, "global");
  Any odd = build::Var("s", "float8_e5m2");
  Any shared = PointerParam("q", "float32", "shared");
  Any cast = build::Node("prim.Cast", {{"ty", build::PrimType("float8_e5m2")}, {"value", x}});
  Any let = build::Let(v, x, v);
  Any body = build::Seq({build::Evaluate(cast), build::Evaluate(let)});
  json facts = Facts({Kernel({x, odd, shared}, body), Kernel({packed, x, odd, shared}, body)});
  ASSERT_EQ(facts.size(), 2u);
  // Unknown node kinds, the memory plan's reasons, the other node reasons,
  // the buffer, scalar and pointer parameters, then what the emitter could
  // not lower; the second kernel's memory plan fails, so nothing of the
  // emitter is asked.
  const std::vector<std::string> nodes = {"op#4:Let", "op#1:Cast(float32->float8_e5m2)"};
  const std::string scalar = "scalar:s:PrimFunc parameter dtype float8_e5m2 is not supported";
  const std::string pointer =
      "pointer:q:requires a supported global scalar pointer, got dtype=float32, storage_scope=shared";
  // Evaluated expressions other than calls are not lowered, so the emitter
  // adds nothing here.
  EXPECT_EQ(facts[0]["unsupported"], json({nodes[0], nodes[1], scalar, pointer}));
  EXPECT_EQ(facts[1]["unsupported"],
            json({nodes[0], "buffer:W:packed/vector dtype int4 has no byte-address lowering", nodes[1],
                  "buffer:W:requires a supported scalar parameter, got shape=[\"4\"], dtype=int4", scalar, pointer}));
}

TEST(AnalyzeModuleFacts, AKernelWithoutMemoryPlanKeepsItsOtherFacts) {
  Any a = build::BufferVar("A", "float32", {Int(8)}, "global");
  Any b = build::BufferVar("B", "float32", {Int(8)}, "global");
  Any data = build::Call("vura.buffer_data", {a}, build::PrimType("handle"));
  Any decl = build::Node("vura.DeclBuffer", {{"buffer", b}, {"data", data}});
  json facts = Facts({Kernel({a, b}, build::Seq({decl, Nop()}))});
  ASSERT_EQ(facts.size(), 1u);
  // No diagnostic texts: the emitter is not asked about the sequence.
  EXPECT_EQ(facts[0]["unsupported"], json({"buffer:B:multiple parameters share one TIR data variable"}));
  EXPECT_FALSE(facts[0]["source_map"].empty());
  EXPECT_EQ(facts[0]["buffers"].size(), 2u);
  EXPECT_EQ(facts[0]["topology"]["warps_per_cta"], 1);
}

TEST(AnalyzeModuleFacts, AContradictoryLaunchIsTheFailurePayload) {
  Any def = build::Node("vura.ScopeIdDef", {{"vars", build::Array({build::Var("lane", "int32")})},
                                            {"extents", build::Array({Int(16)})},
                                            {"binding", Any::Int(6)}});
  Any contradictory = Kernel({}, build::Node("vura.ScopeIdDefStmt", {{"def", def}}));
  // The kernels before and after it do not matter: the call has no manifest.
  e2e::Outcome out = Analyze({Named("before"), contradictory, Named("after")});
  ASSERT_EQ(Status(out), "ok");
  EXPECT_TRUE(Entry(out.result, "value").is_none());
  Any failure = Entry(out.result, "error");
  EXPECT_EQ(Entry(failure, "kind").as_str(), "unsupported");
  EXPECT_EQ(Entry(failure, "message").as_str(), "warp thread extent must be 32, got 16");
}

// What vectorize_loop makes of a loop of four over float32 global buffers:
// accesses through a float32x4 Ramp. Without a vector ABI for the load the
// Ramp is an index the layout cannot place, and with one the vector load
// needs shared memory: each is a reason naming its op, and the compile
// writes no module, for the same reasons.
TEST(AnalyzeModuleFacts, VectorizedAccessesOfGlobalBuffersAreUnsupported) {
  Any a = build::BufferVar("A", "float32", {Int(4)}, "global");
  Any b = build::BufferVar("B", "float32", {Int(4)}, "global");
  Any i = build::Var("i", "int32");
  Any vector_abi = build::Map(
      {{Any::Str("ptx_table_names"), build::Array({})},
       {Any::Str("vector_dtype_abis"),
        build::Map({{Any::Str("float32x4"),
                     build::Array({Any::Str("float32"), Any::Int(4), Any::Int(4), Any::Int(128)})}})}});
  const std::string ramp_index = "buffer:A:index 0 must be a scalar integer, got Ramp of dtype int32x4";
  struct Case {
    const char* name;
    Any body;  // the loop's, over i
    Any schema;
    json unsupported;
  };
  const Case cases[] = {
      {"a copy", build::BufferStore(b, build::TensorLoad(a, {i}), {i}), EmptySchema(), json({"op#11:" + ramp_index})},
      {"a copy with a float32x4 ABI", build::BufferStore(b, build::TensorLoad(a, {i}), {i}), vector_abi,
       json({"op#11:float32x4 load requires shared storage, got global"})},
      {"a sum with a constant",
       build::BufferStore(b, build::Binary("prim.Add", build::TensorLoad(a, {i}), build::FloatImm("float32", 1)), {i}),
       EmptySchema(), json({"op#13:Broadcast", "op#15:" + ramp_index})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Any loop = build::Node("vura.For", {{"loop_var", i},
                                        {"min", Int(0)},
                                        {"extent", Int(4)},
                                        {"kind", Any::Int(2)},  // vectorized
                                        {"body", c.body},
                                        {"annotations", build::Map({})}});
    e2e::Outcome vectorized = Frontend().Call("vectorize_loop", {Kernel({a, b}, loop), Any::Bool(true)});
    ASSERT_EQ(Status(vectorized), "ok");
    Any kernels = build::Array({vectorized.result});
    e2e::Outcome analyzed = Frontend().Call("talvex_analyze_module", {kernels, c.schema});
    ASSERT_EQ(Status(analyzed), "ok");
    ASSERT_TRUE(Entry(analyzed.result, "error").is_none());
    EXPECT_EQ(json::parse(Item(Entry(analyzed.result, "value"), 0).as_str())["kernels"][0]["unsupported"],
              c.unsupported);
    Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                            {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
    e2e::Outcome compiled = Frontend().Call("talvex_compile_module", {kernels, c.schema, flags});
    ASSERT_EQ(Status(compiled), "ok");
    ASSERT_TRUE(Entry(compiled.result, "error").is_none());
    Any value = Entry(compiled.result, "value");
    EXPECT_EQ(json::parse(Item(value, 0).as_str())["kernels"][0]["unsupported"], c.unsupported);
    EXPECT_TRUE(Item(value, 3).is_none());  // no module
  }
}

}  // namespace
}  // namespace analyze_module_test
