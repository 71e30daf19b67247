// Host functions of the IR model: the missing type, operators and their
// attributes, deep equality of expressions, casts and iteration variables.
#include <cmath>
#include <string>

#include "host_functions.h"
#include "talvex_testhost/build.h"

namespace testhost {
namespace {

using build::Field;
using build::KeyOf;
using build::Node;
using ffi_host::Any;
using ffi_host::Args;
using ffi_host::CheckArgCount;

Any TypeMissing(Args args) {
  CheckArgCount(args, 0, "ir.TypeMissing");
  return Node("ir.Type", {});
}

Any GetOpByName(Args args) {
  CheckArgCount(args, 1, "ir.GetOp");
  return GetOp(Arg(args, 0).as_str());
}

Any OpGetAttr(Args args) {
  CheckArgCount(args, 2, "ir.OpGetAttr");
  Any op = ObjectArg(args, 0, "ir.Op");
  return OpAttr(op, Arg(args, 1).as_str());
}

Any OpHasAttr(Args args) {
  CheckArgCount(args, 2, "ir.OpHasAttr");
  Any op = ObjectArg(args, 0, "ir.Op");
  return Any::Bool(!OpAttr(op, Arg(args, 1).as_str()).is_none());
}

// Structural equality in which variables are equal only to themselves.
Any ExprDeepEqual(Args args) {
  CheckArgCount(args, 2, "prim.expr_deep_equal");
  Any lhs = ObjectArg(args, 0, "ir.Expr");
  Any rhs = ObjectArg(args, 1, "ir.Expr");
  return ffi_host::CallGlobal("ffi.StructuralEqual", {lhs, rhs, Any::Bool(false), Any::Bool(false)});
}

Any CastNode(const Any& ty, const Any& value, const Any& span) {
  return Node("prim.Cast", {{"span", span}, {"ty", ty}, {"value", value}});
}

Any Cast(Args args) {
  CheckArgCount(args, 3, "prim.Cast");
  return CastNode(ObjectArg(args, 0, "ir.PrimType"), ObjectArg(args, 1, "ir.Expr"),
                  ObjectArg(args, 2, "ir.Span", true));
}

// Wraps an integer into a data type's width, as a cast of the value does.
int64_t WrapToWidth(uint64_t bits, const DLDataType& t) {
  if (t.bits >= 64 || t.bits == 0) return static_cast<int64_t>(bits);
  uint64_t mask = (uint64_t{1} << t.bits) - 1;
  uint64_t v = bits & mask;
  if (t.code == kDLInt && (v >> (t.bits - 1)) != 0) v |= ~mask;  // sign-extend
  return static_cast<int64_t>(v);
}

// A cast that folds integer and float literals into a literal of the target
// type; anything else, or a float that no 64-bit integer holds, becomes a
// cast node.
Any CastOrFold(Args args) {
  CheckArgCount(args, 3, "prim._cast");
  Any ty = ObjectArg(args, 0, "ir.PrimType");
  Any value = ObjectArg(args, 1, "ir.Expr");
  Any span = ObjectArg(args, 2, "ir.Span", true);
  DLDataType target = Field(ty, "dtype").as_dtype();
  std::string_view kind = KeyOf(value);
  bool int_target = target.code == kDLInt || target.code == kDLUInt || target.code == kDLBool;
  if (kind == "ir.IntImm" || kind == "ir.FloatImm") {
    Any literal = Field(value, "value");
    if (!int_target) {
      return Node("ir.FloatImm", {{"span", span}, {"ty", ty}, {"value", Any::Float(literal.as_float())}});
    }
    uint64_t bits;
    if (literal.is_float()) {
      double d = std::trunc(literal.as_float());
      if (d >= 0 && d < 18446744073709551616.0) {
        bits = static_cast<uint64_t>(d);
      } else if (d < 0 && d >= -9223372036854775808.0) {
        bits = static_cast<uint64_t>(static_cast<int64_t>(d));
      } else {
        return CastNode(ty, value, span);
      }
    } else {
      bits = static_cast<uint64_t>(literal.as_int());
    }
    return Node("ir.IntImm", {{"span", span}, {"ty", ty}, {"value", Any::Int(WrapToWidth(bits, target))}});
  }
  return CastNode(ty, value, span);
}

Any IterVar(Args args) {
  CheckArgCount(args, 5, "vura.IterVar");
  return Node("vura.IterVar", {{"dom", ObjectArg(args, 0, "ir.Range", true)},
                               {"var", ObjectArg(args, 1, "ir.Var")},
                               {"iter_type", Arg(args, 2)},
                               {"thread_tag", Arg(args, 3)},
                               {"span", ObjectArg(args, 4, "ir.Span", true)}});
}

}  // namespace

const std::vector<HostFunctionRow>& IrHostFunctions() {
  static const std::vector<HostFunctionRow> rows = {
      {"ir.TypeMissing", &TypeMissing},
      {"ir.GetOp", &GetOpByName},
      {"ir.OpGetAttr", &OpGetAttr},
      {"ir.OpHasAttr", &OpHasAttr},
      {"prim.expr_deep_equal", &ExprDeepEqual},
      {"prim.Cast", &Cast},
      {"prim._cast", &CastOrFold},
      {"vura.IterVar", &IterVar},
  };
  return rows;
}

}  // namespace testhost
