// Synchronous tile calls through the compile export, loaded with dlopen and
// called as a TVM host does: small kernels at thread, warp and warpgroup
// scope compile to the element loops, engine register operations, stores
// and synchronisations of their writers, plain copies to one engine tile
// copy over two mapped views, in modules that parse; emission
// refusals come back from the analyze export as "op#<n>:" findings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "rust_syntax.h"
#include "talvex_testhost/build.h"
#include "tile_kernels.h"

namespace tile_emitter_exports_test {

using ffi_host::Any;
namespace build = testhost::build;
using e2e::Entry;
using e2e::Item;
using e2e::tile_kernels::Buf;
using e2e::tile_kernels::CompileKernel;
using e2e::tile_kernels::Int;
using e2e::tile_kernels::Occurrences;
using e2e::tile_kernels::Layout;
using e2e::tile_kernels::Region;
using e2e::tile_kernels::TileCall;
using e2e::tile_kernels::TileKernel;
using e2e::tile_kernels::kThread;
using e2e::tile_kernels::kWarp;
using e2e::tile_kernels::kWarpgroup;

// The generated warp function.
std::string WarpBody(const std::string& source) {
  // If the function is missing, start is npos, the next search finds nothing either, and the
  // result is the empty string.
  const size_t start = source.find("async fn warp_main(");
  // A closing brace alone at the start of a line ends the function. Nested braces are indented and
  // do not match, so the cut relies on the module's layout. The brace itself is left out of the
  // result.
  const size_t end = source.find("\n}\n", start);
  // With no such brace, npos is passed as the length and the rest of the module is returned.
  return start == std::string::npos ? "" : source.substr(start, end == std::string::npos ? end : end - start);
}

void ExpectParses(const std::string& source) {
  // Without rustfmt this returns quietly, and the case passes or fails on its text counts.
  if (!e2e::HaveRustfmt()) return;
  std::optional<std::string> errors = e2e::RustParseErrors(source);
  EXPECT_FALSE(errors.has_value()) << *errors;
}

// The last flag goes to CompileKernel unchanged. It defaults to false, so a case asks for the
// analysis-capable form by adding a trailing true.
struct Case {
  std::string name;
  Any kernel;
  std::vector<std::pair<std::string, size_t>> counts;  // text, times it occurs
  bool analysis_capable = false;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = CompileKernel(c.kernel, c.analysis_capable);
    // This is an ASSERT because WarpBody would return an empty string, on which each count of 0
    // would pass. It also ends the helper, so later cases do not run.
    ASSERT_TRUE(source.find("async fn warp_main(") != std::string::npos) << source.substr(0, 2000);
    // Counting is limited to the warp function, so the same text in another part of the module
    // cannot disturb a count. The parse check below still takes the whole module.
    const std::string body = WarpBody(source);
    for (const auto& [text, times] : c.counts) EXPECT_EQ(Occurrences(body, text), times) << text << "\n" << body;
    ExpectParses(source);
  }
}

// A typed scalar operand for add. The fills pass a plain Any::Float instead.
Any F32(double v) { return build::FloatImm("float32", v); }
// The axes are boxed one by one into an array because the call takes them as a single argument,
// between the source and the accumulate flag.
Any Reduce(std::string_view op, Any dst, Any src, std::vector<int64_t> axes, bool accum, int64_t scope = kWarp) {
  std::vector<Any> list;
  for (int64_t axis : axes) list.push_back(Any::Int(axis));
  return TileCall(op, {dst, src, build::Array(std::move(list)), Any::Bool(accum)}, scope);
}

