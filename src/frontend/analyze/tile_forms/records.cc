/*
 * Maps tile op names to kinds and back, and builds and queries the records that describe a
 * resolved call. Both name directions rest on one table whose order must match the TileOpKind
 * values. TileCalls pairs a running node count with a list sorted by op id, so a node has to be
 * appended before it can be resolved.
 */
#include "frontend/analyze/tile_forms/records.h"

#include <algorithm>

#include <array>

namespace frontend::analyze::tile_forms {
namespace {

constexpr std::string_view kTilePrefix = "vura.tile.";

// Indexed by kind value.
constexpr std::array<std::string_view, 23> kShortNames = {
    "copy", "copy_async", "cast", "zero", "sqrt", "fill", "add", "sub",
    "mul", "maximum", "fdiv", "fma", "reciprocal", "silu", "exp", "exp2",
    "log2", "sum", "max", "min", "gemm", "gemm_async", "permute_layout",
};

template <class T>
const T* row_value(const ParsedTileCall& call, std::string_view key) {
  const TileAttr* attr = call.attribute(key);
  return attr ? std::get_if<T>(attr) : nullptr;
}

}  // namespace

// The kind is used as a raw index, so it must be one of the 23 real kinds; kNone is one past the
// end of the table.
std::string_view tile_op_value(TileOpKind kind) { return kShortNames[static_cast<size_t>(kind)]; }

TileOpKind tile_op_from_name(std::string_view name) {
  if (!name.starts_with(kTilePrefix)) return TileOpKind::kNone;
  std::string_view rest = name.substr(kTilePrefix.size());
  // For "vura.tile.gemm" the rest is "gemm", found at index 20, which is kGemm.
  for (size_t i = 0; i < kShortNames.size(); ++i) {
    if (kShortNames[i] == rest) return static_cast<TileOpKind>(i);
  }
  return TileOpKind::kNone;
}

// Extents [1, 8, 1, 4] give [8, 4] and [1, 1] gives [1], so the result is never empty.
std::vector<int64_t> TileRegion::logical_shape() const {
  std::vector<int64_t> shape;
  for (int64_t extent : extents) {
    if (extent != 1) shape.push_back(extent);
  }
  if (shape.empty()) shape.push_back(1);
  return shape;
}

const GemmAsyncAMapping kPlainAMapping{std::nullopt, false, false};
const GemmAsyncAMapping kWsBatchedAMapping{"v2::tile::variant::MappedWsBatched", true, false};
const GemmAsyncAMapping kCta2BankedAMapping{"v2::tile::variant::MappedCta2BankedA", false, true};

std::vector<TileOperand> GemmAsyncFacts::operands() const {
  std::vector<TileOperand> out = {a_region, b_region};
  // Both scale factors come together or not at all, so the accumulate flag sits at index 4 with
  // them and at index 2 without.
  if (scale_factors) {
    out.emplace_back(scale_factors->sfa);
    out.emplace_back(scale_factors->sfb);
  }
  out.emplace_back(accumulate);
  if (desc_i) out.emplace_back(*desc_i);
  if (pred) out.emplace_back(*pred);
  return out;
}

ParsedTileCall ParsedTileCall::with_gemm_async(GemmAsyncFacts facts) && {
  // A fresh object is allocated rather than the old one edited, so other copies of the call keep
  // the facts they already share.
  gemm_async = std::make_shared<const GemmAsyncFacts>(std::move(facts));
  return std::move(*this);
}

const TileAttr* ParsedTileCall::attribute(std::string_view key) const {
  for (const TileAttrRow& row : attributes) {
    if (row.first == key) return &row.second;
  }
  return nullptr;
}

bool ParsedTileCall::attr_bool(std::string_view key) const {
  if (const bool* value = row_value<bool>(*this, key)) return *value;
  if (const int64_t* value = row_value<int64_t>(*this, key)) return *value != 0;
  return false;
}

std::optional<int64_t> ParsedTileCall::attr_int(std::string_view key) const {
  if (const int64_t* value = row_value<int64_t>(*this, key)) return *value;
  if (const bool* value = row_value<bool>(*this, key)) return *value ? 1 : 0;
  return std::nullopt;
}

std::optional<std::string_view> ParsedTileCall::attr_str(std::string_view key) const {
  // The view points into the row's own string, so it must not outlive the call or a change to its
  // attributes.
  if (const std::string* value = row_value<std::string>(*this, key)) return *value;
  return std::nullopt;
}

void TileCalls::resolve_last(ParsedTileCall call) {
  // Needs at least one append_node first; with a count of zero the subtraction would wrap around.
  const size_t op_id = nodes_ - 1;
  // Resolving the same node twice replaces its record, which keeps the ids unique and ascending
  // for the binary search in find.
  if (!calls_.empty() && calls_.back().first == op_id) {
    calls_.back().second = std::move(call);
  } else {
    calls_.emplace_back(op_id, std::move(call));
  }
}

const ParsedTileCall* TileCalls::find(size_t op_id) const {
  // The returned pointer refers into the vector, so a later resolve_last may invalidate it by
  // growing the storage.
  auto found = std::lower_bound(calls_.begin(), calls_.end(), op_id,
                                [](const auto& entry, size_t id) { return entry.first < id; });
  return found != calls_.end() && found->first == op_id ? &found->second : nullptr;
}

Result<std::string> tile_op_name(const tvm::vura::TilePrimitiveCall& call) {
  return catch_host([&] { return call->op.name().str(); });
}

}  // namespace frontend::analyze::tile_forms
