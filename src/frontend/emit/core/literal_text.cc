/*
 * Turns integer and float immediates into Rust literal text carrying a type suffix, wrapped in a
 * RustValue. Both entry points read the dtype first and return a Failure instead of emitting text
 * that Rust would refuse. Finite floats take their digits from shortest_float_text, and the
 * finished text then passes through the storage round trip of its dtype.
 */
#include "frontend/emit/core/literal_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "frontend/analyze/base/util.h"
#include "frontend/tables.h"
#include "frontend/tvm_compat.h"

namespace frontend::emit {
namespace {

using analyze::Failure;
using analyze::Result;

constexpr std::array<std::string_view, 6> kFloatLiteralDtypes = {
    "float16", "float32", "float64", "bfloat16", "float8_e4m3fn", "float8_e8m0fnu",
};

// Halfway between the largest f32 and 2^128: from here on a value rounds to
// infinity (the tie goes to the even 2^128).
constexpr double kF32RoundsToInfinity = 0x1.ffffffp127;

// The width of an integer type: "i8" -> 8, "u64" -> 64.
int type_bits(std::string_view rust_type) {
  // Skips the leading letter. int_literal calls this only once the type is known to be an integer
  // type.
  int bits = 0;
  std::from_chars(rust_type.data() + 1, rust_type.data() + rust_type.size(), bits);
  return bits;
}

}  // namespace

// Takes the shortest scientific form apart into sign, digits and exponent, then lays the digits
// out again. 1234.5 arrives as "1.2345e+03", giving digits "12345" and exponent 3, hence "1234.5".
std::string shortest_float_text(double value) {
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::scientific);
  std::string_view text(buffer.data(), static_cast<size_t>(end - buffer.data()));
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars accepts a minus sign but not a plus sign.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  double magnitude = std::fabs(value);
  if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    // The sign was taken from the text, so negative zero stays "-0.0".
    if (magnitude == 0.0) return sign + "0.0";
    // 0.00025 has digits "25" and exponent -4, so three zeros go between the point and the digits.
    if (exponent < 0) return sign + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    size_t whole = static_cast<size_t>(exponent) + 1;
    // Pads whole numbers with zeros: 1500 has digits "15" and four whole places, giving "1500.0".
    if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0') + ".0";
    return sign + digits.substr(0, whole) + "." + digits.substr(whole);
  }
  std::string mantissa = digits.substr(0, 1);
  if (digits.size() > 1) mantissa += "." + digits.substr(1);
  // to_string drops the plus sign and the zero padding of the exponent: "1e-07" becomes "1e-7".
  return sign + mantissa + "e" + std::to_string(exponent);
}

Result<RustValue> int_literal(const schema::Schema& schema, const tvm::ir::IntImm& literal) {
  std::string scratch;
  Result<std::string_view> read_dtype = analyze::dtype_view(literal, scratch);
  if (!read_dtype.ok()) return std::move(read_dtype).failure();
  const std::string_view dtype = read_dtype.value();
  // 128 bits hold the negative signed values and the upper half of the unsigned 64-bit range
  // alike, so one check covers both.
  Result<__int128> read = analyze::catch_host([&] { return tvm_compat::integer_value(literal->value.view()); });
  if (!read.ok()) return std::move(read).failure();
  const __int128 value = read.value();
  constexpr __int128 kLowest = -(static_cast<__int128>(1) << 63);
  constexpr __int128 kBeyond = static_cast<__int128>(1) << 64;
  if (value < kLowest || value >= kBeyond) {
    return Failure::host("ValueError", "integer literal does not fit a 64-bit word");
  }
  // Handled before the type lookup because bool is not an integer type there; any nonzero value is
  // "true".
  if (dtype == "bool") return RustValue::named(value != 0 ? "true" : "false", "bool", false);
  Result<std::string_view> t = tables::expr_rust_type(schema, dtype);
  if (!t.ok()) return std::move(t).failure();
  if (!tables::is_integer_rust_type(t.value())) {
    return Failure::unsupported("IntImm cannot have dtype " + std::string(dtype));
  }
  const int bits = type_bits(t.value());
  std::array<char, 24> buffer{};
  char* end;
  bool in_range;
  if (dtype.starts_with("int")) {
    Result<int64_t> signed_value = analyze::catch_host([&] { return tvm_compat::int_value(literal); });
    if (!signed_value.ok()) return std::move(signed_value).failure();
    const __int128 v = signed_value.value();
    // For 8 bits the limit is 128, so -128 to 127 pass and 128 is refused.
    const __int128 limit = static_cast<__int128>(1) << (bits - 1);
    in_range = v >= -limit && v < limit;
    end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), signed_value.value()).ptr;
  } else {
    // A negative value wraps to its 64-bit two's complement. For a 64-bit type that text is
    // emitted, so -1 gives 18446744073709551615; for narrower types the wrapped value is out of
    // range and is refused.
    const uint64_t low = static_cast<uint64_t>(static_cast<unsigned __int128>(value));
    // The 64-bit case is tested first because shifting a 64-bit word by 64 is undefined.
    in_range = bits == 64 || low < (uint64_t{1} << bits);
    end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), low).ptr;
  }
  const std::string_view digits(buffer.data(), static_cast<size_t>(end - buffer.data()));
  // Rust refuses a literal out of its type's range, so one never reaches the
  // generated text.
  if (!in_range) {
    return Failure::unsupported("IntImm " + std::string(digits) + " does not fit dtype " + std::string(dtype));
  }
  RustValue literal_value;
  literal_value.code.reserve(digits.size() + 1 + t.value().size());
  literal_value.code.append(digits).append(1, '_').append(t.value());
  literal_value.rust_type = t.value();
  return literal_value;
}

Result<RustValue> float_literal(const tvm::ir::FloatImm& literal) {
  std::string scratch;
  Result<std::string_view> read_dtype = analyze::dtype_view(literal, scratch);
  if (!read_dtype.ok()) return std::move(read_dtype).failure();
  const std::string_view dtype = read_dtype.value();
  bool accepted = false;
  for (std::string_view d : kFloatLiteralDtypes) accepted = accepted || d == dtype;
  if (!accepted) return Failure::unsupported("FloatImm lowering is not implemented for " + std::string(dtype));
  // Only float64 is carried as f64; the narrower dtypes are computed in f32.
  const std::string carrier = dtype == "float64" ? "f64" : "f32";
  double value = literal->value;
  // A value that rounds beyond the largest f32 rounds to an infinity; Rust
  // refuses such a literal, so the infinity itself is written.
  if (carrier == "f32" && std::isfinite(value) && std::fabs(value) >= kF32RoundsToInfinity) {
    // 1e39 becomes infinity here, while 3.4028235e38 is under the threshold and stays a finite
    // literal.
    value = std::copysign(std::numeric_limits<double>::infinity(), value);
  }
  std::string text;
  // Rust has no literal for NaN or infinity, so the constants of the carrier type are named
  // instead.
  if (std::isnan(value)) {
    text = carrier + "::NAN";
  } else if (std::isinf(value)) {
    text = carrier + (value > 0 ? "::INFINITY" : "::NEG_INFINITY");
  } else {
    text = shortest_float_text(value) + "_" + carrier;
  }
  RustValue result =
      RustValue::counted(storage_round_trip(dtype, text), storage_round_trip_nesting(dtype), carrier, false);
  // The carrier type alone no longer tells which storage dtype the value had, so it is kept beside
  // it.
  if (is_storage_only_float(dtype)) result.storage_dtype = std::string(dtype);
  return result;
}

}  // namespace frontend::emit
