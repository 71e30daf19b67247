// Static evaluation of launch-related expressions: launch extents, launch
// bounds and scope-id extents must be plain numbers before a kernel runs.
// An expression is evaluated to a `StaticValue` with the exact arithmetic of
// its dtype, from literals and from the values already known for variables;
// nothing is simplified symbolically and the host analyzer is never asked.
#ifndef TALVEX_FRONTEND_ANALYZE_KERNEL_STATIC_EVAL_H_
#define TALVEX_FRONTEND_ANALYZE_KERNEL_STATIC_EVAL_H_

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "ffi/object.h"
#include "frontend/analyze/base/id_map.h"
#include "frontend/analyze/kernel/ctx.h"
#include "tvm/ir/typed.h"

namespace frontend::analyze {

// A boolean, a signed integer of 128 bits or a 64-bit float.
using StaticValue = std::variant<bool, __int128, double>;
// Known values of variables, keyed by the variable object.
using StaticValues = IdMap<StaticValue>;

// A float is truncated toward zero and saturated to 128 bits (NaN is 0).
__int128 integer_view(const StaticValue& value);
double float_view(const StaticValue& value);
// Not zero; a NaN is true.
bool truth(const StaticValue& value);

// The value of `expr` under `values`; only the context's schema is read.
// Unsupported "TalVex launch extent is not statically known: <expr>" for an
// expression without a static rule; NotCovered for a division by zero or an
// integer result beyond 128 bits.
Result<StaticValue> static_value(const Ctx& ctx, const tvm_ffi::ObjectRef& expr,
                                 const StaticValues& values);
// `static_value` of an integer kind; Unsupported "TalVex launch extent is
// not an integer: <expr>" for a boolean or float.
Result<__int128> static_launch_int(const Ctx& ctx, const tvm_ffi::ObjectRef& expr,
                                   const StaticValues& values);
// `value` converted to "float32"/"float64" (not narrowed), "bool" or an
// integer dtype (wrapped to its width); Unsupported "TalVex static scalar
// Cast is not implemented for <dtype>" for any other dtype.
Result<StaticValue> cast_static_scalar(const Ctx& ctx, const StaticValue& value,
                                       std::string_view dtype);
// One of the nine integer expression operations ("Add" ... "Max") on exact
// integers: NotCovered on a zero divisor or a quotient, sum, difference or
// product beyond 128 bits; Unsupported for an unregistered kind.
Result<__int128> evaluate_integer_binary(std::string_view kind, __int128 a, __int128 b);
// Quotient toward negative infinity and the remainder with the sign of `b`.
Result<__int128> floor_div(__int128 a, __int128 b);
Result<__int128> floor_mod(__int128 a, __int128 b);

// The operands of a node of exactly one of the kinds Add, Sub, Mul, Div,
// Mod, FloorDiv, FloorMod, Min, Max, LT, LE, GT, GE, EQ, NE, And, Or; none
// for any other node.
std::optional<std::pair<tvm::ir::PrimExpr, tvm::ir::PrimExpr>> topology_operands(
    const tvm_ffi::ObjectRef& expr);

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_KERNEL_STATIC_EVAL_H_
