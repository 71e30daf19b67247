// The data types that the bf16 and fp8 legalisations rewrite, and whether a
// function's target computes in them itself. Shared by the storage and the
// compute legalisation.
#ifndef TALVEX_PASSES_LEGALIZE_LOW_PRECISION_H_
#define TALVEX_PASSES_LEGALIZE_LOW_PRECISION_H_

#include "ffi/dtype.h"
#include "tvm/ir/typed.h"
#include "tvm/vura/prim_func.h"

namespace passes::legalize {

// Which family a legalisation pass handles.
enum class LowPrecision : bool { kBFloat16 = false, kFloat8 = true };

// bfloat16 (code 4, 16 bits) for kBFloat16; the float8 codes 7 to 14 (any
// bit width) for kFloat8. Lanes are not looked at.
bool is_legalized_dtype(LowPrecision family, tvm_ffi::DataType dtype) noexcept;

// The unsigned integer of the same bits and lanes.
tvm_ffi::DataType storage_dtype(tvm_ffi::DataType dtype) noexcept;

// The same bits read as `type`: the host's "vura.reinterpret" (looked up
// once per process), its answer converted to a primitive expression.
tvm::ir::PrimExpr reinterpret_value(const tvm::ir::PrimType& type, const tvm::ir::PrimExpr& value);

// Whether the function's "target" attribute is a "cuda" target whose compute
// version the host says supports the family ("tvm.support.nvcc.*", looked up
// at each call; a missing one means no). No attribute, another kind: false.
// An attribute that is no target is the conversion TypeError.
bool target_has_native_support(const tvm::vura::stmt::PrimFunc& func, LowPrecision family);

}  // namespace passes::legalize

#endif  // TALVEX_PASSES_LEGALIZE_LOW_PRECISION_H_
