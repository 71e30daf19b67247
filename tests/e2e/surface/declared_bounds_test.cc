// Constructs whose compile-time work grows with a number the kernel declares
// (a shape, a region extent, a replica count), given values far beyond the
// hardware they model, through the analyze and compile exports loaded with
// dlopen: each is refused at once with a reason naming its count and the
// bound, whichever export asks. Each case ran for minutes, or wrapped, before
// its bound; ctest ends a case that hangs (TIMEOUT).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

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
using e2e::tile_kernels::Buf;
using e2e::tile_kernels::Int;
using e2e::tile_kernels::Layout;
using e2e::tile_kernels::Region;
using e2e::tile_kernels::TileCall;
using e2e::tile_kernels::TmemBuf;

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any S(std::string_view text) { return build::StringImm(text); }

// The kernel's "unsupported" list from the analyze export and from the
// compile export in a numeric and an analysis-capable build, which must
// agree; or the export's failure payload message.
json Reasons(const Any& kernel) {
  std::vector<json> seen;
  e2e::Outcome analyzed = Frontend().Call("talvex_analyze_module", {build::Array({kernel}), e2e::EmptySchema()});
  if (analyzed.rc != 0) return analyzed.kind() + ": " + analyzed.message();
  if (Any error = Entry(analyzed.result, "error"); !error.is_none()) return Entry(error, "message").as_str();
  seen.push_back(json::parse(Item(Entry(analyzed.result, "value"), 0).as_str())["kernels"][0]["unsupported"]);
  for (bool capable : {false, true}) {
    Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                            {Any::Str("split_thresholds"), Frontend().Call("talvex_split_thresholds", {}).result},
                            {Any::Str("analysis_capable"), Any::Bool(capable)}});
    e2e::Outcome compiled = Frontend().Call("talvex_compile_module", {build::Array({kernel}), e2e::EmptySchema(), flags});
    if (compiled.rc != 0) return compiled.kind() + ": " + compiled.message();
    if (Any error = Entry(compiled.result, "error"); !error.is_none()) return Entry(error, "message").as_str();
    seen.push_back(json::parse(Item(Entry(compiled.result, "value"), 0).as_str())["kernels"][0]["unsupported"]);
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
  return seen[0];
}

// A wait on a local buffer: `p` (uint32 pointer), a local buffer `d` of
// `elements` uint32, and a wait on d[elements] whose predicate reads d[0],
// so that the predicate indexes d by the candidate word.
Any WaitKernel(int64_t elements) {
  Any p = build::Node("ir.Var", {{"name", Any::Str("p")},
                                 {"ty", build::Node("ir.PointerType", {{"element_type", build::PrimType("uint32")},
                                                                       {"storage_scope", Any::Str("global")}})}});
  Any d = build::BufferVar("d", "uint32", {build::IntImm("int32", elements)}, "local");
  Any wait = build::Call("vura.cuda.wait_until",
                         {build::TensorLoad(d, {build::IntImm("int32", elements)}), p,
                          build::Binary("prim.GE", build::TensorLoad(d, {Int(0)}), build::IntImm("uint32", 1)),
                          S("gpu"), S("global"), S(""), Int(0)},
                         build::PrimType("void"));
  return e2e::Kernel({p}, build::Seq({build::Node("vura.AllocBuffer", {{"buffer", d}, {"annotations", build::Map({})}}),
                                      build::Evaluate(wait)}));
}

// A kernel that brings `locals` into scope and makes the tile call.
Any TileKernel(const std::vector<Any>& locals, Any call) {
  std::vector<Any> body = e2e::tile_kernels::LocalDeclarations(locals);
  body.push_back(std::move(call));
  return build::PrimFunc({}, build::Seq(std::move(body)));
}

// A tcgen05.ld of a tile of `extents` from tensor memory into registers
// numbered down the rows: not one of the fixed patterns symbolically, so
// analysis compares the layouts element by element.
Any TmemLoadKernel(std::vector<int64_t> extents) {
  Any tmem = TmemBuf("TN", "float32", {128, 8}, Layout({{128, 1, "TLane"}, {8, 1, "TCol"}}), 0);
  Any regs = Buf("RC", "float32", {128, 8}, "local", Layout({{8, 1, "m"}, {128, 1, "tid_in_wg"}}));
  return TileKernel({tmem, regs}, TileCall("copy_async", {Region(regs, extents), Region(tmem, extents)},
                                           e2e::tile_kernels::kWarpgroup));
}

