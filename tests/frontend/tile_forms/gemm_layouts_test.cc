// The operand layouts of gemm_async: shared-memory descriptor layouts (bare
// and tiled swizzle atoms, packed 16-byte core matrices, slice alignment),
// block-scale factors in tensor memory, and the weight-stationary
// tensor-memory arrangements.
#include <gtest/gtest.h>

#include <functional>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/tile_forms/gemm.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/analyze/tile_forms/tcgen_layout.h"
#include "host_values.h"
#include "tile_values.h"

namespace gemm_layouts_test {
namespace {

using namespace frontend::analyze::tile_forms;
using namespace frontend::analyze::tile_forms::tcgen_layout;
using frontend_test::AxisOf;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::IterOf;
using frontend_test::TileOf;
using tile_test::Any;
using tile_test::Buf;
using tile_test::Region;

// A swizzled layout whose fields are those of a tcgen05 atom of `code`
// (1: 32B, 2: 64B, 3: 128B) for elements of 2^(7 - per_element) bits.
Any Swizzle(Any tile, int64_t per_element, int64_t code) {
  // Code 3 gives an inner mask of 7 and an outer mask of 7 * 8 = 56; code 2 gives 3 and 24. Code 0
  // gives two zero masks, a composed layout that swizzles nothing, which the descriptor table
  // below expects to be refused.
  const int64_t mask = (int64_t{1} << code) - 1;
  return tvm_test::Node("vura.ComposeLayout", {{"per_element", Any(per_element)},
                                               {"swizzle_len", Any(code)},
                                               {"atom_len", Any(int64_t{3})},
                                               {"swizzle_inner", Any(true)},
                                               {"inner_mask", Any(mask)},
                                               {"outer_mask", Any(mask * 8)},
                                               {"tile_layout", tile}});
}
// A single "m" iterator of stride 1 stores the buffer row by row: element (r, c) of a 128 x 64
// buffer sits at 64 * r + c. Callers pass the element count of the buffer the layout goes with.
Any Flat(int64_t elements) { return TileOf({IterOf(elements, 1, "m")}); }

// Turns host regions into the TileRegion operands the validators take, using the analyzer of the
// inherited ctx_. The same ctx_ carries the call budget and the stored proofs that the last two
// tests inspect.
class GemmLayouts : public tile_test::TileContext, public ::testing::Test {
 protected:
  // The region has to parse as a buffer region: std::get throws for any other kind of operand. A
  // layout the validators refuse may still pass through here, because parsing does not judge it.
  TileRegion Parsed(const Any& region) const {
    return std::get<TileRegion>(parse::operand(ctx_.analyzer, region, "r").value());
  }
  // The region has the extents of the buffer and no starts, so it covers the buffer from its
  // origin. Slices need their own extents and starts and go through Parsed directly.
  TileRegion Whole(std::string_view dtype, std::vector<int64_t> shape, std::string_view scope, Any layout) const {
    return Parsed(Region(Buf("X", dtype, shape, scope, std::move(layout)), shape));
  }
  // Four block-scale steps of 128 rows x 1 byte, and weight-stationary
  // halves of 8 x 4 (the layouts the instructions read).
  TileRegion Scales() const {
    // The outer iterator counts groups of 32 rows, each four columns further on. Row 33, byte 1 is
    // in group 1, so it lands on TLane 33 % 32 = 1 and TCol 4 * 1 + 1 = 5.
    return Whole("float8_e8m0fnu", {128, 4}, "tmem",
                 TileOf({IterOf(4, 4, "TCol"), IterOf(32, 1, "TLane"), IterOf(4, 1, "TCol")}));
  }
  // Element (h, r, c) lies at TLane 64 * h + r and TCol c, so the second half starts on lane 64
  // although each half fills only 8 lanes.
  TileRegion Halves() const {
    return Parsed(Region(Buf("T", "float32", {2, 8, 4}, "tmem",
                             TileOf({IterOf(2, 64, "TLane"), IterOf(8, 1, "TLane"), IterOf(4, 1, "TCol")})),
                         {2, 8, 4}));
  }
};

// Each layout is checked against the address order a matrix descriptor can express. In the tiled
// 128B layout, row r, atom column a, element e is at 64 * r + 8192 * a + e, where 8192 = 128 rows
// * 64 elements, so a whole atom column comes before the next one. With 64B atoms the same step is
// 128 * 32 = 4096.
TEST_F(GemmLayouts, SharedDescriptorLayouts) {
  // 64-element (128-byte) float16 atoms: two atom columns of 128 rows.
  Any tiled_128b = TileOf({IterOf(128, 64, "m"), IterOf(2, 8192, "m"), IterOf(64, 1, "m")});
  // 32-element (64-byte) atoms, for each of four leading slices.
  Any slices_64b = TileOf({IterOf(4, 8192, "m"), IterOf(128, 32, "m"), IterOf(2, 4096, "m"), IterOf(32, 1, "m")});
  // The second atom column 8192 elements on rather than 128 x 32.
  Any gapped_64b = TileOf({IterOf(128, 32, "m"), IterOf(2, 8192, "m"), IterOf(32, 1, "m")});
  // Core matrices of 8 x 8 float16: rows contiguous, 8-column groups 512 apart.
  Any core_matrices = TileOf({IterOf(64, 8, "m"), IterOf(2, 512, "m"), IterOf(8, 1, "m")});
  // Consecutive rows are 16 elements apart, so row 1 starts at element 16. Packed core matrices
  // need it at element 8, right after the first eight columns of row 0.
  Any row_major = TileOf({IterOf(64, 16, "m"), IterOf(16, 1, "m")});
  const std::string prefix = "Unsupported: TilePrimitiveCall(gemm_async): ";
  struct Case {
    const char* name;
    TileRegion region;
    // Either "ok" or the complete refusal text, so a case also fixes which check speaks first when
    // a region breaks more than one rule.
    std::string expected;
  };
  // The float32 case without swizzle reuses the row-major layout, which is wrong too, yet the
  // dtype is what gets reported. An atom holds 128 bytes over the element size: 64 float16, 32
  // float32, 128 float8 or 256 four-bit elements, and per_element must agree with the dtype. The
  // slice cases differ only in the start: column 4 is 4 * 2 = 8 bytes in and breaks the 16-byte
  // alignment, column 8 is 16 bytes in and keeps it.
  const Case cases[] = {
      {"bare 128B swizzle of one atom", Whole("float16", {128, 64}, "shared", Swizzle(Flat(8192), 3, 3)), "ok"},
      {"bare swizzle wider than its atom", Whole("float16", {128, 128}, "shared", Swizzle(Flat(16384), 3, 3)),
       prefix + "A bare SwizzleLayout covers one 64-element atom, but contiguous extent is 128"},
      {"tiled 128B atoms", Whole("float16", {128, 128}, "shared", Swizzle(tiled_128b, 3, 3)), "ok"},
      {"64B atoms per leading slice", Whole("float16", {4, 128, 64}, "shared", Swizzle(slices_64b, 3, 2)), "ok"},
      {"atoms not stacked column by column", Whole("float16", {128, 64}, "shared", Swizzle(gapped_64b, 3, 2)),
       prefix + "A outer layout does not tile 64B descriptor atoms in column-atom/row order within each "
                "leading-index slice"},
      {"float32 128B atom", Whole("float32", {8, 32}, "shared", Swizzle(Flat(256), 2, 3)), "ok"},
      {"float8 128B atom", Whole("float8_e4m3fn", {8, 128}, "shared", Swizzle(Flat(1024), 4, 3)), "ok"},
      {"4-bit 128B atom", Whole("float4_e2m1fn", {8, 256}, "shared", Swizzle(Flat(2048), 5, 3)), "ok"},
      {"float32 with the float16 per_element", Whole("float32", {8, 32}, "shared", Swizzle(Flat(256), 3, 3)),
       prefix + "A shared swizzle is not a 32B/64B/128B TCGEN matrix-descriptor atom"},
      {"no swizzle in a composed layout", Whole("float16", {128, 64}, "shared", Swizzle(Flat(8192), 3, 0)),
       prefix + "A shared swizzle is not a 32B/64B/128B TCGEN matrix-descriptor atom"},
      {"rows not a multiple of 8", Whole("float16", {100, 64}, "shared", Swizzle(Flat(6400), 3, 3)),
       prefix + "A shared shape [100, 64] cannot tile 128B descriptor atoms (requires rows multiple of 8 and "
                "contiguous extent multiple of 64)"},
      {"columns not a multiple of the atom", Whole("float16", {128, 96}, "shared", Swizzle(Flat(12288), 3, 3)),
       prefix + "A shared shape [128, 96] cannot tile 128B descriptor atoms (requires rows multiple of 8 and "
                "contiguous extent multiple of 64)"},
      {"packed core matrices", Whole("float16", {64, 16}, "shared", core_matrices), "ok"},
      {"row-major without swizzle", Whole("float16", {64, 16}, "shared", row_major),
       prefix + "A TileLayout is not the descriptor-encodable packed-16B no-swizzle layout within each "
                "leading-index slice"},
      {"no swizzle needs 16 bits", Whole("float32", {64, 16}, "shared", row_major),
       prefix + "A no-swizzle shared operands require a 16-bit dtype, got float32"},
      {"no swizzle over 12 columns", Whole("float16", {64, 12}, "shared", TileOf({IterOf(768, 1, "m")})),
       prefix + "A no-swizzle shared shape [64, 12] must have a contiguous extent divisible by 8"},
      {"rank 1", Whole("float16", {64}, "shared", Flat(64)),
       prefix + "A shared buffer must have a positive rank-2-or-higher shape, got [64]"},
      {"64-bit elements", Whole("float64", {8, 16}, "shared", Flat(128)),
       prefix + "A shared dtype float64 has no supported TCGEN descriptor element width"},
      {"no layout", Whole("float16", {64, 16}, "shared", Any()),
       prefix + "A shared operand requires an explicit MMA ComposeLayout or packed-16B no-swizzle TileLayout, got "
                "NoneType"},
      {"atoms over lanes", Whole("float16", {128, 64}, "shared", Swizzle(TileOf({IterOf(8192, 1, "laneid")}), 3, 3)),
       prefix + "A descriptor tile must map to one physical memory axis, got [\"laneid\"]"},
      {"core matrices over lanes", Whole("float16", {64, 16}, "shared",
                                          TileOf({IterOf(64, 8, "laneid"), IterOf(2, 512, "laneid"), IterOf(8, 1, "laneid")})),
       prefix + "A no-swizzle descriptor layout must map to one physical memory axis, got [\"laneid\"]"},
      // A 50-element layout over a buffer of 8192 (1024) elements: the host
      // refuses the application and its message is passed on.
      {"a descriptor tile the host cannot apply",
       Whole("float16", {128, 64}, "shared", Swizzle(TileOf({IterOf(50, 2, "m")}), 3, 3)),
       prefix + "cannot apply A descriptor tile: vura.LayoutApplyWithShape: a shape of 8192 elements for a layout "
                "of 50"},
      {"a no-swizzle layout the host cannot apply", Whole("float16", {64, 16}, "shared", TileOf({IterOf(50, 2, "m")})),
       prefix + "cannot apply A no-swizzle descriptor layout: vura.LayoutApplyWithShape: a shape of 1024 elements "
                "for a layout of 50"},
      {"slice at column 4",
       Parsed(Region(Buf("X", "float16", {128, 64}, "shared", Swizzle(Flat(8192), 3, 3)), {128, 32}, {I32(0), I32(4)})),
       prefix + "A contiguous-axis slice start must be 16B-aligned (8 float16 elements), got 4"},
      {"slice at column 8",
       Parsed(Region(Buf("X", "float16", {128, 64}, "shared", Swizzle(Flat(8192), 3, 3)), {128, 32}, {I32(0), I32(8)})),
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The regions were parsed while the table was built, so a refusal seen here comes from the
    // validator. EXPECT lets the remaining cases run after a mismatch.
    EXPECT_EQ(FailureText(validate_tcgen_smem_layout(ctx_, c.region, "A")), c.expected);
  }
}

// Checks both the stride and byte ids returned for accepted layouts and the text of each refusal.
// The ids are symbolic expressions, so they are compared as printed text rather than as integers.
TEST_F(GemmLayouts, BlockScaleFactors) {
  // Expressions print in the host's text: literals of the layout's int64
  // arithmetic as int64(n).
  // Byte (row, k) at lane row % 32 and column 4 * (row / 32) + k.
  auto scales = [&](int64_t rows, int64_t k, std::vector<std::pair<Any, Any>> offset = {}) {
    // The offset is added to the coordinates of every byte. With TCol offset 2, a four-byte read
    // covers columns 2 to 5 and crosses from one 32-bit cell into the next, while a one-byte read
    // stays inside the first cell.
    return Whole("float8_e8m0fnu", {rows, k}, "tmem",
                 TileOf({IterOf(rows / 32, 4, "TCol"), IterOf(32, 1, "TLane"), IterOf(k, 1, "TCol")}, {},
                        std::move(offset)));
  };
  // Folds a result into one string, so accepted and refused layouts can share a table: the failure
  // text, or the stride followed by the ids in step order, separated by commas.
  auto text = [](const frontend::analyze::Result<BlockScaleLayout>& result) {
    if (!result.ok()) return FailureText(result.failure());
    std::string ids;
    for (const auto& id : result.value().ids) ids += (ids.empty() ? "" : ",") + frontend::analyze::repr_text(id).value();
    return "stride=" + std::to_string(result.value().stride) + " ids=" + ids;
  };
  // The 64 rows run straight down the lanes, putting row 32 on lane 32, column 0. The instruction
  // wants each further group of 32 rows back on lane 0 and four columns on, so row 32 is the first
  // mismatch.
  TileRegion lanes_down = Whole("float8_e8m0fnu", {64, 4}, "tmem", TileOf({IterOf(64, 1, "TLane"), IterOf(4, 1, "TCol")}));
  const std::string prefix = "Unsupported: TilePrimitiveCall(gemm_async): ";
  struct Case {
    const char* name;
    TileRegion region;
    int64_t rows, steps, width;
    std::string expected;
  };
  // In these cases the stride is the region's K extent divided by the steps: 4 bytes over 4 steps
  // gives 1, over 1 step gives 4, even for a width of 1. Two steps over 4 bytes put step 1 at base
  // 2, and 2 + 4 = 6 exceeds the extent of 4.
  const Case cases[] = {
      {"one byte per step", scales(128, 4), 128, 4, 1, "stride=1 ids=int64(0),int64(1),int64(2),int64(3)"},
      {"four bytes in one cell", scales(128, 4), 128, 1, 4, "stride=4 ids=int64(0)"},
      {"no steps", scales(128, 4), 128, 0, 1, prefix + "block-scale K must contain at least one MMA step"},
      {"the second step runs past the region", scales(32, 4), 32, 2, 4,
       prefix + "block-scale region does not contain the SFA bytes addressed by ki=1: base=2, width=4, extent=4"},
      {"a cell starting at byte 2", scales(32, 4, {{AxisOf("TCol"), I32(2)}}), 32, 1, 4,
       prefix + "block-scale instruction bytes cross a 32-bit TMEM cell for SFA at ki=0: sf_id=int64(2), width=4"},
      {"a cell starting at byte 2, one byte wide", scales(32, 4, {{AxisOf("TCol"), I32(2)}}), 32, 1, 1,
       "stride=4 ids=int64(2)"},
      {"a base off lane 0", scales(32, 4, {{AxisOf("TLane"), I32(32)}}), 32, 1, 4,
       prefix + "block-scale instruction bases must start at TLane 0 for SFA, got int64(32) at ki=0"},
      {"rows 32..63 on lanes 32..63", lanes_down, 64, 1, 4,
       prefix + "block-scale TMEM layout does not match the instruction ABI for SFA at logical (32, 0); expected "
                "(TLane=0, TCol=int64(4)), got (TLane=cast(int64, 0 + 32), TCol=cast(int64, 0 + 0))"},
      {"shared scale factors", Whole("float8_e8m0fnu", {32, 4}, "shared", Flat(128)), 32, 1, 4,
       prefix + "block-scale TMEM layout must map exactly to TLane/TCol for SFA, got [\"m\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(validate_block_scale_layout(ctx_, c.region, "SFA", c.rows, c.steps, c.width)), c.expected);
  }
}

// Covers the two weight-stationary arrangements: batched halves, which are refused with a message,
// and the packed form, whose matcher answers yes or no.
TEST_F(GemmLayouts, WeightStationaryTensorMemory) {
  // Only half_lanes moves the second half: 64 puts element (1, 0, 0) on lane 64, as the
  // instruction reads it, and 32 puts it on lane 32.
  auto halves = [&](int64_t half_lanes, std::vector<int64_t> shape = {2, 8, 4}, std::vector<Any> mins = {}) {
    Any layout = TileOf({IterOf(2, half_lanes, "TLane"), IterOf(shape[1], 1, "TLane"), IterOf(shape[2], 1, "TCol")});
    // The extents stay 2 x 8 x 4 even when the buffer is wider, so a 256-column shape with a start
    // at column 128 describes a slice.
    std::vector<int64_t> extents = {2, 8, 4};
    return Parsed(Region(Buf("T", "float32", shape, "tmem", layout), extents, mins));
  };
  const std::string prefix = "Unsupported: TilePrimitiveCall(gemm_async): ";
  struct Case {
    const char* name;
    TileRegion region;
    int64_t rows, cols;
    std::string expected;
  };
  // The slice from column 128 passes, so columns are judged relative to the region's own start and
  // not to column 0. The 32-lane halves that fail with 8 rows pass with 0 rows, because the second
  // half is then not compared.
  const Case cases[] = {
      {"second half 64 lanes down", halves(64), 8, 4, "ok"},
      {"second half 32 lanes down", halves(32), 8, 4,
       prefix + "batched C layout does not match the two-lane-half weight-stationary ABI at logical (1, 0, 0)"},
      {"a slice from column 128", halves(64, {2, 8, 256}, {I32(0), I32(0), I32(128)}), 8, 4, "ok"},
      {"no rows: only the origin", halves(32), 0, 4, "ok"},
      {"a shared operand", Whole("float32", {2, 8, 4}, "shared", Flat(64)), 8, 4,
       prefix + "batched C must map exactly to TLane/TCol, got [\"m\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailureText(validate_ws_batched_tmem_layout(ctx_, c.region, c.rows, c.cols, "C")), c.expected);
  }

  // Row r is on lane r and column c in TCol c, one element per cell with nothing folded.
  TileRegion plain = Whole("float32", {64, 256}, "tmem", TileOf({IterOf(64, 1, "TLane"), IterOf(256, 1, "TCol")}));
  struct Packed {
    const char* name;
    int64_t m, n;
    bool expected;
  };
  // The region is fixed at 64 x 256 while m and n vary. Each of these answers is "no" given as a
  // value; an unsuitable size is not a refusal.
  const Packed packed[] = {
      {"M 128", 128, 256, false}, {"N 0", 64, 0, false}, {"odd N", 64, 7, false}, {"plain lanes", 64, 256, false},
  };
  for (const Packed& c : packed) {
    SCOPED_TRACE(c.name);
    frontend::analyze::Result<bool> answer = matches_ws_packed_tmem_layout(plain, c.m, c.n);
    // Must stop the test on failure, since the next line reads the value of the result.
    ASSERT_TRUE(answer.ok()) << FailureText(answer);
    EXPECT_EQ(answer.value(), c.expected);
  }
  // A layout the coordinates cannot be computed for is a plain "no".
  TileRegion unlaid = Whole("float32", {64, 16}, "tmem", Any());
  // The result must itself succeed and hold false, which keeps a missing layout from turning into
  // a refusal of the whole call.
  EXPECT_EQ(FailureText(matches_ws_packed_tmem_layout(unlaid, 64, 16)), "ok");
  EXPECT_FALSE(matches_ws_packed_tmem_layout(unlaid, 64, 16).value());
}

// The proofs that visit tensor memory element by element spend the kernel
// budget first. A plain A refused by the budget reaches the caller as an
// unmodeled form, as any refused operand layout does; the refusal kept for
// the analysis still refuses the kernel.
TEST_F(GemmLayouts, ElementProofsSpendTheCallBudget) {
  // The lambdas in the table capture these regions by reference, so they have to outlive the
  // CheckBudget call.
  const TileRegion scales = Scales();
  const TileRegion halves = Halves();
  // A 128 x 16 float16 A over half the lanes, repeated: the symbolic proof
  // cannot decide, so every element is compared.
  TileRegion a = Whole("float16", {128, 16}, "tmem", TileOf({IterOf(64, 1, "TLane"), IterOf(16, 1, "TCol")}));
  // B is stored N x K. Sixteen float16 elements are 32 bytes, exactly one atom of code 1, so the
  // bare swizzle is accepted and does not get in the way of the proof of A.
  TileRegion b = Whole("float16", {8, 16}, "shared", Swizzle(Flat(128), 3, 1));
  TileRegion c = Whole("float32", {128, 8}, "tmem", TileOf({IterOf(128, 1, "TLane"), IterOf(8, 1, "TCol")}));
  gemm::GemmAsyncGeometry geometry;
  geometry.m = 128;
  geometry.k = 16;
  // A is m x k = 128 x 16 and C is m x n = 128 x 8; the geometry has to agree with the shapes of
  // the regions above.
  geometry.n = geometry.n_total = 8;
  // The order is C, A, B. All three are TileRegions, so swapping two of them would still compile.
  const gemm::GemmAsyncOperands operands{c, a, b};
  // The count is one unit over the limit: the 128 * 16 * 3 = 6144 units of this proof are added to
  // the work already spent. With 0 distinct nodes the allowance of 200 per node adds nothing.
  const std::string refused_a =
      "Unmodeled tile:vura.tile.gemm_async: TilePrimitiveCall(gemm_async): TMEM A proofs of [128, 16] elements, "
      "with the call's size-driven work before it: 1000001 work units, more than the 1000000 work units of the "
      "call's compile budget (1000000 and 200 for each of its 0 distinct nodes)";
  // Each proof costs three units per element visited: 4 * 128 * 3 = 1536, 2 * 8 * 4 * 3 = 192 and
  // 128 * 16 * 3 = 6144. A change in how a proof walks its elements has to be matched here.
  const tile_test::BudgetCase cases[] = {
      {"block-scale factors: 4 steps of 128 rows x 1 byte", 4 * 128 * 3,
       [&] { return FailureText(validate_block_scale_layout(ctx_, scales, "SFA", 128, 4, 1)); }, "ok",
       "TilePrimitiveCall(gemm_async): block-scale TMEM proofs of SFA", ""},
      {"weight-stationary halves of 8 x 4", 2 * 8 * 4 * 3,
       [&] { return FailureText(validate_ws_batched_tmem_layout(ctx_, halves, 8, 4, "C")); }, "ok",
       "TilePrimitiveCall(gemm_async): batched C TMEM proofs", ""},
      {"a plain A of 128 x 16", 128 * 16 * 3,
       [&] { return FailureText(gemm::prove_gemm_async_operand_layouts(ctx_, operands, geometry)); }, "ok",
       "TilePrimitiveCall(gemm_async): TMEM A proofs of [128, 16] elements", refused_a},
  };
  tile_test::CheckBudget(ctx_, cases);
}

// A proof element by element met again in the call is answered from the
// first and spends nothing more; another analysis of the call (a compile's
// second) spends it once again and proves nothing.
TEST_F(GemmLayouts, ElementProofsMetAgainAreAnsweredOnce) {
  const TileRegion scales = Scales();
  const TileRegion halves = Halves();
  // The same halves over the lanes of another buffer, one lane off.
  TileRegion shifted = Parsed(Region(Buf("U", "float32", {2, 8, 4}, "tmem",
                                         TileOf({IterOf(2, 64, "TLane"), IterOf(8, 2, "TLane"), IterOf(4, 1, "TCol")})),
                                     {2, 8, 4}));
  struct Case {
    const char* name;
    std::function<std::string()> prove;
    // The full price of the proof, expected on the first run and again in a new analysis.
    int64_t units;
  };
  // In the refused case row 1 sits on lane 2 instead of lane 1, a mismatch near the start, yet the
  // price is still the full 192 units. The charge depends on the size of the proof and not on
  // where it stops, and a refusal is stored like a success.
  const Case cases[] = {
      {"block-scale factors", [&] { return FailureText(validate_block_scale_layout(ctx_, scales, "SFA", 128, 4, 1)); },
       4 * 128 * 3},
      {"weight-stationary halves", [&] { return FailureText(validate_ws_batched_tmem_layout(ctx_, halves, 8, 4, "C")); },
       2 * 8 * 4 * 3},
      {"refused halves", [&] { return FailureText(validate_ws_batched_tmem_layout(ctx_, shifted, 8, 4, "C")); },
       2 * 8 * 4 * 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a fresh budget makes spent() count this case alone.
    ctx_.budget = frontend::analyze::CallBudget();
    const std::string first = c.prove();
    EXPECT_EQ(ctx_.budget.spent().spent, c.units);
    // Taken after the first run, once its proof has been stored, so that the last check can show
    // nothing was added.
    const size_t proofs = ctx_.proofs->size();
    // Same analysis, same question: the text must match the first answer, and the units checked
    // next must not grow.
    EXPECT_EQ(c.prove(), first);
    EXPECT_EQ(ctx_.budget.spent().spent, c.units);
    // A new budget and an empty record of charged proofs stand for another analysis of the call.
    // ctx_.proofs is kept on purpose: the answer then comes from the store, while its units are
    // charged anew.
    ctx_.budget = frontend::analyze::CallBudget();
    ctx_.proofs_charged.clear();
    EXPECT_EQ(c.prove(), first);
    EXPECT_EQ(ctx_.budget.spent().spent, c.units);
    EXPECT_EQ(ctx_.proofs->size(), proofs);
  }
}

}  // namespace
}  // namespace gemm_layouts_test
