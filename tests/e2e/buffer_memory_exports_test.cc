// Buffer loads and stores as the host sees them through the exports: a
// kernel that reads and writes global, shared and local buffers lowers
// without findings and reaches the renderer, and the stores that cannot be
// written are listed at their op ids.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "talvex_testhost/build.h"

namespace {

using ffi_host::Any;
using nlohmann::json;
namespace build = testhost::build;
using e2e::Entry;
using e2e::EmptySchema;
using e2e::Item;
using e2e::Kernel;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

// Unwraps an export's result after checking both ways it can report failure: a nonzero return code
// and an "error" entry beside the "value". The checks are EXPECTs, so after a failed one the entry
// is still read and the test goes on.
Any Value(const e2e::Outcome& out) {
  EXPECT_EQ(out.rc, 0) << out.kind() << ": " << out.message();
  EXPECT_TRUE(Entry(out.result, "error").is_none());
  return Entry(out.result, "value");
}

// The analysis manifest is JSON text in item 0 of the value. The helper reads only the manifest's
// first kernel, so it passes exactly one; the reasons keep their "op#N:" prefixes, which the
// second test compares.
std::vector<std::string> Findings(const Any& kernel) {
  Any value = Value(Frontend().Call("talvex_analyze_module", {build::Array({kernel}), EmptySchema()}));
  const json manifest = json::parse(Item(value, 0).as_str());
  return manifest["kernels"][0]["unsupported"].get<std::vector<std::string>>();
}

Any I32(int64_t value) { return build::IntImm("int32", value); }

// Gives a loaded or computed value the dtype wanted by the store or addition that takes it, as in
// the bfloat16 cast of a float32 load before it goes into `halves`.
Any Cast(std::string_view dtype, Any value) {
  return build::Node("prim.Cast", {{"ty", build::PrimType(dtype)}, {"value", value}});
}

// Declares a buffer inside the kernel body, with no annotations. The tests use it for shared and
// local buffers, while the global ones are passed to Kernel as parameters.
Any Alloc(Any buffer) {
  return build::Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", build::Map({})}});
}

TEST(BufferMemoryExports, LoadsAndStoresOfEverySpaceReachTheRenderer) {
  Any out = build::BufferVar("out", "float32", {I32(8)}, "global");
  Any flags = build::BufferVar("flags", "bool", {I32(8)}, "global");
  Any halves = build::BufferVar("halves", "bfloat16", {I32(8)}, "shared");
  Any bytes = build::BufferVar("bytes", "float8_e4m3fn", {I32(8)}, "local");
  Any fours = build::BufferVar("fours", "float4_e2m1fn", {I32(8)}, "shared");
  Any x = build::Var("x", "float32"), f = build::Var("f", "bool");
  // Values flow out[1] to halves[2] and out[3] to bytes[0]; x is the sum of those two, and x +
  // fours[5] goes to out[6]. flags[4] passes through f to flags[7] without a cast. The float4
  // buffer is only loaded here, because a store to it would be a finding.
  Any body = build::Seq({
      Alloc(halves),
      Alloc(bytes),
      Alloc(fours),
      build::BufferStore(halves, Cast("bfloat16", build::TensorLoad(out, {I32(1)})), {I32(2)}),
      build::BufferStore(bytes, Cast("float8_e4m3fn", build::TensorLoad(out, {I32(3)})), {I32(0)}),
      build::Bind(x, build::Binary("prim.Add", Cast("float32", build::TensorLoad(halves, {I32(2)})),
                                   Cast("float32", build::TensorLoad(bytes, {I32(0)})))),
      build::Bind(f, build::TensorLoad(flags, {I32(4)})),
      build::BufferStore(out, build::Binary("prim.Add", x, Cast("float32", build::TensorLoad(fours, {I32(5)}))),
                         {I32(6)}),
      build::BufferStore(flags, f, {I32(7)}),
  });
  Any kernel = Kernel({out, flags}, body);
  EXPECT_EQ(Findings(kernel), std::vector<std::string>{});
  // The split thresholds come from the library's own export, so the test holds no copy of them
  // that could go stale.
  Any options = build::Map({{Any::Str("talvex_abi_version"), Any::Int(1)},
                            {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result}});
  Any value = Value(Frontend().Call("talvex_compile_module", {build::Array({kernel}), EmptySchema(), options}));
  // This message comes from the rendering step, so seeing it shows that compilation got past
  // analysis and lowering.
  EXPECT_EQ(Entry(Item(value, 4), "message").as_str(), "generated module rendering is not built yet");
}

TEST(BufferMemoryExports, AnalyzeListsStoresThatCannotBeWritten) {
  Any fours = build::BufferVar("fours", "float4_e2m1fn", {I32(8)}, "shared");
  Any out = build::BufferVar("out", "float32", {I32(4), I32(2)}, "global");
  Any x = build::Var("x", "float32");
  Any body = build::Seq({
      Alloc(fours),
      // A float4 value has no expression form: the store would convert it.
      build::BufferStore(fours, x, {I32(1)}),
      build::BufferStore(out, x, {I32(1)}),
      build::BufferStore(out, x, {I32(1), I32(0)}),
  });
  // Three stores give two findings, in body order: the float4 store, then the store giving one
  // index to the two-axis `out`. The last store gives both indices and adds nothing.
  EXPECT_EQ(Findings(Kernel({out, x}, body)),
            (std::vector<std::string>{
                "op#6:float4 BufferStore requires an explicit packed-byte frontend lowering",
                "op#12:buffer:out:expected 2 indices, got 1",
            }));
}

}  // namespace
