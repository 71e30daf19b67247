#include "tvm/ir/var.h"

#include "ffi/dtype.h"

namespace tvm::ir {

Var Var::new_(std::string_view name, std::string_view dtype) {
  PrimType ty = PrimType::new_(dtype);
  return make_node<Var>(std::nullopt, std::move(ty), tvm_ffi::String(name));
}

Var Var::with_optional_type_and_span(std::string_view name, std::optional<Type> ty,
                                     const OptionalRef<Span>& span) {
  Type type = ty ? *std::move(ty) : Type::missing();
  return make_node<Var>(span, std::move(type), tvm_ffi::String(name));
}

Var Var::copy_with(const Var& var, tvm_ffi::String name, Type ty) {
  return make_node<Var>(var->span, std::move(ty), std::move(name));
}

GlobalVar GlobalVar::with_span(std::string_view name, const OptionalRef<Span>& span) {
  return make_node<GlobalVar>(span, Type::missing(), tvm_ffi::String(name));
}

}  // namespace tvm::ir
