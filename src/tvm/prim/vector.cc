#include "tvm/prim/vector.h"

#include <vector>

#include "ffi/error.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/narrow.h"
#include "tvm/prim/vector_semantic.h"

namespace tvm::prim {
namespace {

using tvm_ffi::DataType;
using tvm_ffi::Error;

[[noreturn]] void throw_scalable_input() {
  throw Error("TypeError", "Shuffle requires fixed-length input vectors");
}

}  // namespace

Ramp Ramp::with_span(ir::Expr base, ir::Expr stride, ir::Expr lanes,
                     const ir::OptionalRef<ir::Span>& span) {
  ir::PrimExpr checked_base = ir::narrow<ir::PrimExpr>(base);
  ir::PrimExpr checked_stride = ir::narrow<ir::PrimExpr>(stride);
  DataType base_type = checked_base.dtype();
  if (base_type.lanes() != 1 || checked_stride.dtype().lanes() != 1) {
    throw Error("TypeError", "Ramp base and stride must be scalar");
  }
  if (checked_stride.dtype() != base_type) {
    checked_stride = semantic::cast_ramp_stride(checked_base.ty(), std::move(checked_stride));
  }
  ir::PrimExpr checked_lanes = ir::narrow<ir::PrimExpr>(lanes);
  auto [ty, canonical_lanes] = semantic::vector_type_and_lanes(base_type, std::move(checked_lanes));
  return ir::make_node<Ramp>(span, std::move(ty), std::move(checked_base),
                             std::move(checked_stride), std::move(canonical_lanes));
}

Broadcast Broadcast::with_span(ir::Expr value, ir::Expr lanes,
                               const ir::OptionalRef<ir::Span>& span) {
  ir::PrimExpr checked_value = ir::narrow<ir::PrimExpr>(value);
  DataType value_type = checked_value.dtype();
  if (value_type.lanes() != 1) throw Error("TypeError", "Broadcast value must be scalar");
  ir::PrimExpr checked_lanes = ir::narrow<ir::PrimExpr>(lanes);
  auto [ty, canonical_lanes] = semantic::vector_type_and_lanes(value_type, std::move(checked_lanes));
  return ir::make_node<Broadcast>(span, std::move(ty), std::move(checked_value),
                                  std::move(canonical_lanes));
}

Shuffle Shuffle::with_span(tvm_ffi::TypedArray<ir::PrimExpr> vectors,
                           tvm_ffi::TypedArray<ir::Expr> indices,
                           const ir::OptionalRef<ir::Span>& span) {
  if (vectors.empty() || indices.empty()) {
    throw Error("ValueError", "Shuffle vectors and indices must be nonempty");
  }
  DataType first = vectors[0].dtype();
  int64_t total_lanes = 0;
  for (int64_t i = 0; i < vectors.size(); ++i) {
    DataType dtype = vectors[i].dtype();
    if (dtype.code() != first.code() || dtype.bits() != first.bits()) {
      throw Error("TypeError", "Shuffle element types must match");
    }
    if (dtype.lanes() < 0) throw_scalable_input();
    total_lanes += dtype.lanes();
  }
  int64_t result_lanes = indices.size();
  if (result_lanes > total_lanes) {
    throw Error("ValueError", "Shuffle has more indices than input lanes");
  }
  if (result_lanes > semantic::kMaxFixedLanes) semantic::throw_lane_count_too_large(result_lanes);
  if (first.code() == kDLOpaqueHandle) {
    throw Error("TypeError", "PrimType cannot represent an opaque pointer; use a pointer type");
  }
  ir::PrimType ty = ir::PrimType::from_dtype(
      DataType(first.code(), first.bits(), static_cast<int16_t>(result_lanes)));
  return ir::make_node<Shuffle>(span, std::move(ty), std::move(vectors), std::move(indices));
}

ir::PrimExpr Shuffle::concat(tvm_ffi::TypedArray<ir::PrimExpr> vectors,
                             const ir::OptionalRef<ir::Span>& span) {
  if (vectors.size() == 1) return vectors[0];
  std::vector<ir::Expr> indices;
  for (int64_t i = 0; i < vectors.size(); ++i) {
    int16_t lanes = vectors[i].dtype().lanes();
    if (lanes < 0) throw_scalable_input();
    for (int16_t lane = 0; lane < lanes; ++lane) {
      indices.push_back(ir::IntImm::new_("int32", static_cast<int64_t>(indices.size())));
    }
  }
  return ir::PrimExpr::unchecked(
      with_span(std::move(vectors), ir::typed_array(std::move(indices)), span));
}

ir::PrimExpr Shuffle::extract_element(ir::PrimExpr vector, int32_t index,
                                      const ir::OptionalRef<ir::Span>& span) {
  std::vector<ir::PrimExpr> vectors;
  vectors.push_back(std::move(vector));
  std::vector<ir::Expr> indices;
  indices.push_back(ir::IntImm::new_("int32", index));
  return ir::PrimExpr::unchecked(
      with_span(ir::typed_array(std::move(vectors)), ir::typed_array(std::move(indices)), span));
}

}  // namespace tvm::prim
