// gemm_async: the forms of A and C (plain, weight-stationary batched, CTA2
// bank-batched), the dense and block-scaled instructions with their
// descriptors, the scale-factor rules, the instruction tile table, and the
// refusals in the order the checks run.
#include <gtest/gtest.h>

#include "frontend/analyze/tile_forms/gemm.h"
#include "frontend/emit/tcgen05/tcgen_descriptor.h"
#include "host_values.h"
#include "tile_values.h"

namespace gemm_async_test {
namespace {

using namespace frontend::analyze::tile_forms;
using frontend_test::AxisOf;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::IterOf;
using frontend_test::TileOf;
using tile_test::Any;
using tile_test::Buf;
using tile_test::CallParts;
using tile_test::Region;
using tile_test::TileCall;
namespace descriptor = frontend::emit::tcgen_descriptor;

using Config = std::vector<std::pair<std::string, Any>>;

// A bare swizzle atom of `code` (1: 32B, 2: 64B, 3: 128B) over `elements`,
// for elements of 2^(7 - per_element) bits.
Any Swizzle(int64_t elements, int64_t per_element, int64_t code) {
  // Sets the lowest `code` bits, and the outer mask is the same pattern three bits higher. Code 2
  // gives masks 3 and 24, code 3 gives 7 and 56.
  const int64_t mask = (int64_t{1} << code) - 1;
  return tvm_test::Node("vura.ComposeLayout", {{"per_element", Any(per_element)},
                                               {"swizzle_len", Any(code)},
                                               {"atom_len", Any(int64_t{3})},
                                               {"swizzle_inner", Any(true)},
                                               {"inner_mask", Any(mask)},
                                               {"outer_mask", Any(mask * 8)},
                                               {"tile_layout", TileOf({IterOf(elements, 1, "m")})}});
}
// One row of `cols` float16 (or other 16-bit) elements per swizzle atom.
Any Shared(std::string_view name, std::string_view dtype, int64_t rows, int64_t cols, int64_t per_element = 3) {
  // The element width comes from per_element, not from dtype, so the caller must keep the two in
  // step: 2 for 32-bit elements, 3 for 16-bit, 4 for 8-bit and 5 for 4-bit.
  const int64_t bits = int64_t{1} << (7 - per_element);
  // Picks the atom whose width equals one row. 16 float16 columns are 256 bits and give code 1, 32
  // columns are 512 bits and give code 2, 64 columns are 1024 bits and give code 3. Any other
  // width also falls to code 3, which is how the row with K 40 (640 bits) ends up measured against
  // 128B atoms.
  const int64_t code = cols * bits == 256 ? 1 : cols * bits == 512 ? 2 : 3;
  return Region(Buf(name, dtype, {rows, cols}, "shared", Swizzle(rows * cols, per_element, code)), {rows, cols});
}
// Row r at lane r, column c at column c.
Any Tmem(std::string_view name, std::string_view dtype, int64_t rows, int64_t cols) {
  // The arguments of IterOf are extent, stride and axis. Both strides are 1, so a 128 x 256 tile
  // covers 128 lanes and 256 columns without gaps.
  return Region(Buf(name, dtype, {rows, cols}, "tmem", TileOf({IterOf(rows, 1, "TLane"), IterOf(cols, 1, "TCol")})),
                {rows, cols});
}
// [2, rows, cols] with the second half 64 lanes down.
Any Halves(std::string_view name, std::string_view dtype, int64_t rows, int64_t cols) {
  // Two iterators add up on TLane. With 64 rows, element (1, 5, 3) lies at lane 64 + 5 = 69 and
  // column 3, and the two halves together fill lanes 0 to 127.
  Any layout = TileOf({IterOf(2, 64, "TLane"), IterOf(rows, 1, "TLane"), IterOf(cols, 1, "TCol")});
  return Region(Buf(name, dtype, {2, rows, cols}, "tmem", layout), {2, rows, cols});
}
// Scale bytes (row, k) at lane row % 32, column 4 * (row / 32) + k (+ shift).
Any Scales(std::string_view name, std::string_view dtype, int64_t rows, int64_t k, int64_t shift = 0) {
  // Stays empty for a shift of 0, so the layout then carries no column offset at all instead of an
  // explicit zero.
  std::vector<std::pair<Any, Any>> offset;
  if (shift != 0) offset.emplace_back(AxisOf("TCol"), I32(shift));
  // The first two iterators split the row number into row / 32 and row % 32. Row 70 with k = 2
  // gives lane 6 and column 2 * 4 + 2 = 10. Callers pass 64 or 128 rows, so the division by 32 is
  // exact.
  Any layout = TileOf({IterOf(rows / 32, 4, "TCol"), IterOf(32, 1, "TLane"), IterOf(k, 1, "TCol")}, {}, offset);
  return Region(Buf(name, dtype, {rows, k}, "tmem", layout), {rows, k});
}

// Dense and Scaled build the calls, and Facts resolves one and flattens the outcome to a single
// string, so accepted and refused calls can share one table. The default operands at the end serve
// the rows that need nothing special.
class GemmAsync : public tile_test::TileContext, public ::testing::Test {
 protected:
  // The six-argument form: C, A, B, two flags and the accumulate operand. Of the flags only the
  // first, transA, can be set. Rows with another argument count, a scalar operand or another
  // dispatch call TileCall directly.
  static Any Dense(Any c, Any a, Any b, Config config = {}, Any accum = Any(true), std::string_view scope = "thread",
                   bool trans_a = false) {
    return TileCall("gemm_async", {c, a, b, Any(trans_a), Any(false), accum},
                    CallParts{.scope = scope, .config = std::move(config)});
  }
  // The eight-argument form, with the two scale factor regions placed between B and the flags.
  // Scope, flags and accumulate are fixed because the block-scaled rows vary only operands and
  // config.
  static Any Scaled(Any c, Any a, Any b, Any sfa, Any sfb, Config config = {}) {
    return TileCall("gemm_async", {c, a, b, sfa, sfb, Any(false), Any(false), Any(true)},
                    CallParts{.scope = "thread", .config = std::move(config)});
  }
  // The facts of an accepted call, or its failure.
  std::string Facts(const Any& call) const {
    // A refusal returns here with its full text, so nothing below reads the value of a failed
    // result.
    frontend::analyze::Result<ParsedTileCall> parsed = Resolve(call);
    if (!parsed.ok()) return FailureText(parsed.failure());
    // The facts are dereferenced without a test, so an accepted call passed to this helper must be
    // a gemm_async call.
    const GemmAsyncFacts& f = *parsed.value().gemm_async;
    // The word plain stands for a mapping that names no variant, which covers both shared A and
    // ordinary tensor memory A.
    std::string text = std::string(f.a_mapping->map_variant.value_or("plain"));
    // n and n_total differ once two CTAs share the work: over a 512-column C, n is 256 and n_total
    // is 512. mma_m counts both CTAs, so M=128 appears there as 256.
    text += " m=" + std::to_string(f.m) + " n=" + std::to_string(f.n) + " n_total=" + std::to_string(f.n_total) +
            " k=" + std::to_string(f.k) + " mma=" + std::to_string(f.mma_m) + "x" + std::to_string(f.mma_n) + "x" +
            std::to_string(f.mma_k) + " cta_group=" + std::to_string(f.cta_group);
    // This mark and the scale numbers are printed only when present. An expected string without
    // them therefore also asserts that the form is not weight-stationary or not block-scaled.
    if (f.weight_stationary) text += " ws";
    if (f.scale_factors) {
      const GemmAsyncScaleNumbers& s = f.scale_factors->numbers;
      text += " scale_block=" + std::to_string(s.scale_block) + " scale_width=" + std::to_string(s.scale_width) +
              " strides=" + std::to_string(s.sfa_stride) + "," + std::to_string(s.sfb_stride);
    }
    // Lists the operands after C: A, B, the scale factors if given, then the accumulate scalar.
    // Scalars from the config follow, with descI (uint32) ahead of pred (int32).
    text += " | " + tile_test::OperandText(parsed.value());
    return text;
  }
  // Computes the expected descriptor with the emitter's own encoder, so the test compares the two
  // sides instead of a stored number. The accumulator dtype is fixed because gemm_async accepts
  // only a float32 C.
  static int64_t DenseDescriptor(std::string ab, int64_t m, int64_t n, int64_t k, int64_t cta_group = 1) {
    descriptor::DenseInstrFields fields;
    fields.d_dtype = "float32";
    fields.a_dtype = fields.b_dtype = std::move(ab);
    fields.m = m;
    fields.n = n;
    fields.k = k;
    fields.cta_group = cta_group;
    // Reads the value without checking for failure, so pass only sizes and dtypes that the encoder
    // accepts.
    return static_cast<int64_t>(descriptor::encode_dense_instr_descriptor_fields(fields).value());
  }

