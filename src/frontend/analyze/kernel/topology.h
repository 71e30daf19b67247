// The launch topology of a kernel: clusters, CTAs per cluster, warps per CTA
// and warps per warpgroup, derived from the launch statements at the top of
// its body ("thread_extent" attributes, scope-id definitions, launch bounds),
// whose constraints must agree with each other and with the fixed sizes of
// 32 lanes a warp and 4 warps a warpgroup.
#ifndef TALVEX_FRONTEND_ANALYZE_KERNEL_TOPOLOGY_H_
#define TALVEX_FRONTEND_ANALYZE_KERNEL_TOPOLOGY_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ffi/any.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/kernel/static_eval.h"
#include "tvm/vura/iter_var.h"
#include "tvm/vura/stmt.h"

namespace frontend::analyze {

struct LaunchTopology {
  int64_t clusters;
  int64_t ctas_per_cluster;
  int64_t warps_per_cta;
  int64_t warps_per_warpgroup;

  // {"clusters", "ctas_per_cluster", "warps_per_cta", "warps_per_warpgroup"}.
  nlohmann::json json() const;
};

struct KernelLaunch {
  LaunchTopology topology;
  int64_t min_blocks_per_sm;  // 1 unless the kernel states it
};

// The launch of a kernel body; `values` (taken over) holds the known launch
// scalars and grows by the values of the Bind statements met. Only the
// sequences, attribute statements, binds and scope-id definitions of the
// launch prologue are looked at, never a loop or conditional body.
// A sequence or attribute the body shares is walked again where a binding
// changed since its last walk; with `shared_once`, for a body whose sharing
// is past its allowance, it is walked at its first occurrence only.
Result<KernelLaunch> extract_topology(const Ctx& ctx, const tvm::vura::Stmt& body,
                                      StaticValues values, bool shared_once = false);

// The node of an attribute statement as an iteration variable.
std::optional<tvm::vura::IterVar> iter_var_of(const tvm_ffi::Any& node);
// The constraint a "thread_extent" on this launch tag sets ("blockIdx.x",
// "threadIdx.x", "clusterCtaIdx.x"); none for any other tag.
std::optional<std::string_view> thread_tag_constraint(std::string_view tag);

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_KERNEL_TOPOLOGY_H_