// These prefixes stop where numbers or types chosen by the emitter begin, so one string matches
// whatever follows. As kStore ends at its open bracket, it counts stores of any element type to
// any memory space.
const std::string kParticipateWarp = "v2::collective::participate::<v2::collective::scope::Warp>(warp, ";
const std::string kParticipateWarpgroup = "v2::collective::participate::<v2::collective::scope::Warpgroup>(warp, ";
const std::string kElementLoop = "for tile_element_tile_element_";
const std::string kWarpSync = "v2::warp::bar_warp_sync(warp, v2_context(ctx), v2::SiteId::new(";
const std::string kStore = "v2::mem::st::<v2::mem::variant::St<";
const std::string kBarSync = "v2::sync::bar_sync(warp, v2_context(ctx), v2::SiteId::new(";

TEST(TileEmitterExports, ElementwiseKernelsAtEachScope) {
  Any l = Buf("L", "float32", {64}, "local");
  Any m = Buf("M", "float32", {64}, "local");
  Any h = Buf("H", "float16", {64}, "local");
  Any bias = Buf("B", "float32", {1}, "local");
  const std::string mov = "v2::reg::mov::<v2::reg::variant::F32>(v2_context(ctx), v2::SiteId::new(";
  // The kernel is rebuilt with just the scope changed, so differences between the three fill cases
  // come from the scope: no participation at thread scope, a warp one at warp scope and a
  // warpgroup one at warpgroup scope.
  auto fill = [&](int64_t scope) { return TileKernel({}, {l}, {TileCall("fill", {Region(l, {64}), Any::Float(1.5)}, scope)}); };
  // The element loop must occur once however many operands there are, which shows that the
  // elements share one loop. The sqrt case also checks the form of the operation: a method on the
  // value, with the register operation absent. Its bias has a single element that serves all 64.
  // Arguments left out, such as the scale and bias of exp2, are passed as an empty Any.
  RunCases({
      {"fill at thread scope", fill(kThread), {{mov, 1}, {kElementLoop, 1}, {kParticipateWarp, 0}}},
      {"fill at warp scope", fill(kWarp), {{mov, 1}, {kElementLoop, 1}, {kParticipateWarp, 1}}},
      {"fill at warpgroup scope", fill(kWarpgroup), {{mov, 1}, {kParticipateWarpgroup, 1}}},
      {"cast element loop",
       TileKernel({}, {l, h}, {TileCall("cast", {Region(h, {64}), Region(l, {64})})}),
       {{kElementLoop, 1}, {kStore, 1}, {"F16, v2::Local>>(warp, ", 1}}},
      {"sqrt with a bias",
       TileKernel({}, {l, m, bias}, {TileCall("sqrt", {Region(l, {64}), Region(m, {64}), Region(bias, {1}), Any()})}),
       {{".sqrt()", 1}, {"v2::reg::sqrt::<", 0}, {kElementLoop, 1}}},
      {"exp2", TileKernel({}, {l, m}, {TileCall("exp2", {Region(l, {64}), Region(m, {64}), Any(), Any()}, kThread)}),
       {{").exp2());", 1}, {kElementLoop, 1}}},
      {"add of a region and a scalar",
       TileKernel({}, {l, m}, {TileCall("add", {Region(l, {64}), Region(m, {64}), F32(1.0)})}),
       {{"v2::reg::add::<v2::reg::variant::F32Arithmetic<v2::reg::variant::Rn, "
         "v2::reg::variant::PreserveSubnormal, v2::reg::variant::NoSat>>",
         1}}},
  });
}

TEST(TileEmitterExports, SharedStoresEndWithTheirScopeSynchronisation) {
  Any s = Buf("S", "float32", {64}, "shared");
  Any t = Buf("T", "float32", {64}, "shared");
  // A warp-scope fill of local memory has no expectation on synchronisation, while this shared one
  // must show exactly one warp barrier. The warpgroup add must show two participations where a
  // local fill at that scope shows one, and no bar_sync, so the extra meeting is confined to the
  // warpgroup.
  RunCases({
      {"fill of shared memory at warp scope",
       TileKernel({}, {s}, {TileCall("fill", {Region(s, {64}), Any::Float(2.0)})}),
       {{kStore, 1}, {", v2::Shared>>(warp, ", 1}, {kWarpSync, 1}, {"tile_semantic_owner_mask_", 2}}},
      {"add of shared memory at warpgroup scope",
       TileKernel({}, {s, t}, {TileCall("add", {Region(s, {64}), Region(t, {64}), Region(t, {64})}, kWarpgroup)}),
       {{kParticipateWarpgroup, 2}, {kBarSync, 0}}},
  });
}

