// The asynchronous tile gemm writer: one gemm_async tile call becomes one
// engine tcgen05 tile GEMM call over mapped views of D (tensor memory), A
// (shared or tensor memory), B (shared memory) and, block-scaled, the two
// scale-factor operands (tensor memory), with a type-level description of
// the instruction. The views are lazy closures when their element maps read
// no simulated memory, tables otherwise, and allocation-only for the
// canonical bfloat16 form whose marker carries both operands' layouts.
#ifndef TALVEX_FRONTEND_EMIT_TILE_TILE_GEMM_ASYNC_H_
#define TALVEX_FRONTEND_EMIT_TILE_TILE_GEMM_ASYNC_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/analyze/tile_forms/records.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/tile/tile_common.h"

namespace frontend::emit {

// One per gemm_async call: the kernel's emitter and the call's op id.
struct GemmAsyncEmitter {
  using TileRegion = analyze::tile_forms::TileRegion;
  using TileScalar = analyze::tile_forms::TileScalar;

  // What one element reference of a view is computed from.
  struct ElementMapping {
    enum class Kind { kMatrix, kBatchedA, kDestination, kScale };
    Kind kind = Kind::kMatrix;
    const TileRegion* region = nullptr;
    std::string role;
    int64_t m = 0, n = 0, cta_group = 1;  // batched A: m; destination: all
    bool weight_stationary = false;
    // Scale operands: MMA_K, the scale vector size, the scales per
    // instruction, the scale column step and whether descI is given.
    int64_t mma_k = 0, vector_size = 0, per_instruction = 0, column_step = 0;
    bool runtime_descriptor = false;
  };

  Emitter& e;
  uint64_t op_id;

  // ---- Operand views (tile_gemm_async_views.cc) ----
  Result<std::string> operand_view(const TileRegion& region, std::string_view role, int64_t rows, int64_t cols,
                                   std::string_view space, std::string_view map_type, const ElementMapping& mapping,
                                   const LoadFactory& factory, bool reference_first);
  Result<std::string> matrix_view(const TileRegion& region, std::string_view role);
  Result<std::string> ws_batched_a_view(const TileRegion& region, int64_t m, int64_t k);
  Result<std::string> destination_view(const TileRegion& region, int64_t m, int64_t n, int64_t cta_group,
                                       bool weight_stationary);
  Result<std::string> scale_view(const TileRegion& region, std::string_view role, int64_t rows, int64_t k,
                                 int64_t mma_k, int64_t vector_size, int64_t per_instruction, int64_t column_step,
                                 bool runtime_descriptor);
  Result<std::string> allocation_only_view(const TileRegion& region, std::string_view space, std::string_view map_type,
                                           int64_t rows, int64_t cols, std::string_view role);
  // The element reference of `mapping` at (row, column) for `lane`.
  Result<std::string> reference(const ElementMapping& mapping, const std::vector<tvm::ir::Var>& coordinates,
                                std::string_view lane, const LoadFactory& factory);
  Result<std::string> tmem_ref(const TileRegion& region, const std::vector<tvm::ir::PrimExpr>& indices,
                               std::string_view lane, std::string_view role, bool scale_cell,
                               std::optional<NestedLoadSite> site);
  // (atom width, element grain, outer mask, atom length) of a canonical
  // bfloat16 shared operand, none for any other.
  Result<std::optional<std::array<int64_t, 4>>> bf16_snapshot_parameters(const TileRegion& region, int64_t rows,
                                                                          int64_t cols, bool transposed);

  // ---- Issue (tile_gemm_async_issue.cc) ----
  Done emit(const analyze::tile_forms::ParsedTileCall& call);
  // "v2::R::splat(<b>)" of a boolean constant, else the name of a register
  // of the lowered expression.
  Result<std::string> bool_register(const TileScalar& operand, std::string_view label);
  static Result<std::string> input_marker(std::string_view dtype, bool tf32);
};

namespace tile_gemm_async {

// The scale-factor marker of the SFA dtype, none for any other.
std::optional<std::string_view> scale_marker_of(std::string_view dtype);

}  // namespace tile_gemm_async

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_TILE_TILE_GEMM_ASYNC_H_
