// Typed handles: an expression (TypedExpr<T>) or variable (TypedVar<T>)
// whose `ty` is exactly of the type kind T. The three in use are PrimExpr,
// PrimVar and vura::BufferVar. A typed handle is made only by the
// conversions below or by a constructor that has just set `ty`; nodes are
// immutable, so the fact holds for the handle's life and readers rely on it
// (a broken invariant is a fault of the host or the library: RuntimeError).
#ifndef TALVEX_TVM_IR_TYPED_H_
#define TALVEX_TVM_IR_TYPED_H_

#include <concepts>
#include <string>
#include <string_view>

#include "ffi/dtype.h"
#include "tvm/ir/expr.h"
#include "tvm/ir/var.h"

namespace tvm::ir {

namespace detail {

// The test of a typed handle over `type_kind`: an expression (and, with
// `require_var`, a variable) whose `ty` has exactly that kind's index.
bool is_typed(tvm_ffi::AnyView v, Kind type_kind, bool require_var);
// The `ty` object of `expr` when its index is exactly `type_kind`'s, else the
// RuntimeError `broken_message`.
const Type& typed_ty(const Expr& expr, Kind type_kind, const char* broken_message);
tvm_ffi::DataType typed_dtype(const Expr& expr, const char* broken_message);
std::string typed_type_str(std::string_view wrapper, std::string_view type_key);

}  // namespace detail

template <class T>
class TypedExpr : public Expr {
 public:
  // The caller guarantees an expression whose `ty` is exactly a T.
  static TypedExpr unchecked(tvm_ffi::ObjectRef ref) noexcept { return TypedExpr(std::move(ref)); }

  // The `ty` node, with a new reference.
  T ty() const {
    return T::unchecked(
        detail::typed_ty(*this, T::ContainerType::kKind, "TypedExpr type invariant was violated"));
  }
  tvm_ffi::DataType dtype() const
    requires std::same_as<T, PrimType>
  {
    return detail::typed_dtype(*this, "PrimExpr type invariant was violated");
  }

 protected:
  explicit TypedExpr(tvm_ffi::ObjectRef ref) noexcept : Expr(std::move(ref)) {}
};

template <class T>
class TypedVar : public Var {
 public:
  // The caller guarantees a variable whose `ty` is exactly a T.
  static TypedVar unchecked(tvm_ffi::ObjectRef ref) noexcept { return TypedVar(std::move(ref)); }

  // A typed variable is a typed expression, sharing the reference.
  operator TypedExpr<T>() const& noexcept { return TypedExpr<T>::unchecked(*this); }

  T ty() const {
    return T::unchecked(
        detail::typed_ty(*this, T::ContainerType::kKind, "TypedVar type invariant was violated"));
  }
  tvm_ffi::DataType dtype() const
    requires std::same_as<T, PrimType>
  {
    return detail::typed_dtype(*this, "PrimVar type invariant was violated");
  }
  // The buffer type read in place, without a reference.
  const typename T::ContainerType& ty_in_place() const
    requires(T::ContainerType::kKind == Kind::BufferType)
  {
    return *static_cast<const typename T::ContainerType*>(
        detail::typed_ty(*this, Kind::BufferType, "BufferVar type invariant was violated").get());
  }

 protected:
  explicit TypedVar(tvm_ffi::ObjectRef ref) noexcept : Var(std::move(ref)) {}
};

using PrimExpr = TypedExpr<PrimType>;
using PrimVar = TypedVar<PrimType>;

// `expr` as a primitive expression (the same reference), or the TypeError
// CONTEXT + " must have a primitive type"; `expr` is consumed either way.
PrimExpr require_primitive_expr(Expr expr, std::string_view context);

}  // namespace tvm::ir

namespace tvm::ir::detail {

template <class Handle, class T, bool kRequireVar>
struct TypedHandleTraits : HandleTraitsBase<Handle, TypedHandleTraits<Handle, T, kRequireVar>> {
  static std::string type_str() {
    return typed_type_str(kRequireVar ? "TypedVar" : "TypedExpr", T::ContainerType::kTypeKey);
  }
  static bool check_any_strict(tvm_ffi::AnyView v) {
    return is_typed(v, T::ContainerType::kKind, kRequireVar);
  }
};

}  // namespace tvm::ir::detail

namespace tvm_ffi {

template <class T>
struct TypeTraits<tvm::ir::TypedExpr<T>>
    : tvm::ir::detail::TypedHandleTraits<tvm::ir::TypedExpr<T>, T, false> {};

template <class T>
struct TypeTraits<tvm::ir::TypedVar<T>>
    : tvm::ir::detail::TypedHandleTraits<tvm::ir::TypedVar<T>, T, true> {};

}  // namespace tvm_ffi

#endif  // TALVEX_TVM_IR_TYPED_H_
