#include "tvm/ir/typed.h"

#include "ffi/error.h"

namespace tvm::ir::detail {
namespace {

const ExprObj& expr_obj(const TVMFFIObject* obj) { return *reinterpret_cast<const ExprObj*>(obj); }

}  // namespace

bool is_typed(tvm_ffi::AnyView v, Kind type_kind, bool require_var) {
  if (require_var && !is_kind(v.type_index(), Kind::Var)) return false;
  if (!is_kind(v.type_index(), Kind::Expr)) return false;
  return expr_obj(v.object()).ty.type_index() == type_index(type_kind);
}

const Type& typed_ty(const Expr& expr, Kind type_kind, const char* broken_message) {
  const Type& ty = expr->ty;
  if (ty.type_index() != type_index(type_kind)) throw tvm_ffi::Error("RuntimeError", broken_message);
  return ty;
}

tvm_ffi::DataType typed_dtype(const Expr& expr, const char* broken_message) {
  return static_cast<const PrimTypeObj*>(typed_ty(expr, Kind::PrimType, broken_message).get())
      ->dtype;
}

std::string typed_type_str(std::string_view wrapper, std::string_view type_key) {
  return std::string(wrapper) + "<" + std::string(type_key) + ">";
}

}  // namespace tvm::ir::detail

namespace tvm::ir {

PrimExpr require_primitive_expr(Expr expr, std::string_view context) {
  if (detail::is_typed(tvm_ffi::AnyView(expr), Kind::PrimType, false)) {
    return PrimExpr::unchecked(std::move(expr));
  }
  throw tvm_ffi::Error("TypeError", std::string(context) + " must have a primitive type");
}

}  // namespace tvm::ir
