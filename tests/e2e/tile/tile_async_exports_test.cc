// Asynchronous tile calls through the compile and analyze exports, loaded
// with dlopen and called as a TVM host does: copy_async kernels compile to
// their issuing lane, views and one engine tile call (TMA loads, stores and
// reductions, cluster bulk copies, cp.async) in modules rustfmt parses;
// refusals come back from the analyze export as "op#<n>:" findings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "module_values.h"
#include "rust_syntax.h"
#include "talvex_testhost/build.h"
#include "tile_kernels.h"

namespace tile_async_exports_test {

using ffi_host::Any;
namespace build = testhost::build;
using e2e::Entry;
using e2e::Item;
using e2e::tile_kernels::Buf;
using e2e::tile_kernels::CompileKernel;
using e2e::tile_kernels::Int;
using e2e::tile_kernels::Occurrences;
using e2e::tile_kernels::Region;
using e2e::tile_kernels::SwizzledRows;
using e2e::tile_kernels::TileCall;
using e2e::tile_kernels::TmemBuf;
using e2e::tile_kernels::kThread;
using e2e::tile_kernels::kWarp;

// The tag serves as both the loop variable's name and its thread tag, so nested launches with
// different tags get distinctly named variables. The iter var goes into the node field of the
// attribute, and the body runs under the extent given as its value.
Any Launch(std::string_view tag, int64_t extent, Any body) {
  Any iter = build::Node("vura.IterVar", {{"var", build::Var(tag, "int32")}, {"iter_type", Any::Int(1)},
                                          {"thread_tag", Any::Str(tag)}});
  return build::Node("vura.AttrStmt", {{"node", iter}, {"attr_key", Any::Str("thread_extent")},
                                       {"value", Int(extent)}, {"body", std::move(body)}});
}

// A kernel of the global `params` that allocates `locals` and runs `call`,
// launched with `ctas` CTAs per cluster.
// Tensor-memory buffers are declared over one backing; the others allocated.
Any AsyncKernel(std::vector<Any> params, std::vector<Any> locals, Any call, int64_t ctas = 1) {
  // Declarations come first and the call is pushed last, so the buffers it names are already
  // declared when it is reached. Globals are not declared here; they enter through the parameter
  // list of PrimFunc.
  std::vector<Any> body = e2e::tile_kernels::LocalDeclarations(locals);
  body.push_back(std::move(call));
  Any stmt = build::Seq(std::move(body));
  // The block extent is twice the cluster extent, which gives two whole clusters: ctas = 2
  // launches 4 blocks in clusters of 2, ctas = 3 launches 6 in clusters of 3. With ctas = 1
  // neither attribute is added, and the CTA pair test relies on that plain kernel counting as a
  // cluster of 1.
  if (ctas > 1) stmt = Launch("blockIdx.x", 2 * ctas, Launch("clusterCtaIdx.x", ctas, stmt));
  return build::PrimFunc(std::move(params), stmt);
}

using Config = std::vector<std::pair<Any, Any>>;

// The buffers of the copies: a global float32 [64, 128] tile source, its
// shared [64, 32] destination and a shared mbarrier word.
struct CopyBuffers {
  // G is 128 columns wide and the copied tile 32, so a region can start at column 32 and stay
  // inside the buffer, covering columns 32 to 63. The nonzero start makes the global side a real
  // sub-tile.
  Any g = Buf("G", "float32", {64, 128}, "global");
  Any s = Buf("S", "float32", {64, 32}, "shared");
  Any bar = Buf("BAR", "uint64", {1}, "shared");
  // The copy takes its barrier by address, so the load of word 0 is wrapped in address_of and
  // typed as a handle. The TensorLoad alone would stand for the word's value.
  Any mbar() const {
    return build::Call("vura.address_of", {build::TensorLoad(bar, {Int(0)})}, build::PrimType("handle"));
  }
  // Operands go destination first, then source. The config is taken by value, so the insertion
  // below leaves the caller's list unchanged.
  Any Load(Config config = {}) const {
    // The barrier entry is added here so that a case lists just what it changes from a plain load.
    config.insert(config.begin(), {Any::Str("mbar"), mbar()});
    return TileCall("copy_async", {Region(s, {64, 32}), Region(g, {64, 32}, {Int(0), Int(32)})}, kThread, config,
                    Any::Str("tma"));
  }
  // The regions are those of Load in swapped order, which turns the copy round to shared to
  // global. No mbar entry is added, so a kernel of this call need not allocate BAR.
  Any Store(Config config = {}) const {
    return TileCall("copy_async", {Region(g, {64, 32}, {Int(0), Int(32)}), Region(s, {64, 32})}, kThread, config,
                    Any::Str("tma"));
  }
};

// The counts are exact, not minimums. A text paired with 0 must be absent, and one paired with 1
// fails if it is emitted twice, so a case can state both the form it expects and the alternative
// it excludes.
struct Expectation {
  std::string name;
  Any kernel;
  std::vector<std::pair<std::string, size_t>> counts;  // text, times it occurs
};

// Each kernel is compiled on its own. Its text is checked before its syntax, so a wrong lowering
// is reported as a missing marker even when the module still parses.
void ExpectModules(const std::vector<Expectation>& cases) {
  for (const Expectation& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = CompileKernel(c.kernel);
    // The entry point is checked with an ASSERT because counts over a failed compile would tell
    // nothing. The ASSERT returns from this helper, so the remaining cases of the list are
    // skipped; the trace above names the case that stopped it.
    ASSERT_NE(source.find("async fn warp_main("), std::string::npos) << source.substr(0, 2000);
    // EXPECT keeps going, so one run reports every wrong count of the module, each with the text
    // it was looking for.
    for (const auto& [text, times] : c.counts) EXPECT_EQ(Occurrences(source, text), times) << text;
    // On a machine without rustfmt the case rests on the counts alone. The optional is
    // dereferenced just in the failure message, which is built when it holds a value.
    if (e2e::HaveRustfmt()) {
      std::optional<std::string> errors = e2e::RustParseErrors(source);
      EXPECT_FALSE(errors.has_value()) << *errors;
    }
  }
}

// The text begins at the equals sign because the bound name on its left is not part of the
// expectation. The emitted line takes the first active lane as the issuer and returns an error if
// the mask is empty, so counting it separates single-issuer copies from the rest.
const std::string kIssuer =
    " = ctx.active_mask().first_active().ok_or_else(|| EngineError::message(\"copy_async has no active issuing "
    "lane\"))?;";
// These are the extents of the regions in CopyBuffers, 64 by 32. The markers spell the extents
// out, so a change to those regions has to be made here too.
const std::string kShape = "v2::tile::variant::Shape2<64, 32>";
const std::string kF32 = "v2::reg::variant::F32";
const std::string kThreadScope = "v2::tile::variant::Thread";

TEST(TileAsyncExports, TmaCopies) {
  CopyBuffers b;
  // The whole type argument list is spelled out to pin the defaults of a load that sets only its
  // barrier: a 1 after the scope, zero fill and no conversion. The 1 is where a cta_group shows
  // up, as the pair test checks with a 2. The text stops at the site constructor, so the site's
  // own argument stays free.
  const std::string g2s = "v2::tile::cp_async_bulk_tensor::<v2::tile::variant::TensorG2s<" + kShape + ", " + kF32 +
                          ", " + kThreadScope +
                          ", 1, v2::tile::variant::ZeroFill, v2::tile::variant::NoTensorConversion>>(warp, "
                          "v2_context(ctx), v2::SiteId::new(";
  // The zero count of ElementRef vectors shows that both views map their elements by function,
  // with no table of elements. The multicast case needs its cluster of 2, and its mask 3 must
  // arrive as an i32 widened to i64. A store passes the unit value as its last argument where a
  // load passes a shared address. Adding keeps the float32 marker, while xor works on bits and so
  // must switch the same buffers to B32.
  ExpectModules({
      {"load with only mbar", AsyncKernel({b.g}, {b.s, b.bar}, b.Load()),
       {{kIssuer, 1},
        {g2s, 1},
        {"_u64), &async_copy_destination_view_", 1},
        {", v2_address::<v2::Shared>((async_copy_shared_address_", 1},
        {"TalVexFnMap::<v2::Global>::all_lanes(", 1},
        {"TalVexFnMap::<v2::Shared>::all_lanes(", 1},
        {"vec![v2::ElementRef", 0}}},
      {"load with nan fill, tf32 and a multicast mask",
       AsyncKernel({b.g}, {b.s, b.bar},
                   b.Load({{Any::Str("oob"), Any::Str("nan")},
                           {Any::Str("tma_dtype"), Any::Str("tf32")},
                           {Any::Str("cta_mask"), Int(3)}}),
                   2),
       {{"v2::tile::cp_async_bulk_tensor::<v2::tile::variant::TensorG2sMulticast<" + kShape + ", " + kF32 + ", " +
             kThreadScope + ", 1, v2::tile::variant::OobNan, v2::tile::variant::TensorTf32>>(",
         1},
        {", v2::R::splat((3_i32) as i64)))?;", 1}}},
      {"store", AsyncKernel({b.g}, {b.s}, b.Store()),
       {{kIssuer, 1},
        {"v2::tile::cp_async_bulk_tensor::<v2::tile::variant::TensorS2g<" + kShape + ", " + kF32 + ", " +
             kThreadScope + ">>(",
         1},
        {", ())?;", 1}}},
      {"store reducing with add", AsyncKernel({b.g}, {b.s}, b.Store({{Any::Str("use_tma_reduce"), Any::Str("add")}})),
       {{"v2::tile::cp_reduce_async_bulk_tensor::<v2::tile::variant::TensorS2gReduce<" + kShape + ", " + kF32 + ", " +
             kThreadScope + ", v2::tile::variant::ReduceAdd>>(",
         1}}},
      {"store reducing with xor uses the bit type",
       AsyncKernel({b.g}, {b.s}, b.Store({{Any::Str("use_tma_reduce"), Any::Str("xor")}})),
       {{"TensorS2gReduce<" + kShape + ", v2::reg::variant::B32, " + kThreadScope + ", v2::tile::variant::ReduceXor>",
         1}}},
  });
}

TEST(TileAsyncExports, CpAsyncAndClusterCopies) {
  Any gh = Buf("GH", "float16", {64}, "global");
  Any sh = Buf("SH", "float16", {64}, "shared");
  Any gd = Buf("GD", "float64", {64}, "global");
  Any sd = Buf("SD", "float64", {64}, "shared");
  Any row = build::Var("row", "int32");
  // Both regions hold 32 of the buffers' 64 elements, and the call runs at warp scope. The element
  // type of the buffers is thus the one thing that differs between the two cp.async cases.
  auto cp_async = [&](const Any& dst, const Any& src, std::vector<Any> mins = {}) {
    return TileCall("copy_async", {Region(dst, {32}, mins), Region(src, {32})}, kWarp);
  };
  CopyBuffers b;
  // P has the shape and type of S, so the same [64, 32] region describes both ends of the copy
  // between CTAs.
  Any peer = Buf("P", "float32", {64, 32}, "shared");
  // Both sides are shared memory, and remote_cta_id is what makes this a copy to another CTA. Peer
  // 1 needs a cluster of at least 2, hence the ctas argument of 2 in the case below.
  Any dsmem = TileCall("copy_async", {Region(peer, {64, 32}), Region(b.s, {64, 32})}, kThread,
                       {{Any::Str("mbar"), b.mbar()}, {Any::Str("remote_cta_id"), Int(1)}});
  // A float16 element has 2 bytes but the marker must say 4, the size the copy is widened to;
  // float64 fits its 8 directly. The issuer line is absent at warp scope, where the copy gets an
  // all-true predicate instead, and present for the thread-scope cluster copy. There the peer's
  // rank is bound once and used in three places, so it is not evaluated again for each use.
  ExpectModules({
      {"float16 elements widen to 4 bytes", AsyncKernel({gh}, {sh}, cp_async(sh, gh)),
       {{"v2::tile::cp_async::<v2::tile::variant::CpAsync<v2::tile::variant::Shape1<32>, v2::reg::variant::F16, "
         "v2::tile::variant::Warp, 4, v2::tile::variant::ZeroFill>>(",
         1},
        {", v2::R::splat(true))?;", 1},
        {kIssuer, 0}}},
      {"float64 elements copy 8 bytes", AsyncKernel({gd}, {sd}, cp_async(sd, gd)),
       {{"v2::reg::variant::F64, v2::tile::variant::Warp, 8, v2::tile::variant::ZeroFill>>(", 1}}},
      {"cluster bulk copy to a peer CTA", AsyncKernel({}, {b.s, peer, b.bar}, dsmem, 2),
       {{kIssuer, 1},
        {"v2::tile::cp_async_bulk::<v2::tile::variant::BulkS2sCluster<" + kShape + ", " + kF32 + ", " +
             kThreadScope + ">>(",
         1},
        {"let async_copy_remote_cta_rank_", 1},
        {"::in_bounds(async_copy_lazy_byte_offset_", 2},
        {"Some(async_copy_remote_cta_rank_", 3}}},
  });
}

TEST(TileAsyncExports, CtaGroupsAgainstTheCluster) {
  CopyBuffers b;
  // One call is shared by all the kernels of this test, so the cluster size alone decides whether
  // it compiles or is refused.
  Any pair = b.Load({{Any::Str("cta_group"), Int(2)}});
  // The 2 after the thread scope is the group size; a load without cta_group shows 1 in the same
  // place.
  const std::string marker = "v2::tile::variant::Thread, 2, v2::tile::variant::ZeroFill";
  ExpectModules({{"pairs in a cluster of 2", AsyncKernel({b.g}, {b.s, b.bar}, pair, 2), {{marker, 1}}}});
  struct Refusal {
    std::string name;
    int64_t ctas;
    std::string message;
  };
  // A pair needs two CTAs, so a cluster of 1 is too small. A cluster of 3 is large enough but
  // leaves one CTA over, since 3 is not a multiple of 2, and that has a message of its own.
  const Refusal refusals[] = {
      {"a cluster of 1", 1, "copy_async cta_group=2 exceeds launch cluster size"},
      {"a cluster of 3", 3, "copy_async cta_group=2 requires complete CTA pairs"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const std::vector<std::string> findings = e2e::Findings(AsyncKernel({b.g}, {b.s, b.bar}, pair, r.ctas));
    // An ASSERT is needed before the indexing below: with no finding, element 0 would not exist.
    // Exactly one also rules out follow-up findings for the same call.
    ASSERT_EQ(findings.size(), 1u);
    // The start and the end are checked apart so that the op number between them stays free.
    EXPECT_TRUE(findings[0].starts_with("op#")) << findings[0];
    EXPECT_TRUE(findings[0].ends_with(":" + r.message)) << findings[0];
  }
}

// ---- gemm_async and tcgen05 transfers ----

Any Iter(int64_t extent, int64_t stride, const char* axis) {
  // The axis is an object looked up by name through a global function, not a string field, so the
  // name has to be one that AxisGet knows.
  return build::Node("vura.Iter", {{"extent", Int(extent)}, {"stride", Int(stride)},
                                   {"axis", ffi_host::CallGlobal("vura.AxisGet", {Any::Str(axis)})}});
}
struct LayoutIter {
  int64_t extent, stride;
  const char* axis;
};
// Order matters in the shard list: the first iter takes the outermost part of the index and the
// last one varies fastest. Swapping two entries describes a different placement of the same
// elements.
Any TileLayoutOf(std::vector<LayoutIter> shard, std::vector<LayoutIter> replica = {},
                 std::vector<std::pair<const char*, int64_t>> offsets = {}) {
  std::vector<Any> s, r;
  for (const LayoutIter& i : shard) s.push_back(Iter(i.extent, i.stride, i.axis));
  for (const LayoutIter& i : replica) r.push_back(Iter(i.extent, i.stride, i.axis));
  std::vector<std::pair<Any, Any>> o;
  // Offsets go into a map keyed by the axis object, so an axis has a single offset for the whole
  // layout.
  for (const auto& [axis, value] : offsets) o.emplace_back(ffi_host::CallGlobal("vura.AxisGet", {Any::Str(axis)}), Int(value));
  return ffi_host::CallGlobal("vura.TileLayout", {build::Array(std::move(s)), build::Array(std::move(r)), build::Map(std::move(o))});
}
// Element (5, 7) lies in lane 5, column 7. Rows are not folded, so the tile takes as many lanes as
// it has rows.
Any RowsToLanes(std::string_view name, std::string_view dtype, int64_t rows, int64_t cols, std::optional<int64_t> at) {
  return TmemBuf(name, dtype, {rows, cols}, TileLayoutOf({{rows, 1, "TLane"}, {cols, 1, "TCol"}}), at);
}
Any Halves(std::string_view name, std::string_view dtype, int64_t rows, int64_t cols) {
  // The leading index picks a half 64 lanes further on: element (1, 5, 3) is in lane 64 + 5 = 69,
  // column 3. Rows must not exceed 64, or the first half would run into the second; the 64 used
  // here fill lanes 0 to 127.
  return TmemBuf(name, dtype, {2, rows, cols}, TileLayoutOf({{2, 64, "TLane"}, {rows, 1, "TLane"}, {cols, 1, "TCol"}}),
                 int64_t{0});
}
// Scale bytes (row, k) at lane row % 32, column 4 * (row / 32) + k + shift.
Any Scales(std::string_view name, int64_t rows, int64_t k, int64_t shift) {
  // As a worked case, row 70, k 2 and shift 1 give lane 70 % 32 = 6 and column 4 * 2 + 2 + 1 = 11.
  // Rows must be a multiple of 32 for the division to be exact, and k at most 4, the stride
  // between two groups of 32 rows.
  std::vector<std::pair<const char*, int64_t>> offsets;
  if (shift != 0) offsets.emplace_back("TCol", shift);
  return TmemBuf(name, "float8_e8m0fnu", {rows, k},
                 TileLayoutOf({{rows / 32, 4, "TCol"}, {32, 1, "TLane"}, {k, 1, "TCol"}}, {}, offsets), int64_t{256});
}
// Each gemm here runs at thread scope, which is why the modules below carry the check for one
// active lane.
Any Gemm(std::vector<Any> args, Config config = {}) { return TileCall("gemm_async", std::move(args), kThread, config); }

TEST(TileAsyncExports, GemmAsync) {
  Any a = SwizzledRows("A", "bfloat16", 128, 64, 3);
  Any b = SwizzledRows("B", "bfloat16", 256, 64, 3);
  Any c = RowsToLanes("C", "float32", 128, 256, 0);
  // C is [M, N] = [128, 256], A is [M, K] = [128, 64] and B is held as [N, K] = [256, 64], so the
  // last extents of A and B must agree. The same three numbers appear in the expected marker as
  // 128, 256, 64.
  Any dense = Gemm({Region(c, {128, 256}), Region(a, {128, 64}), Region(b, {256, 64}), Any::Bool(false),
                    Any::Bool(false), Any::Bool(true)});
  Any a8 = SwizzledRows("A8", "float8_e4m3fn", 128, 128, 4);
  Any b8 = SwizzledRows("B8", "float8_e4m3fn", 128, 128, 4);
  Any c8 = RowsToLanes("C8", "float32", 128, 128, 0);
  Any sfa = Scales("SFA", 128, 4, 0);
  Any sfb = Scales("SFB", 128, 4, 1);
  // The two scale tables go between B and the three flags, which makes eight arguments instead of
  // six. Setting descI is what should produce the descriptor local in the module.
  Any scaled = Gemm({Region(c8, {128, 128}), Region(a8, {128, 128}), Region(b8, {128, 128}), Region(sfa, {128, 4}),
                     Region(sfb, {128, 4}), Any::Bool(false), Any::Bool(false), Any::Bool(true)},
                    {{Any::Str("descI"), build::IntImm("uint32", 0)}});
  // An issue predicate of an integer parameter: tested per lane against 0.
  Any issue = build::Var("issue", "int32");
  // Operands and flags repeat the dense call, so the change of marker to DensePredicated comes
  // from the pred entry alone.
  Any predicated = Gemm({Region(c, {128, 256}), Region(a, {128, 64}), Region(b, {256, 64}), Any::Bool(false),
                         Any::Bool(false), Any::Bool(true)},
                        {{Any::Str("pred"), issue}});
  Any cw = Halves("CW", "float32", 64, 8);
  Any aw = Halves("AW", "float16", 64, 16);
  Any bw = SwizzledRows("BW", "float16", 16, 16, 3);
  // The leading 2 of C and A is a batch of two halves. B has no such dimension; its 16 rows are 8
  // columns of C for each of the 2 halves, and its 16 columns match the last extent of A.
  Any ws = Gemm({Region(cw, {2, 64, 8}), Region(aw, {2, 64, 16}), Region(bw, {16, 16}), Any::Bool(false),
                 Any::Bool(false), Any::Bool(true)});
  // The expectation stops after 0x because the digits that follow are not fixed by this test; the
  // regular expression at the end checks their form.
  const std::string example =
      "v2::tile::gemm_async::<v2::tile::variant::Gemm<v2::tile::variant::Dense, v2::reg::variant::Bf16, "
      "v2::reg::variant::Bf16, v2::tile::variant::AShared, v2::tcgen05::variant::StaticTmem, 128, 256, 64, 128, 256, "
      "16, 1, false, false, 1, 0x";
  // Unlike copy_async, which picks the first active lane, gemm_async at thread scope must refuse
  // any mask that does not hold exactly one lane. The predicated case passes a pair, the all-true
  // execution mask and the issue predicate, so the two stay separate arguments. The
  // weight-stationary case goes to a different engine function, with its batched mapping named in
  // the marker.
  ExpectModules({
      {"the dense bfloat16 example", AsyncKernel({}, {c, a, b}, dense),
       {{example, 1},
        {"_u32, 0xffffffff_u32>>(warp, v2_context(ctx), v2::SiteId::new(", 1},
        {", v2::R::splat(true))?;", 1},
        {"if ctx.active_mask().len() != 1_usize {", 1},
        {"thread-scope gemm_async requires exactly one active issuing lane", 1}}},
      {"block-scaled with descI",
       AsyncKernel({}, {c8, a8, b8, sfa, sfb}, scaled),
       {{"v2::tile::variant::Gemm<v2::tile::variant::BlockScaledDescriptor<v2::tile::variant::E8m0>, "
         "v2::tile::variant::E4m3, v2::tile::variant::E4m3, ",
         1},
        {"_u32, 0x9fffffcf_u32>>(", 1},
        {"let gemm_descriptor_", 1},
        {"let gemm_scale_a_view_", 1},
        {"let gemm_scale_b_view_", 1}}},
      {"dense with an issue predicate", AsyncKernel({issue}, {c, a, b}, predicated),
       {{"v2::tile::gemm_async::<v2::tile::variant::Gemm<v2::tile::variant::DensePredicated, v2::reg::variant::Bf16, ",
         1},
        {".clone()).map(|_, value| value != 0);", 1},
        {", (v2::R::splat(true), gemm_predicate_", 1}}},
      {"weight-stationary", AsyncKernel({}, {cw, aw, bw}, ws),
       {{"v2::tile::gemm_async_ws::<v2::tile::variant::Gemm<v2::tile::variant::Dense, ", 1},
        {", v2::tile::variant::MappedWsBatched>>(", 1}}},
  });
  const std::string source = CompileKernel(AsyncKernel({}, {c, a, b}, dense));
  // Two separate counts cannot show that the texts belong to the same call. This match joins them
  // and demands exactly eight lower-case hex digits between.
  EXPECT_TRUE(std::regex_search(source, std::regex("16, 1, false, false, 1, 0x[0-9a-f]{8}_u32, 0xffffffff_u32>>")));
}

TEST(TileAsyncExports, Tcgen05Transfers) {
  // The canonical float32 M = 64 load: rows 16 to a 32-lane group.
  Any source = TmemBuf("TS", "float32", {64, 64}, TileLayoutOf({{4, 32, "TLane"}, {16, 1, "TLane"}, {64, 1, "TCol"}}),
                       0);
  // The iters split the row-major index of [64, 8]. Element (28, 3) has index 227: 227 / 128 gives
  // warp 1 with 99 left, 99 / 64 gives register 2 with 35 left, and 35 / 2 gives lane 17 with 1
  // left, so it is register 3 of lane 17 in warp 1.
  Any registers = Buf("RD", "float32", {64, 8}, "local",
                      TileLayoutOf({{4, 1, "wid_in_wg"}, {2, 2, "m"}, {32, 1, "laneid"}, {2, 1, "m"}}));
  // Only the first 8 of the source's 64 columns are loaded, which gives 64 * 8 = 512 elements, the
  // extent of the expected shape.
  Any load = TileCall("copy_async", {Region(registers, {64, 8}), Region(source, {64, 8})}, e2e::tile_kernels::kWarpgroup);
  // The 32x32b mapping: thread = row, register = column.
  Any tmem = TmemBuf("TM", "float32", {128, 64}, TileLayoutOf({{128, 1, "TLane"}, {64, 1, "TCol"}}), 0);
  Any regs = Buf("R", "float32", {128, 64}, "local", TileLayoutOf({{128, 1, "tid_in_wg"}, {64, 1, "m"}}));
  // Starts of int64, the index type: the proof relates rows to threads
  // without a narrowing cast between them.
  const std::vector<Any> starts = {build::IntImm("int64", 0), build::IntImm("int64", 0)};
  // Both regions need the int64 starts, since the proof compares the row on one side with the
  // thread on the other.
  Any wide = TileCall("copy_async", {Region(regs, {128, 64}, starts), Region(tmem, {128, 64}, starts)},
                      e2e::tile_kernels::kWarpgroup);
  Any store = TileCall("copy_async", {Region(tmem, {128, 64}, starts), Region(regs, {128, 64}, starts)},
                       e2e::tile_kernels::kWarpgroup);
  // With int32 starts the row could wrap in the cast: not provably the
  // native mapping, so element and ownership closures describe it.
  Any narrow = TileCall("copy_async", {Region(regs, {128, 64}), Region(tmem, {128, 64})}, e2e::tile_kernels::kWarpgroup);
  // A shared tile copied into tensor memory, replicated once: the typed
  // tcgen05.cp over the tables of the two views, the destination's first.
  const e2e::tile_kernels::KernelParts copy = e2e::tile_kernels::ReplicatedCopies(1);
  // The canonical forms differ from the fallback in how the views are described. The M64 load
  // passes views that name just their allocations, while the int32 case must show one mapping
  // function per side, two closures and no canonical marker. Even then no element table is
  // written. The 8192 of the store is the whole tile, 128 * 64.
  ExpectModules({
      {"typed tcgen05.cp", AsyncKernel({}, copy.locals, copy.body.at(0)),
       {{"v2::tile::tcgen05_cp::<v2::tile::variant::Tcgen05Cp<v2::tile::variant::Shape1<512>, "
         "v2::reg::variant::U8, v2::tile::variant::E8m0, v2::tcgen05::variant::Cp<"
         "v2::tcgen05::variant::Cp32x128bWarpx4, v2::tcgen05::variant::NoDecompress, 1, "
         "v2::tcgen05::variant::StaticTmem>>>(warp, v2_context(ctx), v2::SiteId::new(",
         1},
        {"_u64), &tcgen_destination_view_", 1},
        {"let mut tcgen_source_map_", 1}}},
      {"canonical float32 M64 load", AsyncKernel({}, {source, registers}, load),
       {{"= v2::MappedView::<v2::Tmem>::allocation_only(v2_named_buffer::<v2::Tmem>((", 1},
        {"= v2::MappedView::<v2::Register>::allocation_only(v2_named_buffer::<v2::Register>((", 1},
        {"v2::tile::tcgen05_ld::<v2::tile::variant::Tcgen05Ld<v2::tile::variant::Shape1<512>, v2::reg::variant::F32, "
         "v2::reg::variant::F32, v2::tcgen05::variant::Ld<v2::tcgen05::variant::Shape16x256b, "
         "v2::tcgen05::variant::Num<1>, false, v2::tcgen05::variant::StaticTmem>, "
         "v2::tile::variant::CanonicalF32M64>>(",
         1},
        {"if !ctx.active_mask().is_empty() {", 1}}},
      {"32x32b load", AsyncKernel({}, {tmem, regs}, wide),
       {{"v2::tcgen05::variant::Ld<v2::tcgen05::variant::Shape32x32b, v2::tcgen05::variant::Num<64>, false, "
         "v2::tcgen05::variant::StaticTmem>, v2::tile::variant::Canonical32x32b>>(",
         1}}},
      {"32x32b load with int32 starts", AsyncKernel({}, {tmem, regs}, narrow),
       {{"TalVexFnMap::<v2::Tmem>::new(tcgen_source_mapping_", 1},
        {"TalVexFnMap::<v2::Register>::new(tcgen_destination_mapping_", 1},
        {"move |logical: v2::LogicalCoord<'_>| -> Result<v2::LaneMask, EngineError> {", 2},
        {"Canonical32x32b", 0},
        {"vec![v2::ElementRef", 0}}},
      {"32x32b store", AsyncKernel({}, {tmem, regs}, store),
       {{"v2::tile::tcgen05_st::<v2::tile::variant::Tcgen05St<v2::tile::variant::Shape1<8192>, ", 1},
        {"v2::tile::variant::Canonical32x32b>>(", 1}}},
  });
}

TEST(TileAsyncExports, RefusalsAreFindings) {
  CopyBuffers b;
  Any tmem = TmemBuf("TM", "float32", {128, 64}, TileLayoutOf({{128, 1, "TLane"}, {64, 1, "TCol"}}), 0);
  Any regs = Buf("R", "float32", {128, 64}, "local", TileLayoutOf({{128, 1, "tid_in_wg"}, {64, 1, "m"}}));
  // Regions and layouts are those of the int32 load that compiles in the transfer test, so
  // cta_group = 2 is the sole reason for this refusal.
  Any pair_load = TileCall("copy_async", {Region(regs, {128, 64}), Region(tmem, {128, 64})},
                           e2e::tile_kernels::kWarpgroup, {{Any::Str("cta_group"), Int(2)}});
  struct Refusal {
    std::string name;
    Any kernel;
    std::string message;
  };
  // The reduction mul is outside the eight names listed in the message, while add and xor compile
  // in the TMA test with the same buffers. The list is part of the message, so accepting another
  // reduction changes this expectation as well.
  const Refusal refusals[] = {
      {"TMA store reducing with mul", AsyncKernel({b.g}, {b.s}, b.Store({{Any::Str("use_tma_reduce"), Any::Str("mul")}})),
       "TilePrimitiveCall(copy_async): unsupported TMA reduction \"mul\"; expected one of [\"add\", \"and\", "
       "\"dec\", \"inc\", \"max\", \"min\", \"or\", \"xor\"]"},
      {"tcgen05.ld by a CTA pair", AsyncKernel({}, {tmem, regs}, pair_load),
       "typed tcgen05.ld/st only supports cta_group=1"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const std::vector<std::string> findings = e2e::Findings(r.kernel);
    ASSERT_EQ(findings.size(), 1u);
    // Only the end of the finding is compared here; the op prefix is covered by the CTA pair test.
    EXPECT_TRUE(findings[0].ends_with(r.message)) << findings[0];
  }
}

}  // namespace tile_async_exports_test
