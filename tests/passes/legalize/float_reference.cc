/*
 * Offers two separate routes to a converted bit pattern, so that one can check the other. Decode
 * followed by Encode goes through a double and is steered by the Format table; Program runs the
 * integer IR under test and knows nothing of formats. Building a Program flattens the expression
 * into a list with operands ahead of their users, and Run then fills one value per operation in a
 * single forward pass.
 */
#include "float_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"

namespace float_reference {

using namespace legalize_test;  // NOLINT: the legalisation tests' vocabulary

const Format kF16{"float16", 16, 5, 10, 15, Kind::kIeee};
const Format kF32{"float32", 32, 8, 23, 127, Kind::kIeee};
const Format kF64{"float64", 64, 11, 52, 1023, Kind::kIeee};
const Format kBF16{"bfloat16", 16, 8, 7, 127, Kind::kIeee};
// The order matters: the converter test picks formats by position, such as index 3 for
// float8_e4m3fn and 7 for float8_e8m0fnu. Sign, exponent and mantissa add up to the width except
// in the last row, which has no sign bit.
const Format kFloat8[8] = {
    {"float8_e3m4", 8, 3, 4, 3, Kind::kIeee},
    {"float8_e4m3", 8, 4, 3, 7, Kind::kIeee},
    {"float8_e4m3b11fnuz", 8, 4, 3, 11, Kind::kUnsignedZero},
    {"float8_e4m3fn", 8, 4, 3, 7, Kind::kFiniteTopNan},
    {"float8_e4m3fnuz", 8, 4, 3, 8, Kind::kUnsignedZero},
    {"float8_e5m2", 8, 5, 2, 15, Kind::kIeee},
    {"float8_e5m2fnuz", 8, 5, 2, 16, Kind::kUnsignedZero},
    {"float8_e8m0fnu", 8, 8, 0, 127, Kind::kExponentOnly},
};

double Decode(const Format& f, uint64_t bits) {
  const uint64_t top = (uint64_t{1} << f.e) - 1, mmask = (uint64_t{1} << f.m) - 1;
  if (f.kind == Kind::kExponentOnly) return bits == 0xFF ? NAN : std::ldexp(1.0, int(bits) - 127);
  // Must come before the sign is split off, or 0x80 would read as negative zero.
  if (f.kind == Kind::kUnsignedZero && bits == 0x80) return NAN;
  const bool negative = (bits >> (f.e + f.m)) & 1;
  const uint64_t field = (bits >> f.m) & top, mantissa = bits & mmask;
  double magnitude;
  if (f.kind == Kind::kIeee && field == top) {
    magnitude = mantissa == 0 ? INFINITY : NAN;
  } else if (f.kind == Kind::kFiniteTopNan && field == top && mantissa == mmask) {
    magnitude = NAN;
  } else if (field == 0) {
    // Subnormals have no implicit leading one and share the exponent of field 1. In float8_e4m3fn,
    // 0x04 is 4 * 2^(1 - 7 - 3) = 2^-7.
    magnitude = std::ldexp(double(mantissa), 1 - f.bias - f.m);
  } else {
    magnitude = std::ldexp(double(mantissa + (uint64_t{1} << f.m)), int(field) - f.bias - f.m);
  }
  return negative ? -magnitude : magnitude;
}

uint64_t Encode(const Format& f, double v) {
  const uint64_t top = (uint64_t{1} << f.e) - 1, mmask = (uint64_t{1} << f.m) - 1;
  const uint64_t sign = std::signbit(v) ? uint64_t{1} << (f.e + f.m) : 0;
  if (f.kind == Kind::kExponentOnly) {
    // Negative zero is let through and becomes 0x00 below; other negative values have no pattern
    // but NaN. Past these returns v is positive and finite, so sign is 0.
    if (std::isnan(v) || (std::signbit(v) && v != 0)) return 0xFF;
    if (std::isinf(v)) return 0xFE;
    if (v == 0) return 0x00;
  }
  if (std::isnan(v)) {
    switch (f.kind) {
      case Kind::kIeee:
        return sign | (top << f.m) | (uint64_t{1} << (f.m - 1));
      case Kind::kFiniteTopNan:
        return sign | (top << f.m) | mmask;
      default:
        return 0x80;
    }
  }
  const uint64_t max_field = f.kind == Kind::kIeee || f.kind == Kind::kExponentOnly ? top - 1 : top;
  const uint64_t max_mantissa = f.kind == Kind::kFiniteTopNan ? mmask - 1 : mmask;
  // What overflow turns into: Inf for IEEE formats, otherwise the largest finite value, such as
  // (15 << 3) | 6 = 0x7E for float8_e4m3fn.
  const uint64_t largest = f.kind == Kind::kIeee ? top << f.m : (max_field << f.m) | max_mantissa;
  const bool unsigned_zero = f.kind == Kind::kUnsignedZero;
  if (std::isinf(v)) return sign | largest;
  const double a = std::fabs(v);
  if (a == 0) return unsigned_zero ? 0 : sign;
  int ex = 0;
  std::frexp(a, &ex);
  // frexp returns a fraction in [0.5, 1), so the leading bit of a has exponent ex - 1. The
  // exponent-only format reaches one step below 1 - bias, since its field 0 is a normal 2^-127.
  const int emin = f.kind == Kind::kExponentOnly ? -127 : 1 - f.bias;
  if (f.kind == Kind::kExponentOnly && ex - 1 < emin) return 0x00;
  int q = std::max(ex - 1, emin);
  // Scaling puts the last kept bit at the units place, so nearbyint does the rounding, ties to
  // even under the default rounding mode. For float8_e4m3fn, 1.0625 scales to 8.5 and gives 8
  // (0x38), while 1.1875 scales to 9.5 and gives 10 (0x3A).
  double r = std::nearbyint(std::ldexp(a, f.m - q));
  if (r >= std::ldexp(1.0, f.m + 1)) {
    r /= 2;
    ++q;
  }
  uint64_t field, mantissa = static_cast<uint64_t>(r);
  if (mantissa < (uint64_t{1} << f.m)) {
    field = 0;
  } else {
    field = static_cast<uint64_t>(q + f.bias);
    mantissa -= uint64_t{1} << f.m;
  }
  if (field > max_field || (field == max_field && mantissa > max_mantissa)) return sign | largest;
  const uint64_t magnitude = (field << f.m) | mantissa;
  // A tiny negative value may round to zero, and sign | 0 would then be the NaN pattern 0x80.
  return (unsigned_zero && magnitude == 0) ? 0 : sign | magnitude;
}

Program::Program(const Expr& root, const Expr& input) : input_(input) {
  result_ = Compile(root);
}

uint64_t Program::Run(uint64_t input) {
  // Compile emits operands first, so values_ already holds them when they are read. All entries
  // are rewritten in each run, so nothing carries over between inputs.
  for (size_t i = 0; i < ops_.size(); ++i) {
    const Op& op = ops_[i];
    const uint64_t a = op.a >= 0 ? values_[op.a] : 0, b = op.b >= 0 ? values_[op.b] : 0;
    uint64_t v = 0;
    switch (op.code) {
      case Code::kConst:
        v = op.imm;
        break;
      case Code::kInput:
        v = input;
        break;
      case Code::kWrap:
        v = a;
        break;
      case Code::kAdd:
        v = a + b;
        break;
      case Code::kSub:
        v = a - b;
        break;
      case Code::kAnd:
        v = a & b;
        break;
      case Code::kOr:
        v = a | b;
        break;
      case Code::kShl:
        // A shift by the width or more fails the test even in an arm that kChoose discards, since
        // both arms are computed. The guard on 64 keeps the C++ shift itself defined.
        EXPECT_LT(b, uint64_t(op.bits));
        v = b >= 64 ? 0 : a << b;
        break;
      case Code::kShr:
        EXPECT_LT(b, uint64_t(op.bits));
        v = b >= 64 ? 0 : a >> b;
        break;
      case Code::kEq:
        v = a == b;
        break;
      case Code::kLt:
        v = a < b;
        break;
      case Code::kGt:
        v = a > b;
        break;
      case Code::kBoth:
        v = (a != 0) && (b != 0);
        break;
      case Code::kChoose:
        v = values_[op.a] != 0 ? values_[op.b] : values_[op.c];
        break;
    }
    // Wrap-around happens here for all operations: at 8 bits, 0 - 1 becomes 0xFF, and a narrowing
    // cast drops its high bits.
    values_[i] = op.bits >= 64 ? v : v & ((uint64_t{1} << op.bits) - 1);
  }
  return values_[result_];
}

int Program::Emit(Op op) {
  ops_.push_back(op);
  values_.push_back(0);
  return static_cast<int>(ops_.size()) - 1;
}

int Program::Compile(const Expr& e) {
  const TVMFFIObject* key = tvm_ffi::AnyView(e).object();
  if (auto found = done_.find(key); found != done_.end()) return found->second;
  const std::string kind = tvm_ffi::AnyView(e).type_name();
  const int bits = tvm_ffi::AnyView(e).as<ir::PrimExpr>().dtype().bits();
  int id = -1;
  // Tested before the node's kind, so the input may be a whole subexpression whose own operands
  // are not compiled.
  if (e.same_as(input_)) {
    id = Emit({Code::kInput, -1, -1, -1, bits});
    done_[key] = id;
    return id;
  }
  static const std::map<std::string, Code> kBinary = {
      {"prim.Add", Code::kAdd},      {"prim.Sub", Code::kSub},    {"prim.BitwiseAnd", Code::kAnd},
      {"prim.BitwiseOr", Code::kOr}, {"prim.LShift", Code::kShl}, {"prim.RShift", Code::kShr},
      {"prim.EQ", Code::kEq},        {"prim.LT", Code::kLt},      {"prim.GT", Code::kGt},
      {"prim.And", Code::kBoth}};
  if (kind == "ir.IntImm") {
    id = Emit({Code::kConst, -1, -1, -1, bits,
               static_cast<uint64_t>(tvm_ffi::AnyView(e).as<ir::IntImm>()->value_i64())});
  } else if (kind == "ir.Var") {
    ADD_FAILURE() << "a variable other than the input: " << Repr(e);
    id = Emit({Code::kInput, -1, -1, -1, bits});
  } else if (kind == "prim.Cast") {
    id = Emit(
        {Code::kWrap, Compile(tvm_ffi::AnyView(e).as<tvm::prim::Cast>()->value), -1, -1, bits});
  } else if (kind == "ir.Call") {
    auto call = tvm_ffi::AnyView(e).as<ir::Call>();
    const std::string op = tvm_ffi::AnyView(call->op).as<ir::Op>().name().str();
    if (op == "vura.reinterpret") {
      id = Emit({Code::kWrap, Compile(call->args[0]), -1, -1, bits});
    } else if (op == "prim.if_then_else") {
      const int c = Compile(call->args[0]), t = Compile(call->args[1]),
                f = Compile(call->args[2]);
      id = Emit({Code::kChoose, c, t, f, bits});
    } else {
      ADD_FAILURE() << "unexpected call " << op;
    }
  } else if (auto code = kBinary.find(kind); code != kBinary.end()) {
    const auto* operands = static_cast<const tvm::prim::BinaryOpObj*>(e.get());
    const int a = Compile(operands->lhs), b = Compile(operands->rhs);
    id = Emit({code->second, a, b, -1, bits});
  } else {
    ADD_FAILURE() << "unexpected node " << kind;
  }
  done_[key] = id;
  return id;
}

}  // namespace float_reference
