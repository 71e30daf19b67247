// Folding tables: one row per operation and value class.
#include "analyzer/fold.h"

#include <cmath>
#include <limits>

namespace testhost::analyzer {
namespace {

using u128 = unsigned __int128;

// Computes operations on literal operands, so that an expression of constants becomes a single
// literal. Fold picks the path: casts and one-operand kinds have their own functions, while
// two-operand kinds look up a row in the integer or float table by kind. Rows work in i128 or
// double and know nothing of the result type's width; wrapping or rounding to that type comes
// afterwards. An undefined operation, such as a division by zero, gives no value, and Fold then
// returns nullptr. IntBinary also serves the evaluation at every point, which applies its own
// overflow rule to the raw result.
i128 MulWrapping(i128 a, i128 b) {
  i128 r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  // Unsigned multiplication wraps where signed overflow would be undefined, and its low bits are
  // still right for any type of up to 64 bits. The largest uint64 squared is 2^128 - 2^65 + 1, too
  // big for i128, yet wrapping to uint64 still gives 1.
  return static_cast<i128>(static_cast<u128>(a) * static_cast<u128>(b));
}

// For a 32-bit type a count of 31 folds and 32 does not. The bound also keeps the C++ shifts in
// the table defined.
bool ShiftInRange(i128 b, DLDataType t) { return b >= 0 && b < t.bits; }

using IntFn = std::optional<i128> (*)(i128 a, i128 b, DLDataType t);

// An empty result means the operation is undefined for these operands. `t` is the operands' type,
// which only the shift rows read.
struct IntRow {
  Kind kind;
  IntFn fn;
  bool on_bool;  // also defined on booleans
};

// Results are not reduced to the type: 200 + 100 on uint8 is 300 here, and the caller makes it 44.
// Operands must already be values of their type, at most 64 bits wide, so that sums and
// differences stay exact in i128.
constexpr IntRow kIntRows[] = {
    {Kind::kAdd, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a + b; }, false},
    {Kind::kSub, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a - b; }, false},
    {Kind::kMul, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return MulWrapping(a, b); }, false},
    {Kind::kDiv, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { if (b == 0) return std::nullopt; return a / b; }, false},
    {Kind::kMod, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { if (b == 0) return std::nullopt; return a % b; }, false},
    {Kind::kFloorDiv, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { if (b == 0) return std::nullopt; return FloorDivide(a, b); }, false},
    {Kind::kFloorMod, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { if (b == 0) return std::nullopt; return FloorModulo(a, b); }, false},
    {Kind::kMin, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a < b ? a : b; }, false},
    {Kind::kMax, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a > b ? a : b; }, false},
    {Kind::kEQ, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a == b; }, true},
    {Kind::kNE, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a != b; }, true},
    {Kind::kLT, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a < b; }, true},
    {Kind::kLE, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a <= b; }, true},
    {Kind::kGT, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a > b; }, true},
    {Kind::kGE, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a >= b; }, true},
    {Kind::kAnd, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a != 0 && b != 0; }, true},
    {Kind::kOr, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a != 0 || b != 0; }, true},
    {Kind::kBitAnd, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a & b; }, true},
    {Kind::kBitOr, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a | b; }, true},
    {Kind::kBitXor, [](i128 a, i128 b, DLDataType) -> std::optional<i128> { return a ^ b; }, true},
    {Kind::kShl, [](i128 a, i128 b, DLDataType t) -> std::optional<i128> { if (!ShiftInRange(b, t)) return std::nullopt; return MulWrapping(a, i128{1} << static_cast<int>(b)); }, false},
    {Kind::kShr, [](i128 a, i128 b, DLDataType t) -> std::optional<i128> { if (!ShiftInRange(b, t)) return std::nullopt; return a >> static_cast<int>(b); }, false},
};

using FloatFn = std::optional<double> (*)(double a, double b);

// Comparisons also answer as a double, 1 or 0, which Fold turns into a boolean literal.
struct FloatRow {
  Kind kind;
  FloatFn fn;
};