// A [128, 64] register tile of one row per warpgroup thread.
Any RowTile(std::string_view name, std::string_view dtype = "float32") {
  // Element (5, 7) is register 7 of thread 5. Each thread therefore owns 64 elements, which is the
  // slot count expected below.
  return Buf(name, dtype, {128, 64}, "local", Layout({{128, 1, "tid_in_wg"}, {64, 1, "m"}}));
}

TEST(TileEmitterExports, OwnerDrivenCallsRunPerOwnerSlot) {
  Any a = RowTile("A");
  Any b = RowTile("B");
  // Destination and both operands are the same region, so the owners of what is read and written
  // agree for every element.
  Any add = TileCall("add", {Region(a, {128, 64}), Region(a, {128, 64}), Region(a, {128, 64})}, kWarpgroup);
  const std::string slots = "for tile_owner_slot_tile_owner_";
  // A slot loop runs over the 64 registers a thread owns, where an element loop would cover 128 *
  // 64 = 8192 elements. The first two cases compile the same kernel and differ in the flag alone,
  // which shows that the flag selects the form. The third shows that the tiles need not be the
  // same buffer, as long as their layouts agree.
  RunCases({
      {"add in place, analysis capable", TileKernel({}, {a}, {add}), {{slots, 1}, {" in 0_i64..64_i64 {", 1}}, true},
      {"add in place, numeric", TileKernel({}, {a}, {add}), {{slots, 0}, {kElementLoop, 1}}, false},
      {"add of another tile of the same shape", TileKernel({}, {a, b}, {TileCall("add", {Region(a, {128, 64}), Region(b, {128, 64}), Region(b, {128, 64})}, kWarpgroup)}),
       {{slots, 1}}, true},
  });
}

TEST(TileEmitterExports, DisagreeingOwnersAreTransportedBetweenThreeSynchronisations) {
  // The row-major index is split by 128 here: element (5, 7) has index 327, so it is register 2 of
  // thread 71. In R it is register 7 of thread 5. The owners disagree, and a thread cannot finish
  // the call from its own registers.
  Any rows = RowTile("R");
  // The same elements held one column per thread.
  Any columns = Buf("C", "float32", {128, 64}, "local", Layout({{64, 1, "m"}, {128, 1, "tid_in_wg"}}));
  Any copy = TileCall("copy", {Region(rows, {128, 64}), Region(columns, {128, 64})}, kWarpgroup);
  Any add = TileCall("add", {Region(rows, {128, 64}), Region(columns, {128, 64}), F32(1.0)}, kWarpgroup);
  // The copy reads the element from the owning thread's registers and must show three barriers and
  // one restore loop. The add needs two barriers and keeps snapshots numbered 0 and 1, so values
  // are captured before the destination, which other threads may be working on, is written.
  RunCases({
      {"copy", TileKernel({}, {rows, columns}, {copy}),
       {{kBarSync, 3}, {"read_frontend_register_element_at_thread::<f32>(", 1}, {"for tile_transport_restore_", 1}}},
      {"add", TileKernel({}, {rows, columns}, {add}),
       {{kBarSync, 2}, {"let mut tile_operand_0_snapshot_", 1}, {"let mut tile_operand_1_snapshot_", 1}}},
  });
}

