/*
 * Builds function nodes whose type is worked out from their parts. Both with_metadata and
 * copy_with go through derive_and_build, which calls derive_prim_func_types and then stores the
 * resulting pair with from_complete_fields. The derivation maps each parameter type and the return
 * type to a native one, asks the host whether the function is pure, and combines the three answers
 * through make_native_func_type. Host constructors are reached by registered name through
 * function-local statics, so each handle is set up on first use and shared by later calls.
 */
#include "tvm/vura/prim_func.h"

#include "ffi/function.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/host_call.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/semantic.h"
#include "tvm/vura/buffer_type.h"

namespace tvm::vura::stmt {
namespace {

constexpr tvm_ffi::DataType kInt64(kDLInt, 64);

// A shape value as int64: unchanged when it is, re-typed when it is a
// literal, else cast by the host.
ir::Expr shape_value_as_i64(const ir::Expr& value) {
  // Built up front because the literal branch moves it into the new node; the other two branches
  // leave it unused.
  ir::PrimType int64 = ir::PrimType::from_dtype(kInt64);
  tvm_ffi::DataType dtype = prim::semantic::primitive_type(value, "buffer shape")->dtype;
  if (dtype == kInt64) return value;
  if (value.type_index() == ir::IntImmObj::type_index()) {
    const auto& literal = *static_cast<const ir::IntImmObj*>(value.get());
    // Keeps the literal's span and value and changes only the type: an int32 literal 16 becomes an
    // int64 literal 16, with no cast node around it.
    return ir::make_node<ir::IntImm>(literal.span, ir::Type(std::move(int64)), literal.value);
  }
  return cast_index_to_i64(value);
}

// Kinds are matched by exact type index. For a buffer of shape (int32 literal 4, int32 variable
// n), the tensor shape is (int64 literal 4, cast of n to int64), with order and rank kept; an
// empty shape gives an empty shape expression.
ir::Type native_param_type(const ir::Var& param) {
  const ir::Type& ty = param->ty;
  if (ty.type_index() == BufferTypeObj::type_index()) {
    const auto& buffer = *static_cast<const BufferTypeObj*>(ty.get());
    std::vector<ir::Expr> shape;
    shape.reserve(buffer.shape.size());
    for (int64_t i = 0; i < buffer.shape.size(); ++i) shape.push_back(shape_value_as_i64(buffer.shape[i]));
    return make_native_tensor_type(make_native_shape_expr(ir::typed_array(std::move(shape))),
                                   buffer.dtype);
  }
  if (ty.type_index() == ir::PointerTypeObj::type_index()) return make_native_any_type();
  return ty;
}

// Only primitive types and the empty tuple survive as themselves. A pointer or a tuple with fields
// becomes the any-type, so the function type can say less than the declared return type.
ir::Type native_return_type(const ir::Type& ty) {
  if (ty.type_index() == ir::PrimTypeObj::type_index()) return ty;
  if (ty.type_index() == ir::TupleTypeObj::type_index() &&
      static_cast<const ir::TupleTypeObj*>(ty.get())->fields.empty()) {
    return ir::TupleType::empty();
  }
  return make_native_any_type();
}

// The host's purity answer about the function with these parts and no
// attributes, so the caller's attributes never sway it.
bool is_pure_function(const tvm_ffi::TypedArray<ir::Var>& params, const Stmt& body,
                      const ir::Type& return_type) {
  static tvm_ffi::GlobalFunction is_pure("s_tir.analysis.is_pure_function");
  // The type is left missing because it cannot exist yet: the purity answer requested here is one
  // of its inputs.
  PrimFunc provisional = PrimFunc::from_complete_fields(std::nullopt, ir::Type::missing(),
                                                        ir::DictAttrs::empty(), params,
                                                        return_type, body);
  return ir::call_host<bool>(is_pure, provisional, false);
}

}  // namespace

std::pair<ir::Type, ir::Type> derive_prim_func_types(const tvm_ffi::TypedArray<ir::Var>& params,
                                                     const Stmt& body, ir::Type return_type) {
  // Must come first, since both the native return type and the provisional function for the purity
  // query read this value.
  if (return_type.is_missing()) return_type = ir::TupleType::empty();
  std::vector<ir::Type> native_params;
  native_params.reserve(params.size());
  for (int64_t i = 0; i < params.size(); ++i) native_params.push_back(native_param_type(params[i]));
  ir::Type native_return = native_return_type(return_type);
  bool pure = is_pure_function(params, body, return_type);
  ir::Type func_type =
      make_native_func_type(ir::typed_array(std::move(native_params)), std::move(native_return), pure);
  // The declared type is returned beside the native one: for a pointer return, the first stays the
  // pointer type while the function type holds the any-type.
  return {std::move(return_type), std::move(func_type)};
}

ir::Type make_native_func_type(tvm_ffi::TypedArray<ir::Type> param_types, ir::Type return_type,
                               bool is_pure) {
  static tvm_ffi::GlobalFunction func_type("relax.FuncType");
  return ir::call_host<ir::Type>(func_type, param_types, return_type, is_pure, nullptr);
}

ir::Type make_native_any_type() {
  static tvm_ffi::GlobalFunction any_type("relax.AnyType");
  return ir::call_host<ir::Type>(any_type, nullptr);
}

ir::Expr make_native_shape_expr(tvm_ffi::TypedArray<ir::Expr> shape) {
  static tvm_ffi::GlobalFunction shape_expr("relax.ShapeExpr");
  return ir::call_host<ir::Expr>(shape_expr, shape, nullptr);
}

ir::Type make_native_tensor_type(ir::Expr shape, ir::PrimType dtype) {
  static tvm_ffi::GlobalFunction tensor_type("relax.TensorType");
  return ir::call_host<ir::Type>(tensor_type, shape, dtype, int64_t{-1}, nullptr, nullptr);
}

// Casts without looking at the value's current type; shape_value_as_i64 filters out int64 values
// and literals before calling it.
ir::Expr cast_index_to_i64(ir::Expr value) {
  static tvm_ffi::GlobalFunction cast("prim.Cast");
  return ir::call_host<ir::Expr>(cast, ir::PrimType::from_dtype(kInt64), value, nullptr);
}

namespace {

PrimFunc derive_and_build(tvm_ffi::TypedArray<ir::Var> params, Stmt body, ir::Type return_type,
                          ir::DictAttrs attrs, ir::OptionalRef<ir::Span> span) {
  // Derivation only borrows the parameters and body, so it has to finish before they are moved
  // into the node below. The return type is handed over and comes back as stored_return, never
  // missing.
  auto [stored_return, func_type] = derive_prim_func_types(params, body, std::move(return_type));
  return PrimFunc::from_complete_fields(std::move(span), std::move(func_type), std::move(attrs),
                                        std::move(params), std::move(stored_return), std::move(body));
}

}  // namespace

PrimFunc PrimFunc::with_metadata(std::vector<ir::Var> params, Stmt body, ir::Type return_type,
                                 ir::DictAttrs attrs, const ir::OptionalRef<ir::Span>& span) {
  return derive_and_build(ir::typed_array(std::move(params)), std::move(body), std::move(return_type),
                          std::move(attrs), span);
}

// The old function type is not carried over, because a new body can change the purity answer and
// new parameters can change the native types.
PrimFunc PrimFunc::copy_with(const PrimFunc& func, tvm_ffi::TypedArray<ir::Var> params, Stmt body) {
  return derive_and_build(std::move(params), std::move(body), func->return_type, func->attrs,
                          func->span);
}

// Stores the fields as given and derives nothing, so the caller answers for `ty` agreeing with the
// rest. This is what lets is_pure_function build a function whose type is still missing.
PrimFunc PrimFunc::from_complete_fields(ir::OptionalRef<ir::Span> span, ir::Type ty,
                                        ir::DictAttrs attrs, tvm_ffi::TypedArray<ir::Var> params,
                                        ir::Type return_type, ir::OptionalRef<Stmt> body) {
  return ir::make_node<PrimFunc>(std::move(span), std::move(ty), std::move(attrs), std::move(params),
                                 std::move(return_type), std::move(body));
}

}  // namespace tvm::vura::stmt
