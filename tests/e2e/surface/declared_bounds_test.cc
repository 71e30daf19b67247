// Constructs whose compile-time work grows with a number the kernel declares
// (a shape, a region extent, a replica count), given values far beyond the
// hardware they model, through the analyze and compile exports loaded with
// dlopen: each is refused at once with a reason naming its count and the
// bound, whichever export asks. Each case ran for minutes, or wrapped, before
// its bound; ctest ends a case that hangs (TIMEOUT).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "capped_child.h"
#include "frontend_host.h"
#include "module_values.h"
#include "tile_kernels.h"
#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace declared_bounds_test {
namespace {

using ffi_host::Any;
using nlohmann::json;
namespace build = testhost::build;
using e2e::Entry;
using e2e::Item;
using e2e::tile_kernels::CandidateIndexedWaits;
using e2e::tile_kernels::Int;
using e2e::tile_kernels::KernelOf;
using e2e::tile_kernels::ReplicatedCopies;
using e2e::tile_kernels::TmemLoads;
using e2e::tile_kernels::WarpGemms;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

// The kernel's "unsupported" list from the analyze export and (`compile`)
// from the compile export in a numeric and an analysis-capable build, which
// must agree; or the export's failure payload message.
json Reasons(const Any& kernel, bool compile = true) {
  std::vector<json> seen;
  e2e::Outcome analyzed = Frontend().Call("talvex_analyze_module", {build::Array({kernel}), e2e::EmptySchema()});
  if (analyzed.rc != 0) return analyzed.kind() + ": " + analyzed.message();
  if (Any error = Entry(analyzed.result, "error"); !error.is_none()) return Entry(error, "message").as_str();
  seen.push_back(json::parse(Item(Entry(analyzed.result, "value"), 0).as_str())["kernels"][0]["unsupported"]);
  for (bool capable : {false, true}) {
    if (!compile) break;
    Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                            {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result},
                            {Any::Str("analysis_capable"), Any::Bool(capable)}});
    e2e::Outcome compiled = Frontend().Call("talvex_compile_module", {build::Array({kernel}), e2e::EmptySchema(), flags});
    if (compiled.rc != 0) return compiled.kind() + ": " + compiled.message();
    if (Any error = Entry(compiled.result, "error"); !error.is_none()) return Entry(error, "message").as_str();
    seen.push_back(json::parse(Item(Entry(compiled.result, "value"), 0).as_str())["kernels"][0]["unsupported"]);
  }
  for (const json& other : seen) EXPECT_EQ(other, seen[0]);
  return seen[0];
}

struct Case {
  const char* name;
  std::function<Any()> kernel;
  std::string reason;  // the one reason, after its "op#<n>:"
};

