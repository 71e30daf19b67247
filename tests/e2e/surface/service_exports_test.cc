// The host ABI, semantic IR JSON, IR query and driver exports, loaded with
// dlopen and called as a TVM host does, with IR built by the test host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend_host.h"
#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace service_exports_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

// Handed out by reference, so the tests in this process work on one loaded library, and whatever
// it keeps between calls carries over from test to test.
const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

// "ok" or "Kind: message".
std::string Status(const e2e::Outcome& out) { return out.rc == 0 ? "ok" : out.kind() + ": " + out.message(); }

// ArrayAt gives a view and FromView turns it into an Any the caller can hold. The index is not
// checked here, so most tests assert Size before they pick items.
Any Item(const Any& array, int64_t i) { return Any::FromView(ffi_host::ArrayAt(array.as_obj(), i)); }
int64_t Size(const Any& array) { return ffi_host::ArraySize(array.as_obj()); }
// The key must be present: the optional from MapGet is dereferenced unchecked. Use it for entries
// the result is bound to have, such as "error" and "value" of a service result.
Any Entry(const Any& map, std::string_view key) { return *ffi_host::MapGet(map.as_obj(), Any::Str(key)); }

// The value of a successful service result (and that its "error" is None).
Any ServiceValue(const e2e::Outcome& out) {
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so do not compile
  // in a function that returns Any.
  EXPECT_EQ(Status(out), "ok");
  // A raised call has no result map to look into. The failure is already recorded above, and the
  // caller gets None.
  if (out.rc != 0) return Any();
  // A service call can fail in two ways: it raises (rc is not 0), or it returns normally with the
  // failure under "error". Both are ruled out before the value is handed on.
  EXPECT_TRUE(Entry(out.result, "error").is_none());
  return Entry(out.result, "value");
}

Any Schema() {
  // The smallest schema the drivers accept: both tables are present but empty. Without
  // "ptx_table_names" the compile export raises a ValueError, which the flag test below relies on.
  return build::Map({{Any::Str("ptx_table_names"), build::Array({})},
                     {Any::Str("vector_dtype_abis"), build::Map({})}});
}

// The copy lets the text outlive a temporary, as in Text(Item(value, 0)), where the Any is gone at
// the end of the full expression.
std::string Text(const Any& value) { return std::string(value.as_str()); }

// A small kernel of the given name with one int32 parameter n and the body n + n. PrimFunc works
// out the type and return type; the node is then built again from those fields, because the name
// has to sit in the attributes as "global_symbol".
Any Kernel(std::string_view name) {
  // This one variable is the parameter and both operands. The launch test takes it back out of
  // "params" to use as a key.
  Any n = build::Var("n", "int32");
  Any body = build::Evaluate(build::Binary("prim.Add", n, n));
  Any func = build::PrimFunc({n}, body);
  return build::Node("vura.PrimFunc",
                     {{"ty", build::Field(func, "ty")},
                      {"attrs", build::Node("ir.DictAttrs", {{"dict", build::Map({{Any::Str("global_symbol"),
                                                                                    Any::Str(name)}})}})},
                      {"params", build::Field(func, "params")},
                      {"return_type", build::Field(func, "return_type")},
                      {"body", body}});
}

// ---------------------------------------------------------------- host ABI

