// Scope-id definitions of one kernel turned into CUDA launch facts: the
// definitions checked and completed (every binding that follows from the
// others gets its extent), deferred definitions given their extents, and
// each scope-id variable's index expression over the launch variables.
#ifndef TALVEX_PASSES_TILE_SCOPE_ID_H_
#define TALVEX_PASSES_TILE_SCOPE_ID_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvm/ir/typed.h"
#include "tvm/vura/iter_var.h"
#include "tvm/vura/tile_primitive.h"

namespace passes::tile {

// Launch variables of a kernel by thread tag ("blockIdx.x", "threadIdx.y",
// "clusterCtaIdx.z", "warp_id_in_cta", ...).
using LaunchParams = std::map<std::string, tvm::vura::IterVar, std::less<>>;

// At most one definition per binding (inner scope in outer scope).
class ScopeIdSet {
 public:
  // Checks the definitions of one kernel (in statement order), merges those
  // of one binding and derives the bindings that follow from the others;
  // refusals are ValueErrors.
  static ScopeIdSet verify(const std::vector<tvm::vura::ScopeIdDef>& defs);

  std::optional<tvm::vura::ScopeIdDef> get(int32_t binding) const;
  bool empty() const noexcept { return defs_.empty(); }
  // `def` itself when it has extents, else a definition of its variable
  // with the extent the set holds for its binding.
  tvm::vura::ScopeIdDef resolve_deferred(const tvm::vura::ScopeIdDef& def) const;

 private:
  std::map<int32_t, tvm::vura::ScopeIdDef> defs_;
  friend class ScopeIdDeriver;
};

// One index expression per variable of a definition of `binding` with
// `num_vars` variables, over the launch variables (CUDA targets only).
std::vector<tvm::ir::PrimExpr> resolve_scope_id(int32_t binding, size_t num_vars,
                                                std::string_view target_kind,
                                                const LaunchParams& params);

// The warp index in the CTA, broadcast from lane 0 of the warp.
tvm::ir::PrimExpr compute_warp_id_in_cta(const LaunchParams& params);

}  // namespace passes::tile

#endif  // TALVEX_PASSES_TILE_SCOPE_ID_H_