  // Together the defaults give M=128, N=256 and K=64: A is M x K, B is N x K with N as its rows,
  // and C is M x N. Changing one of them breaks the shape agreement many rows rely on.
  Any a_ = Shared("A", "float16", 128, 64);
  Any b_ = Shared("B", "float16", 256, 64);
  Any c_ = Tmem("C", "float32", 128, 256);
};

// Covers the accepted operand shapes. The K of the instruction follows the element width, 16 for
// float16 and 8 for float32, while k keeps the full extent of the operands.
TEST_F(GemmAsync, DenseForms) {
  struct Case {
    const char* name;
    Any call;
    std::string expected;
  };
  // A and C of rank three lead to the weight-stationary form: with N=16, C is [2, 64, 8], half of
  // N in each part. A rank-three A with cta_group 2 and a flat C gives the bank-batched form
  // instead, where N=64 per CTA makes the 128 columns of C.
  const Case cases[] = {
      {"float16 128x256x64 with 128B swizzled operands", Dense(c_, a_, b_),
       "plain m=128 n=256 n_total=256 k=64 mma=128x256x16 cta_group=1 | R:float16,R:float16,S:bool"},
      {"two CTAs over a 128 x 512 accumulator",
       Dense(Tmem("C", "float32", 128, 512), a_, b_, {{"cta_group", Any(int64_t{2})}}),
       "plain m=128 n=256 n_total=512 k=64 mma=256x256x16 cta_group=2 | R:float16,R:float16,S:bool"},
      {"weight-stationary batched",
       Dense(Halves("C", "float32", 64, 8), Halves("A", "float16", 64, 16), Shared("B", "float16", 16, 16)),
       "v2::tile::variant::MappedWsBatched m=64 n=16 n_total=16 k=16 mma=64x16x16 cta_group=1 ws | "
       "R:float16,R:float16,S:bool"},
      {"CTA2 bank-batched A",
       Dense(Tmem("C", "float32", 128, 128), Halves("A", "float16", 128, 16), Shared("B", "float16", 64, 16),
             {{"cta_group", Any(int64_t{2})}}),
       "v2::tile::variant::MappedCta2BankedA m=128 n=64 n_total=128 k=16 mma=256x128x16 cta_group=2 | "
       "R:float16,R:float16,S:bool"},
      {"A in tensor memory", Dense(c_, Tmem("A", "float16", 128, 64), b_),
       "plain m=128 n=256 n_total=256 k=64 mma=128x256x16 cta_group=1 | R:float16,R:float16,S:bool"},
      {"config scalars, tf32 and an int32 accumulate flag",
       Dense(Tmem("C", "float32", 128, 64), Shared("A", "float32", 128, 32, 2), Shared("B", "float32", 64, 32, 2),
             {{"is_AB_tf32", Any(true)}, {"descI", tile_test::Imm("uint32", 7)}, {"pred", tile_test::Imm("int32", 1)},
              {"smem_desc", Any("hoist")}, {"mma_m", Any(int64_t{128})}, {"mma_n", Any(int64_t{64})}},
             tvm_test::Var("acc", "int32")),
       "plain m=128 n=64 n_total=64 k=32 mma=128x64x8 cta_group=1 | R:float32,R:float32,S:int32,S:uint32,S:int32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Facts(c.call), c.expected);
  }
  // Resolves the plain form once more because Facts prints neither the descriptor nor the
  // attributes.
  frontend::analyze::Result<ParsedTileCall> plain = Resolve(Dense(c_, a_, b_));
  ASSERT_TRUE(plain.ok());
  // The last size is the instruction's K of 16, not the operand extent of 64. The longer K is a
  // matter of repeated instructions, not of this descriptor.
  EXPECT_EQ(plain.value().gemm_async->instr_desc, DenseDescriptor("float16", 128, 256, 16));
  // No config was given, so the record must not gain attributes from defaults.
  EXPECT_TRUE(plain.value().attributes.empty());
}

// Covers scale factor rules: which dtype pairs are allowed, how many scale bytes an instruction
// takes, and when the scale IDs of the two operands must agree.
TEST_F(GemmAsync, BlockScaledForms) {
  // One row of 128 float8 elements or of 256 float4 elements is 1024 bits, so all four shared
  // operands use 128B atoms. N is cut to 128 here, which matches the 128 rows of each scale
  // region.
  Any a8 = Shared("A", "float8_e4m3fn", 128, 128, 4);
  Any b8 = Shared("B", "float8_e4m3fn", 128, 128, 4);
  Any c = Tmem("C", "float32", 128, 128);
  Any a4 = Shared("A", "float4_e2m1fn", 128, 256, 5);
  Any b4 = Shared("B", "float4_e2m1fn", 128, 256, 5);
  // k is the number of scales per row. In the first row K=128 with a block of 32 gives 4.
  auto e8m0 = [](std::string_view name, int64_t k, int64_t shift = 0) {
    return Scales(name, "float8_e8m0fnu", 128, k, shift);
  };
  // The float4 rows use blocks of 16, so K=64 needs 4 scales per row and K=256 needs 16.
  auto e4m3 = [](std::string_view name, int64_t k) { return Scales(name, "float8_e4m3fn", 128, k); };
  // Shared by the Unsupported rows. The Unmodeled refusal names the operation in another way and
  // is spelled out in full.
  const std::string prefix = "Unsupported: TilePrimitiveCall(gemm_async): ";
  struct Case {
    const char* name;
    Any call;
    std::string expected;
  };
  // K=128 in instructions of K=32 makes four steps. One byte per step gives IDs 0, 1, 2, 3, and a
  // start one byte later gives 1, 2, 3, 0. Unequal sequences are refused because one descriptor ID
  // serves both operands, but the same layouts pass once the caller supplies descI. With two
  // scales per row the stride is 0, which is accepted at byte 0 and refused at byte 1, since the
  // lowering leaves the ID at zero.
  const Case cases[] = {
      {"mxf8f6f4, one byte per step", Scaled(c, a8, b8, e8m0("SFA", 4), e8m0("SFB", 4)),
       "plain m=128 n=128 n_total=128 k=128 mma=128x128x32 cta_group=1 scale_block=32 scale_width=1 strides=1,1 | "
       "R:float8_e4m3fn,R:float8_e4m3fn,R:float8_e8m0fnu,R:float8_e8m0fnu,S:bool"},
      {"mxf4nvf4, four bytes in one cell",
       Scaled(c, Shared("A", "float4_e2m1fn", 128, 64, 5), Shared("B", "float4_e2m1fn", 128, 64, 5), e4m3("SFA", 4),
              e4m3("SFB", 4)),
       "plain m=128 n=128 n_total=128 k=64 mma=128x128x64 cta_group=1 scale_block=16 scale_width=4 strides=4,4 | "
       "R:float4_e2m1fn,R:float4_e2m1fn,R:float8_e4m3fn,R:float8_e4m3fn,S:bool"},
      {"mxf4nvf4 over K 256", Scaled(c, a4, b4, e4m3("SFA", 16), e4m3("SFB", 16)),
       "plain m=128 n=128 n_total=128 k=256 mma=128x128x64 cta_group=1 scale_block=16 scale_width=4 strides=4,4 | "
       "R:float4_e2m1fn,R:float4_e2m1fn,R:float8_e4m3fn,R:float8_e4m3fn,S:bool"},
      {"a scale stride of 0 at byte 0", Scaled(c, a8, b8, e8m0("SFA", 2), e8m0("SFB", 2)),
       "plain m=128 n=128 n_total=128 k=128 mma=128x128x32 cta_group=1 scale_block=32 scale_width=1 strides=0,0 | "
       "R:float8_e4m3fn,R:float8_e4m3fn,R:float8_e8m0fnu,R:float8_e8m0fnu,S:bool"},
      {"a scale stride of 0 at byte 1", Scaled(c, a8, b8, e8m0("SFA", 2, 1), e8m0("SFB", 2, 1)),
       prefix + "block-scale layout requires a nonzero scale ID where the typed tcgen05 lowering leaves the "
                "descriptor ID at zero"},
      {"SFA and SFB at different bytes", Scaled(c, a8, b8, e8m0("SFA", 4), e8m0("SFB", 4, 1)),
       prefix + "SFA/SFB layouts require different scale IDs; the typed tcgen05 descriptor carries one shared ID "
                "sequence ([\"int64(0)\", \"int64(1)\", \"int64(2)\", \"int64(3)\"] != [\"int64(1)\", \"int64(2)\", "
                "\"int64(3)\", \"int64(0)\"])"},
      {"different bytes with a descriptor given",
       Scaled(c, a8, b8, e8m0("SFA", 4), e8m0("SFB", 4, 1), {{"descI", tile_test::Imm("uint32", 0)}}),
       "plain m=128 n=128 n_total=128 k=128 mma=128x128x32 cta_group=1 scale_block=32 scale_width=1 strides=1,1 | "
       "R:float8_e4m3fn,R:float8_e4m3fn,R:float8_e8m0fnu,R:float8_e8m0fnu,S:bool,S:uint32"},
      {"mixed scale dtypes", Scaled(c, a4, b4, e4m3("SFA", 16), e8m0("SFB", 16)),
       prefix + "float4_e2m1fn block scaling requires matching SFA/SFB in [\"float8_e4m3fn\", \"float8_e8m0fnu\"], "
                "got float8_e4m3fn/float8_e8m0fnu"},
      {"float8 inputs with float8 scales", Scaled(c, a8, b8, e4m3("SFA", 4), e4m3("SFB", 4)),
       prefix + "float8_e4m3fn block scaling requires matching SFA/SFB in [\"float8_e8m0fnu\"], got "
                "float8_e4m3fn/float8_e4m3fn"},
      {"tf32 with block scaling", Scaled(c, a8, b8, e8m0("SFA", 4), e8m0("SFB", 4), {{"is_AB_tf32", Any(true)}}),
       prefix + "is_AB_tf32 is incompatible with block scaling"},
      {"shared scale factors",
       Scaled(c, a8, b8, Region(Buf("SFA", "float8_e8m0fnu", {128, 4}, "shared"), {128, 4}), e8m0("SFB", 4)),
       prefix + "block scale factors must reside in TMEM"},
      {"SFA rows short of M", Scaled(c, a8, b8, Scales("SFA", "float8_e8m0fnu", 64, 4), e8m0("SFB", 4)),
       prefix + "SFA rows must equal M and SFB rows must cover N: SFA=[64, 4], SFB=[128, 4], A rows=128, B rows=128"},
      {"float16 block scaling",
       Scaled(c, Shared("A", "float16", 128, 64), Shared("B", "float16", 128, 64), e8m0("SFA", 4), e8m0("SFB", 4)),
       "Unmodeled tile:vura.tile.gemm_async: TilePrimitiveCall(gemm_async): block-scaled lowering currently requires "
       "float8_e4m3fn or float4_e2m1fn A/B, got float16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Facts(c.call), c.expected);
  }
}

// The rows follow the order of the checks: call shape, scope and config first, then operands and
// shapes, then the limits of the instruction. A later row has to satisfy the earlier checks, or it
// would report the wrong refusal.
TEST_F(GemmAsync, RefusalsInCheckOrder) {
  // Used with a float8 B against a float16 A, so the call breaks two rules. The message about C
  // shows that its check runs before the A/B dtype comparison.
  Any local_c = Region(Buf("C", "float32", {128, 256}, "local"), {128, 256});
  // Rows run along TCol and columns along TLane. Element (0, 0) still lies at the origin, so the
  // first difference is at (0, 1), which lands on lane 1 and column 0 instead of lane 0 and column
  // 1.
  Any a_swapped = Region(Buf("A", "float16", {128, 64}, "tmem", TileOf({IterOf(128, 1, "TCol"), IterOf(64, 1, "TLane")})),
                         {128, 64});
  // B rows (N) of 2^62 over a K of 64.
  Any huge_b = tile_test::RegionOf(Buf("B", "float16", {256, 64}, "shared"),
                                   {tile_test::Imm("int64", 0), tile_test::Imm("int64", 0)},
                                   {tile_test::Imm("int64", int64_t{1} << 62), tile_test::Imm("int64", 64)});
  const std::string prefix = "Unsupported: TilePrimitiveCall(gemm_async): ";
  struct Case {
    const char* name;
    Any call;
    std::string expected;
  };
  // Many rows change one thing in a call that is otherwise accepted. The two-CTA weight-stationary
  // row has the shapes of the accepted two-CTA form plus one flag. The M 256 row has a C that fits
  // its operands, so only the limit on M is left to fail. For K 40, a 128B atom holds 64 float16
  // elements, and 40 is not a multiple of 64.
  const Case cases[] = {
      {"seven args", TileCall("gemm_async", {c_, a_, b_, Any(false), Any(false), Any(true), Any(true)}),
       prefix + "expected 6 dense or 8 block-scaled args, got 7"},
      {"warpgroup scope", Dense(c_, a_, b_, {}, Any(true), "warpgroup"),
       prefix + "requires thread or warp scope, got warpgroup"},
      {"CTA scope", Dense(c_, a_, b_, {}, Any(true), "cta"), prefix + "exec scope \"cta\" is not implemented"},
      {"another dispatch",
       TileCall("gemm_async", {c_, a_, b_, Any(false), Any(false), Any(true)}, {.scope = "warp", .dispatch = "wgmma"}),
       prefix + "unknown dispatch \"wgmma\""},
      {"unknown config keys", Dense(c_, a_, b_, {{"mma_k", Any(int64_t{16})}, {"swizzle", Any(int64_t{3})}}),
       prefix + "unsupported config keys [\"mma_k\", \"swizzle\"]"},
      {"descI of int32", Dense(c_, a_, b_, {{"descI", tile_test::Imm("int32", 1)}}),
       prefix + "descI must be a uint32 scalar"},
      {"pred of float32", Dense(c_, a_, b_, {{"pred", tile_test::F32(1.0)}}),
       prefix + "pred must be a bool or integer scalar"},
      {"smem_desc eager", Dense(c_, a_, b_, {{"smem_desc", Any("eager")}}), prefix + "unsupported smem_desc \"eager\""},
      {"scalar B", TileCall("gemm_async", {c_, a_, Any(1.0), Any(false), Any(false), Any(true)}, {.scope = "thread"}),
       prefix + "A and B must be buffer regions"},
      {"C in registers", Dense(local_c, a_, Shared("B", "float8_e4m3fn", 256, 128, 4)),
       prefix + "C must be float32 TMEM"},
      {"A/B dtypes differ", Dense(c_, a_, Shared("B", "bfloat16", 256, 64)),
       prefix + "A/B dtype mismatch float16 != bfloat16"},
      {"B in tensor memory", Dense(c_, a_, Tmem("B", "float16", 256, 64)),
       prefix + "expected A in SMEM/TMEM and B in SMEM, got shared/tmem"},
      {"a float32 accumulate flag", Dense(c_, a_, b_, {}, tvm_test::Var("acc", "float32")),
       prefix + "accum must be a bool or integer scalar"},
      {"cta_group 3", Dense(c_, a_, b_, {{"cta_group", Any(int64_t{3})}}), prefix + "cta_group must be 1 or 2, got 3"},
      {"batched C of the wrong width",
       Dense(Halves("C", "float32", 64, 16), Halves("A", "float16", 64, 16), Shared("B", "float16", 16, 16)),
       prefix + "batched weight-stationary C must be [2,M,N/2], got C=[2, 64, 16], A=[2, 64, 16], B=[16, 16]"},
      {"CTA2 with A in shared memory",
       Dense(Tmem("C", "float32", 128, 128),
             Region(Buf("A", "float16", {2, 128, 16}, "shared"), {2, 128, 16}), Shared("B", "float16", 64, 16),
             {{"cta_group", Any(int64_t{2})}}),
       prefix + "the CTA2 bank-batched A form requires TMEM A and transA=False"},
      {"C not M x N", Dense(Tmem("C", "float32", 128, 128), a_, b_),
       prefix + "C shape [128, 128] does not match [128, 256] for cta_group=1"},
      {"K differs", Dense(c_, a_, Shared("B", "float16", 256, 32)), prefix + "K mismatch 64 != 32"},
      {"weight-stationary with two CTAs",
       Dense(Tmem("C", "float32", 128, 512), a_, b_, {{"cta_group", Any(int64_t{2})}, {"weight_stationary", Any(true)}}),
       prefix + "tcgen05.mma.ws requires cta_group=1"},
      {"M 256 with two CTAs",
       Dense(Tmem("C", "float32", 256, 512), Shared("A", "float16", 256, 64), b_, {{"cta_group", Any(int64_t{2})}}),
       prefix + "typed TCGEN ABI supports M=64 or M=128, got 256"},
      {"transposed A in tensor memory",
       Dense(c_, Tmem("A", "float16", 64, 128), b_, {}, Any(true), "thread", true),
       prefix + "transA must be False when A resides in TMEM"},
      {"A in tensor memory with rows and columns swapped", Dense(c_, a_swapped, b_),
       "Unmodeled tile:vura.tile.gemm_async: TilePrimitiveCall(gemm_async): TMEM A layout does not match the "
       "instruction ABI at logical (0, 1); expected TLane/TCol offsets (0, 1) from the slice origin"},
      {"float8_e5m2 is not modelled", Dense(c_, Shared("A", "float8_e5m2", 128, 128, 4),
                                            Shared("B", "float8_e5m2", 256, 128, 4)),
       "Unmodeled tile:vura.tile.gemm_async: TilePrimitiveCall(gemm_async): dense dtype float8_e5m2 is not "
       "implemented"},
      {"float16 K 40", Dense(c_, Shared("A", "float16", 128, 40), Shared("B", "float16", 256, 40)),
       "Unmodeled tile:vura.tile.gemm_async: TilePrimitiveCall(gemm_async): A shared shape [128, 40] cannot tile "
       "128B descriptor atoms (requires rows multiple of 8 and contiguous extent multiple of 64)"},
      {"mma_m disagrees", Dense(c_, a_, b_, {{"mma_m", Any(int64_t{64})}}),
       prefix + "mma_m=64 disagrees with the descriptor geometry inferred from the operands (128)"},
      // N x cta_group and 2N run on the user's extents: 2 x 2^62 has no
      // signed 64-bit value.
      {"two CTAs over an N of 2^62", Dense(c_, a_, huge_b, {{"cta_group", Any(int64_t{2})}}),
       prefix + "tile extents exceed the signed 64-bit range"},
      {"CTA2 bank-batched A over an N of 2^62",
       Dense(Tmem("C", "float32", 128, 128), Halves("A", "float16", 128, 64), huge_b, {{"cta_group", Any(int64_t{2})}}),
       prefix + "tile extents exceed the signed 64-bit range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // If a refused call were accepted after a change, the mismatch would show its facts line in
    // place of the message.
    EXPECT_EQ(Facts(c.call), c.expected);
  }
}

// Tests the choice of instruction size directly, without operands or layouts, so sizes can be
// tried that no call above uses.
TEST(GemmAsyncInstruction, TileTable) {
  struct Case {
    int64_t m, n, cta_group;
    std::string expected;
  };
  // M is multiplied by cta_group: 64 with two CTAs gives 128. N is cut into equal parts of at most
  // 256 that are multiples of 8: 512 gives 256, and 264 gives 88, because its half, 132, is not a
  // multiple of 8. N=12 has no such part, and a total M of 96 is refused.
  const Case cases[] = {
      {128, 256, 1, "128x256"}, {64, 256, 1, "64x256"},   {128, 256, 2, "256x256"}, {64, 128, 2, "128x128"},
      {128, 512, 1, "128x256"}, {128, 264, 1, "128x88"},  {128, 48, 1, "128x48"},
      {128, 12, 1, "Unsupported: TilePrimitiveCall(gemm_async): N cannot be tiled by a legal TCGEN descriptor: N=12, "
                   "minimum=8"},
      {96, 64, 1, "Unsupported: TilePrimitiveCall(gemm_async): total M cannot be tiled by a legal TCGEN descriptor: "
                  "M=96, cta_group=1, total=96"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + " cta_group " + std::to_string(c.cta_group));
    // The last argument is the smallest step for N, 8 for one CTA and 16 for two. The refusal for
    // N=12 prints it as its minimum.
    auto tile = gemm::tcgen_instruction_tile(c.m, c.n, c.cta_group, c.cta_group == 1 ? 8 : 16);
    // Success and failure become one string, so a size pair and a refusal can stand in the same
    // column of the table.
    EXPECT_EQ(tile.ok() ? std::to_string(tile.value().first) + "x" + std::to_string(tile.value().second)
                        : FailureText(tile.failure()),
              c.expected);
  }
}

// Bool and integer dtypes count as predicates and floating point ones do not, the same split that
// the pred and accumulate refusals describe.
TEST(GemmAsyncInstruction, PredicateDtypes) {
  for (const char* dtype : {"bool", "int32", "uint8", "int64"}) EXPECT_TRUE(gemm::is_predicate_dtype(dtype)) << dtype;
  for (const char* dtype : {"float32", "float16", ""}) EXPECT_FALSE(gemm::is_predicate_dtype(dtype)) << dtype;
}

}  // namespace
}  // namespace gemm_async_test
