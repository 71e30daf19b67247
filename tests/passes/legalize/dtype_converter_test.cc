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

#include "float_reference.h"
#include "legalize_fixtures.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"

namespace dtype_converter_test {
namespace {

using namespace legalize_test;  // NOLINT: the legalisation tests' vocabulary
using passes::legalize::DTypeConverter;
using namespace float_reference;  // NOLINT: the formats and their evaluation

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
}  // namespace dtype_converter_test
