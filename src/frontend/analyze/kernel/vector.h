// Vector forms: the few vector operations the engine models. A contiguous
// 32-bit index ramp of two or four lanes, a load of a packed vector dtype
// from a buffer, and a lane read from (or a small vector built by) a
// `Shuffle`. Each classifier answers the form or an Unsupported failure
// saying what is wrong; analysis and emission share the rules and messages.
#ifndef TALVEX_FRONTEND_ANALYZE_KERNEL_VECTOR_H_
#define TALVEX_FRONTEND_ANALYZE_KERNEL_VECTOR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "frontend/analyze/kernel/ctx.h"
#include "tvm/prim/vector.h"
#include "tvm/vura/buffer_nodes.h"

namespace frontend::analyze {

struct ContiguousRamp {
  tvm::ir::PrimExpr base;
  int64_t lanes;
};

struct VectorExtract {
  tvm::ir::PrimExpr source;
  std::string source_dtype;
  std::string element_dtype;
  int64_t lane;
};

struct VectorConstruct {
  std::vector<tvm::ir::PrimExpr> sources;
  std::string dtype;  // "bfloat16x2" or "uint32x2"
  std::string element_dtype;
};

using VectorForm = std::variant<VectorExtract, VectorConstruct>;

// A static ramp of 2 or 4 lanes (`expected_lanes` when given), stride 1,
// int32 base and stride, of dtype "int32x<lanes>".
Result<ContiguousRamp> classify_contiguous_ramp(const Ctx& ctx, const tvm::prim::Ramp& ramp,
                                                std::optional<int64_t> expected_lanes);
// The load's vector dtype when it has a vector ABI, none for every other
// load: a whole-vector element with scalar indices, or a gather of scalar
// elements by one contiguous ramp on the last axis.
Result<std::optional<std::string>> classify_vector_buffer_load(
    const Ctx& ctx, const tvm::ir::TensorLoad& load, const tvm::vura::BufferVar& buffer);
// One source and one index: a lane read of an extractable vector dtype;
// otherwise a construction of "bfloat16x2" or "uint32x2" from scalars in
// lane order.
Result<VectorForm> classify_vector_extract(const Ctx& ctx, const tvm::prim::Shuffle& shuffle);

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_KERNEL_VECTOR_H_
