// The register fragments of the warp mma.sync gemm through the analyze
// export, loaded with dlopen and called as a TVM host does: layouts that
// break the fixed m16n8 fragment ABI (a wrong lane, a wrong slot, tiles
// whose registers overlap, replica axes, another thread axis), for each
// operand and both k-steps, are refused at the first element that breaks
// it; and a gemm's proofs cost the same host calls whatever its size, and
// are made once for the gemms and kernels of one call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "tile_kernels.h"
#include "talvex_testhost/build.h"

namespace gemm_fragments_e2e_test {
namespace {

using ffi_host::Any;
using nlohmann::json;
namespace build = testhost::build;
namespace tk = e2e::tile_kernels;
using Rows = std::vector<tk::IterRow>;

// The fragments of an M x 8 x K gemm at k-step K (16 or 8), outermost
// iterator first: D and C tiles four registers apart, A packed, B of one
// instruction tile.
Rows Accumulator(int64_t m, int64_t tile_stride = 4) {
  return {{m / 16, tile_stride, "m"}, {2, 2, "m"}, {8, 4, "laneid"}, {4, 1, "laneid"}, {2, 1, "m"}};
}
Rows AOperand(int64_t m, int64_t k) {
  if (k == 8) return Accumulator(m);
  return {{m / 16, 8, "m"}, {2, 2, "m"}, {8, 4, "laneid"}, {2, 4, "m"}, {4, 1, "laneid"}, {2, 1, "m"}};
}
Rows BOperand(int64_t k) {
  if (k == 8) return {{4, 1, "laneid"}, {2, 1, "m"}, {8, 4, "laneid"}};
  return {{2, 2, "m"}, {4, 1, "laneid"}, {2, 1, "m"}, {8, 4, "laneid"}};
}

struct Operands {
  Rows d, a, b, c;
  Rows replicas;  // of the operand `replicated` names
  char replicated = 0;
};

// One kernel of one gemm D = A B + C over M x 8 x K.
Any GemmKernel(int64_t m, int64_t k, const Operands& o) {
  auto buffer = [&](const char* name, const char* dtype, std::vector<int64_t> shape, const Rows& rows) {
    return tk::Buf(name, dtype, shape, "local", tk::Layout(rows, o.replicated == name[0] ? o.replicas : Rows{}));
  };
  Any d = buffer("D", "float32", {m, 8}, o.d), c = buffer("C", "float32", {m, 8}, o.c);
  Any a = buffer("A", "float16", {m, k}, o.a), b = buffer("B", "float16", {k, 8}, o.b);
  Any call = tk::TileCall("gemm", {tk::Region(d, {m, 8}), tk::Region(a, {m, k}), tk::Region(b, {k, 8}),
                                   tk::Region(c, {m, 8}), Any::Bool(false), Any::Bool(false), Any::Float(1.0),
                                   Any::Float(1.0)});
  return tk::TileKernel({}, {d, a, b, c}, {call});
}

// The kernel's reasons, each without its "op#<n>:", joined by " | "; ""
// when it is supported.
std::string Reasons(const Any& kernel) {
  e2e::Outcome out = e2e::FrontendWithTestHost().Call("talvex_analyze_module"
      , {build::Array({kernel}), e2e::EmptySchema()});
  if (out.rc != 0) return out.kind() + ": " + out.message();
  if (Any error = e2e::Entry(out.result, "error"); !error.is_none()) return std::string(e2e::Entry(error, "message"
      ).as_str());
  const json manifest = json::parse(e2e::Item(e2e::Entry(out.result, "value"), 0).as_str());
  std::string text;
  for (const std::string reason : manifest["kernels"][0]["unsupported"]) {
    text += (text.empty() ? "" : " | ") + (reason.starts_with("op#") ? reason.substr(reason.find(':') + 1) : reason);
  }
  return text;
}

TEST(GemmFragments, LayoutsThatBreakTheAbiAreRefusedAtTheirFirstElement) {
  const std::string none_for = "TilePrimitiveCall(gemm): no mma.sync.m16n8k{16,8} instruction matches ";
  const std::string dtypes = "D/A/B/C=[\"float32\", \"float16\", \"float16\", \"float32\"]; first rejected candidate: ";
  const std::string k16 = none_for + "M=32, N=8, K=16, " + dtypes + "TilePrimitiveCall(gemm): ";
  const std::string k8 = none_for + "M=32, N=8, K=8, " + dtypes + "TilePrimitiveCall(gemm): ";
  // The lanes of a row group and of a column pair swapped; the slots of a
  // column pair and of a row half swapped; tiles two registers apart.
  const Rows lanes_swapped = {{2, 4, "m"}, {2, 2, "m"}, {8, 1, "laneid"}, {4, 8, "laneid"}, {2, 1, "m"}};
  const Rows slots_swapped = {{2, 4, "m"}, {2, 1, "m"}, {8, 4, "laneid"}, {4, 1, "laneid"}, {2, 2, "m"}};
  const Rows a_lanes_swapped = {{2, 8, "m"}, {2, 2, "m"}, {8, 1, "laneid"}, {2, 4, "m"}, {4, 8, "laneid"}, {2, 1, "m"}};
  const Rows a_halves_swapped = {{2, 8, "m"}, {2, 4, "m"}, {8, 4, "laneid"}, {2, 2, "m"}, {4, 1, "laneid"}, {2, 1, "m"
      }};
  const Rows b_lanes_swapped = {{2, 2, "m"}, {4, 8, "laneid"}, {2, 1, "m"}, {8, 1, "laneid"}};
  const Rows b_k8_slots = {{4, 1, "laneid"}, {2, 2, "m"}, {8, 4, "laneid"}};
  // k8 tiles along K eight registers apart: no k16 fragment, two k8 ones.
  const Rows a_k8_tiles = {{2, 16, "m"}, {2, 2, "m"}, {8, 4, "laneid"}, {2, 8, "m"}, {4, 1, "laneid"}, {2, 1, "m"}};
  const Rows thread_axis = {{2, 4, "m"}, {2, 2, "m"}, {8, 4, "tid_in_wg"}, {4, 1, "tid_in_wg"}, {2, 1, "m"}};
  struct Case {
    const char* name;
    int64_t k;
    Operands operands;
    std::string expected;
  };
  auto with = [](int64_t k, char role, Rows rows, Rows replicas = {}) {
    Operands o{Accumulator(32), AOperand(32, k), BOperand(k), Accumulator(32), std::move(replicas), 0};
    if (!o.replicas.empty()) o.replicated = role;
    (role == 'D' ? o.d : role == 'A' ? o.a : role == 'B' ? o.b : o.c) = std::move(rows);
    return o;
  };
  const Case cases[] = {
      {"valid at k16", 16, with(16, 'D', Accumulator(32)), ""},
      {"valid at k8", 8, with(8, 'D', Accumulator(32)), ""},
      {"D lanes swapped", 16, with(16, 'D', lanes_swapped),
       k16 + "D fragment layout does not match fixed mma.sync.m16n8k16 ABI at logical (0, 2): expected "
           "laneid=1, got floormod(floordiv(floordiv(cast(int64, 0 + 2) + (cast(int64, 0 + 0) * int64(8)), "
           "int64(2)), int64(4)), int64(8)) + (floormod(floordiv(cast(int64, 0 + 2) + (cast(int64, 0 + 0) "
           "* int64(8)), int64(2)), int64(4)) * int64(8))"},
      {"C lanes swapped at k8", 8, with(8, 'C', lanes_swapped),
       k8 + "C fragment layout does not match fixed mma.sync.m16n8k8 ABI at logical (0, 2): expected "
           "laneid=1, got floormod(floordiv(floordiv(cast(int64, 0 + 2) + (cast(int64, 0 + 0) * int64(8)), "
           "int64(2)), int64(4)), int64(8)) + (floormod(floordiv(cast(int64, 0 + 2) + (cast(int64, 0 + 0) "
           "* int64(8)), int64(2)), int64(4)) * int64(8))"},
      {"D slots swapped at k8", 8, with(8, 'D', slots_swapped),
       k8 + "D fragment layout does not match fixed mma.sync.m16n8k8 ABI at logical (0, 1): register slot "
           "((floordiv(floordiv(floordiv(cast(int64, 0 + 1) + (cast(int64, 0 + 0) * int64(8)), int64(2)), "
           "int64(32)), int64(2)) * int64(4)) + floormod(floordiv(floordiv(cast(int64, 0 + 1) + "
           "(cast(int64, 0 + 0) * int64(8)), int64(2)), int64(32)), int64(2))) + (floormod(cast(int64, 0 + "
           "1) + (cast(int64, 0 + 0) * int64(8)), int64(2)) * int64(2)) is not ABI slot 1 relative to one "
           "fragment base"},
      {"C slots swapped", 16, with(16, 'C', slots_swapped),
       k16 + "C fragment layout does not match fixed mma.sync.m16n8k16 ABI at logical (0, 1): register slot "
           "((floordiv(floordiv(floordiv(cast(int64, 0 + 1) + (cast(int64, 0 + 0) * int64(8)), int64(2)), "
           "int64(32)), int64(2)) * int64(4)) + floormod(floordiv(floordiv(cast(int64, 0 + 1) + "
           "(cast(int64, 0 + 0) * int64(8)), int64(2)), int64(32)), int64(2))) + (floormod(cast(int64, 0 + "
           "1) + (cast(int64, 0 + 0) * int64(8)), int64(2)) * int64(2)) is not ABI slot 1 relative to one "
           "fragment base"},
      {"D tiles alias", 16, with(16, 'D', Accumulator(32, 2)),
       k16 + "D instruction tiles (0, 0) and (1, 0) may alias the same physical registers for mma.sync.m16n8k16"},
      {"C tiles alias at k8", 8, with(8, 'C', Accumulator(32, 2)),
       k8 + "C instruction tiles (0, 0) and (1, 0) may alias the same physical registers for mma.sync.m16n8k8"},
      {"A of k8 tiles at K = 16", 16, with(16, 'A', a_k8_tiles), ""},
      {"A lanes swapped", 16, with(16, 'A', a_lanes_swapped),
       k16 + "A fragment layout does not match fixed mma.sync.m16n8k16 ABI at logical (0, 2): expected "
           "laneid=1, got floormod(floordiv(floordiv(floordiv(cast(int64, 0 + 2) + (cast(int64, 0 + 0) * "
           "int64(16)), int64(2)), int64(4)), int64(2)), int64(8)) + (floormod(floordiv(cast(int64, 0 + 2) "
           "+ (cast(int64, 0 + 0) * int64(16)), int64(2)), int64(4)) * int64(8))"},
      {"A k-halves swapped", 16, with(16, 'A', a_halves_swapped),
       k16 + "A fragment layout does not match fixed mma.sync.m16n8k16 ABI at logical (0, 8): register slot "
           "((floordiv(floordiv(floordiv(floordiv(cast(int64, 0 + 8) + (cast(int64, 0 + 0) * int64(16)), "
           "int64(2)), int64(4)), int64(2)), int64(8)) * int64(4)) + "
           "(floormod(floordiv(floordiv(cast(int64, 0 + 8) + (cast(int64, 0 + 0) * int64(16)), int64(2)), "
           "int64(4)), int64(2)) * int64(2))) + floormod(cast(int64, 0 + 8) + (cast(int64, 0 + 0) * "
           "int64(16)), int64(2)) is not ABI slot 4 relative to one fragment base"},
      {"A lanes swapped at k8", 8, with(8, 'A', lanes_swapped),
       k8 + "A fragment layout does not match fixed mma.sync.m16n8k8 ABI at logical (0, 2): expected "
           "laneid=1, got floormod(floordiv(floordiv(cast(int64, 0 + 2) + (cast(int64, 0 + 0) * int64(8)), "
           "int64(2)), int64(4)), int64(8)) + (floormod(floordiv(cast(int64, 0 + 2) + (cast(int64, 0 + 0) "
           "* int64(8)), int64(2)), int64(4)) * int64(8))"},
      {"A tiles alias at k8", 8, with(8, 'A', Accumulator(32, 2)),
       k8 + "A instruction tiles (0, 0) and (1, 0) may alias the same physical registers for mma.sync.m16n8k8"},
      {"B lanes swapped", 16, with(16, 'B', b_lanes_swapped),
       k16 + "B fragment layout does not match fixed mma.sync.m16n8k16 ABI at logical (0, 1): expected "
           "laneid=4, got (floormod(floordiv(floordiv(cast(int64, 0 + 1) + (cast(int64, 0 + 0) * "
           "int64(8)), int64(8)), int64(2)), int64(4)) * int64(8)) + floormod(cast(int64, 0 + 1) + "
           "(cast(int64, 0 + 0) * int64(8)), int64(8))"},
      {"B slots swapped at k8", 8, with(8, 'B', b_k8_slots),
       k8 + "B fragment layout does not match fixed mma.sync.m16n8k8 ABI at logical (1, 0): register slot "
           "floormod(floordiv(cast(int64, 0 + 0) + (cast(int64, 0 + 1) * int64(8)), int64(8)), int64(2)) * "
           "int64(2) is not ABI slot 1 relative to one fragment base"},
      {"D replicated over lanes", 16, with(16, 'D', Accumulator(32), {{2, 0, "laneid"}}),
       "buffer:D:replicated register layouts require explicit fan-out: "
           "TileLayout(shard=[int64(4):2@m,int64(32):1@laneid,2:1@m],replica=[2:0@laneid]) | " + k16 +
           "D fragment layout has replica axes, which mma.sync.m16n8k16 does not support"},
      {"B replicated at k8", 8, with(8, 'B', BOperand(8), {{2, 0, "laneid"}}),
       "buffer:B:replicated register layouts require explicit fan-out: "
           "TileLayout(shard=[4:1@laneid,2:1@m,8:4@laneid],replica=[2:0@laneid]) | " + k8 +
           "B fragment layout has replica axes, which mma.sync.m16n8k8 does not support"},
      {"C over another thread axis", 16, with(16, 'C', thread_axis),
       k16 + "C fragment layout must map exactly to laneid and m for mma.sync.m16n8k16, got [\"m\", \"tid_in_wg\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Reasons(GemmKernel(32, c.k, c.operands)), c.expected);
  }
}

// The layout applications and equality proofs the analysis of `kernels`
// asks of the host.
std::map<std::string, int> HostCalls(const std::vector<Any>& kernels) {
  ffi_host::CallGlobal("testhost.StartRecording",
                       {build::Array({Any::Str("vura.LayoutApplyWithShape"), Any::Str("sym.AnalyzerCanProveEqual")})});
  e2e::Outcome out = e2e::FrontendWithTestHost().Call("talvex_analyze_module"
      , {build::Array(kernels), e2e::EmptySchema()});
  EXPECT_EQ(out.rc, 0) << out.message();
  Any calls = ffi_host::CallGlobal("testhost.RecordedCalls", {});
  ffi_host::CallGlobal("testhost.StopRecording", {});
  std::map<std::string, int> counts;
  for (int64_t i = 0; i < ffi_host::ArraySize(calls.as_obj()); ++i) {
    counts[std::string(e2e::Item(e2e::Item(calls, i), 0).as_str())]++;
  }
  return counts;
}

// Four gemms over one accumulator of M x 8: each operand's fragments are
// proven once, at the same cost for any M of several instruction tiles
// (one tile needs no comparison of bases), and an array of such kernels
// proves them once for all.
TEST(GemmFragments, ProofsCostTheSameForAnyTileAndAreMadeOncePerCall) {
  auto kernel = [](int64_t m) { return tk::KernelOf({tk::WarpGemms(m, 4)}); };
  const std::map<std::string, int> two_tiles = HostCalls({kernel(32)});
  const std::map<std::string, int> large = HostCalls({kernel(512)});
  std::vector<Any> kernels;
  for (int i = 0; i < 8; ++i) kernels.push_back(kernel(512));
  const std::map<std::string, int> array = HostCalls(kernels);
  EXPECT_EQ(large, two_tiles);
  EXPECT_GT(large.at("vura.LayoutApplyWithShape"), 0);
  EXPECT_EQ(array.at("sym.AnalyzerCanProveEqual"), large.at("sym.AnalyzerCanProveEqual"));
}

}  // namespace
}  // namespace gemm_fragments_e2e_test