TEST(DeclaredBounds, HugeDeclaredCountsAreRefusedAtOnce) {
  const Case cases[] = {
      {"a wait on a local buffer of 2^31 - 1 words", [] { return KernelOf({CandidateIndexedWaits(2147483647)}); },
       "a candidate-indexed wait predicate captures local buffer d of 2147483647 elements: 8589934588 bytes, more "
       "than the 524288 bytes of per-thread local memory"},
      {"a wait on one word more than local memory holds", [] { return KernelOf({CandidateIndexedWaits(131073)}); },
       "a candidate-indexed wait predicate captures local buffer d of 131073 elements: 524292 bytes, more than the "
       "524288 bytes of per-thread local memory"},
      {"a tcgen05.ld of 2^20 columns", [] { return KernelOf({TmemLoads({128, int64_t{1} << 20}, 8)}); },
       "TilePrimitiveCall(copy_async.src): a tensor-memory region of [128, 1048576] float32 elements: 536870912 "
       "bytes, more than the 524288 bytes of a CTA pair's tensor memory"},
      {"a tensor-memory region beyond 64 bits", [] { return KernelOf({TmemLoads({2147483647, 2147483647, 2147483647}, 8)}); },
       "TilePrimitiveCall(copy_async.src): a tensor-memory region of [2147483647, 2147483647, 2147483647] float32 "
       "elements: more than 9223372036854775807 bytes, more than the 524288 bytes of a CTA pair's tensor memory"},
      {"a warp mma.sync of 2^20 rows", [] { return KernelOf({WarpGemms(int64_t{1} << 20)}); },
       "TilePrimitiveCall(gemm): D fragment of [1048576, 8] float32 elements: 33554432 bytes, more than the 32640 "
       "bytes of one warp's registers"},
      {"a tcgen05.cp replicated 2^30 times", [] { return KernelOf({ReplicatedCopies(int64_t{1} << 30)}); },
       "typed tcgen05.cp destination replicas: 1073741824 cells, more than the 65536 cells of tensor memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json reasons = Reasons(c.kernel());
    ASSERT_TRUE(reasons.is_array()) << reasons.dump();
    ASSERT_EQ(reasons.size(), 1u) << reasons.dump();
    const std::string reason = reasons[0];
    EXPECT_TRUE(reason.starts_with("op#")) << reason;
    EXPECT_EQ(reason.substr(reason.find(':') + 1), c.reason);
  }
}

// Shared buffers whose capacities sum beyond 64 bits are placed in a
// 128-bit sum: the span is refused, not wrapped below the address space.
TEST(DeclaredBounds, SharedPlacementBeyondSixtyFourBits) {
  Any big = build::BufferVar("S1", "float32", {build::IntImm("int64", int64_t{1} << 60)}, "shared");
  Any bigger = build::BufferVar("S2", "float32", {build::IntImm("int64", int64_t{1} << 60)}, "shared");
  const std::string answer = e2e::tile_kernels::CompileKernel(KernelOf({{{}, {big, bigger}, {build::Evaluate(Int(0))}}}));
  EXPECT_TRUE(answer.ends_with(":shared-memory virtual address span 9223372036854775808 exceeds the 18-bit "
                               "descriptor address space"))
      << answer;
}

// The reason of `reasons` (each "op#<n>:...") after its op id.
std::string Text(const json& reason) {
  const std::string text = reason;
  return text.substr(text.find(':') + 1);
}

// Whether `reason` refuses `construct` for taking the call past its budget
// at `total` work units: the budget it names is the floor and 200 for each
// distinct node of the call's input ("" when so, else why not).
std::string PastTheBudget(const std::string& reason, const std::string& construct, int64_t total) {
  static const std::regex kForm(
      "(.*), with the call's size-driven work before it: ([0-9]+) work units, more than the ([0-9]+) work units of "
      "the call's compile budget \\(1000000 and 200 for each of its ([0-9]+) distinct nodes\\)");
  std::smatch m;
  if (!std::regex_match(reason, m, kForm)) return "not a budget refusal: " + reason;
  const int64_t named = std::stoll(m[2]), budget = std::stoll(m[3]), nodes = std::stoll(m[4]);
  if (m[1] != construct) return "refuses " + m[1].str();
  if (named != total) return "names " + m[2].str() + " work units, not " + std::to_string(total);
  if (nodes <= 0 || budget != 1000000 + 200 * nodes || total <= budget) return "a budget of " + m[3].str();
  return "";
}

// Constructs of every bounded kind, each well inside its own bound, in one
// kernel whose work adds up past the call's budget: two tensor-memory
// loads compared element by element (whose layouts are then refused) and
// two warp mma.sync whose fragments are proven, the second of each
// answered from the first's proof and its units not spent again, two waits
// capturing one buffer, then three tcgen05.cp of 65536 replicas each. The
// second copy takes the call past the budget: it and the copy after it are
// refused, both naming the total that passed it (every kind's work counted
// at its weight), and nothing is rendered.
TEST(CallBudget, ConstructsOfEveryKindAddUpPastTheBudget) {
  const Any kernel = KernelOf({TmemLoads({128, 32}, 32, 2), WarpGemms(32, 2), CandidateIndexedWaits(16384, 2, 1),
                               ReplicatedCopies(65536, 3, 8)});
  const int64_t loads = 128 * 32 * 3, gemms = (32 * 8 + 32 * 16 + 16 * 8 + 32 * 8) * 8, waits = 2 * 16384 * 5,
                copy = 65536 * 10;
  const json reasons = Reasons(kernel);
  ASSERT_TRUE(reasons.is_array()) << reasons.dump();
  ASSERT_EQ(reasons.size(), 4u) << reasons.dump();
  for (int64_t i : {0, 1}) {
    EXPECT_TRUE(Text(reasons[i]).ends_with("do not match any fixed tcgen05.ld/st D, F, or B instruction ABI"));
    EXPECT_EQ(PastTheBudget(Text(reasons[2 + i]), "typed tcgen05.cp to 65536 replicas in 1 CTAs",
                            loads + gemms + waits + 2 * copy),
              "");
  }
}

// The kernels of one array share the call's budget. A kernel of one
// tcgen05.cp of 65536 replicas (655360 units) is admitted alone and first
// in an array; the second copy of the array passes the budget, and from
// then on the copy of every later kernel is refused before its work, each
// naming the total that passed it, so that an array costs one budget's work
// however long it is.
TEST(CallBudget, TheKernelsOfOneCallShareItsBudget) {
  const json alone = Reasons(KernelOf({ReplicatedCopies(65536)}));
  ASSERT_TRUE(alone.is_array()) << alone.dump();
  EXPECT_TRUE(alone.empty()) << alone.dump();
  constexpr int kKernels = 6;
  std::vector<Any> kernels;
  for (int i = 0; i < kKernels; ++i) kernels.push_back(KernelOf({ReplicatedCopies(65536)}));
  for (const char* export_name : {"talvex_analyze_module", "talvex_compile_module"}) {
    SCOPED_TRACE(export_name);
    std::vector<Any> args = {build::Array(kernels), e2e::EmptySchema()};
    if (std::string_view(export_name) == "talvex_compile_module") {
      args.push_back(build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                                 {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result},
                                 {Any::Str("analysis_capable"), Any::Bool(false)}}));
    }
    e2e::Outcome out = Frontend().Call(export_name, args);
    ASSERT_EQ(out.rc, 0) << out.message();
    ASSERT_TRUE(Entry(out.result, "error").is_none()) << Entry(Entry(out.result, "error"), "message").as_str();
    const json manifest = json::parse(Item(Entry(out.result, "value"), 0).as_str());
    ASSERT_EQ(manifest["kernels"].size(), static_cast<size_t>(kKernels));
    EXPECT_TRUE(manifest["kernels"][0]["unsupported"].empty()) << manifest["kernels"][0]["unsupported"].dump();
    for (int i = 1; i < kKernels; ++i) {
      const json& reasons = manifest["kernels"][i]["unsupported"];
      ASSERT_EQ(reasons.size(), 1u) << i << ": " << reasons.dump();
      EXPECT_EQ(PastTheBudget(Text(reasons[0]), "typed tcgen05.cp to 65536 replicas in 1 CTAs", 1310720), "") << i;
    }
  }
}