TEST(TileEmitterExports, Reductions) {
  // Summing [4, 8] over axis 1 gives 4 sums, but Y has 8 elements, so each sum fills two columns.
  // The expected division by 2 maps an output to its sum: output 5, which is row 2 column 1, takes
  // sum 5 / 2 = 2.
  Any src = Buf("X", "float32", {4, 8}, "shared");
  Any dst = Buf("Y", "float32", {4, 2}, "shared");
  // The bfloat16 case runs at thread scope and accumulates into its destination. Conversion from
  // float32 loses bits and so names a rounding mode, while the one back to float32 is exact and
  // names none; the two are counted apart.
  Any bsrc = Buf("BX", "bfloat16", {4, 8}, "local");
  Any bdst = Buf("BY", "bfloat16", {4}, "local");
  RunCases({
      {"sum with output replication",
       TileKernel({}, {src, dst}, {Reduce("sum", Region(dst, {4, 2}), Region(src, {4, 8}), {1}, false)}),
       {{"let tile_spatial_output_", 1}, {" / 2_i64;", 1}, {"v2::reg::add::<v2::reg::variant::F32Rn>", 1}, {kWarpSync, 1}}},
      {"bfloat16 sum", TileKernel({}, {bsrc, bdst}, {Reduce("sum", Region(bdst, {4}), Region(bsrc, {4, 8}), {1}, true, kThread)}),
       {{"v2::reg::variant::Cvt<v2::reg::variant::F32, v2::reg::variant::Bf16, v2::reg::variant::Rn>", 2},
        {"v2::reg::add::<v2::reg::variant::Bf16Rn>", 1},
        {"v2::reg::variant::Cvt<v2::reg::variant::Bf16, v2::reg::variant::F32>", 1}}},
  });
}

TEST(TileEmitterExports, WarpMmaGemm) {
  auto accumulator = [](std::string_view name) {
    // The iters follow the row-major index of [16, 8]. Element (9, 3) has index 75: 75 / 64 gives
    // register 2 with 11 left, 11 / 8 gives lane 4 with 3 left, and 3 / 2 gives one more lane with
    // 1 left, so it is register 3 of lane 5.
    return Buf(name, "float32", {16, 8}, "local", Layout({{2, 2, "m"}, {8, 4, "laneid"}, {4, 1, "laneid"}, {2, 1, "m"}}));
  };
  Any d = accumulator("D");
  Any c = accumulator("C");
  // A has 16 columns where the accumulators have 8, so a further iter of stride 4 selects the half
  // of the columns. That makes 8 registers a lane instead of 4.
  Any a = Buf("A", "float16", {16, 16}, "local",
              Layout({{2, 2, "m"}, {8, 4, "laneid"}, {2, 4, "m"}, {4, 1, "laneid"}, {2, 1, "m"}}));
  // For B the columns choose the group of four lanes and the rows choose the lane in it, the
  // reverse of the accumulators: element (9, 3) is register 3 of lane 12.
  Any b = Buf("B", "float16", {16, 8}, "local", Layout({{2, 2, "m"}, {4, 1, "laneid"}, {2, 1, "m"}, {8, 4, "laneid"}}));
  // Two instruction tiles down M: registers of the second tile follow the
  // first's.
  Any d2 = Buf("D2", "float32", {32, 8}, "local",
               Layout({{2, 4, "m"}, {2, 2, "m"}, {8, 4, "laneid"}, {4, 1, "laneid"}, {2, 1, "m"}}));
  Any c2 = Buf("C2", "float32", {32, 8}, "local",
               Layout({{2, 4, "m"}, {2, 2, "m"}, {8, 4, "laneid"}, {4, 1, "laneid"}, {2, 1, "m"}}));
  // One tile of A takes 8 registers, so its second tile starts 8 on. A stride of 4, as in D2,
  // would overlap the first tile.
  Any a2 = Buf("A2", "float16", {32, 16}, "local",
               Layout({{2, 8, "m"}, {2, 2, "m"}, {8, 4, "laneid"}, {2, 4, "m"}, {4, 1, "laneid"}, {2, 1, "m"}}));
  // Operands go D, A, B, C, then two flags and two factors of 1.0. B is the same in both kernels
  // because its extents, 16 by 8, do not depend on m.
  auto gemm = [&](Any dd, Any aa, Any cc, int64_t m) {
    return TileKernel({}, {dd, aa, b, cc},
                      {TileCall("gemm", {Region(dd, {m, 8}), Region(aa, {m, 16}), Region(b, {16, 8}), Region(cc, {m, 8}),
                                         Any::Bool(false), Any::Bool(false), Any::Float(1.0), Any::Float(1.0)},
                                kWarp)});
  };
  // At M = 32 the marker names no canonical form, and the maps of D, A, B and C are filled with
  // elements, hence the counts of 4. At M = 16 the canonical marker is present and the element
  // lists are empty. That count is 3, not 4, because the searched text holds the shape [16, 8],
  // which D, B and C have and A does not.
  RunCases({
      {"table", gemm(d2, a2, c2, 32),
       {{"v2::tile::gemm::<v2::tile::variant::MmaSync<v2::reg::variant::F16, 32, 8, 16, 16, false, false, true>>(warp, ",
         1},
        {"let mut warp_gemm_", 4},
        {"for warp_gemm_d_element_", 1},
        {"\"negative warp GEMM logical index\"", 4},
        {"TalVexRegisterMap, (vec![", 4}}},
      {"canonical", gemm(d, a, c, 16),
       {{"v2::tile::gemm::<v2::tile::variant::MmaSync<v2::reg::variant::F16, 16, 8, 16, 16, false, false, true, "
         "v2::tile::variant::CanonicalMmaM16N8>>(warp, ",
         1},
        {"TalVexRegisterMap, (vec![16_usize, 8_usize], Vec::<v2::ElementRef<v2::Register>>::new()));", 3}}},
  });
}

