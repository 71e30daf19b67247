// The operand layouts of a gemm_async call: chosen by how A and C are laid
// out, each proven to be exactly what the tcgen05 data path reads. A layout
// the proofs refuse is a form the engine does not model.
#include "frontend/analyze/tile_forms/coordinates.h"
#include "frontend/analyze/tile_forms/gemm.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "frontend/analyze/tile_forms/proof_memo.h"
#include "frontend/analyze/tile_forms/tcgen_layout.h"
#include "frontend/quote.h"

namespace frontend::analyze::tile_forms::gemm {
namespace {

using coordinates::PhysicalCoordinates;
using coordinates::Val;

// Whether the point's lane and column are provably origin + (row, col).
Result<bool> at_offset(const tvm::analysis::Analyzer& analyzer, const PhysicalCoordinates& point,
                       const PhysicalCoordinates& origin, const Val& row, const Val& col) {
  // Other axes give a plain false rather than a failure. This test also ensures both lookups on
  // the point below find an axis; the caller must have checked the origin's axes the same way.
  if (!coordinates::axes_are(point, {"TLane", "TCol"})) return false;
  for (const auto& [axis, offset] : {std::pair<std::string_view, const Val*>{"TLane", &row}, {"TCol", &col}}) {
    Result<Val> expected = coordinates::val_op("_OpAdd", Val{*coordinates::physical_get(origin, axis)}, *offset);
    if (!expected.ok()) return std::move(expected).failure();
    Result<bool> equal =
        coordinates::prove_equal(analyzer, Val{*coordinates::physical_get(point, axis)}, expected.value());
    // One return serves both a failed proof attempt and an unequal axis; only when lane and column
    // both match does the loop run to its end.
    if (!equal.ok() || !equal.value()) return equal;
  }
  return true;
}

// A plain M x K A in tensor memory: row r at lane lane0 + r, column c at
// col0 + c; proven symbolically, else element by element.
std::optional<Failure> prove_plain_tmem_a(const SpendProofWork& spend, const TileRegion& a, int64_t m, int64_t k) {
  Result<tvm::analysis::Analyzer> made = catch_host([] { return tvm::analysis::Analyzer::new_(); });
  if (!made.ok()) return std::move(made).failure();
  const tvm::analysis::Analyzer& analyzer = made.value();
  // The image of logical (0, 0) is the reference, so a slice may start anywhere in tensor memory.
  // With the origin at lane 0, column 8, element (3, 5) must lie at lane 3, column 13.
  Result<PhysicalCoordinates> origin = coordinates::physical_layout_coordinates(a, Val{0}, Val{0}, kGemmAsyncOp);
  if (!origin.ok()) return std::move(origin).failure();
  // This has to precede the at_offset calls, which read both axes of the origin without testing
  // for them.
  if (!coordinates::axes_are(origin.value(), {"TLane", "TCol"})) {
    return parse::tile_refusal(kGemmAsyncOp, "TMEM A layout must map exactly to TLane/TCol, got " +
                                        quoted_list(coordinates::physical_axes(origin.value())));
  }
  // Free variables stand for the row and column, so one successful proof covers each element at
  // once. No range is attached to them here, so the identity has to be provable without knowing m
  // or k.
  Result<tvm::ir::PrimExpr> row = coordinates::int32_var("talvex_tmem_a_row");
  if (!row.ok()) return std::move(row).failure();
  Result<tvm::ir::PrimExpr> col = coordinates::int32_var("talvex_tmem_a_col");
  if (!col.ok()) return std::move(col).failure();
  Result<PhysicalCoordinates> symbolic =
      coordinates::physical_layout_coordinates(a, Val{row.value()}, Val{col.value()}, kGemmAsyncOp);
  if (!symbolic.ok()) return std::move(symbolic).failure();
  Result<bool> proved = at_offset(analyzer, symbolic.value(), origin.value(), Val{row.value()}, Val{col.value()});
  if (!proved.ok()) return std::move(proved).failure();
  // A symbolic proof that does not succeed is no refusal: the layout may still match for each
  // concrete row and column, which the loops below decide.
  if (proved.value()) return std::nullopt;
  // The work is charged before the loops start, as they can need m * k proofs, 8192 for a 128 x 64
  // operand. A refused charge ends the proof without touching an element.
  if (auto refused = spend(ProofCharge{std::string(kGemmAsyncOp), "TMEM A proofs of " + parse::int_list({m, k}) + " elements",
                                       limits::Work::kTmemElement, {m, k}})) {
    return refused;
  }
  for (int64_t r = 0; r < m; ++r) {
    for (int64_t c = 0; c < k; ++c) {
      Result<PhysicalCoordinates> point = coordinates::physical_layout_coordinates(a, Val{r}, Val{c}, kGemmAsyncOp);
      if (!point.ok()) return std::move(point).failure();
      Result<bool> matches = at_offset(analyzer, point.value(), origin.value(), Val{r}, Val{c});
      if (!matches.ok()) return std::move(matches).failure();
      // The first mismatch in row-major order is the one reported.
      if (matches.value()) continue;
      const std::string at = std::to_string(r) + ", " + std::to_string(c);
      return parse::tile_refusal(kGemmAsyncOp, "TMEM A layout does not match the instruction ABI at logical (" + at +
                                          "); expected TLane/TCol offsets (" + at + ") from the slice origin");
    }
  }
  return std::nullopt;
}

// The proof above, answered from the call's memo when made before.
std::optional<Failure> remembered_plain_tmem_a(const Ctx& ctx, const TileRegion& a, int64_t m, int64_t k) {
  // The extents are part of the key because the proof depends on them as well as on the region;
  // without them an answer for a smaller extent could be reused for a larger one.
  const std::string kind = "TMEM A of " + std::to_string(m) + " x " + std::to_string(k);
  Result<ProofAnswer> answer = remembered_proof(ctx, kind, {a}, [&](const SpendProofWork& spend) -> Result<ProofAnswer> {
    if (std::optional<Failure> refused = prove_plain_tmem_a(spend, a, m, k)) return *std::move(refused);
    return ProofAnswer();
  });
  // A refusal may arrive as the result's own failure or as a Failure held in the answer, so both
  // are looked at. An answer holding none means the layout was proven.
  if (!answer.ok()) return std::move(answer).failure();
  if (const Failure* refused = std::get_if<Failure>(&answer.value())) return *refused;
  return std::nullopt;
}

// Proves C where needed, then A, then B, and stops at the first failure, so this order decides
// which operand is reported when several do not fit. The A mapping must be set before the call, as
// it is dereferenced at once.
std::optional<Failure> prove_in_order(const Ctx& ctx, const GemmAsyncOperands& operands,
                                      const GemmAsyncGeometry& geometry) {
  using tcgen_layout::validate_tcgen_smem_layout;
  using tcgen_layout::validate_ws_batched_tmem_layout;
  const GemmAsyncAMapping& mapping = *geometry.a_mapping;
  if (mapping.ws_batched) {
    // C is proven as halves of n_total / 2 columns, so an N of 256 is checked as 128 per half.
    // Only the ws_batched mapping puts this demand on C.
    if (auto failure = validate_ws_batched_tmem_layout(ctx, operands.c, geometry.m, geometry.n_total / 2, "C")) {
      return failure;
    }
  }
  // Both mappings use the batched proof for A, with K in place of the half width. It must be
  // tested before the scope, so that a banked A is not sent to the plain TMEM proof.
  if (mapping.ws_batched || mapping.cta2_banked_a) {
    if (auto failure = validate_ws_batched_tmem_layout(ctx, operands.a, geometry.m, geometry.k, "A")) {
      return failure;
    }
  } else if (operands.a.scope == "shared") {
    if (auto failure = validate_tcgen_smem_layout(ctx, operands.a, "A")) return failure;
  } else if (auto failure = remembered_plain_tmem_a(ctx, operands.a, geometry.m, geometry.k)) {
    return failure;
  }
  // B goes through the shared-memory proof whichever way A is laid out.
  return validate_tcgen_smem_layout(ctx, operands.b, "B");
}

}  // namespace

std::optional<Failure> prove_gemm_async_operand_layouts(const Ctx& ctx, const GemmAsyncOperands& operands,
                                                        const GemmAsyncGeometry& geometry) {
  std::optional<Failure> failure = prove_in_order(ctx, operands, geometry);
  if (!failure) return std::nullopt;
  // Only an Unsupported failure is recast, keeping its message; other kinds, such as a host error,
  // are passed on unchanged so that they are not mistaken for a layout the engine does not model.
  if (const Failure::Unsupported* refused = failure->get_if<Failure::Unsupported>()) {
    return parse::unmodeled_tile_form(kGemmAsyncOp, refused->message);
  }
  return failure;
}

}  // namespace frontend::analyze::tile_forms::gemm
