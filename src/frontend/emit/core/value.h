// `RustValue`: an expression lowered into generated warp code, with what the
// code around it needs to know: its generated element type and whether it is
// the same for every lane of the warp, differs by lane (a `WarpValue`) or is a
// set of lanes (a `WarpMask`).
#ifndef TALVEX_FRONTEND_EMIT_CORE_VALUE_H_
#define TALVEX_FRONTEND_EMIT_CORE_VALUE_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/analyze/base/failure.h"
#include "frontend/emit/core/nesting.h"

namespace frontend::emit {

struct RustValue {
  // A generated expression: a scalar of `rust_type` when lane-uniform, a
  // `WarpValue` over `rust_type` when varying, a `WarpMask` with `mask`.
  std::string code;
  // The element type ("bool", "i32", "u64", "f32", "PhysicalPtr", "F32x4"...);
  // "bool" for a mask.
  std::string rust_type;
  // On an "f32" standing for a storage-only float dtype already rounded to it.
  std::optional<std::string> storage_dtype;
  bool varying = false;
  bool mask = false;  // only together with `varying`
  // `code` must be bound by a `let` before it is used as an operand; split
  // helper calls snapshot such an argument before they branch.
  bool needs_statement = false;
  bool elected = false;  // derives from a warp election
  // How deep the brackets of `code` nest, counted as it was written
  // (core/nesting.h); a name in `code` a capture gives counts as the text it
  // stands for in place.
  uint32_t nesting = 0;

  // A value of a name, or of a text its writer counted.
  static RustValue named(std::string name, std::string rust_type, bool varying) {
    RustValue value;
    value.code = std::move(name);
    value.rust_type = std::move(rust_type);
    value.varying = varying;
    return value;
  }
  static RustValue counted(std::string code, uint32_t nesting, std::string rust_type, bool varying) {
    RustValue value;
    value.code = std::move(code);
    value.rust_type = std::move(rust_type);
    value.varying = varying;
    value.nesting = nesting;
    return value;
  }
  // A value of a text given whole, counted as it is given.
  static RustValue new_(std::string code, std::string rust_type, bool varying) {
    const uint32_t nesting = static_cast<uint32_t>(bracket_nesting(code));
    return counted(std::move(code), nesting, std::move(rust_type), varying);
  }

  bool operator==(const RustValue&) const = default;
};

// A text of generated code and how deep its brackets nest, counted as it
// was written: an operand's text at one lane, a cast, an operation.
struct NestedText {
  std::string text;
  uint32_t nesting = 0;
};

// The text converting one lane to a dtype, and the generated type it has.
struct LaneCast {
  std::string code;
  std::string rust_type;
  uint32_t nesting = 0;
};

// The per-lane operand texts of a two-operand numeric node and the
// generated type of its dtype (a name of the type tables or the schema,
// which outlive the lowering).
struct NumericOperands {
  NestedText lhs;
  NestedText rhs;
  std::string_view rust_type;
};

// A divergent expression's value and the operands its election comes from.
// How a per-lane call result is written: its generated type and its text
// from the operand atoms (read by position; atoms past the arity are
// ignored).
struct AtomTemplate {
  std::string_view rust_type;
  std::string (*text)(std::span<const std::string> atoms);
};
// How deep `builder`'s text nests around atoms nesting `atoms` deep: what
// it writes for placeholder atoms, read with each atom's nesting where it
// stands.
uint32_t template_nesting(std::string (*builder)(std::span<const std::string> atoms), std::span<const uint32_t> atoms);

struct ConditionalValue {
  RustValue value;
  std::vector<RustValue> operands;
};

// "0_i32", "0.0_f64", "false", "[0.0_f32; 4]", ...; Unsupported "No numeric
// zero literal for Rust type <t>" for a type without one.
analyze::Result<std::string> zero_literal(std::string_view rust_type);

// A node kind in lower case, as labels and temporaries name it ("floordiv").
std::string lower_case(std::string_view text);
// The parts written one after another into one string of the exact size:
// generated lines are built part by part at every node.
std::string concat(std::initializer_list<std::string_view> parts);

// A storage-only float dtype and the engine's conversions of its bits:
// "f32" to the bits and back, and the bytes the bits take.
struct StorageFloatCodec {
  std::string_view dtype;
  std::string_view to_bits;
  std::string_view from_bits;
  int64_t bytes;
};
// The codec of "float16", "bfloat16", "float8_e4m3fn" or "float8_e8m0fnu";
// none for any other dtype.
const StorageFloatCodec* storage_float_codec(std::string_view dtype);
// "float16", "bfloat16", "float8_e4m3fn" and "float8_e8m0fnu": carried as
// "f32" and rounded to the dtype after every result.
bool is_storage_only_float(std::string_view dtype);
// The "f32" text rounded to a storage-only dtype through the engine's
// bit-encoding pair; the text unchanged for any other dtype.
std::string storage_round_trip(std::string_view dtype, std::string_view f32_text);
// The brackets the rounding adds around the text (0 for any other dtype).
uint32_t storage_round_trip_nesting(std::string_view dtype);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_CORE_VALUE_H_