// A plain copy (and a permute_layout) is one awaited engine tile copy over
// a mapped view of each side.
TEST(TileEmitterExports, WholeTileCopies) {
  // The leading extent of 1 is deliberate: a copy to the [64] tile must still lower to a
  // one-dimensional shape of 64.
  Any s = Buf("S", "float32", {1, 64}, "shared");
  Any t = Buf("T", "float32", {64}, "shared");
  Any l = Buf("L", "float32", {64}, "local");
  Any m = Buf("M", "float32", {64}, "local");
  Any g = Buf("G", "float32", {64}, "global");
  Any hs = Buf("HS", "float16", {8, 8}, "shared");
  Any hl = Buf("HL", "float16", {8, 8}, "local");
  // One row a lane, two registers each.
  Any rl = Buf("RL", "float32", {32, 2}, "local", Layout({{32, 1, "laneid"}, {2, 1, "m"}}));
  Any t32 = Buf("T32", "float32", {32, 2}, "shared");
  const std::string copy = "v2::tile::copy::<v2::tile::variant::Copy<";
  const std::string f32 = "v2::tile::variant::Shape1<64>, v2::reg::variant::F32, ";
  const std::string views = ">>(warp, v2_context(ctx), v2::SiteId::new(";
  // The arguments follow the order of the engine marker: source space before destination space,
  // then scope, snapshot and fill. The pieces are turned into strings first because a string_view
  // cannot be joined to a literal with a plus sign.
  auto with = [&views](std::string_view spaces, std::string_view scope, std::string_view sync, std::string_view fill) {
    return std::string(spaces) + ", v2::tile::variant::" + std::string(scope) + ", v2::tile::variant::" +
           std::string(sync) + ", v2::tile::variant::" + std::string(fill) + views;
  };
  // The spaces in a marker run source first, the reverse of the call's operands. Copies between
  // registers and from global to shared must ask for a snapshot, while those between registers and
  // shared memory must not. Zero fill is expected just for the permute_layout that reads shared
  // memory; between registers the same operation has no fill. Each case counts a full marker, so a
  // change in one choice fails it.
  RunCases({
      {"shared [1, 64] to local [64] at warp scope",
       TileKernel({}, {s, l}, {TileCall("copy", {Region(l, {64}), Region(s, {1, 64})})}),
       {{copy + f32 + with("v2::Shared, v2::Local", "Warp", "NoSnapshotSync", "NoFill"), 1},
        {kParticipateWarp, 1},
        {"let async_copy_source_view_", 1},
        {"let async_copy_destination_view_", 1},
        {").await?;", 2}}},
      {"local to shared at thread scope",
       TileKernel({}, {l, t}, {TileCall("copy", {Region(t, {64}), Region(l, {64})}, kThread)}),
       {{copy + f32 + with("v2::Local, v2::Shared", "Thread", "NoSnapshotSync", "NoFill"), 1}, {kParticipateWarp, 0}}},
      {"global to shared at warp scope",
       TileKernel({g}, {t}, {TileCall("copy", {Region(t, {64}), Region(g, {64})})}),
       {{copy + f32 + with("v2::Global, v2::Shared", "Warp", "SnapshotSync", "NoFill"), 1}}},
      {"local to local at warpgroup scope",
       TileKernel({}, {l, m}, {TileCall("copy", {Region(m, {64}), Region(l, {64})}, kWarpgroup)}),
       {{copy + f32 + with("v2::Local, v2::Local", "Warpgroup<4>", "SnapshotSync", "NoFill"), 1},
        {kParticipateWarpgroup, 1}}},
      {"permute_layout from shared fills with zeros",
       TileKernel({}, {hs, hl}, {TileCall("permute_layout", {Region(hl, {8, 8}), Region(hs, {8, 8})})}),
       {{copy + "v2::tile::variant::Shape2<8, 8>, v2::reg::variant::F16, " +
             with("v2::Shared, v2::Local", "Warp", "NoSnapshotSync", "ZeroFill"),
         1}}},
      {"lane-distributed registers to shared",
       TileKernel({}, {rl, t32}, {TileCall("copy", {Region(t32, {32, 2}), Region(rl, {32, 2})})}),
       // Only the register side's map asks which lane holds the element.
       {{copy + "v2::tile::variant::Shape2<32, 2>, v2::reg::variant::F32, " +
             with("v2::Local, v2::Shared", "Warp", "NoSnapshotSync", "NoFill"),
         1},
        {") == (async_copy_lazy_lane_", 1}}},
      {"permute_layout between registers",
       TileKernel({}, {l, m}, {TileCall("permute_layout", {Region(m, {64}), Region(l, {64})})}),
       {{copy + f32 + with("v2::Local, v2::Local", "Warp", "SnapshotSync", "NoFill"), 1}}},
  });
}

