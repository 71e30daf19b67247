// Implicit tensor maps: the records of the function attribute
// "talvex.implicit_tensor_maps" (tensor maps built by a host prelude that was
// folded away), and the kernel facts' "tensor_maps" entries with the plan's
// tensor-map parameters made from them.
#ifndef TALVEX_FRONTEND_EMIT_TENSOR_MAP_SPECS_H_
#define TALVEX_FRONTEND_EMIT_TENSOR_MAP_SPECS_H_

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "frontend/analyze/failure.h"
#include "frontend/emit/raw_tma.h"
#include "tvm/vura/prim_func.h"

namespace frontend::emit::raw_tma {

// The attribute's records (JSON objects) in order; empty without the
// attribute. Unsupported "TalVex implicit TensorMap metadata ..." for a
// value that is no JSON text of objects with exactly the fourteen record
// keys and serialized expressions in the offset and list fields.
analyze::Result<std::vector<nlohmann::json>> implicit_tensor_map_metadata(
    const tvm::vura::stmt::PrimFunc& func);

struct TensorMapSpecs {
  nlohmann::json entries = nlohmann::json::array();  // the facts' "tensor_maps"
  std::vector<TensorMapParameter> parameters;
};

// One entry and parameter per distinct position, ascending; each takes the
// fields of the first record of its parameter's name, when there is one.
TensorMapSpecs tensor_map_specs(const std::vector<nlohmann::json>& records,
                                std::span<const tvm::ir::Var> params,
                                std::vector<uint64_t> positions);

}  // namespace frontend::emit::raw_tma

#endif  // TALVEX_FRONTEND_EMIT_TENSOR_MAP_SPECS_H_
