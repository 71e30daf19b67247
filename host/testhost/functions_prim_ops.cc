// The host's operator functions of primitive expressions, which passes call
// by name: the "prim._Op" family and the bit operators. Each builds the node
// of its operator from the two operands (comparisons and logical operators
// typed boolean, the others as the left operand); it neither checks nor
// folds, and the span argument is not kept. Scalar integer operands of two
// types are reconciled first: an integer literal takes the other side's
// type (of two literals, the narrower takes the wider's), otherwise the
// narrower side is cast to the wider type. A plain integer or boolean
// operand becomes a literal of the other operand's type, or, beside another
// plain number, an "int32" literal ("int64" when it does not fit, "bool"
// for a boolean), as the host converts the numbers of a script.
#include "host_functions.h"
#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace testhost {
namespace {

struct OperatorRow {
  const char* function;
  const char* node_key;
};

constexpr OperatorRow kOperatorRows[] = {
    {"prim._OpAdd", "prim.Add"},
    {"prim._OpSub", "prim.Sub"},
    {"prim._OpMul", "prim.Mul"},
    {"prim._OpDiv", "prim.Div"},
    {"prim._OpMod", "prim.Mod"},
    {"prim._OpFloorDiv", "prim.FloorDiv"},
    {"prim._OpFloorMod", "prim.FloorMod"},
    {"prim._OpTruncDiv", "prim.Div"},
    {"prim._OpTruncMod", "prim.Mod"},
    {"prim._OpIndexDiv", "prim.FloorDiv"},
    {"prim._OpIndexMod", "prim.FloorMod"},
    {"prim._OpMin", "prim.Min"},
    {"prim._OpMax", "prim.Max"},
    {"prim._OpEQ", "prim.EQ"},
    {"prim._OpNE", "prim.NE"},
    {"prim._OpLT", "prim.LT"},
    {"prim._OpLE", "prim.LE"},
    {"prim._OpGT", "prim.GT"},
    {"prim._OpGE", "prim.GE"},
    {"prim._OpAnd", "prim.And"},
    {"prim._OpOr", "prim.Or"},
    {"prim.bitwise_and", "prim.BitwiseAnd"},
    {"prim.bitwise_or", "prim.BitwiseOr"},
    {"prim.bitwise_xor", "prim.BitwiseXor"},
    {"prim.left_shift", "prim.LShift"},
    {"prim.right_shift", "prim.RShift"},
};

bool IsPlainNumber(const ffi_host::Any& value) { return value.is_int() || value.is_bool(); }

ffi_host::Any LiteralOf(const ffi_host::Any& number, const ffi_host::Any& other) {
  int64_t value = number.as_int();
  if (!IsPlainNumber(other)) {
    ffi_host::Any ty = build::Field(other, "ty");
    bool floating = build::KeyOf(ty) == "ir.PrimType" && build::Field(ty, "dtype").as_dtype().code == kDLFloat;
    if (floating) return build::Node("ir.FloatImm", {{"ty", ty}, {"value", ffi_host::Any::Float(static_cast<double>(value))}});
    return build::Node("ir.IntImm", {{"ty", ty}, {"value", ffi_host::Any::Int(value)}});
  }
  if (number.is_bool()) return build::IntImm("bool", value);
  return build::IntImm(value == static_cast<int32_t>(value) ? "int32" : "int64", value);
}

ffi_host::Any Operand(ffi_host::Args args, size_t i) {
  ffi_host::Any value = Arg(args, i);
  if (!IsPlainNumber(value)) return ObjectArg(args, i, "ir.Expr");
  ffi_host::Any other = Arg(args, 1 - i);
  return LiteralOf(value, IsPlainNumber(other) ? other : ObjectArg(args, 1 - i, "ir.Expr"));
}

DLDataType ScalarIntegerType(const ffi_host::Any& expr, bool& ok) {
  ffi_host::Any ty = build::Field(expr, "ty");
  if (build::KeyOf(ty) != "ir.PrimType") {
    ok = false;
    return {};
  }
  DLDataType t = build::Field(ty, "dtype").as_dtype();
  ok = ok && (t.code == kDLInt || t.code == kDLUInt) && t.lanes == 1;
  return t;
}

bool SameType(DLDataType a, DLDataType b) { return a.code == b.code && a.bits == b.bits && a.lanes == b.lanes; }

ffi_host::Any Retyped(const ffi_host::Any& literal, const ffi_host::Any& like) {
  return build::Node("ir.IntImm", {{"ty", build::Field(like, "ty")}, {"value", build::Field(literal, "value")}});
}

// Both operands of one type, when they are scalar integers of two types.
void Reconcile(ffi_host::Any& a, ffi_host::Any& b) {
  bool ok = true;
  DLDataType ta = ScalarIntegerType(a, ok);
  DLDataType tb = ScalarIntegerType(b, ok);
  if (!ok || SameType(ta, tb)) return;
  const bool a_literal = build::KeyOf(a) == "ir.IntImm";
  const bool b_literal = build::KeyOf(b) == "ir.IntImm";
  const bool a_follows = a_literal && (!b_literal || ta.bits < tb.bits);
  const bool b_follows = b_literal && !a_follows;
  if (a_follows) {
    a = Retyped(a, b);
  } else if (b_follows) {
    b = Retyped(b, a);
  } else if (ta.bits < tb.bits) {
    a = build::Node("prim.Cast", {{"ty", build::Field(b, "ty")}, {"value", a}});
  } else {
    b = build::Node("prim.Cast", {{"ty", build::Field(a, "ty")}, {"value", b}});
  }
}

}  // namespace

void RegisterPrimOperatorFunctions() {
  for (const OperatorRow& row : kOperatorRows) {
    RegisterHostFunction(row.function, [row](ffi_host::Args args) {
      ffi_host::CheckArgCount(args, 3, row.function);
      ffi_host::Any a = Operand(args, 0);
      ffi_host::Any b = Operand(args, 1);
      Reconcile(a, b);
      return build::Binary(row.node_key, a, b);
    });
  }
}

}  // namespace testhost