// A wait the budget refuses is reported once, as its call: one copy of
// 65536 replicas (655360 units) and a wait over 80000 words (400000 more).
TEST(CallBudget, AWaitPastTheBudgetIsReportedOnce) {
  const json reasons = Reasons(KernelOf({ReplicatedCopies(65536), CandidateIndexedWaits(80000)}), false);
  ASSERT_TRUE(reasons.is_array()) << reasons.dump();
  ASSERT_EQ(reasons.size(), 1u) << reasons.dump();
  EXPECT_EQ(PastTheBudget(Text(reasons[0]), "a candidate-indexed wait predicate captures local buffer d of 80000 elements",
                          1055360),
            "");
}

// A node the graph shares is written once per occurrence: an expression
// e_k = e_{k-1} + e_{k-1} over a load, or a statement s_k = [s_{k-1},
// s_{k-1}] of a store (or of a wait), 30 levels deep, would be written 2^30
// times. Each is refused before its lowering, through both exports, with
// the count and the call's allowance; a load index shared by a few loads
// is not. Each took hours before (its analysis lowered every occurrence).
TEST(SharedNodes, WhatSharingAddsIsRefusedBeforeTheLowering) {
  const Any a = build::BufferVar("A", "float32", {Int(16)}, "global");
  auto kernel = [&](std::vector<Any> body, std::vector<Any> extra_params = {}) {
    std::vector<Any> params = {a};
    params.insert(params.end(), extra_params.begin(), extra_params.end());
    return build::PrimFunc(std::move(params), build::Seq(std::move(body)));
  };
  Any e = build::TensorLoad(a, {Int(1)});
  for (int k = 0; k < 30; ++k) e = build::Binary("prim.Add", e, e);
  Any s = build::BufferStore(a, build::Binary("prim.Add", build::TensorLoad(a, {Int(1)}), build::FloatImm("float32", 1.0)),
                             {Int(0)});
  for (int k = 0; k < 30; ++k) s = build::Seq({s, s});
  e2e::tile_kernels::KernelParts waits = CandidateIndexedWaits(1);
  Any w = waits.body.back();
  for (int k = 0; k < 30; ++k) w = build::Seq({w, w});
  std::vector<Any> wait_body = e2e::tile_kernels::LocalDeclarations(waits.locals);
  wait_body.push_back(w);
  // Each path through the shared sequences binds x to a new value.
  const Any x = build::Var("x", "int32");
  Any rebinds = build::Seq({build::Bind(x, build::Binary("prim.Add", x, Int(1))), build::BufferStore(a, e, {Int(0)})});
  for (int k = 0; k < 30; ++k) rebinds = build::Seq({rebinds, rebinds});
  const std::pair<const char*, Any> refused[] = {
      {"a shared expression", kernel({build::BufferStore(a, e, {Int(0)})})},
      {"a shared store", kernel({s})},
      {"a shared wait", kernel(std::move(wait_body), waits.params)},
      {"a shared sequence that rebinds a variable", kernel({build::Bind(x, Int(1)), rebinds})},
  };
  for (const auto& [name, refused_kernel] : refused) {
    SCOPED_TRACE(name);
    const json reasons = Reasons(refused_kernel);
    ASSERT_TRUE(reasons.is_array()) << reasons.dump();
    ASSERT_EQ(reasons.size(), 1u) << reasons.dump();
    const std::string reason = reasons[0];
    EXPECT_TRUE(reason.starts_with("op#")) << reason;
    EXPECT_TRUE(Text(reasons[0]).starts_with("shared expressions and statements, written once per occurrence: "))
        << reason;
    EXPECT_NE(reason.find("repeated occurrences, more than the "), std::string::npos) << reason;
    EXPECT_NE(reason.find(" repeated occurrences of the call's allowance for them (100000 and 8 for each of its "),
              std::string::npos)
        << reason;
  }
  // Kernels that share one body are counted once each: past the allowance
  // each is refused and lists its body alone, whatever the body's size.
  std::vector<Any> stores;
  for (int k = 0; k < 1000; ++k) stores.push_back(build::BufferStore(a, build::TensorLoad(a, {Int(1)}), {Int(k % 16)}));
  const Any shared_body = build::Seq(std::move(stores));
  std::vector<Any> kernels;
  for (int k = 0; k < 200; ++k) kernels.push_back(build::PrimFunc({a}, shared_body));
  e2e::Outcome many = Frontend().Call("talvex_analyze_module", {build::Array(kernels), e2e::EmptySchema()});
  ASSERT_EQ(many.rc, 0) << many.message();
  const json manifest = json::parse(Item(Entry(many.result, "value"), 0).as_str());
  const json& last = manifest["kernels"][199];
  ASSERT_EQ(last["unsupported"].size(), 1u) << last["unsupported"].dump();
  EXPECT_TRUE(Text(last["unsupported"][0]).starts_with("shared expressions and statements")) << last.dump();
  EXPECT_EQ(last["source_map"].size(), 1u);
  EXPECT_EQ(ffi_host::ArraySize(Item(Item(Entry(many.result, "value"), 1), 199).as_obj()), 1);
  EXPECT_TRUE(manifest["kernels"][0]["unsupported"].empty()) << manifest["kernels"][0]["unsupported"].dump();

  const Any index = build::Binary("prim.Add", Int(1), Int(2));
  std::vector<Any> loads;
  for (int k = 0; k < 8; ++k) loads.push_back(build::BufferStore(a, build::TensorLoad(a, {index}), {Int(k)}));
  const json admitted = Reasons(kernel(std::move(loads)));
  ASSERT_TRUE(admitted.is_array()) << admitted.dump();
  EXPECT_TRUE(admitted.empty()) << admitted.dump();
}

