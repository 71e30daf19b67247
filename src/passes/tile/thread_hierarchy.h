// The vocabulary of the tile-primitive passes: the thread hierarchy's sizes,
// the codes of scope bindings, the tags of launch variables, and the small
// constructors and refusals their files share.
#ifndef TALVEX_PASSES_TILE_THREAD_HIERARCHY_H_
#define TALVEX_PASSES_TILE_THREAD_HIERARCHY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include <optional>

#include "tvm/ir/typed.h"
#include "tvm/target/target.h"
#include "tvm/vura/prim_func.h"

namespace passes::tile {

inline constexpr int64_t kLanesPerWarp = 32;
inline constexpr int64_t kWarpsPerGroup = 4;

// Scope bindings, inner scope in outer scope, by their codes.
enum ScopeBindingCode : int32_t {
  kClusterInKernel = 0,
  kCtaInKernel = 1,
  kCtaInCluster = 2,
  kWarpgroupInCta = 3,
  kWarpInCta = 4,
  kWarpInWarpgroup = 5,
  kThreadInWarp = 6,
  kThreadInCta = 7,
  kThreadInWarpgroup = 8,
  kCtaPairInCluster = 9,
};
inline constexpr int32_t kBindingCount = 10;

// Scope kinds by their codes.
enum ScopeKindCode : int32_t {
  kClusterScope = 2,
  kCtaScope = 3,
  kWarpgroupScope = 4,
  kWarpScope = 5,
  kThreadScope = 6,
};

// The iteration type of a thread index in an IterVar.
inline constexpr int32_t kThreadIndexKind = 1;

// `prefix` and the axis letter of dimension `dim` ("blockIdx." and 0 give
// "blockIdx.x").
std::string axis_tag(std::string_view prefix, size_t dim);
// An "int32" literal.
tvm::ir::PrimExpr i32(int64_t value);
// The ValueError of a refused definition or launch.
[[noreturn]] void refuse(const std::string& message);
// The function's "target" attribute, else the host's current target;
// nullopt with neither.
std::optional<tvm::target::Target> function_target(const tvm::vura::stmt::PrimFunc& func);

}  // namespace passes::tile

#endif  // TALVEX_PASSES_TILE_THREAD_HIERARCHY_H_
