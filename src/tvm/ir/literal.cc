#include "tvm/ir/literal.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "ffi/big_int.h"
#include "ffi/error.h"

namespace tvm::ir {
namespace {

using tvm_ffi::DataType;
using tvm_ffi::Error;

constexpr int kAnyCode = -1;
constexpr int kAnyBits = -1;

// Finite literal ranges of the float formats; the first matching row decides,
// and a data type no row matches has no bound.
struct FloatRange {
  int code;
  int bits;
  double lower;
  double upper;
};

constexpr double kFloat32Max = 3.4028234663852886e38;
constexpr double kBfloat16Max = 3.3895313892515355e38;  // (2 - 2^-7) * 2^127
constexpr double kTwoTo128 = 3.402823669209385e38;

constexpr FloatRange kFloatRanges[] = {
    {kAnyCode, 32, -kFloat32Max, kFloat32Max},
    {kDLFloat, 16, -65504, 65504},
    {kDLBfloat, kAnyBits, -kBfloat16Max, kBfloat16Max},
    {7, kAnyBits, -31, 31},        // float8 e3m4
    {8, kAnyBits, -448, 448},      // float8 e4m3
    {10, kAnyBits, -448, 448},     // float8 e4m3fn
    {9, kAnyBits, 0, 30},          // float8 e4m3b11fnuz
    {11, kAnyBits, 0, 448},        // float8 e4m3fnuz
    {12, kAnyBits, -57344, 57344}, // float8 e5m2
    {13, kAnyBits, 0, 57344},      // float8 e5m2fnuz
    {14, kAnyBits, 0, kTwoTo128},  // float8 e8m0fnu
    {15, kAnyBits, -7.5, 7.5},     // float6 e2m3fn
    {16, kAnyBits, -28, 28},       // float6 e3m2fn
    {17, kAnyBits, -6, 6},         // float4 e2m1fn
};

// Data types a float literal may have: a code with the one width it
// requires, or any width (kAnyBits).
struct FloatKind {
  int first_code;
  int last_code;
  int bits;
};

constexpr FloatKind kFloatKinds[] = {
    {kDLFloat, kDLFloat, kAnyBits},
    {7, 16, kAnyBits},
    {kDLBfloat, kDLBfloat, 16},
    {17, 17, 4},
    {129, 255, kAnyBits},  // custom types
};

bool is_float_dtype(DataType dtype) {
  for (const FloatKind& kind : kFloatKinds) {
    if (dtype.code() >= kind.first_code && dtype.code() <= kind.last_code &&
        (kind.bits == kAnyBits || kind.bits == dtype.bits())) {
      return true;
    }
  }
  return false;
}

const FloatRange* float_range_of(DataType dtype) {
  for (const FloatRange& row : kFloatRanges) {
    if ((row.code == kAnyCode || row.code == dtype.code()) &&
        (row.bits == kAnyBits || row.bits == dtype.bits())) {
      return &row;
    }
  }
  return nullptr;
}

// The shortest decimal that reads back as `value`, positional, without an
// exponent and without a fraction when it has none. The digits come from
// the shortest scientific form: fixed notation would rather print every
// digit of a large value than fewer digits followed by zeros.
std::string shortest_positional(double value) {
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  std::string_view text(buffer, end - buffer);
  std::string sign(text.front() == '-' ? "-" : "");
  if (!sign.empty()) text.remove_prefix(1);
  size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::stoi(std::string(text.substr(e + 1)));
  int point = exponent + 1;  // digits before the decimal point
  int count = static_cast<int>(digits.size());
  if (point <= 0) return sign + "0." + std::string(-point, '0') + digits;
  if (point >= count) return sign + digits + std::string(point - count, '0');
  return sign + digits.substr(0, point) + "." + digits.substr(point);
}

[[noreturn]] void throw_out_of_range(const std::string& value, DataType dtype) {
  throw Error("ValueError",
              "literal value " + value + " is outside the range of " + dtype.str());
}

bool integer_in_range(DataType dtype, int64_t value) {
  if (dtype.code() == kDLBool || dtype.bits() == 1) return value == 0 || value == 1;
  if (dtype.code() == kDLUInt) {
    return value >= 0 && (dtype.bits() >= 63 || value < (int64_t{1} << dtype.bits()));
  }
  if (dtype.bits() >= 64) return true;
  int64_t limit = int64_t{1} << (dtype.bits() - 1);
  return value >= -limit && value < limit;
}

// Two's-complement little-endian content of a big integer, as 64 bits when
// every byte past the eighth only extends the sign.
int64_t big_int_to_i64(const TVMFFIByteArray& content) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(content.data);
  size_t low_size = content.size < 8 ? content.size : 8;
  if (low_size == 0) return 0;
  uint64_t low = 0;
  for (size_t i = 0; i < low_size; ++i) low |= uint64_t{bytes[i]} << (8 * i);
  bool negative = (bytes[low_size - 1] & 0x80) != 0;
  if (negative && low_size < 8) low |= ~uint64_t{0} << (8 * low_size);
  unsigned char extension = negative ? 0xff : 0x00;
  for (size_t i = 8; i < content.size; ++i) {
    if (bytes[i] != extension) {
      throw Error("ValueError", "IntImm value exceeds the supported signed 64-bit domain");
    }
  }
  return static_cast<int64_t>(low);
}

}  // namespace

