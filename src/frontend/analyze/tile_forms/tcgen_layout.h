// Layout checks of the tensor-memory copies: tcgen05.cp (shared memory to
// tensor memory), decided by the host's production lowering once the front
// end has ruled out what the engine does not model; and tcgen05.ld/st
// (tensor memory to and from registers), where the two operand layouts must
// together realise one of the instruction's fixed coordinate patterns,
// proven symbolically or checked point by point, and memoised per context;
// and the operand layouts of gemm_async in shared and tensor memory.
#ifndef TALVEX_FRONTEND_ANALYZE_TILE_FORMS_TCGEN_LAYOUT_H_
#define TALVEX_FRONTEND_ANALYZE_TILE_FORMS_TCGEN_LAYOUT_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/tile_forms/coordinates.h"
#include "frontend/analyze/tile_forms/proof_memo.h"
#include "frontend/analyze/tile_forms/tcgen_cache.h"
#include "tvm/vura/layout.h"

namespace frontend::analyze::tile_forms::tcgen_layout {

using coordinates::Val;

// How a layout proof is made: symbolically where that decides and element
// by element where it does not, as analysis makes it; or element by element
// alone, as it was first made, for the checking library to compare.
enum class ProofMode { kSymbolicFirst, kEachElement };

// tcgen05.cp: nothing, or why the copy is not modelled. `call` goes to the
// host's "talvex.frontend.tcgen05_cp_plan_error" unchanged.
std::optional<Failure> validate_tcgen_cp_layout(const tvm_ffi::ObjectRef& call, const TileRegion& source,
                                                const TileRegion& destination);

// tcgen05.ld/st, answered from the call's memo when an equal pair was
// validated before (or, for a success, a pair whose layouts move alike).
Result<TcgenLdstAbi> validate_tcgen_ldst_layout(const Ctx& ctx, const TileRegion& tmem, const TileRegion& registers);
// The proof itself, spending through `spend` (or the context's budget).
Result<TcgenLdstAbi> validate_tcgen_ldst_layout_uncached(const Ctx& ctx, const TileRegion& tmem,
                                                         const TileRegion& registers, const SpendProofWork& spend,
                                                         ProofMode mode = ProofMode::kSymbolicFirst);
Result<TcgenLdstAbi> validate_tcgen_ldst_layout_uncached(const Ctx& ctx, const TileRegion& tmem,
                                                         const TileRegion& registers);
// The host's structural equality with free variables mapped.
Result<bool> structural_equal_free_vars(const tvm_ffi::Any& a, const tvm_ffi::Any& b);

// TMEM lane, TMEM column, owner thread in the warpgroup, register index.
using LdstAbiPoint = std::array<Val, 4>;

// A coordinate the host gave, as an integer where it is a literal, so that
// integer points fold without host calls.
Val coordinate_val(const tvm::ir::PrimExpr& expr);
// The point of a TMEM side's "TLane"/"TCol" coordinates and a register
// side's (owner thread, register index).
LdstAbiPoint tmem_point(const coordinates::PhysicalCoordinates& tmem, const std::pair<Val, Val>& owner);

struct LdstCandidate {
  enum class Variant { kFull32x32b, kSplitColumns32x32b, kAtom16xb };
  Variant variant;
  std::string_view shape;
  int64_t num;
  bool low_slab = false;
  int64_t split = 0;                 // SplitColumns32x32b: the column split
  int64_t m = 0, n = 0, a = 0, e = 0;  // Atom16xb: rows, columns, atom width, elements per word

