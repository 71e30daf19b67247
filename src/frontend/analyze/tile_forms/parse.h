// The first steps every tile resolver shares: argument count, exec scope,
// workspace, config entries and dispatch; operands and the destination as
// tile regions or typed scalars; and the shape, dtype and storage rules of
// the elementwise forms.
#ifndef TALVEX_FRONTEND_ANALYZE_TILE_FORMS_PARSE_H_
#define TALVEX_FRONTEND_ANALYZE_TILE_FORMS_PARSE_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/analyze/tile_forms/records.h"
#include "frontend/analyze/tile_forms/values.h"

namespace frontend::analyze::tile_forms::parse {

struct CommonFacts {
  std::string scope;  // "cluster", "cta", "warpgroup", "warp" or "thread"
  std::vector<std::pair<std::string, tvm_ffi::Any>> config;  // in the map's order
  std::optional<std::string> dispatch;

  const tvm_ffi::Any* get(std::string_view key) const;
  bool has(std::string_view key) const { return get(key) != nullptr; }
  // The config keys outside `allowed`, sorted, each once.
  std::vector<std::string> unknown_keys(std::span<const std::string_view> allowed) const;
  // Every config key, sorted, each once.
  std::vector<std::string> keys() const { return unknown_keys({}); }
};

using Scopes = std::span<const std::string_view>;
// The scope list of most resolvers.
extern const std::string_view kAllScopes[4];  // thread, warp, warpgroup, cta

// "TilePrimitiveCall(<label>): expected N args, got M".
std::optional<Failure> require_arg_count(std::string_view label,
                                         const tvm::vura::TilePrimitiveCall& call, int64_t expected);
// The exec scope among `allowed`, an empty workspace, then the config and
// dispatch copied out.
Result<CommonFacts> check_common(const tvm::vura::TilePrimitiveCall& call, std::string_view label,
                                 Scopes allowed);
// "TilePrimitiveCall(<label>): unsupported config keys [...]" for a
// non-empty list.
std::optional<Failure> refuse_config_keys(std::string_view label, const std::vector<std::string>& keys);

// The argument at `index`; a host error of the array access is returned.
Result<tvm_ffi::Any> argument(const tvm::vura::TilePrimitiveCall& call, int64_t index);

Result<TileOperand> operand(const tvm::analysis::Analyzer& analyzer, tvm_ffi::AnyView argument,
                            std::string_view label);
// `operand` under label + ".dst", which must be a region.
Result<TileRegion> destination(const tvm::analysis::Analyzer& analyzer, tvm_ffi::AnyView argument,
                               std::string_view label);
// The buffer's storage scope, "shared.*" read as "shared".
std::string memory_scope(const tvm::vura::BufferVar& buffer);

std::optional<Failure> same_logical_shape(std::string_view label, const TileRegion& reference,
                                          std::span<const TileRegion* const> others);
// Each source right-aligned against the destination, axis by axis: 1 or the
// destination's extent.
std::optional<Failure> require_broadcastable_to(std::string_view label, const TileRegion& destination,
                                                std::span<const TileRegion* const> sources);
std::optional<Failure> require_float_regions(std::string_view label,
                                             std::span<const TileRegion* const> regions);
// "local" or "shared" when every region has that one scope.
Result<std::string> validate_elementwise_storage(std::string_view label,
                                                 std::span<const TileRegion* const> regions);
// float16, float32, float64, bfloat16.
bool is_float_dtype(std::string_view dtype);
// Unmodeled, target "tile:vura.tile.<short name>", no span.
Failure unmodeled_tile_form(std::string_view short_name, std::string_view message);

// "[4, 0]".
std::string int_list(const std::vector<int64_t>& values);
// Whether `text` is one of `names`.
bool is_one_of(std::string_view text, std::span<const std::string_view> names);

}  // namespace frontend::analyze::tile_forms::parse

#endif  // TALVEX_FRONTEND_ANALYZE_TILE_FORMS_PARSE_H_
