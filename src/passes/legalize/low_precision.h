// The data types that the bf16 and fp8 legalisations rewrite, and whether a
// function's target computes in them itself. Shared by the storage and the
// compute legalisation.
#ifndef TALVEX_PASSES_LEGALIZE_LOW_PRECISION_H_
#define TALVEX_PASSES_LEGALIZE_LOW_PRECISION_H_

#include <optional>

#include "ffi/dtype.h"
#include "passes/defaults/identity_map.h"
#include "tvm/ir/typed.h"
#include "tvm/vura/buffer_var.h"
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

// A new variable of `buffer`'s name and span whose buffer type differs from
// `buffer`'s only in the element type.
tvm::vura::BufferVar with_element_type(const tvm::vura::BufferVar& buffer,
                                       tvm::ir::PrimType element);

// The variable an attribute statement's node is re-pointed at: a buffer
// variable's entry in `buffers`, any other variable's in `variables`; none
// for a miss or a node that is no variable.
std::optional<tvm_ffi::ObjectRef> remap_attribute_variable(
    const tvm_ffi::Any& node, const defaults::IdentityMap<tvm::vura::BufferVar>& buffers,
    const defaults::IdentityMap<tvm::ir::Var>& variables);

// Whether the function's "target" attribute is a "cuda" target whose compute
// version the host says supports the family ("tvm.support.nvcc.*", looked up
// at each call; a missing one means no). No attribute, another kind: false.
// An attribute that is no target is the conversion TypeError.
bool target_has_native_support(const tvm::vura::stmt::PrimFunc& func, LowPrecision family);

}  // namespace passes::legalize

#endif  // TALVEX_PASSES_LEGALIZE_LOW_PRECISION_H_
