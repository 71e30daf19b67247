// The float conversions that compute legalisation writes into the IR. A
// conversion takes the source bits apart (sign, exponent field, mantissa
// field, the special values of its encoding), normalises a subnormal
// significand when the target can hold it as a normal number, rounds the
// significand to the target's width (ties to even, a carry running into the
// exponent) and puts the target's bits together. All arithmetic is done in
// one unsigned working type wide enough for every intermediate, and every
// case is a lane-wise choice, so the IR has a fixed shape per pair of
// formats and works for vectors of any fixed lane count.
#include "passes/legalize/dtype_converter.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <string>

#include "ffi/error.h"
#include "ffi/function.h"
#include "passes/legalize/low_precision.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/logical.h"
#include "tvm/transform/utils.h"

namespace passes::legalize {
namespace {

namespace ir = tvm::ir;
namespace prim = tvm::prim;
using ir::PrimExpr;
using tvm::transform::utils::binary_op;
using tvm::transform::utils::cast_prim_expr;
using tvm_ffi::DataType;

// How a format spends its top exponent field and its sign.
enum class Encoding : uint8_t {
  kIeee,          // infinities and NaNs at the top exponent field
  kFiniteTopNan,  // no infinities; NaN: all exponent and mantissa bits set
  kUnsignedZero,  // no infinities, no negative zero; the one NaN is 0x80
  kExponentOnly,  // no sign, no mantissa, no zero; the one NaN is 0xFF
};

struct FloatFormat {
  uint8_t code;
  uint8_t bits;  // 0: any width
  int exponent_bits;
  int mantissa_bits;
  int bias;
  Encoding encoding;
};

constexpr FloatFormat kFormats[] = {
    {kDLFloat, 16, 5, 10, 15, Encoding::kIeee},
    {kDLFloat, 32, 8, 23, 127, Encoding::kIeee},
    {kDLFloat, 64, 11, 52, 1023, Encoding::kIeee},
    {kDLBfloat, 16, 8, 7, 127, Encoding::kIeee},
    {7, 0, 3, 4, 3, Encoding::kIeee},             // float8_e3m4
    {8, 0, 4, 3, 7, Encoding::kIeee},             // float8_e4m3
    {9, 0, 4, 3, 11, Encoding::kUnsignedZero},    // float8_e4m3b11fnuz
    {10, 0, 4, 3, 7, Encoding::kFiniteTopNan},    // float8_e4m3fn
    {11, 0, 4, 3, 8, Encoding::kUnsignedZero},    // float8_e4m3fnuz
    {12, 0, 5, 2, 15, Encoding::kIeee},           // float8_e5m2
    {13, 0, 5, 2, 16, Encoding::kUnsignedZero},   // float8_e5m2fnuz
    {14, 0, 8, 0, 127, Encoding::kExponentOnly},  // float8_e8m0fnu
};

const FloatFormat* find_format(DataType dtype) noexcept {
  for (const FloatFormat& format : kFormats) {
    if (format.code == dtype.code() && (format.bits == 0 || format.bits == dtype.bits())) {
      return &format;
    }
  }
  return nullptr;
}

const FloatFormat& format_of(DataType dtype) {
  if (const FloatFormat* format = find_format(dtype)) return *format;
  unsupported_float_type(dtype);
}

bool has_sign(const FloatFormat& f) { return f.encoding != Encoding::kExponentOnly; }
bool has_subnormals(const FloatFormat& f) { return f.encoding != Encoding::kExponentOnly; }
uint64_t top_field(const FloatFormat& f) { return (uint64_t{1} << f.exponent_bits) - 1; }
uint64_t mantissa_mask(const FloatFormat& f) { return (uint64_t{1} << f.mantissa_bits) - 1; }
int sign_position(const FloatFormat& f) { return f.exponent_bits + f.mantissa_bits; }
// The exponent field of the largest finite value.
uint64_t max_finite_field(const FloatFormat& f) {
  return f.encoding == Encoding::kIeee || f.encoding == Encoding::kExponentOnly ? top_field(f) - 1
                                                                                : top_field(f);
}
// The magnitude bits of the largest finite value.
uint64_t max_finite_magnitude(const FloatFormat& f) {
  const uint64_t field = max_finite_field(f) << f.mantissa_bits;
  return f.encoding == Encoding::kFiniteTopNan ? field | (mantissa_mask(f) - 1)
                                               : field | mantissa_mask(f);
}
uint64_t infinity_magnitude(const FloatFormat& f) { return top_field(f) << f.mantissa_bits; }
// The quiet NaN without its sign.
uint64_t nan_bits(const FloatFormat& f, int bits) {
  switch (f.encoding) {
    case Encoding::kIeee:
      return infinity_magnitude(f) | (uint64_t{1} << (f.mantissa_bits - 1));
    case Encoding::kFiniteTopNan:
      return infinity_magnitude(f) | mantissa_mask(f);
    case Encoding::kUnsignedZero:
      return uint64_t{1} << (bits - 1);
    case Encoding::kExponentOnly:
      return top_field(f);
  }
  return 0;
}

int bit_length(uint64_t v) { return 64 - std::countl_zero(v); }

// The IR pieces, all of one unsigned working type of the value's lanes.
class BitBuilder {
 public:
  BitBuilder(int bits, int16_t lanes)
      : type_(ir::PrimType::from_dtype(DataType(kDLUInt, static_cast<uint8_t>(bits), lanes))),
        bits_(bits),
        lanes_(lanes) {}