// The site named on the first line of `body` that holds `needle`, or "".
std::string SiteOnLineWith(const std::string& body, const std::string& needle) {
  // The first occurrence decides, so a needle that appears more than once is looked up on its
  // first line.
  const size_t at = body.find(needle);
  if (at == std::string::npos) return "";
  // On the first line rfind finds no newline and returns npos; adding 1 wraps it to 0, which is
  // the start of the text.
  const size_t line = body.rfind('\n', at) + 1;
  // The search starts at the line's beginning, not at the needle, so a site written ahead of the
  // needle is found too.
  const size_t site = body.find("v2::SiteId::new(", line);
  // A site past the next newline belongs to another line. On a last line without a newline the
  // bound is npos, the largest value, and the site is accepted.
  if (site == std::string::npos || site > body.find('\n', at)) return "";
  // The result keeps the constructor text and drops the closing bracket, which is enough to
  // compare two sites for equality.
  return body.substr(site, body.find(')', site) - site);
}

// A copy of a region that starts at a loop variable fixes that minimum
// before its views; the source's lazy element map captures the snapshot.
// A minimum read from memory is loaded once, at the copy's own site.
TEST(TileEmitterExports, WholeTileCopyAtAVariableOffset) {
  Any s = Buf("S", "float32", {4, 64}, "shared");
  Any l = Buf("L", "float32", {64}, "local");
  Any i = build::Var("i", "int32");
  // The loop runs i from 0 to 3, one pass for each row of S, and copies that row to the same
  // register tile. The column start is the constant 0.
  Any loop = build::For(i, Int(0), Int(4), TileCall("copy", {Region(l, {64}), Region(s, {1, 64}, {i, Int(0)})}));
  Any rows = Buf("R", "int32", {4}, "global");
  // The row comes from element 2 of a global buffer, so evaluating it costs a memory load that
  // must not be repeated for each element.
  Any chosen = TileCall("copy", {Region(l, {64}), Region(s, {1, 64}, {build::TensorLoad(rows, {Int(2)}), Int(0)})});
  const std::string load = "v2::mem::ld::<v2::mem::variant::Ld<v2::reg::variant::I32, v2::Global>>(warp, ";
  // The names carry the dimension: only dimension 0 of the source has a start that varies, so
  // nothing is fixed for the constant column or for the destination. In the second case the load
  // count of 1 shows that the views use the fixed value and do not read memory again.
  RunCases({
      {"row i of a shared tile", TileKernel({}, {s, l}, {loop}),
       {{"let tile_copy_source_min_0_", 2}, {"tile_copy_source_min_1_", 0}, {"tile_copy_destination_min_", 0},
        {"v2::tile::copy::<v2::tile::variant::Copy<v2::tile::variant::Shape1<64>, ", 1}}},
      {"row read from memory", TileKernel({rows}, {s, l}, {chosen}),
       {{load, 1}, {"let tile_copy_source_min_0_", 2}, {"v2::tile::copy::<", 1}}},
  });
  // RunCases keeps no output, so the kernel is compiled once more to compare sites in its text.
  const std::string body = WarpBody(CompileKernel(TileKernel({rows}, {s, l}, {chosen})));
  const std::string site = SiteOnLineWith(body, "v2::tile::copy::<");
  // The lookup returns an empty string on failure, and two failed lookups would compare equal, so
  // the copy's site must be known to exist first.
  ASSERT_FALSE(site.empty()) << body;
  // Equal text means the load is attributed to the same site as the copy that needs it.
  EXPECT_EQ(SiteOnLineWith(body, load), site) << body;
}

