// What the tensor-memory layout proofs answer, as the call's memo of proofs
// keeps it, and what identifies a region to it.
#ifndef TALVEX_FRONTEND_ANALYZE_TILE_FORMS_TCGEN_CACHE_H_
#define TALVEX_FRONTEND_ANALYZE_TILE_FORMS_TCGEN_CACHE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/analyze/tile_forms/records.h"

namespace frontend::analyze::tile_forms::tcgen_layout {

// The fixed tcgen05.ld/st pattern a TMEM/register pair realises.
struct TcgenLdstAbi {
  std::string_view row_mode;  // "direct" or "m64_d_low_slab"
  std::string_view shape;     // "32x32b", "16x64b", "16x128b" or "16x256b"
  int64_t num;                // repetitions
};

// The block-scale factors of a gemm_async: the column stride of the MMA
// steps and the per-step byte index inside the 32-bit cell (the
// scale-factor id).
struct BlockScaleLayout {
  int64_t stride = 0;
  std::vector<tvm::ir::PrimExpr> ids;
};

}  // namespace frontend::analyze::tile_forms::tcgen_layout

#endif  // TALVEX_FRONTEND_ANALYZE_TILE_FORMS_TCGEN_CACHE_H_