// Kernels of one array that share their body hold the same nodes, and the
// call keeps each node's cut source-map text for the kernels after the
// first: each kernel's facts are the first's but for its name and hash.
// (What this saves is measured in bench/scaling_bench.)
// A launch extent the analysis cannot evaluate is named by its text, which
// the host writes out once per path to a shared node: past a million
// expressions the host is not asked, and the refusal says how many there
// are instead (here 18 indices of a load, each 2^40 paths deep).
TEST(SharedNodes, ALaunchExtentTooLargeToPrintIsRefusedWithoutItsText) {
  // A host print per path would pass any cap: the call runs in a child.
  constexpr e2e::ChildCaps kCaps{e2e::kSanitized ? 40u : 10u, e2e::kSanitized ? 50u : 60u,
                                 e2e::kSanitized ? 0 : rlim_t{4} << 30};
  const Any a = build::BufferVar("A", "int32", {Int(16)}, "global");
  const Any tid = build::Var("tx", "int32");
  Any e = build::Binary("prim.Mul", tid, Int(32));
  for (int k = 0; k < 40; ++k) e = build::Binary("prim.Sub", e, e);
  const Any load = build::TensorLoad(a, std::vector<Any>(18, e));
  Any launch = e2e::tile_kernels::ThreadLaunch(tid, 32, {build::BufferStore(a, Int(1), {Int(0)})});
  build::SetField(launch, "value", build::Binary("prim.Add", Int(32), load));
  const Any kernel = build::PrimFunc({a}, launch);
  const std::string refusal = "TalVex launch extent is not statically known: <ir.TensorLoad writing out ";
  for (const char* export_name : {"talvex_analyze_module", "talvex_launch_topology"}) {
    SCOPED_TRACE(export_name);
    const std::string why = e2e::InACappedChild(kCaps, [&]() -> std::string {
      std::vector<Any> args = {build::Array({kernel}), e2e::EmptySchema()};
      if (std::string(export_name) == "talvex_launch_topology") args = {kernel, e2e::EmptySchema(), build::Map({})};
      e2e::Outcome out = Frontend().Call(export_name, args);
      if (out.rc != 0) return out.kind() + ": " + out.message();
      const Any error = Entry(out.result, "error");
      if (error.is_none()) return "answered";
      const std::string message(Entry(error, "message").as_str());
      return message.starts_with(refusal) && message.ends_with(" expressions and statements, too many to print>")
                 ? std::string()
                 : message.substr(0, 300);
    });
    EXPECT_EQ(why, "");
  }
}

