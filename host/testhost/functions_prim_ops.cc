// The host's operator functions of primitive expressions, which passes call
// by name: the "prim._Op" family and the bit operators. Each builds the node
// of its operator from the two operands (comparisons and logical operators
// typed boolean, the others as the left operand); it neither checks nor
// folds, and the span argument is not kept.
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

}  // namespace

void RegisterPrimOperatorFunctions() {
  for (const OperatorRow& row : kOperatorRows) {
    RegisterHostFunction(row.function, [row](ffi_host::Args args) {
      ffi_host::CheckArgCount(args, 3, row.function);
      return build::Binary(row.node_key, ObjectArg(args, 0, "ir.Expr"), ObjectArg(args, 1, "ir.Expr"));
    });
  }
}

}  // namespace testhost
