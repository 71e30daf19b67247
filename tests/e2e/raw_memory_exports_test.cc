// Raw PTX loads and stores through the analyze and compile exports, loaded
// with dlopen and called as a TVM host does: a kernel whose raw memory calls
// all lower reports nothing unsupported, and each decoding refusal is the
// kernel's unsupported reason, whichever export and module kind asks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace {

using ffi_host::Any;
using nlohmann::json;
namespace build = testhost::build;
using e2e::Entry;
using e2e::Item;
using e2e::EmptySchema;
using e2e::Kernel;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any Int(int64_t v) { return build::IntImm("int32", v); }
Any S(std::string_view text) { return build::StringImm(text); }


// The call has type void and stands as a statement, so a load yields no value: the place it writes
// to is passed among the arguments, as a TensorLoad lvalue.
Any PtxCall(std::string_view callee, std::vector<Any> args) {
  return build::Evaluate(build::Call(callee, std::move(args), build::PrimType("void")));
}

// The unsupported reasons of one kernel `A` (uint32[8], global), `p`
// (uint32 pointer), `x` (uint32) whose body is `make(A, p, x)`, through the
// analyze export and the compile export with and without analysis-capable
// modules; the three must agree.
json Reasons(const std::function<Any(const Any&, const Any&, const Any&)>& make) {
  Any a = build::BufferVar("A", "uint32", {Int(8)}, "global");
  // A typed pointer, unlike the integer `x`, can serve as a global address; the last refusal below
  // shows what an integer gives in its place.
  Any p = build::Node("ir.Var", {{"name", Any::Str("p")},
                                 {"ty", build::Node("ir.PointerType", {{"element_type", build::PrimType("uint32")},
                                                                       {"storage_scope", Any::Str("global")}})}});
  Any x = build::Var("x", "uint32");
  // The parameters run p, A, x but `make` takes A, p, x. All are Any, so a swapped pair would
  // still compile.
  Any kernel = Kernel({p, a, x}, make(a, p, x));
  std::vector<json> seen;
  e2e::Outcome analyzed = Frontend().Call("talvex_analyze_module", {build::Array({kernel}), EmptySchema()});
  EXPECT_EQ(analyzed.rc, 0) << analyzed.message();
  // EXPECT_EQ does not stop the function, so this return keeps a failed call's result from being
  // parsed. The null json it gives equals no array and has size 0, so both tests fail on it too.
  if (analyzed.rc != 0) return json();
  seen.push_back(json::parse(Item(Entry(analyzed.result, "value"), 0).as_str())["kernels"][0]["unsupported"]);
  for (bool capable : {false, true}) {
    // The thresholds are the library's own, so the two compiles differ in `analysis_capable`
    // alone.
    Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                            {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result},
                            {Any::Str("analysis_capable"), Any::Bool(capable)}});
    e2e::Outcome compiled = Frontend().Call("talvex_compile_module", {build::Array({kernel}), EmptySchema(), flags});
    EXPECT_EQ(compiled.rc, 0) << compiled.message();
    if (compiled.rc != 0) return json();
    Any value = Entry(compiled.result, "value");
    seen.push_back(json::parse(Item(value, 0).as_str())["kernels"][0]["unsupported"]);
  }
  // The early returns above guarantee three entries here: analyze, then compile without and with
  // analysis. A mismatch is reported, and the analyze list is still returned.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
  return seen[0];
}