TEST(SharedNodes, KernelsSharingADeepBodyHaveTheFactsOfOne) {
  const Any a = build::BufferVar("A", "float32", {Int(16)}, "global");
  Any e = build::TensorLoad(a, {Int(1)});
  for (int k = 0; k < 1000; ++k) e = build::Binary("prim.Add", e, build::FloatImm("float32", k + 1.0));
  const Any body = build::BufferStore(a, e, {Int(0)});
  std::vector<Any> kernels;
  for (int k = 0; k < 20; ++k) {
    kernels.push_back(e2e::Kernel({a}, body, {{Any::Str("global_symbol"), Any::Str("k" + std::to_string(k))}}));
  }
  e2e::Outcome analyzed = Frontend().Call("talvex_analyze_module", {build::Array(kernels), e2e::EmptySchema()});
  ASSERT_EQ(analyzed.rc, 0) << analyzed.message();
  ASSERT_TRUE(Entry(analyzed.result, "error").is_none());
  const json manifest = json::parse(Item(Entry(analyzed.result, "value"), 0).as_str());
  ASSERT_EQ(manifest["kernels"].size(), 20u);
  auto without_names = [](json facts) {
    facts.erase("name");
    facts.erase("structural_hash");
    return facts;
  };
  const json first = without_names(manifest["kernels"][0]);
  ASSERT_TRUE(first["unsupported"].empty()) << first["unsupported"].dump();
  EXPECT_GT(first["source_map"].size(), 2000u);
  for (size_t k = 0; k < 20; ++k) {
    const json& facts = manifest["kernels"][k];
    EXPECT_EQ(facts["name"], "k" + std::to_string(k));
    EXPECT_EQ(without_names(facts), first) << "kernel " << k;
  }
}