  Result<LdstAbiPoint> expected_at(const Val& row, const Val& col) const;
};

// The (owner thread, register index) of an element of a .16x atom.
Result<std::pair<Val, Val>> tcgen_16xb_local_coordinates(const Val& row, const Val& col, int64_t m, int64_t n,
                                                         int64_t a, int64_t e);
// The owner and register a register layout gives; none when it names its
// owner with no recognised axes.
Result<std::optional<std::pair<Val, Val>>> tcgen_local_coordinates(
    const coordinates::PhysicalCoordinates& registers);
// The actual four coordinates of a tile pair at (row, col); `tmem_row`
// reads the TMEM side at another row. None for layouts of another form.
Result<std::optional<LdstAbiPoint>> tcgen_ldst_coordinates_at(const TileRegion& tmem, const TileRegion& registers,
                                                              const Val& row, const Val& col,
                                                              const std::optional<Val>& tmem_row);
// Whether actual and expected differ by the same amount at the symbolic
// point as at the origin, coordinate by coordinate: by a fresh analyzer, or
// by `analyzer` (one that knows the point's ranges).
Result<bool> matches_symbolic_coordinate_abi(const LdstAbiPoint& actual, const LdstAbiPoint& expected,
                                             const LdstAbiPoint& actual_origin, const LdstAbiPoint& expected_origin);
Result<bool> matches_symbolic_coordinate_abi(const tvm::analysis::Analyzer& analyzer, const LdstAbiPoint& actual,
                                             const LdstAbiPoint& expected, const LdstAbiPoint& actual_origin,
                                             const LdstAbiPoint& expected_origin);
// Whether the two tables differ by one constant per coordinate: the
// differences of each point (actual - expected, each simplified) proven
// equal to those of the first.
Result<bool> matches_coordinate_abi(const std::vector<LdstAbiPoint>& actual, const std::vector<LdstAbiPoint>& expected);
using LdstAbiOffsets = std::array<Val, 4>;
Result<LdstAbiOffsets> coordinate_differences(const tvm::analysis::Analyzer& analyzer, const LdstAbiPoint& actual,
                                              const LdstAbiPoint& expected);
Result<bool> same_differences(const tvm::analysis::Analyzer& analyzer, const LdstAbiOffsets& d,
                              const LdstAbiOffsets& reference);

// How each physical coordinate moves between the origin and a symbolic
// point, with the TMEM buffer's row extent: what two pairs whose layouts
// move alike share.
Result<tvm_ffi::Any> relative_physical_mapping_structure(const TileRegion& region, std::string_view label);
Result<tvm_ffi::Any> relative_tcgen_ldst_validation_structure(const TileRegion& tmem, const TileRegion& registers);

// A gemm_async operand in shared memory: the buffer's declared layout must
// be one a tcgen05 matrix descriptor addresses (8-row atoms of 16-byte
// chunks, bare or under a 32/64/128-byte swizzle), proven symbolically for
// every leading-index slice, and the slice must start 16-byte aligned.
std::optional<Failure> validate_tcgen_smem_layout(const Ctx& ctx, const TileRegion& region, std::string_view name);
// The host layout applied to `index` with the buffer shape `shape`: its
// (axis, coordinate) pairs, or the host error's message.
std::variant<coordinates::PhysicalCoordinates, std::string> apply_layout(const tvm::vura::Layout& layout,
                                                                         const std::vector<tvm::ir::PrimExpr>& index,
                                                                         const tvm_ffi::TypedArray<tvm::ir::PrimExpr>& shape);

// Operand layouts of gemm_async in tensor memory.
//
// Scale factors: step ki of `steps` reads `width` bytes per row starting at
// column ki * stride, row r at lane r % 32 and byte column col0(ki) + 4 *
// (r / 32); the bytes of one step stay inside one 32-bit cell
// (BlockScaleLayout).
Result<BlockScaleLayout> validate_block_scale_layout(const Ctx& ctx, const TileRegion& region, std::string_view name,
                                                     int64_t rows, int64_t steps, int64_t width);
// Weight-stationary [2, rows, cols] operands: half b sits 64 lanes below half
// 0 over the same columns.
std::optional<Failure> validate_ws_batched_tmem_layout(const Ctx& ctx, const TileRegion& region, int64_t rows,
                                                       int64_t cols, std::string_view name);
// The two proofs themselves, spending through `spend`, over a scale-factor
// region of two logical axes and halves of three, as the callers above
// guarantee.
Result<BlockScaleLayout> prove_block_scale_layout(const SpendProofWork& spend, const TileRegion& region,
                                                  std::string_view name, int64_t rows, int64_t steps, int64_t width,
                                                  ProofMode mode);
std::optional<Failure> prove_ws_batched_tmem_layout(const SpendProofWork& spend, const TileRegion& region, int64_t rows,
                                                    int64_t cols, std::string_view name, ProofMode mode);
// Whether a 64 x n accumulator folds its right half of columns into lanes
// 64..127; mismatches, including unsupported layout evaluations, are false.
Result<bool> matches_ws_packed_tmem_layout(const TileRegion& region, int64_t m, int64_t n);

}  // namespace frontend::analyze::tile_forms::tcgen_layout

#endif  // TALVEX_FRONTEND_ANALYZE_TILE_FORMS_TCGEN_LAYOUT_H_