  const ir::PrimType& type() const { return type_; }
  int bits() const { return bits_; }

  PrimExpr c(uint64_t n) const { return constant(type_, n, lanes_); }
  static PrimExpr constant(const ir::PrimType& type, uint64_t n, int16_t lanes) {
    const DataType dtype = type->dtype;
    PrimExpr scalar = as_prim(
        ir::IntImm::from_dtype(DataType(dtype.code(), dtype.bits(), 1), static_cast<int64_t>(n)));
    return lanes == 1 ? scalar : cast_prim_expr(std::move(scalar), type);
  }

  static PrimExpr shift(const char* function, const PrimExpr& value, tvm_ffi::AnyView amount) {
    std::optional<tvm_ffi::Function> shift = tvm_ffi::Function::get_global(function);
    if (!shift)
      throw tvm_ffi::Error("RuntimeError", std::string("Function ") + function + " not found");
    // An operator function builds one node over its operands.
    return tvm_ffi::convert<PrimExpr>(shift->call_as(tvm_ffi::handed_only(function), value, amount, nullptr).view());
  }
  static PrimExpr shr(const PrimExpr& v, int64_t n) {
    return n == 0 ? v : shift("prim.right_shift", v, n);
  }
  static PrimExpr shl(const PrimExpr& v, int64_t n) {
    return n == 0 ? v : shift("prim.left_shift", v, n);
  }
  static PrimExpr shr(const PrimExpr& v, const PrimExpr& n) {
    return shift("prim.right_shift", v, n);
  }
  static PrimExpr shl(const PrimExpr& v, const PrimExpr& n) {
    return shift("prim.left_shift", v, n);
  }
  PrimExpr bit_and(const PrimExpr& a, uint64_t mask) const {
    return binary_op("prim.bitwise_and", a, c(mask));
  }
  static PrimExpr bit_and(const PrimExpr& a, const PrimExpr& b) {
    return binary_op("prim.bitwise_and", a, b);
  }
  static PrimExpr bit_or(const PrimExpr& a, const PrimExpr& b) {
    return binary_op("prim.bitwise_or", a, b);
  }
  static PrimExpr add(const PrimExpr& a, const PrimExpr& b) {
    return as_prim(prim::Add::with_span(a, b, std::nullopt));
  }
  static PrimExpr sub(const PrimExpr& a, const PrimExpr& b) {
    return as_prim(prim::Sub::with_span(a, b, std::nullopt));
  }
  // `a` + n for a signed n, wrapping in the working type.
  PrimExpr add_signed(const PrimExpr& a, int64_t n) const {
    if (n == 0) return a;
    return n > 0 ? add(a, c(static_cast<uint64_t>(n))) : sub(a, c(static_cast<uint64_t>(-n)));
  }
  PrimExpr eq(const PrimExpr& a, uint64_t n) const {
    return as_prim(prim::EQ::with_span(a, c(n), std::nullopt));
  }
  PrimExpr lt(const PrimExpr& a, uint64_t n) const {
    return as_prim(prim::LT::with_span(a, c(n), std::nullopt));
  }
  PrimExpr gt(const PrimExpr& a, uint64_t n) const {
    return as_prim(prim::GT::with_span(a, c(n), std::nullopt));
  }
  static PrimExpr both(const PrimExpr& a, const PrimExpr& b) {
    return as_prim(prim::And::with_span(a, b, std::nullopt));
  }
  static PrimExpr choose(const PrimExpr& condition, const PrimExpr& then_value,
                         const PrimExpr& else_value) {
    static tvm_ffi::GlobalFunction if_then_else("prim._OpIfThenElse");
    return tvm_ffi::convert<PrimExpr>(
        if_then_else(condition, then_value, else_value, nullptr).view());
  }
  PrimExpr widen(const PrimExpr& v) const {
    return v.dtype() == type_->dtype ? v : cast_prim_expr(v, type_);
  }

