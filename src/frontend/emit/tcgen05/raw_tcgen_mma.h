// The tcgen05 MMA calls ("vura.ptx.tcgen05_mma_*"): one registry handler
// checks a call's modifiers and operands, reads its operand collectors and
// chooses its engine variant (the run-time candidates of a dense, sparse or
// weight-stationary call, the one variant of a block-scaled call), then
// hands the validated parts to the issue writer (raw_tcgen_mma_issue.h).
// Nothing is written before the parts are complete.
#ifndef TALVEX_FRONTEND_EMIT_TCGEN05_RAW_TCGEN_MMA_H_
#define TALVEX_FRONTEND_EMIT_TCGEN05_RAW_TCGEN_MMA_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/tcgen05/dense_mma_variants.h"
#include "frontend/handlers.h"

namespace frontend::emit::raw_tcgen {

// Bit masks over the operand collector slots: "a" 1 and "b" 2, or for a
// weight-stationary call the B buffers "b0" 2, "b1" 4, "b2" 8, "b3" 16.
struct CollectorMasks {
  uint32_t fill = 0;
  uint32_t use = 0;
  uint32_t discard = 0;
};

// A dense, sparse or weight-stationary call; the instruction descriptor is
// known only at run time, so every candidate variant is kept.
struct DenseMmaParts {
  tvm::ir::Expr d_tmem;
  tvm::ir::Expr a;
  std::string a_type;  // "u64" for "ss", "u32" for "ts"
  tvm::ir::Expr b;
  tvm::ir::Expr idesc;
  tvm::ir::Expr enable_input_d;
  std::vector<std::optional<tvm::ir::Expr>> disable_output_lanes;  // none: a sunk lane
  std::optional<tvm::ir::Expr> predicate;
  std::string kind;
  std::vector<DenseMmaCandidate> candidates;
  std::optional<tvm::ir::Expr> zero_col_mask;
  std::optional<tvm::ir::Expr> sp_meta_tmem;
  std::optional<tvm::ir::Expr> b_decompress_metadata;
  std::string form;  // "ss" or "ts"
  int64_t cta_group = 1;
  CollectorMasks collectors;
};

// A block-scaled call with its one variant, which still holds the
// placeholders "<artifact-tmem-mode>" and maybe
// "<artifact-tcgen-descriptor-layout>". Also what the reviewed CUDA helper
// calls fill in for their block-scaled MMA.
struct BlockScaledMmaParts {
  tvm::ir::Expr d_tmem;
  tvm::ir::Expr a;
  std::string a_type;
  tvm::ir::Expr b;
  tvm::ir::Expr sfa_tmem;
  tvm::ir::Expr sfb_tmem;
  tvm::ir::Expr idesc;
  tvm::ir::Expr enable_input_d;
  std::optional<tvm::ir::Expr> predicate;
  std::string variant;
  std::optional<tvm::ir::Expr> sp_meta_tmem;
  std::optional<tvm::ir::Expr> b_decompress_metadata;
  CollectorMasks collectors;
};

using TcgenMmaParts = std::variant<DenseMmaParts, BlockScaledMmaParts>;

// The registry handler of the 38 tcgen05 MMA operations.
schema::HandlerResult emit_mma(Emitter& e, const decode::Decoded& call);

// The collector modifiers read into masks; a call without them discards
// every slot: (0, 0, 3), or (0, 0, 2) when weight-stationary.
analyze::Result<CollectorMasks> collector_masks(const decode::DecodedPtx& ptx);
// "v2::tcgen05::variant::MmaCollectors<variant, fill, use, discard>".
std::string collector_variant(std::string_view variant, const CollectorMasks& masks);
// The variant inside the call's data-path effect: "MmaAshift<...>" for a
// call with an "ashift" modifier, "MmaLutB<...>" for one with LUT-B
// metadata, else unchanged.
std::string mma_effect_variant(std::string variant, const decode::DecodedPtx& ptx);

}  // namespace frontend::emit::raw_tcgen

#endif  // TALVEX_FRONTEND_EMIT_TCGEN05_RAW_TCGEN_MMA_H_
