// Implicit tensor maps: the records of the function attribute
// "talvex.implicit_tensor_maps" (tensor maps built by a host prelude that was
// folded away), and the kernel facts' "tensor_maps" entries with the plan's
// tensor-map parameters made from them.
#ifndef TALVEX_FRONTEND_EMIT_TMA_TENSOR_MAP_ENTRIES_H_
#define TALVEX_FRONTEND_EMIT_TMA_TENSOR_MAP_ENTRIES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "frontend/analyze/base/failure.h"
#include "frontend/emit/tma/raw_tma.h"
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
TensorMapSpecs tensor_map_entries(const std::vector<nlohmann::json>& records,
                                std::span<const tvm::ir::Var> params,
                                std::vector<uint64_t> positions);

// The parameters that are neither buffer variables nor of exactly
// "ir.PointerType": the scalars an implicit map's integers may use.
std::vector<tvm::ir::Var> scalar_parameters(const tvm::vura::stmt::PrimFunc& func);

// A serialized integer expression of a record read back ("ffi.FromJSON
// GraphString") with its variables replaced by the function's scalar
// parameters of the same name and dtype. Unsupported "host TensorMap
// <label> ..." for a value that is no string, text the host cannot read, or
// a variable that does not name exactly one scalar parameter.
analyze::Result<tvm::ir::Expr> deserialize_integer_expr(const tvm::vura::stmt::PrimFunc& func,
                                                        const nlohmann::json& value, std::string_view label);

// The ABI key of an implicit map's base buffer: the one buffer or pointer
// parameter of the plan with that name. Unsupported "implicit TensorMap base
// ... resolves to <n> host buffers, expected one" otherwise.
analyze::Result<std::string> implicit_base_canonical_name(const analyze::KernelPlan& plan, size_t kernel_index,
                                                          size_t kernel_count, const std::string& base);

}  // namespace frontend::emit::raw_tma

#endif  // TALVEX_FRONTEND_EMIT_TMA_TENSOR_MAP_ENTRIES_H_
