// The tcgen05 MMA instruction of a gemm_async call: the instruction tile
// whose repeated issue covers the accumulator, the kind and K step from the
// operand dtypes, the host-independent shape check and the 32-bit
// instruction descriptor; for the block-scaled kinds also the scale-factor
// layouts and the one scale-factor id sequence both operands must share.
#include <algorithm>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/tile_forms/coordinates.h"
#include "frontend/analyze/tile_forms/gemm.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/analyze/tile_forms/tcgen_layout.h"
#include "frontend/emit/tcgen05/tcgen_descriptor.h"
#include "frontend/quote.h"
#include "support/checked_int.h"

namespace frontend::analyze::tile_forms::gemm {
namespace {

using parse::tile_refusal;
namespace descriptor = emit::tcgen_descriptor;

// Rows are looked up by A's dtype alone. float32 has no row, so it is accepted only through the
// TF32 branch of dense_gemm_async_instruction, which sets its kind and K step by hand.
struct DenseKind {
  std::string_view dtype;
  std::string_view kind;
  int64_t k_step;
};
constexpr DenseKind kDenseKinds[] = {
    {"float16", "f16", 16},
    {"bfloat16", "f16", 16},
    {"float8_e4m3fn", "f8f6f4", 32},
};

// A row is keyed by the pair of dtype and scale_dtype, since float4_e2m1fn appears twice and its
// scale dtype decides between mxf4 and mxf4nvf4. Each pair must stay unique, because lookups take
// the first match.
struct BlockScaledKind {
  std::string_view dtype;
  std::string_view scale_dtype;
  std::string_view kind;
  int64_t k_step;
  // Not used in any check here; it is only handed on in GemmAsyncScaleNumbers.
  int64_t scale_block;
  // Passed to the SFA and SFB layout proofs, and a width of 4 also makes validate_shared_scale_ids
  // demand zero ids.
  int64_t scale_width;
};
constexpr BlockScaledKind kBlockScaledKinds[] = {
    {"float8_e4m3fn", "float8_e8m0fnu", "mxf8f6f4", 32, 32, 1},
    {"float4_e2m1fn", "float8_e8m0fnu", "mxf4", 64, 32, 2},
    {"float4_e2m1fn", "float8_e4m3fn", "mxf4nvf4", 64, 16, 4},
};

// Both the smallest instruction N and its granularity: 8 columns for a single CTA, 16 otherwise.
int64_t n_step(int64_t cta_group) { return cta_group == 1 ? 8 : 16; }

// For example, form "dense", k 24 and step 16 give "dense K=24 is not divisible by MMA_K=16".
std::string k_refusal(std::string_view form, int64_t k, int64_t step) {
  return std::string(form) + " K=" + std::to_string(k) + " is not divisible by MMA_K=" + std::to_string(step);
}

// The ids' host texts, quoted, in list notation.
Result<std::string> id_list(const std::vector<tvm::ir::PrimExpr>& ids) {
  // The first id whose text cannot be produced ends the listing with that failure, so a caller
  // never sees a partial list.
  std::vector<std::string> texts;
  for (const tvm::ir::PrimExpr& id : ids) {
    Result<std::string> text = repr_text(id);
    if (!text.ok()) return std::move(text).failure();
    texts.push_back(std::move(text).value());
  }
  return quoted_list(texts);
}

}  // namespace

// Picks the largest legal M and N that divide the work evenly. m is the extent per CTA, so M is
// chosen on m * cta_group and the returned M spans the whole group. With m=192 and one CTA, 192 %
// 128 is 64, so M falls back to 64; with m=64 and two CTAs the total is 128, which misses 256 and
// takes 128.
Result<std::pair<int64_t, int64_t>> tcgen_instruction_tile(int64_t m, int64_t n, int64_t cta_group, int64_t step) {
  int64_t total = 0;
  try {
    // The checked product throws on overflow; catching it here turns huge extents into an ordinary
    // refusal instead of an exception leaving the analysis.
    total = support::checked::mul(m, cta_group);
  } catch (const support::checked::IntegerOverflow&) {
    return tile_refusal(kGemmAsyncOp, "tile extents exceed the signed 64-bit range");
  }
  const int64_t preferred = cta_group == 1 ? 128 : 256;
  const int64_t fallback = cta_group == 1 ? 64 : 128;
  int64_t mma_m = 0;
  // The larger tile is tried first, so the accumulator is covered with as few instructions along M
  // as the two choices allow.
  if (total % preferred == 0) {
    mma_m = preferred;
  } else if (total % fallback == 0) {
    mma_m = fallback;
  } else {
    return tile_refusal(kGemmAsyncOp, "total M cannot be tiled by a legal TCGEN descriptor: M=" + std::to_string(m) +
                                 ", cta_group=" + std::to_string(cta_group) + ", total=" + std::to_string(total));
  }
  // An N that already fits is issued as one instruction column, without searching for a divisor.
  if (n <= 256 && n % step == 0) return std::pair{mma_m, n};
  // Counting down from 256 makes the first hit the largest usable divisor: n=320 with step 8 or 16
  // yields 160. Since 256 is a multiple of both steps, each candidate is a multiple of the step
  // too, so an n that is not one, such as 20 with step 8, divides by none and is refused.
  for (int64_t candidate = 256; candidate >= step; candidate -= step) {
    if (n % candidate == 0) return std::pair{mma_m, candidate};
  }
  return tile_refusal(kGemmAsyncOp, "N cannot be tiled by a legal TCGEN descriptor: N=" + std::to_string(n) +
                               ", minimum=" + std::to_string(step));
}

// Settles kind and K step first, then the M and N tile, then checks the complete shape, and
// encodes only a shape that passed. The result carries no scale numbers, and its first member is
// false to mark the dense form.
Result<GemmAsyncInstruction> dense_gemm_async_instruction(bool is_ab_tf32, const GemmAsyncOperands& operands,
                                                          const GemmAsyncGeometry& geometry) {
  const std::string& dtype = operands.a.dtype;
  std::string_view kind;
  int64_t k_step = 0;
  int64_t cta_group = geometry.cta_group;
  // These are the format names written to the descriptor, kept apart from the operands' dtypes
  // because TF32 replaces them. B's dtype plays no part in choosing the row below; it only reaches
  // the descriptor through b_format.
  std::string a_format = operands.a.dtype, b_format = operands.b.dtype;
  if (is_ab_tf32) {
    if (geometry.cta_group != 1) return tile_refusal(kGemmAsyncOp, "TF32 lowering currently requires cta_group=1");
    if (dtype != "float32") return tile_refusal(kGemmAsyncOp, "is_AB_tf32 requires float32 A/B operands");
    // TF32 steps K by 8, so K=40 passes as five steps while K=20 is refused.
    if (geometry.k % 8 != 0) return tile_refusal(kGemmAsyncOp, k_refusal("TF32", geometry.k, 8));
    kind = "tf32";
    k_step = 8;
    cta_group = 1;
    // The operands stay float32 in memory; only the descriptor is told to read them as tf32.
    a_format = b_format = "tf32";
  } else {
    const DenseKind* row = std::find_if(std::begin(kDenseKinds), std::end(kDenseKinds),
                                        [&](const DenseKind& r) { return r.dtype == dtype; });
    // A dtype without a row is reported as an unmodeled form, while a known dtype with an unusable
    // K is a refusal. Keep the two apart, since callers can tell these failures from each other.
    if (row == std::end(kDenseKinds)) {
      return parse::unmodeled_tile_form(kGemmAsyncOp, "TilePrimitiveCall(gemm_async): dense dtype " + dtype +
                                                 " is not implemented");
    }
    kind = row->kind;
    k_step = row->k_step;
    if (geometry.k % k_step != 0) return tile_refusal(kGemmAsyncOp, k_refusal("dense", geometry.k, k_step));
  }
  // This relies on cta_group and k_step having been settled by one of the branches above.
  Result<std::pair<int64_t, int64_t>> tile =
      tcgen_instruction_tile(geometry.m, geometry.n_total, cta_group, n_step(cta_group));
  if (!tile.ok()) return std::move(tile).failure();
  const auto [mma_m, mma_n] = tile.value();
  if (auto failure = descriptor::validate_tcgen05_instruction_shape(kind, cta_group, mma_m, mma_n, k_step, false)) {
    return *std::move(failure);
  }
  descriptor::DenseInstrFields fields;
  fields.d_dtype = "float32";
  fields.a_dtype = a_format;
  fields.b_dtype = b_format;
  fields.m = mma_m;
  fields.n = mma_n;
  fields.k = k_step;
  fields.transpose_a = operands.trans_a;
  fields.transpose_b = operands.trans_b;
  fields.cta_group = cta_group;
  Result<uint64_t> encoded = descriptor::encode_dense_instr_descriptor_fields(fields);
  if (!encoded.ok()) return std::move(encoded).failure();
  return GemmAsyncInstruction{false, {}, k_step, mma_m, mma_n, static_cast<int64_t>(encoded.value())};
}

// The checks run in a needed order: dtype, matching scale dtypes, TMEM scope, rank, rows, K, tile,
// then the layout proofs. Later steps index the shapes and dereference the table row on the
// strength of earlier ones.
Result<GemmAsyncInstruction> block_scaled_gemm_async_instruction(const Ctx& ctx, bool has_desc_i,
                                                                 const GemmAsyncOperands& operands,
                                                                 const GemmAsyncGeometry& geometry) {
  const std::string& dtype = operands.a.dtype;
  // Both scale-factor regions must be present before this is called; they are dereferenced without
  // a test.
  const TileRegion& sfa = *operands.sfa;
  const TileRegion& sfb = *operands.sfb;
  if (dtype != "float8_e4m3fn" && dtype != "float4_e2m1fn") {
    return parse::unmodeled_tile_form(
        kGemmAsyncOp, "TilePrimitiveCall(gemm_async): block-scaled lowering currently requires float8_e4m3fn or "
             "float4_e2m1fn A/B, got " + dtype);
  }
  // Gathers the scale dtypes the table pairs with this dtype: one for float8_e4m3fn, two for
  // float4_e2m1fn. The list serves both the check and the refusal's text, so a new table row
  // extends both.
  std::vector<std::string> accepted;
  for (const BlockScaledKind& row : kBlockScaledKinds) {
    if (row.dtype == dtype) accepted.emplace_back(row.scale_dtype);
  }
  accepted = parse::sorted_strings(std::move(accepted));
  auto is_accepted = [&](const std::string& d) { return std::find(accepted.begin(), accepted.end(), d) != accepted.end(); };
  // SFA and SFB must also equal each other, as a single table row describes both operands. For
  // float4_e2m1fn, one float8_e8m0fnu and one float8_e4m3fn are each accepted alone but refused
  // together.
  if (!is_accepted(sfa.dtype) || !is_accepted(sfb.dtype) || sfa.dtype != sfb.dtype) {
    return tile_refusal(kGemmAsyncOp, dtype + " block scaling requires matching SFA/SFB in " + quoted_list(accepted) +
                                 ", got " + sfa.dtype + "/" + sfb.dtype);
  }
  if (sfa.scope != "tmem" || sfb.scope != "tmem") return tile_refusal(kGemmAsyncOp, "block scale factors must reside in TMEM");
  const std::vector<int64_t> sfa_shape = sfa.logical_shape();
  const std::vector<int64_t> sfb_shape = sfb.logical_shape();
  // The rank must be known to be 2 before element 0 of either shape is read below.
  if (sfa_shape.size() != 2 || sfb_shape.size() != 2) {
    return tile_refusal(kGemmAsyncOp, "SFA/SFB must be logical rank-2 regions");
  }
  // The two sides differ on purpose in strictness: SFA needs exactly M rows, while SFB may have
  // more rows than N, and only the first n_total are put to the layout proof.
  if (sfa_shape[0] != geometry.m || sfb_shape[0] < geometry.n_total) {
    return tile_refusal(kGemmAsyncOp, "SFA rows must equal M and SFB rows must cover N: SFA=" + parse::int_list(sfa_shape) +
                                 ", SFB=" + parse::int_list(sfb_shape) + ", A rows=" + std::to_string(geometry.m) +
                                 ", B rows=" + std::to_string(geometry.n_total));
  }
  // The search cannot end without a row: dtype passed the first check, and sfa.dtype was found in
  // a list built from the rows of that same dtype. Loosening either check would make this
  // dereference invalid.
  const BlockScaledKind& kind = *std::find_if(std::begin(kBlockScaledKinds), std::end(kBlockScaledKinds),
                                              [&](const BlockScaledKind& r) {
                                                return r.dtype == dtype && r.scale_dtype == sfa.dtype;
                                              });
  if (geometry.k % kind.k_step != 0) return tile_refusal(kGemmAsyncOp, k_refusal("block-scaled", geometry.k, kind.k_step));
  Result<std::pair<int64_t, int64_t>> tile =
      tcgen_instruction_tile(geometry.m, geometry.n_total, geometry.cta_group, n_step(geometry.cta_group));
  if (!tile.ok()) return std::move(tile).failure();
  const auto [mma_m, mma_n] = tile.value();
  if (auto failure =
          descriptor::validate_tcgen05_instruction_shape(kind.kind, geometry.cta_group, mma_m, mma_n, kind.k_step, false)) {
    return *std::move(failure);
  }
  // The number of instruction steps along K, exact because divisibility was just checked: K=256
  // gives 4 steps for the mxf4 kinds and 8 for mxf8f6f4.
  const int64_t steps = geometry.k / kind.k_step;
  Result<tcgen_layout::BlockScaleLayout> sfa_layout =
      tcgen_layout::validate_block_scale_layout(ctx, sfa, "SFA", geometry.m, steps, kind.scale_width);
  if (!sfa_layout.ok()) return std::move(sfa_layout).failure();
  Result<tcgen_layout::BlockScaleLayout> sfb_layout =
      tcgen_layout::validate_block_scale_layout(ctx, sfb, "SFB", geometry.n_total, steps, kind.scale_width);
  if (!sfb_layout.ok()) return std::move(sfb_layout).failure();
  // With has_desc_i set the two id sequences are not compared and zero ids are not demanded. The
  // layouts themselves have been validated above in either case.
  if (!has_desc_i) {
    if (auto failure = validate_shared_scale_ids(sfa_layout.value().ids, sfb_layout.value().ids,
                                                 sfa_layout.value().stride, kind.scale_width)) {
      return *std::move(failure);
    }
  }
  descriptor::BlockScaledInstrFields fields;
  fields.d_dtype = "float32";
  fields.a_dtype = operands.a.dtype;
  fields.b_dtype = operands.b.dtype;
  fields.sfa_dtype = sfa.dtype;
  fields.sfb_dtype = sfb.dtype;
  fields.m = mma_m;
  fields.n = mma_n;
  fields.k = kind.k_step;
  fields.transpose_a = operands.trans_a;
  fields.transpose_b = operands.trans_b;
  fields.cta_group = geometry.cta_group;
  Result<uint64_t> encoded = descriptor::encode_block_scaled_instr_descriptor_fields(fields);
  if (!encoded.ok()) return std::move(encoded).failure();
  // Each operand keeps its own stride, although the shared-id check is given only SFA's.
  GemmAsyncScaleNumbers numbers{kind.scale_block, kind.scale_width, sfa_layout.value().stride,
                                sfb_layout.value().stride};
  return GemmAsyncInstruction{true, numbers, kind.k_step, mma_m, mma_n, static_cast<int64_t>(encoded.value())};
}

// Returns nothing when the ids can be used. Two rules are applied in turn: both operands must have
// the same ids in the same order, and in some layouts those ids must also be zero.
std::optional<Failure> validate_shared_scale_ids(const std::vector<tvm::ir::PrimExpr>& sfa_ids,
                                                 const std::vector<tvm::ir::PrimExpr>& sfb_ids, int64_t sfa_stride,
                                                 int64_t scale_width) {
  Result<tvm::analysis::Analyzer> made = catch_host([] { return tvm::analysis::Analyzer::new_(); });
  if (!made.ok()) return std::move(made).failure();
  const tvm::analysis::Analyzer& analyzer = made.value();
  // Differing lengths settle the matter before any element is compared, which also keeps the
  // sfb_ids index in range.
  bool shared = sfa_ids.size() == sfb_ids.size();
  for (size_t i = 0; shared && i < sfa_ids.size(); ++i) {
    // False means only that equality was not proven, so symbolic ids that might differ are refused
    // just like ids that do.
    Result<bool> equal = catch_host([&] { return analyzer.can_prove_equal(sfa_ids[i], sfb_ids[i]); });
    if (!equal.ok()) return std::move(equal).failure();
    shared = equal.value();
  }
  if (!shared) {
    Result<std::string> sfa_text = id_list(sfa_ids);
    if (!sfa_text.ok()) return std::move(sfa_text).failure();
    Result<std::string> sfb_text = id_list(sfb_ids);
    if (!sfb_text.ok()) return std::move(sfb_text).failure();
    return tile_refusal(kGemmAsyncOp, "SFA/SFB layouts require different scale IDs; the typed tcgen05 descriptor carries one "
                             "shared ID sequence (" + sfa_text.value() + " != " + sfb_text.value() + ")");
  }
  // Zero ids are demanded when SFA's stride is 0 or the scale width is 4. With stride 1 and width
  // 2 the check ends here; with width 4 it goes on whatever the stride.
  if (sfa_stride != 0 && scale_width != 4) return std::nullopt;
  // Testing SFA's ids is enough, since SFB's were proven equal to them above.
  for (const tvm::ir::PrimExpr& id : sfa_ids) {
    Result<bool> zero = coordinates::prove_equal(analyzer, coordinates::Val{id}, coordinates::Val{0});
    if (!zero.ok()) return std::move(zero).failure();
    if (!zero.value()) {
      return tile_refusal(kGemmAsyncOp, "block-scale layout requires a nonzero scale ID where the typed tcgen05 lowering "
                               "leaves the descriptor ID at zero");
    }
  }
  return std::nullopt;
}

}  // namespace frontend::analyze::tile_forms::gemm
