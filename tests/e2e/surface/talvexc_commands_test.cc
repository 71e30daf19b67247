// talvexc's commands on kernel files, with the test host: what a user sees,
// the JSON they print with --json, the files they write, the files named in
// their errors and their exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frontend_host.h"
#include "talvex_testhost/build.h"
#include "talvexc_runner.h"

namespace talvexc_commands_test {
namespace {

using e2e::IsJson;
using e2e::Quote;
using e2e::RunTalvexc;
using e2e::TalvexcRun;
using Json = nlohmann::json;

std::string Example(const std::string& name) { return Quote(std::string(TALVEX_EXAMPLES_DIR) + "/" + name); }

// A JSON graph file of an empty array of kernels.
constexpr const char* kNoKernels = R"({"root_index":0,"nodes":[{"type":"ffi.Array","data":[]}]})";

// Runs the command as it is and with --json: both give `status`, and the
// JSON one prints one document.
Json RunBothWays(const std::string& arguments, int status, TalvexcRun* readable) {
  *readable = RunTalvexc(arguments);
  EXPECT_EQ(readable->status, status) << readable->out << readable->err;
  TalvexcRun json = RunTalvexc("--json " + arguments);
  EXPECT_EQ(json.status, status) << json.out << json.err;
  EXPECT_TRUE(IsJson(json.out)) << json.out;
  return Json::parse(json.out, nullptr, false);
}

// Analysis answers with the manifest, whose kernels list what keeps them
// from being generated; compile then renders nothing and says why.
TEST(TalvexcCommands, AnalyzeListsWhatEachKernelCannotDo) {
  e2e::ScratchDir dir;
  std::string kernel = Example("loop_let_kernel.json");
  TalvexcRun analyzed;
  Json doc = RunBothWays("analyze " + kernel + " -o " + Quote(dir / "manifest.json"), 0, &analyzed);
  EXPECT_TRUE(analyzed.out.starts_with("manifest: written to " + (dir / "manifest.json").string() +
                                       "\nkernel nodes:\n  kernel main: 16 nodes (op#0..op#15)\n"))
      << analyzed.out;
  EXPECT_EQ(Json::parse(e2e::ReadFile(dir / "manifest.json")), doc["manifest"]);
  EXPECT_EQ(doc["node_counts"], Json::parse("[16]"));
  const Json& reasons = doc["manifest"]["kernels"][0]["unsupported"];
  ASSERT_FALSE(reasons.empty()) << doc;

  TalvexcRun compiled;
  Json compile_doc = RunBothWays("compile --analysis-capable --checker racecheck " + kernel + " -o " +
                                     Quote(dir / "module.rs"),
                                 1, &compiled);
  std::string listed = "not rendered: some kernel is unsupported\n  kernel main:\n";
  for (const Json& reason : reasons) listed += "    - " + reason.get<std::string>() + "\n";
  EXPECT_TRUE(compiled.out.ends_with(listed)) << compiled.out;
  EXPECT_TRUE(compile_doc["source"].is_null());
  EXPECT_TRUE(compile_doc["rendering_failure"].is_null());
  EXPECT_FALSE(std::filesystem::exists(dir / "module.rs"));
}

TEST(TalvexcCommands, AnalyzeWritesTheManifestThatHostAbiReads) {
  e2e::ScratchDir dir;
  std::string kernels = Quote(dir.Write("none.json", kNoKernels));
  std::string manifest = Quote(dir / "manifest.json");
  TalvexcRun analyzed;
  Json doc = RunBothWays("analyze " + kernels + " -o " + manifest, 0, &analyzed);
  EXPECT_EQ(analyzed.out, "manifest: written to " + (dir / "manifest.json").string() +
                              "\nkernel nodes:\nhost ABI facts:\n{\n  \"error\": \"TalVex host ABI requires at "
                              "least one kernel\"\n}\n");
  EXPECT_EQ(doc["manifest"], Json::parse(R"({"kernels": []})"));
  EXPECT_EQ(doc["node_counts"], Json::array());
  EXPECT_EQ(e2e::ReadFile(dir / "manifest.json"), "{\"kernels\":[]}\n");

  // Facts in their error form are a failure of host-abi.
  TalvexcRun facts;
  Json facts_doc = RunBothWays("host-abi " + manifest, 1, &facts);
  EXPECT_EQ(facts_doc, Json::parse(R"({"error": "TalVex host ABI requires at least one kernel"})"));

  std::filesystem::path one = dir.Write("one.json", R"({"kernels":[{"buffers":[{"name":"A","dtype":"float32"}]}]})");
  Json one_doc = RunBothWays("host-abi " + Quote(one), 0, &facts);
  EXPECT_EQ(one_doc["alias_targets"], Json::parse(R"({"A": ["A"]})"));
  EXPECT_TRUE(facts.out.starts_with("{\n  \"alias_targets\": {\n")) << facts.out;
}

TEST(TalvexcCommands, CompileWritesTheModule) {
  e2e::ScratchDir dir;
  std::string kernels = Quote(dir.Write("none.json", kNoKernels));
  TalvexcRun r;
  Json doc = RunBothWays("compile " + kernels + " -o " + Quote(dir / "module.rs") + " --manifest " +
                             Quote(dir / "manifest.json"),
                         0, &r);
  EXPECT_NE(r.out.find("\nsource: written to " + (dir / "module.rs").string() + "\n"), std::string::npos) << r.out;
  ASSERT_TRUE(doc["source"].is_string()) << doc;
  EXPECT_TRUE(doc["rendering_failure"].is_null());
  EXPECT_TRUE(e2e::ReadFile(dir / "module.rs") == doc["source"].get<std::string>() + "\n");
  EXPECT_NE(doc["source"].get<std::string>().find("fn run_impl("), std::string::npos);
  EXPECT_EQ(e2e::ReadFile(dir / "manifest.json"), "{\"kernels\":[]}\n");
}

TEST(TalvexcCommands, TopologyArgumentErrors) {
  e2e::ScratchDir dir;
  std::string kernel = Example("dynamic_block_kernel.json");
  Json two = Json::parse(e2e::ReadFile(std::string(TALVEX_EXAMPLES_DIR) + "/dynamic_block_kernel.json"));
  two["nodes"].push_back({{"type", "ffi.Array"}, {"data", {two["root_index"], two["root_index"]}}});
  two["root_index"] = two["nodes"].size() - 1;
  std::string pair = Quote(dir.Write("two.json", two.dump()));
  struct Case {
    std::string arguments;
    std::string message;
  };
  const Case cases[] = {
      {kernel + " --launch n", "--launch n: expected NAME=VALUE"},
      {kernel + " --launch =4", "--launch =4: expected NAME=VALUE"},
      {kernel + " --launch n=abc", "--launch n=abc: the value must be an integer, true/false or a float"},
      {kernel + " --launch n=1 --launch n=2", "--launch n=2: `n` is bound twice"},
      {kernel + " --launch m=1", "--launch m=1: " + std::string(TALVEX_EXAMPLES_DIR) +
                                     "/dynamic_block_kernel.json has no variable named `m`"},
      {pair, (dir / "two.json").string() + " holds 2 kernels; topology takes one"},
      {"", "kernel is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    TalvexcRun r = RunTalvexc("topology " + c.arguments);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "talvexc: " + c.message + "\nRun 'talvexc topology --help' for usage.\n");
  }
}

// The block size of the kernel is its parameter `n`: bound on the command
// line it gives the warps per CTA, left open it is an honest failure.
TEST(TalvexcCommands, TopologyBindsLaunchVariablesByName) {
  std::string kernel = Example("dynamic_block_kernel.json");
  TalvexcRun r;
  Json open = RunBothWays("topology " + kernel, 1, &r);
  EXPECT_EQ(r.out, "failure (unsupported): TalVex launch extent is not statically known: n\n");
  EXPECT_EQ(open["error"]["kind"], "unsupported");

  Json bound = RunBothWays("topology " + kernel + " --launch n=256", 0, &r);
  EXPECT_EQ(bound, Json::parse(R"({"clusters": 1, "ctas_per_cluster": 1, "warps_per_cta": 8,
                                  "warps_per_warpgroup": 4})"));
  EXPECT_TRUE(r.out.starts_with("{\n  \"clusters\": 1,\n")) << r.out;

  // Booleans and floats reach the export as such; an extent wants an integer.
  for (const char* value : {"true", "0.5"}) {
    SCOPED_TRACE(value);
    TalvexcRun typed = RunTalvexc("topology " + kernel + " --launch n=" + value);
    EXPECT_EQ(typed.status, 1) << typed.err;
    EXPECT_EQ(typed.out, "failure (unsupported): TalVex launch extent is not an integer: n\n");
  }
}

// One line per node: a leaf as the host prints it, any other node by its
// fields with the nodes it holds named by op#.
TEST(TalvexcCommands, PostOrderNumbersTheNodes) {
  TalvexcRun r;
  Json nodes = RunBothWays("post-order " + Example("ptx_barrier_kernel.json"), 0, &r);
  EXPECT_TRUE(r.out.starts_with("op#0 ir.Var: n\nop#1 ir.IntImm: 0\n")) << r.out;
  for (const char* line : {
           "op#9 prim.Add: ty=float32, lhs=op#7, rhs=op#8",
           "op#13 ir.Call: ty=int32, op=vura.ptx.bar_sync, args=[op#12], attrs=None, type_list=[]",
           "op#15 vura.SeqStmt: stmts=[op#11, op#14]",
           "op#16 vura.AttrStmt: node=vura.IterVar(dom=None, var=op#3, iter_type=1, thread_tag=\"threadIdx.x\"), "
           "attr_key=\"thread_extent\", value=op#4, body=op#15",
       }) {
    EXPECT_NE(r.out.find("\n" + std::string(line) + "\n"), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 18);
  ASSERT_TRUE(nodes.is_array());
  ASSERT_EQ(nodes.size(), 18u);
  EXPECT_EQ(nodes[0], Json::parse(R"j({"op": "op#0", "type": "ir.Var", "text": "n", "children": []})j"));
  EXPECT_EQ(nodes[13], Json::parse(R"j({"op": "op#13", "type": "ir.Call", "children": ["op#12"],
      "text": "ty=int32, op=vura.ptx.bar_sync, args=[op#12], attrs=None, type_list=[]"})j"));
  // The export's own node list through call reads the same.
  TalvexcRun called;
  Json called_nodes = RunBothWays("call talvex_post_order_nodes @" + Example("ptx_barrier_kernel.json"), 0, &called);
  EXPECT_EQ(called.out, r.out);
  EXPECT_EQ(called_nodes, nodes);

  // So do the kernels' node lists in a module export's result (there, of
  // the kernel's body).
  e2e::ScratchDir dir;
  Json graph = Json::parse(e2e::ReadFile(std::string(TALVEX_EXAMPLES_DIR) + "/ptx_barrier_kernel.json"));
  graph["nodes"].push_back(Json{{"type", "ffi.Array"}, {"data", Json::array({graph["root_index"]})}});
  graph["root_index"] = graph["nodes"].size() - 1;
  std::string kernels = Quote(dir.Write("kernels.json", graph.dump()));
  Json analyzed = RunBothWays("call talvex_analyze_module @" + kernels +
                                  R"( 'json:{"ptx_table_names": [], "vector_dtype_abis": {}}')",
                              0, &r);
  const Json& body_nodes = analyzed["value"][1][0];
  ASSERT_EQ(body_nodes.size(), 17u) << analyzed;
  EXPECT_EQ(body_nodes[16]["type"], "vura.AttrStmt");
  EXPECT_EQ(body_nodes[16]["children"].size(), 3u) << body_nodes[16];
  EXPECT_EQ(Json::parse(r.out)["value"][1][0], body_nodes);
}

// e_0 = x, e_k = e_{k-1} + e_{k-1}: a graph of 32 nodes whose host text
// doubles per level.
std::string SharedSum(int levels) {
  std::string nodes = R"({"type":"None"},{"type":"ir.PrimType","data":{"span":0,"dtype":"float32"}},)"
                      R"({"type":"ffi.String","data":"x"},{"type":"ir.Var","data":{"span":0,"ty":1,"name":2}})";
  for (int k = 1; k <= levels; ++k) {
    std::string below = std::to_string(k + 2);
    nodes += R"(,{"type":"prim.Add","data":{"span":0,"ty":1,"lhs":)" + below + R"(,"rhs":)" + below + "}}";
  }
  return R"({"root_index":)" + std::to_string(levels + 3) + R"(,"nodes":[)" + nodes + "]}";
}

// x typed as t_k = (t_{k-1}, t_{k-1}), t_0 = float32: one node whose type,
// printed whole, doubles per level.
std::string VariableOfSharedType(int levels) {
  std::string nodes = R"({"type":"None"},{"type":"ir.PrimType","data":{"span":0,"dtype":"float32"}})";
  for (int k = 0; k < levels; ++k) {
    std::string below = std::to_string(2 * k + 1), fields = std::to_string(2 * k + 2);
    nodes += R"(,{"type":"ffi.Array","data":[)" + below + "," + below + "]}";
    nodes += R"(,{"type":"ir.TupleType","data":{"span":0,"fields":)" + fields + "}}";
  }
  const int ty = 2 * levels + 1;
  nodes += R"(,{"type":"ffi.String","data":"x"},{"type":"ir.Var","data":{"span":0,"ty":)" + std::to_string(ty) +
           R"(,"name":)" + std::to_string(ty + 1) + "}}";
  return R"({"root_index":)" + std::to_string(ty + 2) + R"(,"nodes":[)" + nodes + "]}";
}

// A line holds a node's own fields, never its subtree: an expression shared
// 2^30 times prints one line per distinct node, and what a field holds
// that is no node is printed up to a bound.
TEST(TalvexcCommands, PostOrderOfASharedExpressionIsLinear) {
  e2e::ScratchDir dir;
  const std::string ir = Quote(dir.Write("shared.json", SharedSum(30)));
  std::string expected = "op#0 ir.Var: x\n";
  for (int k = 1; k <= 30; ++k) {
    std::string below = "op#" + std::to_string(k - 1);
    expected += "op#" + std::to_string(k) + " prim.Add: ty=float32, lhs=" + below + ", rhs=" + below + "\n";
  }
  for (const std::string& command : {"post-order " + ir, "call talvex_post_order_nodes @" + ir}) {
    SCOPED_TRACE(command);
    TalvexcRun r;
    Json nodes = RunBothWays(command, 0, &r);
    EXPECT_EQ(r.out, expected);
    ASSERT_EQ(nodes.size(), 31u);
    EXPECT_EQ(nodes[30]["children"], Json::parse(R"(["op#29", "op#29"])"));
  }
  TalvexcRun typed = RunTalvexc("post-order " + Quote(dir.Write("typed.json", VariableOfSharedType(16))));
  EXPECT_EQ(typed.status, 0) << typed.err;
  EXPECT_TRUE(typed.out.starts_with("op#0 ir.Var: ty=ir.TupleType(fields=[ir.TupleType(fields=[")) << typed.out;
  EXPECT_TRUE(typed.out.ends_with(R"(, name="x")" "\n")) << typed.out;
  EXPECT_NE(typed.out.find("..."), std::string::npos) << typed.out;
  EXPECT_LT(typed.out.size(), 4096u);
}

// A kernel storing to A[0] under c_levels, c_k = c_{k-1} && c_{k-1} over
// c_0 = x < 4, as a JSON graph file's text.
std::string KernelUnderASharedCondition(int levels) {
  namespace build = testhost::build;
  using ffi_host::Any;
  e2e::FrontendWithTestHost();  // the test host's node kinds
  const Any x = build::Var("x", "int32");
  const Any a = build::BufferVar("A", "float32", {build::IntImm("int32", 4)}, "global");
  Any condition = build::Binary("prim.LT", x, build::IntImm("int32", 4));
  for (int k = 0; k < levels; ++k) condition = build::Binary("prim.And", condition, condition);
  const Any store = build::BufferStore(a, build::FloatImm("float32", 1), {build::IntImm("int32", 0)});
  const Any kernel = build::PrimFunc({a, x}, build::IfThenElse(condition, store, Any()));
  return std::string(ffi_host::CallGlobal("ffi.ToJSONGraphString", {kernel, Any()}).as_str());
}

// A result is printed as the host prints it while that text is linear in
// the result; one whose text would repeat a shared node once per
// occurrence is printed by its distinct nodes, as post-order prints them,
// after a line saying so, and the function around them last.
TEST(TalvexcCommands, CallPrintsAResultOfSharedNodesByItsNodes) {
  e2e::ScratchDir dir;
  const std::string small = Quote(dir.Write("small.json", KernelUnderASharedCondition(4)));
  TalvexcRun whole;
  const Json text = RunBothWays("call remove_no_op @" + small, 0, &whole);
  EXPECT_TRUE(whole.out.starts_with("def ")) << whole.out;
  EXPECT_TRUE(text.is_string()) << text;

  // The condition's innermost comparison 2^16 times (deep enough to print
  // by nodes, shallow enough for the pass's net to admit); the function is
  // the last of its nodes.
  const std::string shared = Quote(dir.Write("shared.json", KernelUnderASharedCondition(16)));
  TalvexcRun by_nodes;
  const Json document = RunBothWays("call remove_no_op @" + shared, 0, &by_nodes);
  ASSERT_LT(by_nodes.out.size(), 16384u) << by_nodes.out.substr(0, 400);
  const std::string note = "27 distinct nodes, one line each: printed whole, the result's 62 objects would appear "
                           "524322 times";
  EXPECT_TRUE(by_nodes.out.starts_with(note + "\nop#0 ir.IntImm: 4\n")) << by_nodes.out;
  EXPECT_NE(by_nodes.out.find("\nop#21 prim.And: ty=bool, lhs=op#20, rhs=op#20\n"), std::string::npos) << by_nodes.out;
  EXPECT_NE(by_nodes.out.find("\nop#26 vura.PrimFunc: "), std::string::npos) << by_nodes.out;
  ASSERT_TRUE(document.is_object()) << document;
  EXPECT_EQ(document["note"], note);
  EXPECT_EQ(document["nodes"].size(), 27u);
  EXPECT_TRUE(document["result"].is_null());
}

// A kernel of `depth` nested ifs, if n > k { ... }, around one store: a
// tree whose text indents each level by two more spaces.
std::string KernelOfNestedIfs(int depth) {
  namespace build = testhost::build;
  using ffi_host::Any;
  e2e::FrontendWithTestHost();
  const Any n = build::Var("n", "int32");
  const Any a = build::BufferVar("A", "float32", {build::IntImm("int32", 4)}, "global");
  Any stmt = build::BufferStore(a, build::FloatImm("float32", 1), {build::IntImm("int32", 0)});
  for (int k = depth - 1; k >= 0; --k) {
    stmt = build::IfThenElse(build::Binary("prim.GT", n, build::IntImm("int32", k)), stmt, Any());
  }
  return std::string(
      ffi_host::CallGlobal("ffi.ToJSONGraphString", {build::PrimFunc({a, n}, stmt), Any()}).as_str());
}

// A kernel of `stores` stores B[k] = A[k] + 1 over buffers whose shape is
// one expression object of the parameter n, 40 operations deep: the text
// prints each access by the buffer's name, while every occurrence of a
// buffer holds the objects of its shape.
std::string StoresOverBuffersOfASharedShape(int stores) {
  namespace build = testhost::build;
  using ffi_host::Any;
  e2e::FrontendWithTestHost();
  const Any n = build::Var("n", "int32");
  Any extent = n;
  for (int k = 0; k < 40; ++k) extent = build::Binary("prim.Add", extent, build::IntImm("int32", k + 1));
  auto buffer = [&](const char* name) {
    Any type = build::Node("vura.BufferType", {{"dtype", build::PrimType("float32")},
                                               {"scope", Any::Str("global")},
                                               {"shape", build::Array({extent})},
                                               {"strides", build::Array({})},
                                               {"elem_offset", build::IntImm("int32", 0)},
                                               {"data_alignment", Any::Int(64)},
                                               {"offset_factor", Any::Int(1)},
                                               {"allocated_addr", build::Array({})}});
    return build::Node("ir.Var", {{"ty", type}, {"name", Any::Str(name)}});
  };
  const Any a = buffer("A"), b = buffer("B");
  std::vector<Any> body;
  for (int k = 0; k < stores; ++k) {
    const Any index = build::IntImm("int32", k);
    body.push_back(build::BufferStore(
        b, build::Binary("prim.Add", build::TensorLoad(a, {index}), build::FloatImm("float32", 1)), {index}));
  }
  return std::string(
      ffi_host::CallGlobal("ffi.ToJSONGraphString", {build::PrimFunc({a, b, n}, build::Seq(body)), Any()})
          .as_str());
}

// A result that holds IR nodes is printed in the smaller of its two forms,
// as each mode prints them: the host's text, or its distinct nodes after a
// note. The answers of skip_assert here are their inputs, so the host's
// text of the input and post-order's lines of it (the node list without
// its note) bound the form not printed. The old rule printed the nested
// ifs whole (a tree: 166 kB, mostly indentation, beside 59 kB of nodes)
// and the stores by their nodes (their objects passed the 100,000 of its
// test: over 524 kB beside a text of 68 kB).
TEST(TalvexcCommands, CallPrintsTheSmallerOfTheTwoForms) {
  struct Case {
    const char* name;
    std::string graph;  // of the kernel
    bool by_nodes;
  };
  const Case cases[] = {
      {"a tree", KernelOfNestedIfs(3), false},
      {"a tree whose text indents 400 levels", KernelOfNestedIfs(400), true},
      {"stores over buffers of one shared shape", StoresOverBuffersOfASharedShape(2000), false},
      {"a condition of 16 levels each using the one below twice", KernelUnderASharedCondition(16), true},
  };
  e2e::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Quote(dir.Write("kernel.json", c.graph));
    const ffi_host::Any kernel = ffi_host::CallGlobal("ffi.FromJSONGraphString", {ffi_host::Any::Str(c.graph)});
    const std::string text = std::string(ffi_host::CallGlobal("ffi.ReprPrint", {kernel}).as_str()) + "\n";
    for (bool json : {false, true}) {
      SCOPED_TRACE(json ? "--json" : "readable");
      const std::string mode = json ? "--json " : "";
      TalvexcRun r = RunTalvexc(mode + "call skip_assert @" + file);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string whole = json ? Json(text.substr(0, text.size() - 1)).dump() + "\n" : text;
      if (c.by_nodes) {
        EXPECT_TRUE(json ? r.out.starts_with("{\"note\":\"") : r.out.find(" distinct nodes, one line each: ") < 12)
            << r.out.substr(0, 200);
        EXPECT_LT(r.out.size(), whole.size());
      } else {
        EXPECT_EQ(r.out, whole);
        TalvexcRun lines = RunTalvexc(mode + "post-order " + file);
        ASSERT_EQ(lines.status, 0) << lines.err;
        EXPECT_LT(r.out.size(), lines.out.size());
      }
    }
  }
}

TEST(TalvexcCommands, SemanticIr) {
  TalvexcRun r;
  Json doc = RunBothWays("semantic-ir --tvm-version 0.21 " + Example("loop_let_kernel.json"), 0, &r);
  EXPECT_EQ(doc["metadata"], Json::parse(R"({"tvm_version": "0.21"})"));
  EXPECT_TRUE(IsJson(r.out)) << r.out;
}

// Every command names the file at fault: missing, a directory, not JSON,
// not a graph, a node of an unknown type, a reference to no node.
TEST(TalvexcCommands, InputErrorsNameTheFile) {
  e2e::ScratchDir dir;
  dir.Write("bad.json", "{\"root_index\": 0,\n \"nodes\": [}");
  dir.Write("empty.json", R"({"root_index": 3, "nodes": []})");
  dir.Write("unknown.json", R"({"root_index":1,"nodes":[{"type":"int","data":1},{"type":"prim.Nope","data":{}}]})");
  dir.Write("dangling_element.json", R"({"root_index":1,"nodes":[{"type":"int","data":1},{"type":"ffi.Array","data":[0,7]}]})");
  dir.Write("dangling_field.json",
            R"({"root_index":1,"nodes":[{"type":"None"},{"type":"ir.PrimType","data":{"span":4,"dtype":"int32"}}]})");
  std::filesystem::create_directories(dir / "folder");
  struct Case {
    std::string file;
    std::string fault;
  };
  const Case cases[] = {
      {"missing.json", "no such file"},
      {"folder", "is a directory"},
      {"bad.json", "parse error at line 2, column 12: syntax error while parsing value - unexpected '}'; "
                   "expected '[', '{', or a literal"},
      {"empty.json", "/root_index: missing, or not the index of one of the 0 nodes"},
      {"unknown.json", "/nodes/1/type: unknown type \"prim.Nope\""},
      {"dangling_element.json", "/nodes/1/data/1: 7 is not the index of one of the 2 nodes"},
      {"dangling_field.json", "/nodes/1/data/span: 4 is not the index of one of the 2 nodes"},
  };
  for (const char* command : {"analyze", "compile", "topology", "semantic-ir", "post-order"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command) + " " + c.file);
      TalvexcRun r = RunTalvexc(std::string(command) + " " + Quote(dir / c.file));
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.err, "ValueError: " + (dir / c.file).string() + ": " + c.fault + "\n");
    }
  }
  TalvexcRun schema = RunTalvexc("analyze " + Example("ptx_barrier_kernel.json") + " --schema @" + Quote(dir / "bad.json"));
  EXPECT_EQ(schema.status, 3);
  EXPECT_TRUE(schema.err.starts_with("ValueError: " + (dir / "bad.json").string() + ": parse error at line 2"))
      << schema.err;
  TalvexcRun manifest = RunTalvexc("host-abi " + Quote(dir / "bad.json"));
  EXPECT_EQ(manifest.status, 3);
  EXPECT_TRUE(manifest.err.starts_with("ValueError: " + (dir / "bad.json").string() + ": ")) << manifest.err;
}

// A pass error is printed whole: its message, then the failing path the
// structural framework recorded and the node and function the pass stopped
// at, as the error's backtrace holds them.
TEST(TalvexcCommands, APassErrorPrintsWhereThePassStopped) {
  e2e::ScratchDir dir;
  // "scale": Evaluate of a "prim.vscale" call typed as the empty tuple.
  std::string kernel = Quote(dir.Write("scale.json", R"({"root_index":14,"nodes":[
    {"type":"None"},{"type":"ir.Type","data":{"span":0}},
    {"type":"ffi.String","data":"global_symbol"},{"type":"ffi.String","data":"scale"},
    {"type":"ffi.Map","data":[2,3]},{"type":"ir.DictAttrs","data":{"dict":4}},
    {"type":"ffi.Array","data":[]},{"type":"ffi.Array","data":[]},
    {"type":"ir.TupleType","data":{"span":0,"fields":7}},{"type":"ir.Op","data":"prim.vscale"},
    {"type":"ffi.Array","data":[]},{"type":"ffi.Array","data":[]},
    {"type":"ir.Call","data":{"span":0,"ty":8,"op":9,"args":10,"attrs":0,"type_list":11}},
    {"type":"vura.Evaluate","data":{"span":0,"value":12}},
    {"type":"vura.PrimFunc","data":{"span":0,"ty":1,"attrs":5,"params":6,"return_type":8,"body":13}}]})"));
  TalvexcRun r = RunTalvexc("call remove_no_op @" + kernel);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "TypeError: Cannot convert from type `ir.Call` to `TypedExpr<ir.PrimType>`\n"
            "[native structural map] object `vura.Evaluate`\n"
            "[native pass] stopped at ir.Call \"prim.vscale\" (type ir.TupleType), field `value` of vura.Evaluate\n"
            "[native pass] in function \"scale\"\n");
}

// A graph whose node holds a value of the wrong kind in a typed field is
// refused where it is read, with the setter's TypeError after the file name.
TEST(TalvexcCommands, IllTypedGraphsAreRefusedWithTheirTypeError) {
  e2e::ScratchDir dir;
  // A function whose parameter array is an int32 type (analysing it read
  // the type as an array).
  dir.Write("type_params.json",
            R"({"root_index":8,"nodes":[{"type":"None"},{"type":"ir.Type","data":{"span":0}},)"
            R"({"type":"ffi.Map","data":[]},{"type":"ir.DictAttrs","data":{"dict":2}},)"
            R"({"type":"ir.PrimType","data":{"span":0,"dtype":"int32"}},{"type":"int","data":0},)"
            R"({"type":"ir.IntImm","data":{"span":0,"ty":4,"value":5}},{"type":"vura.Evaluate","data":{"span":0,"value":6}},)"
            R"({"type":"vura.PrimFunc","data":{"span":0,"ty":1,"attrs":3,"params":4,"return_type":1,"body":7}}]})");
  for (const char* command : {"analyze", "compile"}) {
    SCOPED_TRACE(command);
    TalvexcRun r = RunTalvexc(std::string(command) + " " + Quote(dir / "type_params.json"));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "TypeError: " + (dir / "type_params.json").string() +
                         ": Field `params` of `vura.PrimFunc` expects `Array<ir.Var>` but got `ir.PrimType`\n");
  }
}

TEST(TalvexcCommands, JsonOutputIsWhatPythonJsonToolAccepts) {
  e2e::ScratchDir dir;
  std::string none = Quote(dir.Write("none.json", kNoKernels));
  std::string manifest = Quote(dir.Write("manifest.json", R"({"kernels":[{"buffers":[{"name":"A"}]}]})"));
  std::vector<std::string> documents;
  for (const std::string& arguments : std::vector<std::string>{"call talvex_split_thresholds", "call talvex_ptx_payload_schema",
                                "analyze " + Example("ptx_barrier_kernel.json"), "analyze " + none,
                                "compile " + none, "topology " + Example("dynamic_block_kernel.json"),
                                "host-abi " + manifest, "semantic-ir " + Example("loop_let_kernel.json"),
                                "post-order " + Example("loop_let_kernel.json")}) {
    SCOPED_TRACE(arguments);
    TalvexcRun r = RunTalvexc("--json " + arguments);
    EXPECT_LE(r.status, 1) << r.err;
    documents.push_back(r.out);
  }
  EXPECT_TRUE(e2e::PythonJsonToolAccepts(documents));
}

// The README's examples of the service exports.
TEST(TalvexcCommands, ServiceExportsThroughCall) {
  TalvexcRun r;
  Json thresholds = RunBothWays("call talvex_split_thresholds", 0, &r);
  EXPECT_EQ(thresholds.size(), 14u);
  EXPECT_EQ(thresholds["_ROOT_UNIFORM_IF_SPLIT_MIN_LINES"], 1024);

  Json registry =
      RunBothWays(R"(call talvex_registry 'json:{"ptx_table_names": ["vura.ptx.bar_sync"], "vector_dtype_abis": {}}')",
                  0, &r);
  EXPECT_TRUE(registry["error"].is_null());
  EXPECT_TRUE(registry["value"].get<std::string>().starts_with(R"({"contextual_op_paths":[{"name":"tensor_map")"));

  // An IR result is printed as the host prints it; in JSON, as that text.
  Json ir = RunBothWays("call tile_primitive_dispatch @" + Example("tile_fill_kernel.json"), 0, &r);
  ASSERT_TRUE(ir.is_string()) << ir;
  EXPECT_EQ(r.out, ir.get<std::string>() + "\n");
  EXPECT_TRUE(r.out.starts_with("def ")) << r.out;

  TalvexcRun bad = RunTalvexc(R"(call talvex_registry 'json:{"vector_dtype_abis": {}}')");
  EXPECT_EQ(bad.status, 3);
  EXPECT_EQ(bad.err, "ValueError: compile schema is missing \"ptx_table_names\"\n");
}

}  // namespace
}  // namespace talvexc_commands_test
