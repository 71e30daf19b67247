// Variables and global variables.
#ifndef TALVEX_TVM_IR_VAR_H_
#define TALVEX_TVM_IR_VAR_H_

#include <optional>
#include <string_view>

#include "ffi/string.h"
#include "tvm/ir/expr.h"

namespace tvm::ir {

// `ty` is a primitive type for a primitive variable, a buffer type for a
// buffer variable, the missing type for an untyped one.
struct VarObj : ExprObj {
  TALVEX_IR_PAYLOAD(Var)
  tvm_ffi::String name;
};
TALVEX_IR_ASSERT_SIZE(VarObj, 56);
TALVEX_IR_ASSERT_FIELD(VarObj, name, 40);

class Var : public Expr {
  TALVEX_IR_HANDLE(Var, Expr)
  // A primitive variable of a new "ir.PrimType" (the rule of PrimType).
  static Var new_(std::string_view name, std::string_view dtype);
  // Without a type, the variable has the missing type.
  static Var with_optional_type_and_span(std::string_view name, std::optional<Type> ty,
                                         const OptionalRef<Span>& span);
  // Keeps `var`'s span; checks nothing.
  static Var copy_with(const Var& var, tvm_ffi::String name, Type ty);
};

struct GlobalVarObj : ExprObj {
  TALVEX_IR_PAYLOAD(GlobalVar)
  tvm_ffi::String name;
};
TALVEX_IR_ASSERT_SIZE(GlobalVarObj, 56);
TALVEX_IR_ASSERT_FIELD(GlobalVarObj, name, 40);

class GlobalVar : public Expr {
  TALVEX_IR_HANDLE(GlobalVar, Expr)
  // Always of the missing type.
  static GlobalVar with_span(std::string_view name, const OptionalRef<Span>& span);
};

}  // namespace tvm::ir

#endif  // TALVEX_TVM_IR_VAR_H_