TEST(HostAbiExport, FactsOfManifests) {
  struct Case {
    std::string manifest;
    std::string facts;
  };
  // The canonical name of a slot is its "parameter" if given, else its "name". With one kernel it
  // stands as it is; with several it gets the kernel's index in front, so "A" in two kernels gives
  // "k0:A" and "k1:A", and the bare alias "A" leads to both. A scalar without a name in kernel 1
  // becomes "k1:" with the alias "". The base of a tensor map is looked up among the buffers of
  // its own kernel only, and must match exactly one.
  const std::vector<Case> cases = {
      {R"({"kernels":[{"buffers":[{"name":"A","parameter":"A","dtype":"float16"}],
                       "tensor_maps":[{"name":"tmA","base_buffer":"A","dtype":"uint8"}]}]})",
       R"({"alias_targets":{"A":["A"],"tmA":["tmA"]},)"
       R"("implicit_tensor_maps":[{"base_canonical_name":"A","canonical_name":"tmA"}],"kernel_count":1,)"
       R"("slots":[{"canonical_name":"A","dtype":"float16","kernel_index":0,"kind":"buffer","local_aliases":["A"],"local_name":"A"},)"
       R"({"canonical_name":"tmA","dtype":null,"kernel_index":0,"kind":"tensor_map","local_aliases":["tmA"],"local_name":"tmA"}]})"},
      {R"({"kernels":[{"buffers":[{"name":"A"}]},{"buffers":[{"name":"A"}],"scalars":[{"dtype":"int32"}]}]})",
       R"({"alias_targets":{"":["k1:"],"A":["k0:A","k1:A"],"k0:A":["k0:A"],"k1:":["k1:"],"k1:A":["k1:A"]},)"
       R"("implicit_tensor_maps":[],"kernel_count":2,)"
       R"("slots":[{"canonical_name":"k0:A","dtype":null,"kernel_index":0,"kind":"buffer","local_aliases":["A"],"local_name":"A"},)"
       R"({"canonical_name":"k1:A","dtype":null,"kernel_index":1,"kind":"buffer","local_aliases":["A"],"local_name":"A"},)"
       R"({"canonical_name":"k1:","dtype":"int32","kernel_index":1,"kind":"scalar","local_aliases":[""],"local_name":""}]})"},
      {R"({"kernels":[{"buffers":[{"name":"A"}],"pointers":[{"name":"A"}]}]})",
       R"({"error":"host binding \"A\" identifies both buffer and pointer slots"})"},
      {R"({"kernels":[{"buffers":[{"name":"A"},{"name":"A"}]}]})",
       R"({"error":"host binding \"A\" identifies multiple buffer slots"})"},
      {R"({"kernels":[{"buffers":[{"name":"A\u0000\t"},{"name":"A\u0000\t"}]}]})",
       R"({"error":"host binding \"A\\0\\t\" identifies multiple buffer slots"})"},
      {R"({"kernels":[{"buffers":[{"name":"X","parameter":"Y"}],"scalars":[{"name":"Y"}]}]})",
       R"({"error":"canonical host binding \"Y\" is ambiguous across [\"X\", \"Y\"]"})"},
      {R"({"kernels":[{"scalars":[{"name":"S"}],"tensor_maps":[{"name":"t","base_buffer":"S"}]}]})",
       R"({"error":"implicit TensorMap \"t\" base \"S\" resolves to [], expected one host buffer"})"},
      {R"({"kernels":[{"buffers":[{"name":"B"}]},{"tensor_maps":[{"name":"t","base_buffer":"B"}]}]})",
       R"({"error":"implicit TensorMap \"t\" base \"B\" resolves to [], expected one host buffer"})"},
      {R"({"kernels":[{"buffers":[{"name":"B"},{"name":"C","parameter":"B"}],"tensor_maps":[{"name":"t","base_buffer":"B"}]}]})",
       R"({"error":"implicit TensorMap \"t\" base \"B\" resolves to [\"B\", \"C\"], expected one host buffer"})"},
      {R"({"kernels":[]})", R"({"error":"TalVex host ABI requires at least one kernel"})"},
      {R"([1])", R"({"error":"TalVex host ABI requires at least one kernel"})"},
      {R"({"kernels":{}})", R"({"error":"TalVex host ABI requires at least one kernel"})"},
  };
  for (const Case& c : cases) {
    // A manifest whose bindings clash is no failure of the call: the status is ok and "error" is
    // None, and the reason stands inside the returned JSON text. That is why the failing rows also
    // go through ServiceValue.
    Any facts = ServiceValue(Frontend().Call("talvex_host_abi", {Any::Str(c.manifest)}));
    EXPECT_EQ(Text(facts), c.facts) << c.manifest;
  }
}