TEST(RawMemoryExports, LoweredCallsLeaveNothingUnsupported) {
  json reasons = Reasons([](const Any& a, const Any& p, const Any& x) {
    std::vector<Any> st = {p};
    // Lane 1 is the sink "_", which discards that lane. It is accepted because v8 of b32 is 8 * 32
    // = 256 bits and the other seven lanes have real sources.
    for (int i = 0; i < 8; ++i) st.push_back(i == 1 ? S("_") : x);
    for (const char* m : {"v8", "b32", "global", "", ""}) st.push_back(S(m));
    std::vector<Any> matrix;
    // x4 takes four destinations, here A[0] to A[3], ahead of the address.
    for (int i = 0; i < 4; ++i) matrix.push_back(build::TensorLoad(a, {Int(i)}));
    matrix.push_back(p);
    for (const char* m : {"m8n8", "x4", "trans", "b16", "shared"}) matrix.push_back(S(m));
    return build::Seq({
        PtxCall("vura.ptx.ld_pred", {build::TensorLoad(a, {Int(0)}), p, Int(1), S("b32"), S("global"), S(""), S("")}),
        PtxCall("vura.ptx.ld_pred_keep", {build::TensorLoad(a, {Int(1)}), p, x, S("u8"), S(""), S(""), S("")}),
        PtxCall("vura.ptx.st_vec256", st),
        PtxCall("vura.ptx.ldu", {build::TensorLoad(a, {Int(2)}), p, S("b32"), S("")}),
        PtxCall("vura.ptx.ldmatrix", matrix),
        PtxCall("vura.ptx.discard", {p}),
    });
  });
  EXPECT_EQ(reasons, json::array());
}

TEST(RawMemoryExports, DecodingRefusalsAreUnsupportedReasons) {
  struct Case {
    std::string name;
    std::function<Any(const Any&, const Any&, const Any&)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"plain destination",
       [](const Any&, const Any& p, const Any& x) {
         return PtxCall("vura.ptx.ld", {x, p, S("b32"), S("global"), S(""), S("")});
       },
       "vura.ptx.ld.d must be a TensorLoad lvalue"},
      {"store sink below 256 bits",
       [](const Any&, const Any& p, const Any& x) {
         // v4 of b32 is 4 * 32 = 128 bits, so the sink is refused although three lanes have real
         // sources.
         return PtxCall("vura.ptx.st_vec", {p, x, S("_"), x, x, S("v4"), S("b32"), S("global"), S(""), S("")});
       },
       "vura.ptx.st_vec sinks require a 256-bit vector with at least one real source"},
      {"unscoped relaxed load",
       [](const Any& a, const Any& p, const Any&) {
         // The last argument, the scope, is empty, which "relaxed" does not allow.
         return PtxCall("vura.ptx.ld", {build::TensorLoad(a, {Int(0)}), p, S("b32"), S("global"), S("relaxed"), S("")});
       },
       "vura.ptx.ld semantic \"relaxed\" requires a supported scope"},
      {"shared read-only proxy",
       [](const Any& a, const Any& p, const Any&) {
         // `p` points to global memory; it is the "shared" argument that brings the refusal.
         return PtxCall("vura.ptx.ld_proxy_readonly",
                        {build::TensorLoad(a, {Int(0)}), p, S("b32"), S("shared"), S("proxy::readonly")});
       },
       "readonly-proxy loads require a global address"},
      {"integer global address",
       [](const Any& a, const Any&, const Any& x) {
         // The cast gives a 64-bit integer, not a pointer, and an integer address is accepted for
         // shared memory only.
         return PtxCall("vura.ptx.ld", {build::TensorLoad(a, {Int(0)}), build::Node("prim.Cast", {{"ty", build::PrimType("uint64")}, {"value", x}}), S("b32"),
                                        S("global"), S(""), S("")});
       },
       "vura.ptx.ld.addr must lower to a resolved pointer or integer shared address"},
  };
  for (const Case& c : cases) {
    // The trace also labels failures raised inside Reasons, which would not otherwise name the
    // case.
    SCOPED_TRACE(c.name);
    json reasons = Reasons(c.make);
    // One faulty call must give exactly one reason, with no follow-up errors. ASSERT stops the
    // test before reasons[0] is read from an empty or null list, which also skips the remaining
    // cases.
    ASSERT_EQ(reasons.size(), 1u) << reasons.dump();
    const std::string reason = reasons[0];
    // Only the end is compared, so text ahead of the expected reason is accepted and shown on
    // failure.
    EXPECT_TRUE(reason.ends_with(c.reason)) << reason;
  }
}

}  // namespace
