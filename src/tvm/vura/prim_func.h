// VURa functions. A function's type is never chosen by its builder: it is
// derived from the parameters, the body and the declared return type as the
// host's native function type (one native type per parameter, a native
// return type, and the host's purity answer).
#ifndef TALVEX_TVM_VURA_PRIM_FUNC_H_
#define TALVEX_TVM_VURA_PRIM_FUNC_H_

#include <utility>
#include <vector>

#include "ffi/array.h"
#include "tvm/ir/call.h"
#include "tvm/ir/var.h"
#include "tvm/vura/stmt.h"

namespace tvm::vura::stmt {

struct PrimFuncObj : ir::BaseFuncObj {
  TALVEX_IR_PAYLOAD(PrimFunc)
  ir::DictAttrs attrs;
  tvm_ffi::TypedArray<ir::Var> params;
  ir::Type return_type;  // never the missing type once derived
  ir::OptionalRef<Stmt> body;  // host functions may have none
};
TALVEX_IR_ASSERT_SIZE(PrimFuncObj, 72);
TALVEX_IR_ASSERT_FIELD(PrimFuncObj, attrs, 40);
TALVEX_IR_ASSERT_FIELD(PrimFuncObj, params, 48);
TALVEX_IR_ASSERT_FIELD(PrimFuncObj, return_type, 56);
TALVEX_IR_ASSERT_FIELD(PrimFuncObj, body, 64);

class PrimFunc : public ir::BaseFunc {
  TALVEX_IR_HANDLE(PrimFunc, ir::BaseFunc)
  static PrimFunc with_metadata(std::vector<ir::Var> params, Stmt body, ir::Type return_type,
                                ir::DictAttrs attrs, const ir::OptionalRef<ir::Span>& span);
  // Keeps `func`'s declared return type, attributes and span; the type is
  // derived again.
  static PrimFunc copy_with(const PrimFunc& func, tvm_ffi::TypedArray<ir::Var> params, Stmt body);
  static PrimFunc from_complete_fields(ir::OptionalRef<ir::Span> span, ir::Type ty,
                                       ir::DictAttrs attrs, tvm_ffi::TypedArray<ir::Var> params,
                                       ir::Type return_type, ir::OptionalRef<Stmt> body);
};

// (stored return type, function type): the missing return type becomes an
// empty tuple type; a buffer parameter's native type is a tensor type over
// its int64 shape, a pointer's the host's any-type, anything else itself.
std::pair<ir::Type, ir::Type> derive_prim_func_types(const tvm_ffi::TypedArray<ir::Var>& params,
                                                     const Stmt& body, ir::Type return_type);

// The host's native types, one host call each.
ir::Type make_native_func_type(tvm_ffi::TypedArray<ir::Type> param_types, ir::Type return_type,
                               bool is_pure);
ir::Type make_native_any_type();
ir::Expr make_native_shape_expr(tvm_ffi::TypedArray<ir::Expr> shape);
ir::Type make_native_tensor_type(ir::Expr shape, ir::PrimType dtype);
ir::Expr cast_index_to_i64(ir::Expr value);

}  // namespace tvm::vura::stmt

#endif  // TALVEX_TVM_VURA_PRIM_FUNC_H_
