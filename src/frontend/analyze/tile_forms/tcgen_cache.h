// What the analysis context remembers of validated tcgen05.ld/st tile
// copies: the answer for a pair of regions, with what identifies the pair.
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

// What must agree before two regions' structures are compared at all.
struct RegionValidationMetadata {
  std::string dtype;
  std::string scope;
  std::vector<int64_t> extents;
  size_t rank;         // number of mins
  size_t buffer_rank;  // extents of the buffer's declared shape

  bool operator==(const RegionValidationMetadata&) const = default;
};

struct TcgenLdstCacheEntry {
  RegionValidationMetadata tmem_metadata;
  RegionValidationMetadata register_metadata;
  TileRegion tmem;
  TileRegion registers;
  TcgenLdstAbi abi;
};

}  // namespace frontend::analyze::tile_forms::tcgen_layout

#endif  // TALVEX_FRONTEND_ANALYZE_TILE_FORMS_TCGEN_CACHE_H_