// A warp mma.sync over an M x 8 accumulator, each 16-row instruction tile
// four registers on from the one before: valid element by element.
Any WarpGemmKernel(int64_t m) {
  Any d = Buf("D", "float32", {m, 8}, "local",
              Layout({{m / 16, 4, "m"}, {2, 2, "m"}, {8, 4, "laneid"}, {4, 1, "laneid"}, {2, 1, "m"}}));
  Any c = Buf("C", "float32", {m, 8}, "local",
              Layout({{m / 16, 4, "m"}, {2, 2, "m"}, {8, 4, "laneid"}, {4, 1, "laneid"}, {2, 1, "m"}}));
  Any a = Buf("A", "float16", {m, 16}, "local",
              Layout({{m / 16, 8, "m"}, {2, 2, "m"}, {8, 4, "laneid"}, {2, 4, "m"}, {4, 1, "laneid"}, {2, 1, "m"}}));
  Any b = Buf("B", "float16", {16, 8}, "local", Layout({{2, 2, "m"}, {4, 1, "laneid"}, {2, 1, "m"}, {8, 4, "laneid"}}));
  return TileKernel({d, a, b, c},
                    TileCall("gemm", {Region(d, {m, 8}), Region(a, {m, 16}), Region(b, {16, 8}), Region(c, {m, 8}),
                                      Any::Bool(false), Any::Bool(false), Any::Float(1.0), Any::Float(0.0)}));
}

// A tcgen05.cp from shared memory into a tensor-memory tile replicated
// `replicas` times onto the same lanes (stride 0), which the lane span the
// memory plan checks does not see.
Any ReplicatedCopyKernel(int64_t replicas) {
  Any shared = Buf("S8", "uint8", {128, 4}, "shared", Layout({{128, 4, "m"}, {4, 1, "m"}}));
  Any layout = Layout({{128, 1, "TLane"}, {4, 1, "TCol"}}, {{replicas, 0, "TLane"}});
  Any tmem = TmemBuf("T", "float8_e8m0fnu", {128, 4}, layout, 0);
  return TileKernel({shared, tmem},
                    TileCall("copy_async", {Region(tmem, {128, 4}), Region(shared, {128, 4})}, e2e::tile_kernels::kThread));
}

struct Case {
  const char* name;
  std::function<Any()> kernel;
  std::string reason;  // the one reason, after its "op#<n>:"
};

TEST(DeclaredBounds, HugeDeclaredCountsAreRefusedAtOnce) {
  const Case cases[] = {
      {"a wait on a local buffer of 2^31 - 1 words", [] { return WaitKernel(2147483647); },
       "a candidate-indexed wait predicate captures local buffer d of 2147483647 elements: 8589934588 bytes, more "
       "than the 524288 bytes of per-thread local memory"},
      {"a wait on one word more than local memory holds", [] { return WaitKernel(131073); },
       "a candidate-indexed wait predicate captures local buffer d of 131073 elements: 524292 bytes, more than the "
       "524288 bytes of per-thread local memory"},
      {"a tcgen05.ld of 2^20 columns", [] { return TmemLoadKernel({128, int64_t{1} << 20}); },
       "TilePrimitiveCall(copy_async.src): a tensor-memory region of [128, 1048576] float32 elements: 536870912 "
       "bytes, more than the 524288 bytes of a CTA pair's tensor memory"},
      {"a tensor-memory region beyond 64 bits", [] { return TmemLoadKernel({2147483647, 2147483647, 2147483647}); },
       "TilePrimitiveCall(copy_async.src): a tensor-memory region of [2147483647, 2147483647, 2147483647] float32 "
       "elements: more than 9223372036854775807 bytes, more than the 524288 bytes of a CTA pair's tensor memory"},
      {"a warp mma.sync of 2^20 rows", [] { return WarpGemmKernel(int64_t{1} << 20); },
       "TilePrimitiveCall(gemm): D fragment of [1048576, 8] float32 elements: 33554432 bytes, more than the 32640 "
       "bytes of one warp's registers"},
      {"a tcgen05.cp replicated 2^30 times", [] { return ReplicatedCopyKernel(int64_t{1} << 30); },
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
  const std::string answer = e2e::tile_kernels::CompileKernel(TileKernel({big, bigger}, build::Evaluate(Int(0))));
  EXPECT_TRUE(answer.ends_with(":shared-memory virtual address span 9223372036854775808 exceeds the 18-bit "
                               "descriptor address space"))
      << answer;
}

}  // namespace
}  // namespace declared_bounds_test