  // `sig` shifted right by a constant `k`, rounded to nearest, ties to even.
  PrimExpr round_shift(const PrimExpr& sig, int k) const {
    if (k == 0) return sig;
    const PrimExpr bump = add(bit_and(shr(sig, k), 1), c((uint64_t{1} << (k - 1)) - 1));
    return shr(add(sig, bump), k);
  }
  // The same by an amount known only at run time (0 leaves `sig` as is).
  PrimExpr round_shift(const PrimExpr& sig, const PrimExpr& s) const {
    const PrimExpr half_less_one = shr(sub(shl(c(1), s), c(1)), 1);
    const PrimExpr odd = choose(eq(s, 0), c(0), bit_and(shr(sig, s), 1));
    return shr(add(sig, add(odd, half_less_one)), s);
  }

 private:
  static PrimExpr as_prim(ir::Expr e) { return tvm_ffi::convert<PrimExpr>(tvm_ffi::AnyView(e)); }

  ir::PrimType type_;
  int bits_;
  int16_t lanes_;
};

}  // namespace

bool has_float_format(DataType dtype) noexcept { return find_format(dtype) != nullptr; }

void unsupported_float_type(DataType dtype) {
  throw tvm_ffi::Error("TypeError", "unsupported floating-point dtype " +
                                        DataType(dtype.code(), dtype.bits(), dtype.lanes()).str());
}

PrimExpr DTypeConverter::convert(const PrimExpr& value, const ir::PrimType& target) {
  const DataType source_type = value.dtype();
  const DataType target_type = target->dtype;
  if (source_type.lanes() != target_type.lanes()) {
    throw tvm_ffi::Error("TypeError", "dtype conversion requires matching lane counts");
  }
  const FloatFormat& fs = format_of(source_type);
  const FloatFormat& ft = format_of(target_type);
  const int16_t lanes = source_type.lanes();

  // A wider mantissa over the same exponent field holds every value as it
  // is: the bits move up (a NaN keeps its payload).
  const ir::PrimType storage =
      ir::PrimType::from_dtype(DataType(kDLUInt, target_type.bits(), lanes));
  const ir::PrimType source_storage =
      ir::PrimType::from_dtype(DataType(kDLUInt, source_type.bits(), lanes));
  if (fs.encoding == Encoding::kIeee && ft.encoding == Encoding::kIeee &&
      fs.exponent_bits == ft.exponent_bits && fs.bias == ft.bias &&
      ft.mantissa_bits >= fs.mantissa_bits) {
    PrimExpr bits = reinterpret_value(source_storage, value);
    if (target_type.bits() != source_type.bits()) bits = cast_prim_expr(bits, storage);
    return reinterpret_value(target, BitBuilder::shl(bits, ft.mantissa_bits - fs.mantissa_bits));
  }

  // A subnormal source that the target may hold as a normal number gets its
  // leading one moved up to the implicit bit's place first; `offset` keeps
  // the exponent non-negative meanwhile.
  const bool normalise =
      has_subnormals(fs) && fs.mantissa_bits > 0 && (ft.bias > fs.bias || !has_subnormals(ft));
  const int largest_step = normalise ? std::bit_floor(static_cast<unsigned>(fs.mantissa_bits)) : 0;
  const int64_t offset = normalise ? 2 * largest_step - 1 : 0;
  // The target's biased exponent is the working exponent plus `shift_bias`.
  const int64_t shift_bias = int64_t{ft.bias} - fs.bias - offset;
  const int point = std::max(fs.mantissa_bits, ft.mantissa_bits);  // the implicit bit's place
  const int round_bits = fs.mantissa_bits - std::min(fs.mantissa_bits, ft.mantissa_bits);
  const int64_t lowest_exponent =
      has_subnormals(fs) ? 1 + offset - (normalise ? fs.mantissa_bits : 0) : 0;
  const int64_t highest_exponent = static_cast<int64_t>(max_finite_field(fs)) + offset;
  const bool target_subnormals = has_subnormals(ft) && lowest_exponent + shift_bias < 1;
  const bool underflows = !has_subnormals(ft) && lowest_exponent + shift_bias < 0;
  const int64_t highest_target = std::max<int64_t>(highest_exponent + shift_bias, 0);
  const bool overflows = highest_target >= static_cast<int64_t>(max_finite_field(ft));

  const int needed =
      std::max({static_cast<int>(source_type.bits()), static_cast<int>(target_type.bits()),
                point + 3, bit_length(static_cast<uint64_t>(highest_target) + 1) + ft.mantissa_bits,
                bit_length(static_cast<uint64_t>(highest_exponent)) + 1});
  const int width = needed <= 8 ? 8 : needed <= 16 ? 16 : needed <= 32 ? 32 : 64;
  const BitBuilder b(width, lanes);

  // The source's fields.
  const PrimExpr x = b.widen(reinterpret_value(source_storage, value));
  const PrimExpr magnitude = b.bit_and(x, (uint64_t{1} << sign_position(fs)) - 1);
  const std::optional<PrimExpr> sign =
      has_sign(fs) ? std::optional(b.bit_and(BitBuilder::shr(x, sign_position(fs)), 1))
                   : std::nullopt;
  const PrimExpr field = BitBuilder::shr(magnitude, fs.mantissa_bits);
  std::optional<PrimExpr> is_nan, is_infinity, is_zero;
  switch (fs.encoding) {
    case Encoding::kIeee:
      is_nan = b.gt(magnitude, infinity_magnitude(fs));
      is_infinity = b.eq(magnitude, infinity_magnitude(fs));
      is_zero = b.eq(magnitude, 0);
      break;
    case Encoding::kFiniteTopNan:
      is_nan = b.eq(magnitude, infinity_magnitude(fs) | mantissa_mask(fs));
      is_zero = b.eq(magnitude, 0);
      break;
    case Encoding::kUnsignedZero:
      is_nan = b.eq(x, nan_bits(fs, source_type.bits()));
      is_zero = b.eq(x, 0);
      break;
    case Encoding::kExponentOnly:
      is_nan = b.eq(x, nan_bits(fs, source_type.bits()));
      break;
  }

  // Significand (implicit bit at `fs.mantissa_bits`) and working exponent.
  PrimExpr significand = b.c(1);
  PrimExpr exponent = b.add_signed(field, offset);
  if (has_subnormals(fs)) {
    const PrimExpr subnormal = b.eq(field, 0);
    significand = BitBuilder::add(
        b.bit_and(magnitude, mantissa_mask(fs)),
        BitBuilder::choose(subnormal, b.c(0), b.c(uint64_t{1} << fs.mantissa_bits)));
    exponent = BitBuilder::choose(subnormal, b.c(1 + offset), exponent);
  }
  for (int step = largest_step; step >= 1; step /= 2) {
    const PrimExpr short_of = b.lt(significand, uint64_t{1} << (fs.mantissa_bits + 1 - step));
    significand = BitBuilder::choose(short_of, BitBuilder::shl(significand, step), significand);
    exponent = BitBuilder::choose(short_of, b.add_signed(exponent, -step), exponent);
  }
  significand = BitBuilder::shl(significand, point - fs.mantissa_bits);

  // The target's magnitude: the rounded significand added to the exponent
  // field below it, so that a carry moves into the exponent.
  PrimExpr target_magnitude = [&] {
    if (!target_subnormals) {
      return BitBuilder::add(
          BitBuilder::shl(b.add_signed(exponent, shift_bias - 1), ft.mantissa_bits),
          b.round_shift(significand, round_bits));
    }
    const uint64_t below = static_cast<uint64_t>(1 - shift_bias);  // exponent < below: subnormal
    const PrimExpr subnormal = b.lt(exponent, below);
    PrimExpr amount = BitBuilder::sub(b.c(below + static_cast<uint64_t>(round_bits)), exponent);
    amount =
        BitBuilder::choose(b.gt(amount, static_cast<uint64_t>(width - 1)), b.c(width - 1), amount);
    amount = BitBuilder::choose(subnormal, amount, b.c(static_cast<uint64_t>(round_bits)));
    const PrimExpr base =
        BitBuilder::choose(subnormal, b.c(0), b.add_signed(exponent, shift_bias - 1));
    return BitBuilder::add(BitBuilder::shl(base, ft.mantissa_bits),
                           b.round_shift(significand, amount));
  }();
  if (underflows) {
    target_magnitude = BitBuilder::choose(b.lt(exponent, static_cast<uint64_t>(-shift_bias)),
                                          b.c(0), target_magnitude);
  }
  const uint64_t saturated =
      ft.encoding == Encoding::kIeee ? infinity_magnitude(ft) : max_finite_magnitude(ft);
  if (overflows) {
    target_magnitude = BitBuilder::choose(b.gt(target_magnitude, max_finite_magnitude(ft)),
                                          b.c(saturated), target_magnitude);
  }
  if (is_zero) target_magnitude = BitBuilder::choose(*is_zero, b.c(0), target_magnitude);
  if (is_infinity)
    target_magnitude = BitBuilder::choose(*is_infinity, b.c(saturated), target_magnitude);

  // The sign, and the NaN.
  PrimExpr bits = target_magnitude;
  PrimExpr nan = b.c(nan_bits(ft, target_type.bits()));
  if (sign && has_sign(ft)) {
    const PrimExpr sign_bit = BitBuilder::shl(*sign, sign_position(ft));
    if (ft.encoding == Encoding::kUnsignedZero) {
      bits =
          BitBuilder::bit_or(bits, BitBuilder::choose(b.eq(target_magnitude, 0), b.c(0), sign_bit));
    } else {
      bits = BitBuilder::bit_or(bits, sign_bit);
      // The single NaN of a format without negative zero has no sign.
      if (fs.encoding != Encoding::kUnsignedZero) nan = BitBuilder::bit_or(nan, sign_bit);
    }
  } else if (sign) {
    // No sign in the target: a negative number is no number.
    PrimExpr negative = b.eq(*sign, 1);
    if (is_zero) negative = BitBuilder::both(negative, b.gt(magnitude, 0));
    bits = BitBuilder::choose(negative, nan, bits);
  }
  bits = BitBuilder::choose(*is_nan, nan, bits);
  if (width != target_type.bits()) bits = cast_prim_expr(bits, storage);
  return reinterpret_value(target, bits);
}

}  // namespace passes::legalize
