// The matrix multiplies: the warp-level mma.sync.m16n8k16/k8 gemm with its
// register fragment layouts proven (once per call), and the tcgen05
// gemm_async with its operand layouts proven, its instruction chosen and
// its descriptor encoded.
#ifndef TALVEX_FRONTEND_ANALYZE_TILE_FORMS_GEMM_H_
#define TALVEX_FRONTEND_ANALYZE_TILE_FORMS_GEMM_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/tile_forms/records.h"

namespace frontend::analyze::tile_forms::gemm {

// The tile primitive's name, as its messages give it.
inline constexpr std::string_view kGemmAsyncOp = "gemm_async";

Result<ParsedTileCall> resolve_gemm(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call);
// Whether the region's register layout is the fixed m16n8k<kstep> fragment
// layout of `role` ("D", "C", "A" or "B") for a rows x cols matrix, stored
// cols x rows when `transposed`: proven at once for every element, else
// checked element by element.
std::optional<Failure> validate_m16n8_fragment_layout(const TileRegion& region, std::string_view role,
                                                      int64_t rows, int64_t cols, int64_t kstep, bool transposed);
// One operand of a warp gemm as its fragment proof reads it.
struct FragmentOperand {
  std::string_view role;
  const TileRegion* region;
  int64_t rows, cols;
  bool transposed;
};
// The fragment proofs of one k-step, operand by operand: none when all
// hold, else the first refusal's message. Each proof is answered from the
// call's memo when it was made before; the elements of the operands whose
// proof this analysis has not yet spent for are spent first, and the
// budget's refusal (or a host error) is the failure.
Result<std::optional<std::string>> prove_fragment_layouts(const Ctx& ctx, const std::vector<FragmentOperand>& operands,
                                                          int64_t kstep);

Result<ParsedTileCall> resolve_gemm_async(const Ctx& ctx, const tvm::vura::TilePrimitiveCall& call);
// "bool" or an integer dtype.
bool is_predicate_dtype(std::string_view dtype);

// The accepted operands of one gemm_async call.
struct GemmAsyncOperands {
  const TileRegion& c;
  const TileRegion& a;
  const TileRegion& b;
  const TileRegion* sfa = nullptr;  // block-scaled only
  const TileRegion* sfb = nullptr;
  bool trans_a = false;
  bool trans_b = false;
};

// The shape the instruction must tile: M rows, K, N and the accumulator's
// width `n_total`.
struct GemmAsyncGeometry {
  const GemmAsyncAMapping* a_mapping = &kPlainAMapping;
  int64_t cta_group = 1;
  int64_t m = 0, k = 0, n = 0, n_total = 0;
  bool weight_stationary = false;
};

struct GemmAsyncInstruction {
  bool block_scaled = false;
  GemmAsyncScaleNumbers scale_numbers;  // block-scaled only
  int64_t mma_k = 0, mma_m = 0, mma_n = 0;
  int64_t instr_desc = 0;
};

// (instruction M, instruction N) covering M x cta_group rows and N columns
// in steps of `step`.
Result<std::pair<int64_t, int64_t>> tcgen_instruction_tile(int64_t m, int64_t n, int64_t cta_group, int64_t step);
Result<GemmAsyncInstruction> dense_gemm_async_instruction(bool is_ab_tf32, const GemmAsyncOperands& operands,
                                                          const GemmAsyncGeometry& geometry);
Result<GemmAsyncInstruction> block_scaled_gemm_async_instruction(const Ctx& ctx, bool has_desc_i,
                                                                 const GemmAsyncOperands& operands,
                                                                 const GemmAsyncGeometry& geometry);
// The one scale-factor id sequence the typed descriptor carries must serve
// both SFA and SFB.
std::optional<Failure> validate_shared_scale_ids(const std::vector<tvm::ir::PrimExpr>& sfa_ids,
                                                 const std::vector<tvm::ir::PrimExpr>& sfb_ids, int64_t sfa_stride,
                                                 int64_t scale_width);
// The layouts of A, B and (weight-stationary batched) C proven to be the
// ones the tcgen05 data path reads; a refused layout is an unmodeled form.
std::optional<Failure> prove_gemm_async_operand_layouts(const Ctx& ctx, const GemmAsyncOperands& operands,
                                                        const GemmAsyncGeometry& geometry);

}  // namespace frontend::analyze::tile_forms::gemm

#endif  // TALVEX_FRONTEND_ANALYZE_TILE_FORMS_GEMM_H_