// Logical, bitwise and shift kinds have no row, so they do not fold on floats. kMin and kMax give
// `b` when either operand is a NaN, since the comparison is then false.
constexpr FloatRow kFloatRows[] = {
    {Kind::kAdd, [](double a, double b) -> std::optional<double> { return a + b; }},
    {Kind::kSub, [](double a, double b) -> std::optional<double> { return a - b; }},
    {Kind::kMul, [](double a, double b) -> std::optional<double> { return a * b; }},
    {Kind::kDiv, [](double a, double b) -> std::optional<double> { if (b == 0) return std::nullopt; return a / b; }},
    {Kind::kMod, [](double a, double b) -> std::optional<double> { if (b == 0) return std::nullopt; return std::fmod(a, b); }},
    {Kind::kFloorDiv, [](double a, double b) -> std::optional<double> { if (b == 0) return std::nullopt; return std::floor(a / b); }},
    {Kind::kFloorMod, [](double a, double b) -> std::optional<double> { if (b == 0) return std::nullopt; return a - b * std::floor(a / b); }},
    {Kind::kMin, [](double a, double b) -> std::optional<double> { return a < b ? a : b; }},
    {Kind::kMax, [](double a, double b) -> std::optional<double> { return a > b ? a : b; }},
    {Kind::kEQ, [](double a, double b) -> std::optional<double> { return a == b; }},
    {Kind::kNE, [](double a, double b) -> std::optional<double> { return a != b; }},
    {Kind::kLT, [](double a, double b) -> std::optional<double> { return a < b; }},
    {Kind::kLE, [](double a, double b) -> std::optional<double> { return a <= b; }},
    {Kind::kGT, [](double a, double b) -> std::optional<double> { return a > b; }},
    {Kind::kGE, [](double a, double b) -> std::optional<double> { return a >= b; }},
};

// Rounds to a binary format of `precision` significant bits whose smallest
// normal number is 2^(min_exp - 1); beyond `max_finite` gives an infinity.
double RoundToFormat(double v, int precision, int min_exp, double max_finite) {
  // Infinities and NaN pass through, and so does a zero with its sign.
  if (!std::isfinite(v) || v == 0) return v;
  int e;
  std::frexp(v, &e);
  // Scales `v` so that its last kept bit is the units bit, rounds there and scales back. With 11
  // bits, 2049 has e = 12 and shift = -1, so 1024.5 rounds to the even 1024 and the result is
  // 2048. Below `min_exp` the shift stops growing, which gives subnormals their fixed spacing.
  int shift = precision - (e > min_exp ? e : min_exp);
  double r = std::ldexp(std::nearbyint(std::ldexp(v, shift)), -shift);
  // Tested after rounding, since rounding can cross the limit: for float16, 65520 becomes 65536
  // and so infinity, while 65519 becomes 65504.
  if (std::fabs(r) > max_finite) return std::copysign(std::numeric_limits<double>::infinity(), v);
  return r;
}

Expr FoldCast(ExprTable& table, DLDataType to, Expr value) {
  if (value->kind == Kind::kInt) {
    // Int wraps, so 300 cast to uint8 gives 44.
    if (IsIntegral(to)) return table.Int(to, value->value);
    if (IsFloat(to)) return table.Float(to, RoundToType(static_cast<double>(value->value), to));
    return nullptr;
  }
  if (value->kind != Kind::kFloat) return nullptr;
  if (IsFloat(to)) return table.Float(to, RoundToType(value->fvalue, to));
  if (!IsIntegral(to)) return nullptr;
  // Must come before the truncation, which would turn 0.5 into 0 and so into false.
  if (IsBool(to)) return table.Bool(value->fvalue != 0);
  // Drops the fraction toward zero: -2.7 becomes -2. A NaN stays one and fails the range test
  // below, so it does not fold.
  double d = std::trunc(value->fvalue);
  // Only truncated values that a 64-bit integer holds fold.
  if (!(d >= -9223372036854775808.0 && d < 18446744073709551616.0)) return nullptr;
  // int64 covers the negative part of the range and uint64 the rest; neither could hold both.
  i128 v = d < 0 ? static_cast<i128>(static_cast<int64_t>(d)) : static_cast<i128>(static_cast<uint64_t>(d));
  return table.Int(to, v);
}

