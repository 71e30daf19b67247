#include "frontend/analyze/topology.h"

namespace frontend::analyze {

nlohmann::json LaunchTopology::json() const {
  return {{"clusters", clusters},
          {"ctas_per_cluster", ctas_per_cluster},
          {"warps_per_cta", warps_per_cta},
          {"warps_per_warpgroup", warps_per_warpgroup}};
}

// Reading launch extents out of kernel bodies is not built yet; a kernel is
// refused by name rather than given a made-up topology.
Result<LaunchTopology> extract_topology(const Ctx& /*ctx*/, const tvm::vura::Stmt& /*body*/,
                                        const IdMap<StaticValue>& /*bindings*/) {
  return Failure::unsupported("launch topology analysis is not built yet", {"launch topology"});
}

}  // namespace frontend::analyze
