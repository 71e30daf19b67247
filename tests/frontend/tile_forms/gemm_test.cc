// The warp MMA gemm: the call's checks in order, the choice between the
// k16 and k8 instructions, and the fragment layout proof of each role
// (lanes, register slots relative to one base per instruction tile, and
// tiles whose registers overlap).
#include <gtest/gtest.h>

#include "frontend/analyze/tile_forms/gemm.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "host_values.h"
#include "tile_values.h"

namespace gemm_test {
namespace {

using namespace frontend::analyze::tile_forms;
using frontend_test::FailureText;
using frontend_test::IterOf;
using frontend_test::TileOf;
using tile_test::Any;
using tile_test::Buf;
using tile_test::CallParts;
using tile_test::Region;
using tile_test::TileCall;

using Case = tile_test::ResolveCase;
using Iters = std::vector<Any>;

// Row-major iterators of the fixed fragments (outermost first) over a
// [rows, cols] buffer of `tiles_down` x `tiles_across` instruction tiles;
// `tile_stride` is the register distance between neighbouring tiles along
// a row of tiles (the registers per lane when the tiles are packed).
Iters AccumulatorIters(int64_t tiles_down, int64_t tiles_across, int64_t tile_stride = 4) {
  // Within a tile, element (r, c) is on lane 4 * (r % 8) + c / 2 in register 2 * (r / 8) + c % 2.
  // For (9, 3) that is lane 4 + 1 = 5 and register 2 + 1 = 3. A tile therefore uses four registers
  // per lane, and a tile_stride below 4 makes neighbours overlap.
  return {IterOf(tiles_down, tile_stride * tiles_across, "m"), IterOf(2, 2, "m"), IterOf(8, 4, "laneid"),
          IterOf(tiles_across, tile_stride, "m"), IterOf(4, 1, "laneid"), IterOf(2, 1, "m")};
}
// A (m x k) stored row-major, or its k x m transpose; tiles `spacing`
// registers apart along K (0: packed).
Iters AIters(int64_t m, int64_t k, int64_t kstep, bool transposed = false, int64_t spacing = 0) {
  // A 16 x kstep tile spread over 32 lanes takes kstep / 2 registers per lane: 8 for k16, 4 for
  // k8. The divisions assume that m is a multiple of 16 and k a multiple of kstep.
  const int64_t regs = spacing > 0 ? spacing : kstep / 2, tiles_k = k / kstep;
  Iters rows = {IterOf(m / 16, regs * tiles_k, "m"), IterOf(2, 2, "m"), IterOf(8, 4, "laneid")};
  // Element (r, c) of a k16 tile is on lane 4 * (r % 8) + (c % 8) / 2 in register 4 * (c / 8) + 2
  // * (r / 8) + c % 2. For (9, 11) that is lane 5, register 4 + 2 + 1 = 7.
  Iters cols = {IterOf(tiles_k, regs, "m"), IterOf(kstep / 8, 4, "m"), IterOf(4, 1, "laneid"), IterOf(2, 1, "m")};
  // Iterator order is storage order, outermost first. Transposing only moves the K iterators to
  // the front; strides and axes stay, so each logical element keeps its lane and register.
  Iters out = transposed ? cols : rows;
  for (const Any& iter : transposed ? rows : cols) out.push_back(iter);
  return out;
}
// B (k x n) stored row-major.
Iters BIters(int64_t k, int64_t n, int64_t kstep) {
  // A kstep x 8 tile over 32 lanes takes kstep / 4 registers per lane: 4 for k16, 2 for k8.
  const int64_t regs = kstep / 4, tiles_n = n / 8;
  // Row r, column c of a tile is on lane 4 * (c % 8) + (r % 8) / 2 in register 2 * (r / 8) + r %
  // 2. For (11, 3) that is lane 12 + 1 = 13, register 3.
  return {IterOf(k / kstep, regs * tiles_n, "m"), IterOf(kstep / 8, 2, "m"), IterOf(4, 1, "laneid"),
          IterOf(2, 1, "m"), IterOf(tiles_n, regs, "m"), IterOf(8, 4, "laneid")};
}

Any Local(std::string_view name, std::string_view dtype, int64_t rows, int64_t cols, Iters iters) {
  return Region(Buf(name, dtype, {rows, cols}, "local", TileOf(std::move(iters))), {rows, cols});
}

// Builds complete gemm calls from matching fragments, so that a test can spoil one operand or
// argument and leave the rest valid.
class Gemm : public tile_test::TileContext, public ::testing::Test {
 protected:
  struct Operands {
    Any d, a, b, c;
  };
  // D = A B + C for M x N x K with fragments of instruction K `kstep`.
  static Operands Fragments(int64_t m, int64_t n, int64_t k, int64_t kstep, std::string_view in = "float16") {
    // C and D share the accumulator layout, which does not depend on K; only A and B change with
    // kstep.
    return {Local("D", "float32", m, n, AccumulatorIters(m / 16, n / 8)),
            Local("A", in, m, k, AIters(m, k, kstep)), Local("B", in, k, n, BIters(k, n, kstep)),
            Local("C", "float32", m, n, AccumulatorIters(m / 16, n / 8))};
  }
  // The defaults make a valid call with alpha 1 and beta 1. trans_b is fixed to false, so no call
  // built here transposes B.
  static Any Call(const Operands& o, CallParts parts = {}, Any trans_a = Any(false), Any alpha = Any(1.0),
                  Any beta = Any(1.0)) {
    return TileCall("gemm", {o.d, o.a, o.b, o.c, trans_a, Any(false), alpha, beta}, std::move(parts));
  }
  TileRegion Parsed(const Any& region) const {
    return std::get<TileRegion>(parse::operand(ctx_.analyzer, region, "r").value());
  }
};

// The tail shared by the float16 summaries; cases with another dtype, transpose flag or beta spell
// theirs out.
constexpr const char* kF16Attrs = "input_dtype=float16,trans_a=false,trans_b=false,beta=1";

// k16 is tried before k8, and k8 is chosen when K is not a multiple of 16 or when the k16 fragment
// proof fails.
TEST_F(Gemm, ChoosesTheInstructionKStep) {
  // k8 tiles 8 registers apart: no two of them form one k16 fragment.
  Operands k8_only = Fragments(16, 8, 32, 8);
  // Column 8 lands in register 8, where a k16 fragment needs register 4. Packed k8 tiles would put
  // it in register 4 and be taken as k16, so the gap is what forces k8. B needs no change.
  k8_only.a = Local("A", "float16", 16, 32, AIters(16, 32, 8, false, 8));
  Operands k24 = Fragments(16, 8, 24, 8);
  // 12 / 8 rounds down to one tile, so these layouts hold fewer elements than the buffers. That
  // has no effect here: neither k-step divides 12, and the expected text names no rejected
  // candidate.
  Operands k12 = Fragments(16, 8, 12, 8);
  Operands transposed = Fragments(32, 16, 16, 16);
  // The logical A is 32 x 16 but the buffer is 16 x 32. The same operands serve two cases, and
  // only the one that sets the transpose flag resolves.
  transposed.a = Local("A", "float16", 16, 32, AIters(32, 16, 16, true));
  Operands bf16 = Fragments(16, 8, 16, 16, "bfloat16");
  const Case cases[] = {
      {"m16n8k16", Call(Fragments(16, 8, 16, 16)),
       std::string("warp | R:float16,R:float16,R:float32 | m=16,n=8,k=16,mma_k=16,") + kF16Attrs},
      {"two k16 steps over a 32 x 16 tile", Call(Fragments(32, 16, 32, 16)),
       std::string("warp | R:float16,R:float16,R:float32 | m=32,n=16,k=32,mma_k=16,") + kF16Attrs},
      {"K 32 laid out for k8 only", Call(k8_only),
       std::string("warp | R:float16,R:float16,R:float32 | m=16,n=8,k=32,mma_k=8,") + kF16Attrs},
      {"K 24 tries only k8", Call(k24),
       std::string("warp | R:float16,R:float16,R:float32 | m=16,n=8,k=24,mma_k=8,") + kF16Attrs},
      {"K 12 has no candidate", Call(k12),
       "Unsupported: TilePrimitiveCall(gemm): no mma.sync.m16n8k{16,8} instruction matches M=16, N=8, K=12, "
       "D/A/B/C=[\"float32\", \"float16\", \"float16\", \"float32\"]"},
      {"transposed A stored K x M", Call(transposed, {}, Any(true)),
       "warp | R:float16,R:float16,R:float32 | m=32,n=16,k=16,mma_k=16,input_dtype=float16,trans_a=true,"
       "trans_b=false,beta=1"},
      {"transposed A read untransposed", Call(transposed),
       "Unsupported: TilePrimitiveCall(gemm): inconsistent logical matrix shapes after transpose normalization: "
       "D=[32, 16], A=[16, 32], B=[16, 16], C=[32, 16], transpose_A=false, transpose_B=false"},
      {"bfloat16 and beta 0 at CTA scope", Call(bf16, {.scope = "cta"}, Any(false), Any(1.0), Any(0.0)),
       "cta | R:bfloat16,R:bfloat16,R:float32 | m=16,n=8,k=16,mma_k=16,input_dtype=bfloat16,trans_a=false,"
       "trans_b=false,beta=0"},
  };
  Check(cases);
}

// Each k-step tried proves the fragments of all four operands (1024
// elements of a 16 x 8 x 32 gemm) and spends the call's budget first: a
// layout only k8 fits pays for the k16 attempt too.
TEST_F(Gemm, FragmentProofsSpendTheCallBudgetPerKStep) {
  Operands k8_only = Fragments(16, 8, 32, 8);
  k8_only.a = Local("A", "float16", 16, 32, AIters(16, 32, 8, false, 8));
  // The elements are 128 for D, 128 for C, 16 * 32 = 512 for A and 32 * 8 = 256 for B, 1024 in
  // all, at 8 units each and for two k-steps. The refusal names the k8 proof because the k16
  // attempt has been paid for by then.
  const tile_test::BudgetCase cases[] = {
      {"k16 then k8", 2 * 1024 * 8, [&] { return Summary(Call(k8_only)); },
       std::string("warp | R:float16,R:float16,R:float32 | m=16,n=8,k=32,mma_k=8,") + kF16Attrs,
       "TilePrimitiveCall(gemm): m16n8k8 fragment proofs of 1024 elements", ""},
  };
  tile_test::CheckBudget(ctx_, cases);
}

// Where a call breaks several rules, the expected text shows which check comes first: seven args
// at thread scope is reported as a wrong count, not a wrong scope.
TEST_F(Gemm, RefusalsInCheckOrder) {
  // Each variant below starts as a copy of these valid operands, so its refusal comes from what
  // was changed.
  Operands ok = Fragments(16, 8, 16, 16);
  Operands mixed = ok;
  mixed.b = Local("B", "bfloat16", 16, 8, BIters(16, 8, 16));
  Operands shared = ok;
  shared.c = Region(Buf("C", "float32", {16, 8}, "shared"), {16, 8});
  Operands column = ok;
  // The unit axis is dropped when the region is parsed, which is why the message lists A as [16]
  // and the rank check refuses it.
  column.a = Region(Buf("A", "float16", {16, 1}, "local"), {16, 1});
  Operands narrow = ok;
  narrow.b = Region(Buf("B", "float16", {16, 4}, "local"), {16, 4});
  // C and D shrink together with B, so the shapes agree and N = 4 reaches the divisibility check.
  // None of the three has a layout, since that check comes before any layout proof.
  narrow.c = narrow.d = Region(Buf("C", "float32", {16, 4}, "local"), {16, 4});
  const std::string prefix = "Unsupported: TilePrimitiveCall(gemm): ";
  const Case cases[] = {
      {"seven args", TileCall("gemm", {ok.d, ok.a, ok.b, ok.c, Any(false), Any(false), Any(1.0)}, {.scope = "thread"}),
       prefix + "expected 8 args, got 7"},
      {"nine args", TileCall("gemm", {ok.d, ok.a, ok.b, ok.c, Any(false), Any(false), Any(1.0), Any(1.0), Any(1.0)}),
       prefix + "expected 8 args, got 9"},
      {"thread scope", Call(ok, {.scope = "thread"}), prefix + "requires warp, warpgroup, or CTA scope, got thread"},
      {"cluster scope", Call(ok, {.scope = "cluster"}), prefix + "exec scope \"cluster\" is not implemented"},
      {"named dispatch accepted", Call(ok, {.dispatch = "mma.m16n8k*"}),
       std::string("warp | R:float16,R:float16,R:float32 | m=16,n=8,k=16,mma_k=16,") + kF16Attrs},
      {"other dispatch", Call(ok, {.dispatch = "wgmma"}), prefix + "unknown dispatch \"wgmma\""},
      {"any config key", Call(ok, {.config = {{"mma_k", Any(int64_t{16})}}}),
       prefix + "unsupported config keys [\"mma_k\"]"},
      {"scalar C", TileCall("gemm", {ok.d, ok.a, ok.b, Any(1.0), Any(false), Any(false), Any(1.0), Any(1.0)}),
       prefix + "A, B, and C must be buffer regions"},
      {"shared C", Call(shared), prefix + "mma.m16n8k* requires local D, A, B, and C"},
      {"mixed inputs", Call(mixed),
       prefix + "mma.m16n8k* requires matching float16 or bfloat16 A/B with float32 C/D, got "
                "D/A/B/C=[\"float32\", \"float16\", \"bfloat16\", \"float32\"]"},
      {"transpose flag as an int", Call(ok, {}, Any(int64_t{1})),
       "Unsupported: TilePrimitiveCall(gemm.transpose_A): expected a static bool, got 1"},
      {"alpha 2", Call(ok, {}, Any(false), Any(int64_t{2})), prefix + "mma.m16n8k* requires alpha=1, got 2.0"},
      {"beta 0.5", Call(ok, {}, Any(false), Any(1.0), Any(0.5)),
       prefix + "mma.m16n8k* requires beta in {0, 1}, got 0.5"},
      {"a 16 x 1 operand", Call(column),
       prefix + "mma.m16n8k* requires rank-2 D/A/B/C regions, got [[16, 8], [16], [16, 8], [16, 8]]"},
      {"N of 4", Call(narrow), prefix + "mma.m16n8k* requires M divisible by 16 and N divisible by 8, got M=16, N=4"},
  };
  Check(cases);
}

// Calls the fragment proof directly, with the role, size and k-step given, to see the reason for
// each refusal that instruction selection would otherwise fold into its own message.
TEST_F(Gemm, FragmentLayoutProof) {
  auto region = [&](Iters iters, int64_t rows = 16, int64_t cols = 8, std::string_view dtype = "float32") {
    return Parsed(Local("R", dtype, rows, cols, std::move(iters)));
  };
  Iters swapped_lanes = AccumulatorIters(1, 1);
  // Extents move along with strides, so column 2 goes to lane 4 instead of lane 1. Columns 0 and 1
  // still fit, which makes (0, 2) the first mismatch.
  std::swap(swapped_lanes[2], swapped_lanes[4]);
  Iters slots_across = AccumulatorIters(1, 1);
  // Exchanges the strides of the two register iterators: column 1 now sits in register 2, where
  // slot 1 is expected, while the lanes stay right.
  slots_across[1] = IterOf(2, 1, "m");
  slots_across[5] = IterOf(2, 2, "m");
  const std::string prefix = "Unsupported: TilePrimitiveCall(gemm): ";
  struct Proof {
    const char* name;
    TileRegion region;
    std::string role;
    int64_t rows, cols, kstep;
    std::string expected;  // "*" stands for the host's text of a layout expression
  };
  // Tiles 2 registers apart overlap because tile 0 uses registers 0 to 3 and tile 1 starts at 2.
  // The replicated region is 32 elements, not 16 x 8, yet the replica axes are what gets reported.
  // The last two cases expect the host's own error text for a layout the proof cannot read.
  const Proof cases[] = {
      {"packed accumulator tiles", region(AccumulatorIters(2, 2), 32, 16), "D", 32, 16, 16, "ok"},
      {"tiles 4 registers apart", region(AccumulatorIters(2, 1, 4), 32, 8), "C", 32, 8, 16, "ok"},
      {"tiles 2 registers apart alias", region(AccumulatorIters(2, 1, 2), 32, 8), "C", 32, 8, 16,
       prefix + "C instruction tiles (0, 0) and (1, 0) may alias the same physical registers for mma.sync.m16n8k16"},
      {"lanes transposed", region(swapped_lanes), "D", 16, 8, 16,
       prefix + "D fragment layout does not match fixed mma.sync.m16n8k16 ABI at logical (0, 2): expected laneid=1, "
                "got *"},
      {"slots out of order", region(slots_across), "D", 16, 8, 16,
       prefix + "D fragment layout does not match fixed mma.sync.m16n8k16 ABI at logical (0, 1): register slot * "
                "is not ABI slot 1 relative to one fragment base"},
      {"spaced k8 A read as k16", region(AIters(16, 32, 8, false, 8), 16, 32, "float16"), "A", 16, 32, 16,
       prefix + "A fragment layout does not match fixed mma.sync.m16n8k16 ABI at logical (0, 8): register slot * "
                "is not ABI slot 4 relative to one fragment base"},
      {"packed k8 A is a k16 A", region(AIters(16, 32, 8), 16, 32, "float16"), "A", 16, 32, 16, "ok"},
      {"replicated lanes", Parsed(Region(Buf("R", "float32", {32}, "local", tile_test::LaneLayout(32, 2)), {32})),
       "D", 16, 8, 16,
       prefix + "D fragment layout has replica axes, which mma.sync.m16n8k16 does not support"},
      {"a thread axis other than laneid",
       region({IterOf(16, 8, "m"), IterOf(8, 1, "tid_in_wg")}), "D", 16, 8, 8,
       prefix + "D fragment layout must map exactly to laneid and m for mma.sync.m16n8k8, got [\"m\", \"tid_in_wg\"]"},
      {"no layout", Parsed(Region(Buf("R", "float32", {16, 8}), {16, 8})), "D", 16, 8, 16,
       "Host ValueError: 'NoneType' object has no attribute 'canonicalize'"},
      {"a composed layout",
       Parsed(Region(Buf("R", "float32", {16, 8}, "local", frontend_test::ComposeOf(TileOf(AccumulatorIters(1, 1)), 0, 1, 1)),
                     {16, 8})),
       "D", 16, 8, 16, "Host ValueError: 'ComposeLayout' object has no attribute 'replica'"},
  };
  for (const Proof& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string actual =
        FailureText(gemm::validate_m16n8_fragment_layout(c.region, c.role, c.rows, c.cols, c.kstep, false));
    // Only the first star is treated as a wildcard, so an expected text here must not contain a
    // literal one such as "m16n8k*".
    const size_t star = c.expected.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(actual, c.expected);
      continue;
    }
    // The size condition keeps the matched head and tail from overlapping and makes the star stand
    // for at least two characters of host text.
    EXPECT_TRUE(actual.starts_with(c.expected.substr(0, star)) && actual.ends_with(c.expected.substr(star + 1)) &&
                actual.size() > c.expected.size())
        << actual;
  }
}

TEST_F(Gemm, AliasingTilesRejectEveryCandidate) {
  Operands aliased = Fragments(32, 8, 16, 16);
  // With one tile across, the second tile down starts 2 registers after the first, inside its four
  // registers.
  aliased.d = Local("D", "float32", 32, 8, AccumulatorIters(2, 1, 2));
  // K = 16 suits both k-steps and the overlap does not depend on K, so both attempts fail. The
  // message quotes the first one, k16.
  Check(std::vector<Case>{
      {"aliased D", Call(aliased),
       "Unsupported: TilePrimitiveCall(gemm): no mma.sync.m16n8k{16,8} instruction matches M=32, N=8, K=16, "
       "D/A/B/C=[\"float32\", \"float16\", \"float16\", \"float32\"]; first rejected candidate: "
       "TilePrimitiveCall(gemm): D instruction tiles (0, 0) and (1, 0) may alias the same physical registers for "
       "mma.sync.m16n8k16"}});
}

}  // namespace
}  // namespace gemm_test