// The host prints a node with all of its subtree before its text is cut, so
// a chain of distinct nodes prints the square of its depth: what the texts
// print past the first 1000 occurrences of each is counted over the call
// first, and past its allowance (a floor and 2500 for each distinct node of
// the call's input) the kernel is refused before any text, as is every
// kernel after it in the call.
TEST(NodeTexts, AChainTooDeepToPrintIsRefusedBeforeItsTexts) {
  const Any a = build::BufferVar("A", "float32", {Int(16)}, "global");
  constexpr int kDepth = 24000;
  Any e = build::TensorLoad(a, {Int(1)});
  for (int k = 0; k < kDepth; ++k) e = build::Binary("prim.Add", e, build::FloatImm("float32", k + 1.0));
  const Any deep = build::PrimFunc({a}, build::BufferStore(a, e, {Int(0)}));
  const Any plain = build::PrimFunc({a}, build::BufferStore(a, build::TensorLoad(a, {Int(1)}), {Int(0)}));
  // The load and each addition print 1 to kDepth + 1 occurrences, the
  // store one more.
  uint64_t beyond = 0;
  for (uint64_t printed = 1; printed <= kDepth + 2; ++printed) beyond += printed > 1000 ? printed - 1000 : 0;
  const json reasons = Reasons(deep);
  ASSERT_EQ(reasons.size(), 1u) << reasons.dump();
  std::smatch m;
  const std::string reason = reasons[0];
  ASSERT_TRUE(std::regex_match(
      reason, m,
      std::regex("op#0:node texts, each the host's print of the node with all under it: ([0-9]+) occurrences past "
                 "the first 1000 of each text, more than the ([0-9]+) occurrences past the first 1000 of each text of "
                 "the call's allowance for them \\(16777216 and 2500 for each of its ([0-9]+) distinct nodes\\)")))
      << reason;
  EXPECT_EQ(std::stoull(m[1]), beyond);
  const uint64_t nodes = std::stoull(m[3]);
  EXPECT_EQ(std::stoull(m[2]), 16777216 + 2500 * nodes);
  EXPECT_GT(nodes, uint64_t{2} * kDepth);  // each addition, its literal, and their types

  e2e::Outcome both = Frontend().Call("talvex_analyze_module", {build::Array({deep, plain}), e2e::EmptySchema()});
  ASSERT_EQ(both.rc, 0) << both.message();
  const json manifest = json::parse(Item(Entry(both.result, "value"), 0).as_str());
  ASSERT_EQ(manifest["kernels"].size(), 2u);
  for (const json& facts : manifest["kernels"]) {
    ASSERT_EQ(facts["unsupported"].size(), 1u) << facts["unsupported"].dump();
    EXPECT_TRUE(Text(facts["unsupported"][0]).starts_with("node texts, each the host's print")) << facts.dump();
    EXPECT_EQ(facts["source_map"].size(), 1u);
  }
  EXPECT_TRUE(Reasons(plain).empty());
}