TEST(TileEmitterExports, EmissionRefusalsAreFindings) {
  // A plain copy of float32 lowers: the analyze export has nothing to say.
  Any a = Buf("A", "float32", {64}, "shared");
  Any b = Buf("B", "float32", {64}, "shared");
  // This accepted copy is the control for the refusal below: shape, space and scope are the same
  // in both kernels, and the element type is what differs.
  EXPECT_EQ(e2e::Findings(TileKernel({}, {a, b}, {TileCall("copy", {Region(a, {64}), Region(b, {64})})})),
            std::vector<std::string>{});

  // Source and destination share the 4-bit type, so the refusal cannot come from a mismatch
  // between the two sides.
  Any s = Buf("S", "float4_e2m1fn", {64}, "shared");
  Any t = Buf("T", "float4_e2m1fn", {64}, "shared");
  const std::vector<std::string> findings =
      e2e::Findings(TileKernel({}, {s, t}, {TileCall("copy", {Region(s, {64}), Region(t, {64})})}));
  // The size is asserted before element 0 is read, and one finding for one call shows that the
  // refusal is not reported once per operand.
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_TRUE(findings[0].starts_with("op#")) << findings[0];
  EXPECT_TRUE(findings[0].ends_with(":typed copy has no v2 physical element marker for \"float4_e2m1fn\""))
      << findings[0];
}

}  // namespace tile_emitter_exports_test
