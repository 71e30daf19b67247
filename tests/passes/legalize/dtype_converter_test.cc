// The float conversions built as unsigned-integer IR, evaluated bit for bit
// against a reference converter written here from the formats' definitions
// (decode to a double, exact for every source here; encode by rounding to
// nearest, ties to even): every float8 pattern to and from float16 and
// float32, every bfloat16 and float16 pattern to float32 and each float8
// format, float32 samples around zeros, subnormals, ties, the overflow edge,
// infinities and NaNs, and the errors.
#include "passes/legalize/dtype_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "legalize_fixtures.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"

namespace {

using namespace legalize_test;  // NOLINT: the legalisation tests' vocabulary
using passes::legalize::DTypeConverter;

// ---------------------------------------------------------------- reference
enum class Kind { kIeee, kFiniteTopNan, kUnsignedZero, kExponentOnly };
struct Format {
  const char* dtype;
  int bits, e, m, bias;
  Kind kind;
};
const Format kF16{"float16", 16, 5, 10, 15, Kind::kIeee};
const Format kF32{"float32", 32, 8, 23, 127, Kind::kIeee};
const Format kF64{"float64", 64, 11, 52, 1023, Kind::kIeee};
const Format kBF16{"bfloat16", 16, 8, 7, 127, Kind::kIeee};
const Format kFloat8[] = {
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
  if (f.kind == Kind::kUnsignedZero && bits == 0x80) return NAN;
  const bool negative = (bits >> (f.e + f.m)) & 1;
  const uint64_t field = (bits >> f.m) & top, mantissa = bits & mmask;
  double magnitude;
  if (f.kind == Kind::kIeee && field == top) {
    magnitude = mantissa == 0 ? INFINITY : NAN;
  } else if (f.kind == Kind::kFiniteTopNan && field == top && mantissa == mmask) {
    magnitude = NAN;
  } else if (field == 0) {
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
  const uint64_t largest = f.kind == Kind::kIeee ? top << f.m : (max_field << f.m) | max_mantissa;
  const bool unsigned_zero = f.kind == Kind::kUnsignedZero;
  if (std::isinf(v)) return sign | largest;
  const double a = std::fabs(v);
  if (a == 0) return unsigned_zero ? 0 : sign;
  int ex = 0;
  std::frexp(a, &ex);
  const int emin = f.kind == Kind::kExponentOnly ? -127 : 1 - f.bias;
  if (f.kind == Kind::kExponentOnly && ex - 1 < emin) return 0x00;
  int q = std::max(ex - 1, emin);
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
  return (unsigned_zero && magnitude == 0) ? 0 : sign | magnitude;
}

// ---------------------------------------------------------------- evaluation
// The conversion's IR compiled once into a list of operations over
// unsigned values (shared nodes once), then run for each input pattern.
class Program {
 public:
  Program(const Expr& root, const ir::Var& input) : input_(input) { result_ = Compile(root); }

  uint64_t Run(uint64_t input) {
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
      values_[i] = op.bits >= 64 ? v : v & ((uint64_t{1} << op.bits) - 1);
    }
    return values_[result_];
  }
  size_t size() const { return ops_.size(); }

 private:
  enum class Code {
    kConst,
    kInput,
    kWrap,
    kAdd,
    kSub,
    kAnd,
    kOr,
    kShl,
    kShr,
    kEq,
    kLt,
    kGt,
    kBoth,
    kChoose
  };
  struct Op {
    Code code;
    int a = -1, b = -1, c = -1;
    int bits;
    uint64_t imm = 0;
  };

  int Emit(Op op) {
    ops_.push_back(op);
    values_.push_back(0);
    return static_cast<int>(ops_.size()) - 1;
  }

  int Compile(const Expr& e) {
    const TVMFFIObject* key = tvm_ffi::AnyView(e).object();
    if (auto found = done_.find(key); found != done_.end()) return found->second;
    const std::string kind = tvm_ffi::AnyView(e).type_name();
    const int bits = tvm_ffi::AnyView(e).as<ir::PrimExpr>().dtype().bits();
    int id = -1;
    static const std::map<std::string, Code> kBinary = {
        {"prim.Add", Code::kAdd},      {"prim.Sub", Code::kSub},    {"prim.BitwiseAnd", Code::kAnd},
        {"prim.BitwiseOr", Code::kOr}, {"prim.LShift", Code::kShl}, {"prim.RShift", Code::kShr},
        {"prim.EQ", Code::kEq},        {"prim.LT", Code::kLt},      {"prim.GT", Code::kGt},
        {"prim.And", Code::kBoth}};
    if (kind == "ir.IntImm") {
      id = Emit({Code::kConst, -1, -1, -1, bits,
                 static_cast<uint64_t>(tvm_ffi::AnyView(e).as<ir::IntImm>()->value_i64())});
    } else if (kind == "ir.Var") {
      EXPECT_TRUE(e.same_as(input_)) << Repr(e);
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

  ir::Var input_;
  std::map<const TVMFFIObject*, int> done_;
  std::vector<Op> ops_;
  std::vector<uint64_t> values_;
  int result_ = -1;
};

Program Conversion(const Format& from, const Format& to, int lanes = 1) {
  const std::string suffix = lanes == 1 ? "" : "x" + std::to_string(lanes);
  ir::Var v = Var("v", std::string(from.dtype) + suffix);
  const Expr converted =
      DTypeConverter::convert(tvm_ffi::convert<ir::PrimExpr>(tvm_ffi::AnyView(v)),
                              ir::PrimType::new_(std::string(to.dtype) + suffix));
  EXPECT_EQ(tvm_ffi::AnyView(converted).as<ir::PrimExpr>().dtype().str(),
            std::string(to.dtype) + suffix);
  return Program(converted, v);
}

// A wider mantissa over the same IEEE exponent field: the bits move up, a
// NaN's payload with them.
bool KeepsPayload(const Format& from, const Format& to) {
  return from.kind == Kind::kIeee && to.kind == Kind::kIeee && from.e == to.e &&
         from.bias == to.bias && to.m >= from.m;
}

// Every failure of one direction, at most a few reported.
void ExpectExact(const Format& from, const Format& to, const std::vector<uint64_t>& inputs) {
  SCOPED_TRACE(std::string(from.dtype) + " to " + to.dtype);
  Program program = Conversion(from, to);
  int failures = 0;
  for (uint64_t input : inputs) {
    const double decoded = Decode(from, input);
    const uint64_t expected = std::isnan(decoded) && KeepsPayload(from, to)
                                  ? input << (to.m - from.m)
                                  : Encode(to, decoded);
    const uint64_t got = program.Run(input);
    if (got != expected && ++failures <= 5) {
      ADD_FAILURE() << std::hex << "0x" << input << " gives 0x" << got << ", expected 0x"
                    << expected;
    }
  }
  EXPECT_EQ(failures, 0);
}

std::vector<uint64_t> AllPatterns(int bits) {
  std::vector<uint64_t> all(size_t{1} << bits);
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

// float32 patterns: every exponent field with mantissas at the rounding
// edges of every narrower width (ties, one below and above, odd and even
// last kept bits), both signs.
std::vector<uint64_t> Float32Samples() {
  std::vector<uint32_t> mantissas = {0, 1, 0x7FFFFF, 0x400000, 0x3FFFFF};
  for (int kept : {0, 1, 2, 3, 4, 7, 10}) {
    const uint32_t half = uint32_t{1} << (22 - kept);
    for (uint32_t last : {0u, 1u}) {
      const uint32_t base = last << (23 - kept);
      for (uint32_t delta : {0u, 1u}) {
        mantissas.push_back(base | half);
        mantissas.push_back((base | half) + delta);
        mantissas.push_back((base | half) - 1 - delta);
      }
    }
  }
  std::vector<uint64_t> samples;
  for (uint32_t sign : {0u, 1u}) {
    for (uint32_t field = 0; field < 256; ++field) {
      for (uint32_t mantissa : mantissas)
        samples.push_back((sign << 31) | (field << 23) | (mantissa & 0x7FFFFF));
    }
  }
  return samples;
}

TEST(DTypeConverter, EveryFloat8PatternToAndFromFloat16AndFloat32) {
  for (const Format& f8 : kFloat8) {
    ExpectExact(f8, kF16, AllPatterns(8));
    ExpectExact(f8, kF32, AllPatterns(8));
    ExpectExact(f8, kF64, AllPatterns(8));
    ExpectExact(kF16, f8, AllPatterns(16));
    // Back from the float32 image of every float8 value.
    std::vector<uint64_t> images;
    for (uint64_t p : AllPatterns(8)) images.push_back(Encode(kF32, Decode(f8, p)));
    ExpectExact(kF32, f8, images);
  }
}

TEST(DTypeConverter, EveryBfloat16AndFloat16PatternToFloat32AndFloat8) {
  ExpectExact(kBF16, kF32, AllPatterns(16));
  ExpectExact(kF16, kF32, AllPatterns(16));
  for (const Format& f8 : kFloat8) ExpectExact(kBF16, f8, AllPatterns(16));
}

TEST(DTypeConverter, Float32SamplesToEveryNarrowerFormat) {
  const std::vector<uint64_t> samples = Float32Samples();
  ExpectExact(kF32, kBF16, samples);
  ExpectExact(kF32, kF16, samples);
  ExpectExact(kF32, kF64, samples);
  for (const Format& f8 : kFloat8) ExpectExact(kF32, f8, samples);
}

TEST(DTypeConverter, NamedValues) {
  struct Case {
    const Format* from;
    const Format* to;
    uint64_t input, output;
  };
  const Format& e4m3fn = kFloat8[3];
  const Format& e5m2 = kFloat8[5];
  const Format& e8m0 = kFloat8[7];
  const Case cases[] = {
      {&kF32, &kBF16, 0x3F800000, 0x3F80},  // 1.0
      {&kF32, &kBF16, 0x3F808000, 0x3F80},  // a tie, down to even
      {&kF32, &kBF16, 0x3F818000, 0x3F82},  // a tie, up to even
      {&kF32, &kBF16, 0x3F808001, 0x3F81},  // above the tie
      {&kF32, &kBF16, 0x7F7FFFFF, 0x7F80},  // the largest float32 rounds to Inf
      {&kBF16, &kF32, 0x3F80, 0x3F800000},
      {&kF32, &e4m3fn, 0x3F800000, 0x38},  // 1.0
      {&kF32, &e4m3fn, 0xBF800000, 0xB8},  // -1.0
      {&kF32, &e4m3fn, 0x43E00000, 0x7E},  // 448
      {&kF32, &e4m3fn, 0x3F880000, 0x38},  // 1.0625, a tie
      {&kF32, &e4m3fn, 0x3F980000, 0x3A},  // 1.1875, a tie
      {&kF32, &e4m3fn, 0x2EDBE6FF, 0x00},  // 1e-10
      {&kF32, &e4m3fn, 0x3C000000, 0x04},  // 2^-7, a subnormal
      {&kF32, &e4m3fn, 0x7F800000, 0x7E},  // Inf saturates
      {&kF32, &e4m3fn, 0xFFC00000, 0xFF},  // -NaN keeps its sign
      {&e4m3fn, &kF32, 0x38, 0x3F800000},
      {&e4m3fn, &kF32, 0xB8, 0xBF800000},
      {&e4m3fn, &kF32, 0x7E, 0x43E00000},
      {&e4m3fn, &kF32, 0x00, 0x00000000},
      {&kF16, &e5m2, 0x3C00, 0x3C},
      {&e5m2, &kF16, 0x3C, 0x3C00},
      {&e8m0, &kF32, 0x7F, 0x3F800000},
      {&kF32, &e8m0, 0x3FC00000, 0x80},  // 1.5: a tie rounds up to 2
      {&kF32, &e8m0, 0xBF800000, 0xFF},  // negative: NaN
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from->dtype) + " to " + c.to->dtype);
    EXPECT_EQ(Conversion(*c.from, *c.to).Run(c.input), c.output) << std::hex << c.input;
    EXPECT_EQ(Encode(*c.to, Decode(*c.from, c.input)), c.output)
        << "reference " << std::hex << c.input;
  }
}

TEST(DTypeConverter, VectorsConvertLaneByLane) {
  // Constants are repeated in every lane; the evaluator reads one lane.
  Program program = Conversion(kF32, kBF16, 4);
  EXPECT_EQ(program.Run(0x3F818000), 0x3F82u);
}

TEST(DTypeConverter, Errors) {
  ir::Var four = Var("v", "bfloat16x4");
  ir::Var scalar = Var("s", "float32");
  auto convert = [](const ir::Var& v, std::string_view to) {
    DTypeConverter::convert(tvm_ffi::convert<ir::PrimExpr>(tvm_ffi::AnyView(v)),
                            ir::PrimType::new_(to));
  };
  EXPECT_EQ(ErrorOf([&] { convert(four, "float32"); }),
            "TypeError: dtype conversion requires matching lane counts");
  EXPECT_EQ(ErrorOf([&] { convert(scalar, "int32"); }),
            "TypeError: unsupported floating-point dtype int32");
  EXPECT_EQ(ErrorOf([&] { convert(Var("i", "int8"), "float32"); }),
            "TypeError: unsupported floating-point dtype int8");
}

}  // namespace
