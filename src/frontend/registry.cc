/*
 * Holds the constant tables behind the registry's small accessors: support names, contextual rows
 * and tile operation names. The accessors hand out views of, or references into, static arrays, so
 * results stay valid for the whole program.
 */
#include "frontend/registry.h"

#include <iterator>

namespace frontend::schema {
namespace {

// Indexed by the numeric value of Support, so the order must follow the enum: ordering_only is 2
// and reads the third name.
constexpr std::string_view kSupportNames[] = {
    "modeled", "deterministic_representative", "ordering_only", "exact_protocol", "rejected",
};

constexpr ContextualOpPath kContextualPaths[] = {
    {"tensor_map",
     {"vura.address_of", "raw_tma", Support::modeled, "", HandlerId::raw_tma_emit_address, false}},
};

constexpr std::string_view kTileOps[] = {
    "vura.tile.add",        "vura.tile.cast",        "vura.tile.copy",
    "vura.tile.copy_async", "vura.tile.exp",         "vura.tile.exp2",
    "vura.tile.fdiv",       "vura.tile.fill",        "vura.tile.fma",
    "vura.tile.gemm",       "vura.tile.gemm_async",  "vura.tile.log2",
    "vura.tile.max",        "vura.tile.maximum",     "vura.tile.min",
    "vura.tile.mul",        "vura.tile.permute_layout", "vura.tile.reciprocal",
    "vura.tile.silu",       "vura.tile.sqrt",        "vura.tile.sub",
    "vura.tile.sum",        "vura.tile.zero",
};
static_assert(std::size(kTileOps) == 23);

}  // namespace

std::string_view support_name(Support support) noexcept {
  return kSupportNames[static_cast<size_t>(support)];
}

std::span<const ContextualOpPath> contextual_op_paths() { return kContextualPaths; }

// Relies on the "tensor_map" entry staying first in kContextualPaths.
const OpRow& tensor_map_address_row() { return kContextualPaths[0].row; }

std::span<const std::string_view> tile_op_names() { return kTileOps; }

}  // namespace frontend::schema