// Every fault of the JSON reader is the manifest's ValueError, and a NUL byte
// does not end the text: what follows it is still part of the manifest.
TEST(HostAbiExport, TextThatIsNoJsonIsRaised) {
  struct Case {
    std::string manifest;
    std::string description;  // after the prefix; a part of it for the reader's own
  };
  // Texts with a NUL byte are built with an explicit length, since a plain literal would end at
  // the NUL. Positions count from 1: {"kernels":[]} is 14 bytes long, so the NUL after it is byte
  // 15. In the last row the stray bracket comes before the NUL and is the fault reported.
  const Case cases[] = {
      {"{", "unexpected end of input"},
      {"1e999", "number overflow parsing '1e999'"},
      {std::string(R"({"kernels":[]})") + std::string("\0trailing", 9),
       "parse error at byte 15: unexpected NUL byte"},
      {std::string("{\0}", 3), "parse error at byte 2: unexpected NUL byte"},
      {std::string("[1,]\0", 5), "unexpected ']'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::string status = Status(Frontend().Call("talvex_host_abi", {Any::Str(c.manifest)}));
    const std::string prefix = "ValueError: invalid module spec manifest: ";
    EXPECT_TRUE(status.starts_with(prefix)) << status;
    // The search starts behind the prefix, so the description has to come from the reader's own
    // part of the message.
    EXPECT_NE(status.find(c.description, prefix.size()), std::string::npos) << status;
  }
}

// ---------------------------------------------------------------- semantic IR and queries

Any Sum(bool with_spans) {
  // The type object and the variable x are each shared: x is both operands, so the sum has two
  // distinct nodes though three are reached when walking it. The post-order test depends on this
  // sharing.
  Any ty = build::PrimType("int32");
  // Gives None when spans are off, so both forms of the sum are built by the same code and differ
  // in their "span" fields alone.
  auto span = [&](int line) {
    if (!with_spans) return Any();
    return build::Node("ir.Span", {{"source_name", build::Node("ir.SourceName", {{"name", Any::Str("k.py")}})},
                                   {"line", Any::Int(line)},
                                   {"column", Any::Int(1)},
                                   {"end_line", Any::Int(line)},
                                   {"end_column", Any::Int(9)}});
  };
  Any x = build::Node("ir.Var", {{"ty", ty}, {"name", Any::Str("x")}, {"span", span(1)}});
  return build::Node("prim.Add", {{"ty", ty}, {"lhs", x}, {"rhs", x}, {"span", span(2)}});
}

TEST(SemanticIrJsonExport, SpansDoNotChangeTheText) {
  Any plain = Frontend().Call("talvex_semantic_ir_json", {Sum(false), Any::Str("0.21")}).result;
  e2e::Outcome spanned = Frontend().Call("talvex_semantic_ir_json", {Sum(true), Any::Str("0.21")});
  ASSERT_EQ(Status(spanned), "ok");
  EXPECT_EQ(Text(spanned.result), Text(plain));
  // Comparing the two texts would also pass if both were equally wrong, so this pins real content:
  // the version argument must turn up in the metadata.
  EXPECT_NE(Text(plain).find(R"("metadata":{"tvm_version":"0.21"})"), std::string::npos) << Text(plain);
}

TEST(PostOrderNodesExport, SharedNodesOnce) {
  Any sum = Sum(false);
  e2e::Outcome out = Frontend().Call("talvex_post_order_nodes", {sum});
  ASSERT_EQ(Status(out), "ok");
  // x is reached twice, as lhs and as rhs, but is listed once: operand first, root last.
  ASSERT_EQ(Size(out.result), 2);
  // Compares object pointers, so the export must return the very nodes it was given and not equal
  // copies.
  EXPECT_EQ(Item(out.result, 0).as_obj(), build::Field(sum, "lhs").as_obj());
  EXPECT_EQ(Item(out.result, 1).as_obj(), sum.as_obj());
  EXPECT_EQ(Status(Frontend().Call("talvex_post_order_nodes", {Any::Int(3)})),
            "TypeError: Argument #0: Cannot convert from type `int` to `ffi.Object`");
  // Objects that are not nodes are entered once too: a variable typed by a
  // tuple type shared 2^30 times within itself.
  Any type = build::Node("ir.PrimType", {{"dtype", Any::Str("int32")}});
  // Each round wraps the type in a tuple that holds it twice, which doubles the number of paths
  // but adds just one type. After 30 rounds there are 31 types and 2^30 paths to the innermost, so
  // a walk that did not remember visited types would take about a billion steps.
  for (int k = 0; k < 30; ++k) type = build::Node("ir.TupleType", {{"fields", build::Array({type, type})}});
  Any x = build::Node("ir.Var", {{"ty", type}, {"name", Any::Str("x")}});
  e2e::Outcome typed = Frontend().Call("talvex_post_order_nodes", {build::Binary("prim.Add", x, x)});
  ASSERT_EQ(Status(typed), "ok");
  // The nested types are walked but not listed: the result holds x and the sum.
  ASSERT_EQ(Size(typed.result), 2);
  EXPECT_EQ(Item(typed.result, 0).as_obj(), x.as_obj());
}

TEST(LayoutLinearOffsetsExport, NoCountNoOffsets) {
  // One iterator of extent 4 and stride 2, so index i lies at offset 2 * i: 0, 2, 4, 6.
  Any iter = build::Node("vura.Iter", {{"extent", build::IntImm("int32", 4)},
                                       {"stride", build::IntImm("int32", 2)},
                                       {"axis", ffi_host::CallGlobal("vura.AxisGet", {Any::Str("m")})}});
  Any layout = ffi_host::CallGlobal("vura.TileLayout", {build::Array({iter}), build::Array({}), build::Map({})});
  // A count of zero and a negative one both give an empty array, not an error.
  for (int64_t count : {0, -1}) {
    e2e::Outcome out = Frontend().Call("talvex_layout_linear_offsets", {layout, Any::Int(count)});
    ASSERT_EQ(Status(out), "ok");
    EXPECT_EQ(Size(out.result), 0) << count;
  }
  e2e::Outcome four = Frontend().Call("talvex_layout_linear_offsets", {layout, Any::Int(4)});
  ASSERT_EQ(Status(four), "ok");
  ASSERT_EQ(Size(four.result), 4);
  // The last of four offsets: index 3 times stride 2 is 6. The items are nodes, so the number is
  // read from the "value" field.
  EXPECT_EQ(build::Field(Item(four.result, 3), "value").as_int(), 6);
}

// ---------------------------------------------------------------- drivers

Any DefaultThresholds() { return Frontend().Call("talvex_split_thresholds", {}).result; }

// Takes plain pairs, so that a case can leave a flag out or give it a value of the wrong type.
Any Flags(std::vector<std::pair<Any, Any>> entries) { return build::Map(std::move(entries)); }

TEST(AnalyzeModuleExport, NoKernels) {
  // With no kernels the driver still succeeds. Its value has three items: the manifest text, an
  // array with one entry per kernel, and the host ABI text, which here carries its own error.
  Any value = ServiceValue(Frontend().Call("talvex_analyze_module", {build::Array({}), Schema()}));
  ASSERT_EQ(Size(value), 3);
  EXPECT_EQ(Text(Item(value, 0)), R"({"kernels":[]})");
  EXPECT_EQ(Size(Item(value, 1)), 0);
  EXPECT_EQ(Text(Item(value, 2)), R"({"error":"TalVex host ABI requires at least one kernel"})");
}

TEST(CompileModuleExport, FlagErrorsInOrderBeforeTheSchema) {
  Any abi = Any::Str("talvex_abi_version"), split = Any::Str("split_thresholds");
  Any bad_schema = build::Map({});
  struct Case {
    Any flags;
    Any schema;
    std::string expected;
  };
  // The rows pin the order of the checks. A bad version is reported before a missing
  // split_thresholds, and a bad analysis_checker before it too. Rows that pair a flag fault with
  // the bad schema must name the flag; the schema's fault shows only in the last row, where the
  // flags are good. A boolean passes as a version. The value 1 << 40 is 1099511627776, which does
  // not fit 32 bits.
  const std::vector<Case> cases = {
      {Flags({}), bad_schema, "ValueError: missing talvex_abi_version flag"},
      {Flags({{split, DefaultThresholds()}}), Schema(), "ValueError: missing talvex_abi_version flag"},
      {Flags({{abi, Any::Int(1)}}), bad_schema, "ValueError: missing split_thresholds flag"},
      // The version is the module's u32 constant.
      {Flags({{abi, Any::Int(-1)}}), bad_schema,
       "ValueError: talvex_abi_version flag must be in 0..=4294967295, got -1"},
      {Flags({{abi, Any::Int(int64_t{1} << 40)}, {split, DefaultThresholds()}}), Schema(),
       "ValueError: talvex_abi_version flag must be in 0..=4294967295, got 1099511627776"},
      {Flags({{abi, Any::Str("1")}, {split, DefaultThresholds()}}), Schema(),
       "TypeError: Cannot convert from type `ffi.String` to `int`"},
      {Flags({{abi, Any::Int(1)}, {Any::Str("analysis_checker"), Any::Int(2)}}), Schema(),
       "TypeError: Cannot convert from type `int` to `ffi.String`"},
      {Flags({{abi, Any::Int(1)}, {split, Any::Int(2)}}), Schema(),
       "TypeError: Cannot convert from type `int` to `Map<Any, Any>`"},
      {Flags({{abi, Any::Int(1)}, {split, build::Map({})}}), Schema(),
       "ValueError: missing split threshold _ROOT_UNIFORM_IF_SPLIT_MIN_LINES"},
      {Flags({{abi, Any::Bool(true)}, {split, DefaultThresholds()}, {Any::Str("analysis_capable"), Any::Str("yes")}}),
       Schema(), "TypeError: Cannot convert from type `ffi.String` to `bool`"},
      {Flags({{abi, Any::Bool(true)}, {split, DefaultThresholds()}}), bad_schema,
       "ValueError: compile schema is missing \"ptx_table_names\""},
  };
  for (const Case& c : cases) {
    // The whole status is compared, kind and message, so a change of wording in the library has to
    // be made here as well.
    EXPECT_EQ(Status(Frontend().Call("talvex_compile_module", {build::Array({}), c.schema, c.flags})), c.expected);
  }
}

TEST(CompileModuleExport, TheAbiVersionBoundsAreWrittenAsTheyAre) {
  // The two ends of the accepted range; the flag test above covers values outside it. The loop
  // variable is 64 bits wide so that 4294967295 stays positive.
  for (int64_t version : {int64_t{0}, int64_t{4294967295}}) {
    Any flags = Flags({{Any::Str("talvex_abi_version"), Any::Int(version)},
                       {Any::Str("split_thresholds"), DefaultThresholds()}});
    Any value = ServiceValue(Frontend().Call("talvex_compile_module", {build::Array({}), Schema(), flags}));
    const std::string source(Text(Item(value, 3)));
    // The number must appear in decimal and unsigned in the generated source, which is item 3 of
    // the result.
    EXPECT_NE(source.find("const TALVEX_ABI_VERSION: u32 = " + std::to_string(version) + ";"), std::string::npos);
  }
}

TEST(CompileModuleExport, NoKernelsReachRendering) {
  // Besides the required flags this passes an unknown key, which must be ignored, and
  // analysis_capable as the integer 1, which is taken as true although a string is refused.
  Any flags = Flags({{Any::Str("talvex_abi_version"), Any::Int(2)},
                     {Any::Str("split_thresholds"), DefaultThresholds()},
                     {Any::Str("analysis_checker"), Any::Str("")},
                     {Any::Str("analysis_capable"), Any::Int(1)},
                     {Any::Str("other"), Any::Str("ignored")}});
  Any value = ServiceValue(Frontend().Call("talvex_compile_module", {build::Array({}), Schema(), flags}));
  // Compiling gives five items. Items 0 and 2 hold the same texts as the analyze export gives for
  // no kernels, and item 3 is the generated source.
  ASSERT_EQ(Size(value), 5);
  EXPECT_EQ(Text(Item(value, 0)), R"({"kernels":[]})");
  EXPECT_EQ(Text(Item(value, 2)), R"({"error":"TalVex host ABI requires at least one kernel"})");
  // An analysis build with an empty checker runs the synccheck.
  std::string source(Text(Item(value, 3)));
  EXPECT_NE(source.find("fn native_synccheck_phase("), std::string::npos);
  // The ordinary entry must be absent: the synccheck phase takes its place in this build and does
  // not stand beside it.
  EXPECT_EQ(source.find("fn run_impl("), std::string::npos);
  EXPECT_TRUE(Item(value, 4).is_none());
}

TEST(AnalyzeModuleExport, EveryKernelGetsItsFacts) {
  // The first name holds a quote, so the manifest has to escape it as k\"1 to stay valid JSON.
  e2e::Outcome out = Frontend().Call("talvex_analyze_module", {build::Array({Kernel("k\"1"), Kernel("k2")}), Schema()});
  Any value = ServiceValue(out);
  ASSERT_EQ(Size(value), 3);
  std::string manifest = Text(Item(value, 0));
  // Pins the start of the text: the first kernel given comes first, and its keys are in
  // alphabetical order.
  EXPECT_TRUE(manifest.starts_with(R"({"kernels":[{"buffers":[],"name":"k\"1","pointers":[])")) << manifest;
  EXPECT_NE(manifest.find(R"("name":"k2")"), std::string::npos) << manifest;
  EXPECT_EQ(Size(Item(value, 1)), 2);
}

TEST(AnalyzeModuleExport, FailuresOfTheBuiltAnalysesComeFirst) {
  // Sixteen lanes to a warp: a launch the engine cannot run.
  Any def = build::Node("vura.ScopeIdDef", {{"vars", build::Array({build::Var("lane", "int32")})},
                                            {"extents", build::Array({build::IntImm("int32", 16)})},
                                            {"binding", Any::Int(6)}});
  Any kernel = build::PrimFunc({}, build::Node("vura.ScopeIdDefStmt", {{"def", def}}));
  e2e::Outcome out = Frontend().Call("talvex_analyze_module", {build::Array({kernel}), Schema()});
  ASSERT_EQ(Status(out), "ok");
  // The call itself succeeds and the failure is a map under "error" with a kind and a message.
  // ServiceValue would not do here, since it expects that entry to be None.
  Any failure = Entry(out.result, "error");
  EXPECT_EQ(Entry(failure, "kind").as_str(), "unsupported");
  EXPECT_EQ(Entry(failure, "message").as_str(), "warp thread extent must be 32, got 16");
}

TEST(AnalyzeModuleExport, HostFailuresAndMissingBodiesAreRaised) {
  // The library keeps the hash function once found: only a fresh process
  // finds the faulty one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the binary anew for this statement, so the fault is set in the child
  // alone and the later checks see the normal hash function. The fault must be set before the
  // first call into the library. The child reports through its exit code: 0 if the status was the
  // injected error, else 1.
  EXPECT_EXIT(
      {
        testhost::SetGlobalFault("ffi.StructuralHash", "RuntimeError", "hash fault");
        e2e::Outcome hashed = Frontend().Call("talvex_analyze_module", {build::Array({Kernel("k")}), Schema()});
        std::exit(Status(hashed) == "RuntimeError: hash fault" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  // Built field by field because the "body" is to be left out; the type and return type are
  // borrowed from an ordinary kernel.
  Any bodiless = build::Node("vura.PrimFunc", {{"ty", build::Field(Kernel("k"), "ty")},
                                               {"attrs", build::Node("ir.DictAttrs", {{"dict", build::Map({})}})},
                                               {"params", build::Array({})},
                                               {"return_type", build::Field(Kernel("k"), "return_type")}});
  // Unlike an unsupported launch, a missing body makes the call itself fail, in the analyze and in
  // the topology export alike.
  EXPECT_EQ(Status(Frontend().Call("talvex_analyze_module", {build::Array({bodiless}), Schema()})),
            "RuntimeError: PrimFunc has no body");
  EXPECT_EQ(Status(Frontend().Call("talvex_launch_topology", {bodiless, Schema(), build::Map({})})),
            "RuntimeError: PrimFunc has no body");
}

TEST(AnalyzeModuleExport, MemoryPlanFailuresAreReasons) {
  // The extent of 0 gives the pool no size of its own, so its capacity has to come from a
  // pool_max_bytes attribute that names it.
  Any pool = build::BufferVar("pool", "uint8", {build::IntImm("int32", 0)}, "shared.dyn");
  Any alloc = build::Node("vura.AllocBuffer", {{"buffer", pool}, {"annotations", build::Map({})}});
  Any nop = build::Node("vura.Evaluate", {{"value", build::IntImm("int32", 0)}});
  // Allocates the pool and then declares a capacity of 64 on attr_node. The cases differ only in
  // that node, and neither passes the pool itself, so the pool stays without a size.
  auto kernel = [&](Any attr_node) {
    Any attr = build::Node("vura.AttrStmt", {{"node", attr_node},
                                             {"attr_key", Any::Str("vura.pool_max_bytes")},
                                             {"value", build::IntImm("int32", 64)},
                                             {"body", nop}});
    return build::PrimFunc({}, build::Node("vura.SeqStmt", {{"stmts", build::Array({alloc, attr})}}));
  };
  // An unsupported memory plan is one of the kernel's reasons.
  Any no_owner = build::Var("elsewhere", "int32");
  // ServiceValue also checks that no error was reported: a memory plan that cannot be made leaves
  // the analysis successful and is noted in the kernel's manifest entry.
  std::string manifest =
      Text(Item(ServiceValue(Frontend().Call("talvex_analyze_module", {build::Array({kernel(no_owner)}), Schema()})), 0));
  EXPECT_NE(manifest.find(R"("unsupported":["buffer:pool:zero-extent shared pool owner has no positive static )"
                          R"(view span or declared pool capacity"])"),
            std::string::npos)
      << manifest;
  // A host error of the memory plan is raised.
  EXPECT_EQ(Status(Frontend().Call("talvex_analyze_module", {build::Array({kernel(Any::Int(3))}), Schema()})),
            "ValueError: pool_max_bytes node is not an object");
}

TEST(LaunchTopologyExport, LaunchValuesAreBooleansIntegersOrFloats) {
  Any kernel = Kernel("k");
  // Launch values are keyed by the parameter's variable, so it is taken from this very kernel; a
  // second Kernel("k") would have another variable object.
  Any n = Item(build::Field(kernel, "params"), 0);
  auto call = [&](Any value) {
    return Frontend().Call("talvex_launch_topology", {kernel, Schema(), build::Map({{n, value}})});
  };
  EXPECT_EQ(Status(call(Any::Str("4"))), "ValueError: launch scalar values must be bool, integer or float");
  EXPECT_EQ(Status(call(Any())), "ValueError: launch scalar values must be bool, integer or float");
  // A name in place of the variable fails earlier than a bad value does: the map's type is checked
  // when the argument is converted, hence a TypeError that names the argument.
  EXPECT_EQ(Status(Frontend().Call("talvex_launch_topology",
                                   {kernel, Schema(), build::Map({{Any::Str("n"), Any::Int(4)}})})),
            "TypeError: Argument #2: Cannot convert from type `ffi.Map` to `Map<ir.Var, Any>`");
  // The kernel defines no cluster, block or warp ids, so these counts are 1 and the value of n has
  // no influence on the text.
  const std::string single = R"({"clusters":1,"ctas_per_cluster":1,"warps_per_cta":1,"warps_per_warpgroup":4})";
  // One value of each accepted kind. None of them may change the topology.
  for (Any value : {Any::Int(4), Any::Bool(true), Any::Float(2.5)}) {
    EXPECT_EQ(Text(ServiceValue(call(value))), single);
  }
  // The parameter may also go without a value, since nothing in the launch depends on it.
  EXPECT_EQ(Text(ServiceValue(Frontend().Call("talvex_launch_topology", {kernel, Schema(), build::Map({})}))), single);
}

}  // namespace
}  // namespace service_exports_test
