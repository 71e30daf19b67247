// Typing rules shared by the constructors of primitive expressions. Each
// returns its result or throws the TVM FFI error the constructor passes on.
#ifndef TALVEX_TVM_PRIM_SEMANTIC_H_
#define TALVEX_TVM_PRIM_SEMANTIC_H_

#include <cstdint>
#include <string_view>

#include "ffi/dtype.h"
#include "tvm/ir/expr.h"
#include "tvm/ir/type.h"

namespace tvm::prim::semantic {

// The expression's "ir.PrimType" (exactly that kind), or the TypeError
// CONTEXT + " must have a primitive type".
ir::PrimType primitive_type(const ir::Expr& expr, std::string_view context);

// The left operand's type object when both operands are primitive and their
// data types are equal, else the TypeError of the first rule broken.
ir::PrimType matching_binary_type(const ir::Expr& lhs, const ir::Expr& rhs);

// The lane count of a fixed vector or scalar, the factor of a scalable one;
// the TypeError "Invalid vector lane encoding" for lanes -1.
uint32_t lanes_or_vscale_factor(tvm_ffi::DataType dtype);

}  // namespace tvm::prim::semantic

#endif  // TALVEX_TVM_PRIM_SEMANTIC_H_