Expr FoldUnary(ExprTable& table, Kind kind, DLDataType t, Expr a) {
  if (a->kind != Kind::kInt) return nullptr;
  if (kind == Kind::kNot) return table.Bool(a->value == 0);
  if (kind == Kind::kBitNot) {
    // A boolean is flipped by value. The integer formula would turn 1 into -2, which wraps back to
    // true.
    if (IsBool(a->dtype)) return table.Int(t, a->value == 0);
    // Complement by arithmetic: 5 becomes -6 when signed and 255 - 5 = 250 as uint8. Step uses the
    // same formulas, so folding and evaluation agree.
    return table.Int(t, IsSigned(a->dtype) ? -a->value - 1 : MaxOf(a->dtype) - a->value);
  }
  return nullptr;
}

}  // namespace

// `b` must not be 0; the table rows check that first. C++ truncates, so an inexact quotient of
// operands with different signs is one too high: -7 / 2 gives -3 and is lowered to -4.
i128 FloorDivide(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The result takes the sign of `b`: -7 modulo 2 is -7 - 2 * -4 = 1, and 7 modulo -2 is -1.
i128 FloorModulo(i128 a, i128 b) { return a - b * FloorDivide(a, b); }

// Returns the raw value, which may lie outside `operand_type`, so the caller must wrap it or
// reject it. Empty means undefined, no row for the kind, or arithmetic on booleans.
std::optional<i128> IntBinary(Kind kind, i128 a, i128 b, DLDataType operand_type) {
  for (const IntRow& row : kIntRows) {
    if (row.kind != kind) continue;
    if (IsBool(operand_type) && !row.on_bool) return std::nullopt;
    return row.fn(a, b, operand_type);
  }
  return std::nullopt;
}

// Types without a branch here, float64 among them, keep the value as it is.
double RoundToType(double v, DLDataType t) {
  if (t.code == kDLFloat && t.bits == 32) return static_cast<double>(static_cast<float>(v));
  if (t.code == kDLFloat && t.bits == 16) return RoundToFormat(v, 11, -13, 65504.0);
  if (t.code == kDLBfloat && t.bits == 16) return RoundToFormat(v, 8, -125, 3.3895313892515355e38);
  return v;
}

// nullptr means that nothing was folded. The operand type selects the table and the result type
// shapes the literal; they differ for comparisons, which take numbers and give a boolean.
Expr Fold(ExprTable& table, Kind kind, DLDataType result_type, const std::vector<Expr>& ops) {
  if (kind == Kind::kCast) return FoldCast(table, result_type, ops[0]);
  if (ops.size() == 1) return FoldUnary(table, kind, result_type, ops[0]);
  if (ops.size() != 2) return nullptr;
  Expr a = ops[0];
  Expr b = ops[1];
  if (a->kind == Kind::kInt && b->kind == Kind::kInt && IsIntegral(a->dtype)) {
    std::optional<i128> r = IntBinary(kind, a->value, b->value, a->dtype);
    // Signed results wrap as well: 100 + 100 as int8 folds to -56, whereas Step treats that
    // overflow as undefined.
    return r ? table.Int(result_type, *r) : nullptr;
  }
  if (a->kind == Kind::kFloat && b->kind == Kind::kFloat && IsFloat(a->dtype)) {
    for (const FloatRow& row : kFloatRows) {
      if (row.kind != kind) continue;
      // A literal stands for the nearest value of its type.
      std::optional<double> r = row.fn(RoundToType(a->fvalue, a->dtype), RoundToType(b->fvalue, b->dtype));
      if (!r) return nullptr;
      if (IsBool(result_type)) return table.Bool(*r != 0);
      // The row computed in double, so the result is rounded once more to be a value of its own
      // type.
      return table.Float(result_type, RoundToType(*r, result_type));
    }
  }
  return nullptr;
}

}  // namespace testhost::analyzer