void validate_integer_literal(DataType dtype, int64_t value) {
  std::string text = dtype.str();
  if (dtype.lanes() != 1) {
    throw Error("ValueError", "IntImm can only take a scalar, but " + text + " was supplied");
  }
  if (dtype.code() != kDLInt && dtype.code() != kDLUInt && dtype.code() != kDLBool) {
    throw Error("ValueError",
                "IntImm supports only int, uint, or bool, but " + text + " was supplied");
  }
  if (dtype.bits() == 0) throw Error("ValueError", "invalid integer bit width in " + text);
  if (!integer_in_range(dtype, value)) throw_out_of_range(std::to_string(value), dtype);
}

void validate_float_literal_range(DataType dtype, double value) {
  if (!std::isfinite(value)) return;
  const FloatRange* range = float_range_of(dtype);
  if (range != nullptr && (value < range->lower || value > range->upper)) {
    throw_out_of_range(shortest_positional(value), dtype);
  }
}

int64_t IntImmObj::value_i64() const {
  if (TVMFFIObject* obj = value.object()) {
    if (const TVMFFIByteArray* content = tvm_ffi::big_int_content(obj)) {
      return big_int_to_i64(*content);
    }
  }
  return value.as<int64_t>();
}

IntImm IntImm::new_(std::string_view dtype, int64_t value) {
  return from_dtype(DataType::parse(dtype), value);
}

IntImm IntImm::from_dtype(DataType dtype, int64_t value) {
  validate_integer_literal(dtype, value);
  return make_node<IntImm>(std::nullopt, PrimType::from_dtype(dtype), tvm_ffi::Any(value));
}

FloatImm FloatImm::new_(std::string_view dtype, double value) {
  return from_dtype_with_span(DataType::parse(dtype), std::nullopt, value);
}

FloatImm FloatImm::from_dtype_with_span(DataType dtype, const OptionalRef<Span>& span,
                                        double value) {
  if (dtype.lanes() != 1) throw Error("ValueError", "FloatImm can only represent a scalar value");
  if (!is_float_dtype(dtype)) {
    throw Error("ValueError",
                "FloatImm requires a floating-point dtype, but received " + dtype.str());
  }
  validate_float_literal_range(dtype, value);
  return make_node<FloatImm>(span, PrimType::from_dtype(dtype), value);
}

StringImm StringImm::new_(std::string_view value) { return with_span(value, std::nullopt); }

StringImm StringImm::with_span(std::string_view value, const OptionalRef<Span>& span) {
  return make_node<StringImm>(span, make_node<StringType>(std::nullopt), tvm_ffi::String(value));
}

}  // namespace tvm::ir