// A kernel sharing an earlier kernel's body object but differing in what
// decides its facts (a parameter, an attribute, a name that is itself a
// fact) has the facts it has with a body of its own, and the kernel after
// it, sharing the body again, those of the first: the call answers as the
// same kernels over copies of the body do.
TEST(SharedNodes, KernelsSharingABodyKeepWhatElseDecidesTheirFacts) {
  const Any a = build::BufferVar("A", "float32", {Int(16)}, "global");
  auto body = [&] {
    Any e = build::TensorLoad(a, {Int(1)});
    for (int k = 0; k < 20; ++k) e = build::Binary("prim.Add", e, build::FloatImm("float32", k + 1.0));
    return build::BufferStore(a, e, {Int(0)});
  };
  auto named = [](std::string name) { return std::pair<Any, Any>{Any::Str("global_symbol"), Any::Str(name)}; };
  struct Case {
    const char* name;
    std::vector<Any> params;
    std::vector<std::pair<Any, Any>> attrs;
  };
  const Case cases[] = {
      {"a parameter more", {a, build::Var("n", "int32")}, {named("k1")}},
      {"an attribute that is refused",
       {a},
       {named("k1"), {Any::Str("talvex.implicit_tensor_maps"), Any::Str("not json")}}},
      {"a name that is not valid UTF-8", {a}, {named("k\xff")}},
  };
  // The answer of the call over the first kernel, the case's and a kernel
  // like the first: the failure, or each kernel's facts and source map.
  struct Answer {
    std::string failure;
    json facts = json::array();
    json source_maps = json::array();
  };
  auto answer = [&](const Case& c, bool shared) {
    const Any one = body();
    auto each = [&] { return shared ? one : body(); };
    const std::vector<Any> kernels = {e2e::Kernel({a}, each(), {named("k0")}), e2e::Kernel(c.params, each(), c.attrs),
                                      e2e::Kernel({a}, each(), {named("k2")})};
    e2e::Outcome out = Frontend().Call("talvex_analyze_module", {build::Array(kernels), e2e::EmptySchema()});
    Answer answer;
    if (out.rc != 0) {
      answer.failure = out.kind() + ": " + out.message();
    } else if (Any error = Entry(out.result, "error"); !error.is_none()) {
      answer.failure = Entry(error, "message").as_str();
    } else {
      const json manifest = json::parse(Item(Entry(out.result, "value"), 0).as_str());
      for (json facts : manifest["kernels"]) {
        answer.source_maps.push_back(facts["source_map"]);
        facts.erase("source_map");
        answer.facts.push_back(std::move(facts));
      }
    }
    return answer;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer copies = answer(c, false), shared = answer(c, true);
    EXPECT_EQ(shared.failure, copies.failure);
    EXPECT_EQ(shared.facts, copies.facts);
    EXPECT_TRUE(shared.source_maps == copies.source_maps);
    if (copies.failure.empty()) {
      ASSERT_EQ(copies.facts.size(), 3u);
      EXPECT_TRUE(copies.facts[0]["unsupported"].empty()) << copies.facts[0]["unsupported"].dump();
      EXPECT_TRUE(copies.facts[2]["unsupported"].empty()) << copies.facts[2]["unsupported"].dump();
    }
  }
}

// The local buffers a kernel's wait predicates capture share one thread's
// local memory: two buffers each inside it but not together are refused at
// the second; a buffer captured again counts once.
TEST(CallBudget, CapturedLocalBuffersShareLocalMemory) {
  const json together = Reasons(KernelOf({CandidateIndexedWaits(65537, 2)}));
  ASSERT_EQ(together.size(), 1u) << together.dump();
  EXPECT_EQ(Text(together[0]),
            "a candidate-indexed wait predicate captures local buffer d1 of 65537 elements, with the kernel's other "
            "captured local buffers: 524296 bytes, more than the 524288 bytes of per-thread local memory");
  EXPECT_EQ(Reasons(KernelOf({CandidateIndexedWaits(65536, 3, 1)}), /*compile=*/false), json::array());
}

}  // namespace
}  // namespace declared_bounds_test
