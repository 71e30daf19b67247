// The launch topology of a kernel and the static values of launch scalars.
#ifndef TALVEX_FRONTEND_ANALYZE_TOPOLOGY_H_
#define TALVEX_FRONTEND_ANALYZE_TOPOLOGY_H_

#include <cstdint>
#include <variant>

#include <nlohmann/json.hpp>

#include "frontend/analyze/ctx.h"
#include "frontend/analyze/id_map.h"
#include "tvm/vura/stmt.h"

namespace frontend::analyze {

// A launch scalar's value: a boolean, a signed integer of 128 bits or a
// 64-bit float.
using StaticValue = std::variant<bool, __int128, double>;

struct LaunchTopology {
  int64_t clusters;
  int64_t ctas_per_cluster;
  int64_t warps_per_cta;
  int64_t warps_per_warpgroup;

  // {"clusters", "ctas_per_cluster", "warps_per_cta", "warps_per_warpgroup"}.
  nlohmann::json json() const;
};

// The topology of a kernel body under the given launch scalar values.
Result<LaunchTopology> extract_topology(const Ctx& ctx, const tvm::vura::Stmt& body,
                                        const IdMap<StaticValue>& bindings);

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_TOPOLOGY_H_
