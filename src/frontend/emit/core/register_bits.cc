/*
 * Converts between typed lane values and unsigned integers that hold the same bits. One table
 * decides which dtypes fit a width exactly, and two more give the Rust text placed around a lane
 * element in each direction. Operands go through emit_as_unsigned_bits on the way in; results come
 * back through emit_from_unsigned_bits, which emit_extended_register_value calls after widening.
 * Values already in the wanted form are returned without a new binding.
 */
#include "frontend/emit/core/register_bits.h"

#include <algorithm>
#include <utility>

#include "frontend/analyze/base/util.h"
#include "frontend/tables.h"

namespace frontend::emit {
namespace {

// The dtypes whose values have an exact representation of each width.
struct ExactWidth {
  // Each width has a single row, because exact_at answers from the first row that matches.
  int64_t bits;
  std::initializer_list<std::string_view> dtypes;
};
// A dtype missing here, such as bool, is refused at every width.
const ExactWidth kExactWidths[] = {
    {8, {"int8", "uint8"}},
    {16, {"bfloat16", "float16", "int16", "uint16"}},
    {32, {"float32", "int32", "uint32"}},
    {64, {"float64", "int64", "uint64"}},
    {128, {"int128", "uint128"}},
};

bool exact_at(std::string_view dtype, int64_t bits) {
  for (const ExactWidth& row : kExactWidths) {
    if (row.bits == bits) return std::find(row.dtypes.begin(), row.dtypes.end(), dtype) != row.dtypes.end();
  }
  return false;
}

// (dtype, lowered type) -> the per-lane bits, around the lane element.
struct ToBits {
  // A row applies only when both the dtype and the lowered Rust type match, since a dtype alone
  // does not tell how its lanes are held.
  std::string_view dtype, type, before, after;
};
// Half floats are held as f32, so they need the helper functions: to_bits on an f32 would give 32
// bits, not 16. Unsigned dtypes need no row when they are lowered to the carrier itself.
constexpr ToBits kToBits[] = {
    {"int8", "i8", "", " as u8"},
    {"int16", "i16", "", " as u16"},
    {"int32", "i32", "", " as u32"},
    {"int64", "i64", "", " as u64"},
    {"float16", "f32", "decoded_fp16_to_bits(", ")"},
    {"bfloat16", "f32", "decoded_bf16_to_bits(", ")"},
    {"float32", "f32", "", ".to_bits()"},
    {"float64", "f64", "", ".to_bits()"},
};

// (width, dtype) -> the dtype's value from the carrier element.
struct FromBits {
  int64_t bits;
  std::string_view dtype, before, after, type;
};
// float16 and bfloat16 have no row, so reading 16 bits as either one ends in a refusal.
constexpr FromBits kFromBits[] = {
    {8, "int8", "", " as i8", "i8"},
    {16, "int16", "", " as i16", "i16"},
    {32, "int32", "", " as i32", "i32"},
    {32, "float32", "f32::from_bits(", ")", "f32"},
    {64, "int64", "", " as i64", "i64"},
    {64, "float64", "f64::from_bits(", ")", "f64"},
};

// `element` is Rust text evaluated inside the closure, so it may use `lane`; `type` must be the
// type that text yields.
RustValue bind_lanes(Emitter& e, std::string_view prefix, const std::string& element, std::string type) {
  std::string name = e.control_name(prefix);
  e.emit_line("let " + name + " = WarpValue::from_fn(|lane| " + element + ");");
  return RustValue::named(std::move(name), std::move(type), true);
}

// Lowers an operand as integer bits, pointers as their generic addresses
// under `mask_override` when one is given.
Result<RustValue> lower_observed(Emitter& e, const tvm::ir::Expr& value, const std::optional<std::string>& mask_override) {
  // The saved mask is put back on failure too, so there must be no early return before the
  // restore. Both the lowering and the pointer conversion have to run while the override is in
  // place.
  std::optional<std::string> saved = e.bits_context;
  if (mask_override) e.bits_context = *mask_override;
  Result<RustValue> lowered = e.emit_expr(value);
  if (lowered.ok()) lowered = e.observe_pointer_bits(std::move(lowered).value());
  e.bits_context = std::move(saved);
  return lowered;
}

}  // namespace

std::string bit_carrier(int64_t bits) { return bits == 128 ? "U64x2" : "u" + std::to_string(bits); }

Result<RustValue> emit_as_unsigned_bits(Emitter& e, const tvm::ir::Expr& value, int64_t bits,
                                        std::string_view context, std::string_view prefix,
                                        const std::optional<std::string>& mask_override) {
  const std::string carrier = bit_carrier(bits);
  Result<std::string> dtype = analyze::dtype_of(value);
  if (!dtype.ok()) return std::move(dtype).failure();
  const std::string width = std::to_string(bits);
  // Checked before the operand is lowered, so a refused dtype writes no lines.
  if (!exact_at(dtype.value(), bits)) {
    return Failure::unsupported(std::string(context) + " expects a b" + width + " carrier, got " + dtype.value());
  }
  Result<RustValue> lowered = lower_observed(e, value, mask_override);
  if (!lowered.ok()) return lowered;
  RustValue warp = e.as_warp_value(std::move(lowered).value());
  if (warp.rust_type == carrier) return warp;
  // For an int32 operand held as i32 under the name x, the element becomes "x[lane] as u32".
  for (const ToBits& row : kToBits) {
    if (row.dtype == dtype.value() && row.type == warp.rust_type) {
      return bind_lanes(e, prefix, std::string(row.before) + warp.code + "[lane]" + std::string(row.after), carrier);
    }
  }
  return Failure::unsupported(std::string(context) + " " + dtype.value() + " carrier lowered to " + warp.rust_type +
                              ", expected an exact b" + width + " representation");
}

Result<RustValue> emit_from_unsigned_bits(Emitter& e, RustValue value, std::string_view dtype, int64_t bits,
                                          std::string_view context, std::string_view prefix) {
  const std::string carrier = bit_carrier(bits);
  if (value.rust_type != carrier) {
    return Failure::unsupported(std::string(context) + " result lowered to " + value.rust_type + ", expected " +
                                carrier + " bits");
  }
  const std::string width = std::to_string(bits);
  const auto no_exact = [&] {
    return Failure::unsupported(std::string(context) + " destination " + std::string(dtype) + " has no exact b" +
                                width + " representation");
  };
  if (!exact_at(dtype, bits)) return no_exact();
  // int128 also stays in its U64x2 carrier, as no row converts it.
  if (dtype == "uint" + width || bits == 128) return value;
  for (const FromBits& row : kFromBits) {
    if (row.bits == bits && row.dtype == dtype) {
      return bind_lanes(e, prefix, std::string(row.before) + value.code + "[lane]" + std::string(row.after),
                        std::string(row.type));
    }
  }
  // Reached by a dtype that fits the width but has no row, such as float16 at 16 bits.
  return no_exact();
}

Result<ExtendedValue> emit_extended_register_value(Emitter& e, RustValue value, std::string_view dtype,
                                                   int64_t result_bits, bool is_signed, std::string_view context,
                                                   std::string_view prefix) {
  std::optional<int64_t> size = tables::dtype_itemsize(e.ctx.schema, dtype);
  if (!size) {
    return Failure::host("ValueError",
                         std::string(context) + " destination " + std::string(dtype) + " has no itemsize");
  }
  const int64_t width = *size * 8;
  if (width < result_bits) {
    return Failure::unsupported(std::string(context) + " destination is narrower than its result");
  }
  const std::string carrier = bit_carrier(width);
  // A signed result goes through the casts even at equal width, because its type does not show
  // whether the upper bits are already extended.
  const bool unchanged = result_bits == 128 || (!is_signed && value.rust_type == carrier);
  if (!unchanged) {
    std::string x = value.code + "[lane]";
    // A plain `as` cast would convert the number: 1.0_f32 would become 1, while its bits are
    // 0x3F800000.
    if (value.rust_type == "f32" || value.rust_type == "f64") x += ".to_bits()";
    // The narrow signed cast makes the next cast extend the sign: with 16 result bits, 0xFFFF
    // becomes -1 and then 0xFFFFFFFF as u32.
    if (is_signed) x = "(" + x + " as i" + std::to_string(result_bits) + ")";
    if (width == 128) {
      // The low word comes first. The arithmetic shift fills the high word with the sign, so -1
      // gives two words of all ones; an unsigned value gets a zero high word.
      x = is_signed ? "[" + x + " as u64, ((" + x + " as i64) >> 63) as u64]" : "[" + x + " as u64, 0_u64]";
    } else {
      x += " as " + carrier;
    }
    value = bind_lanes(e, prefix, x, carrier);
  }
  // Must return before the reading step, which refuses half floats.
  if (dtype == "float16" || dtype == "bfloat16") return ExtendedValue{std::move(value), std::string("uint16")};
  // The suffix separates this binding's name from the widened one: a signed result read as int32
  // binds the u32 carrier first, then its i32 value.
  Result<RustValue> read = emit_from_unsigned_bits(e, std::move(value), dtype, width, context,
                                                   std::string(prefix) + "_bits");
  if (!read.ok()) return std::move(read).failure();
  return ExtendedValue{std::move(read).value(), std::nullopt};
}

}  // namespace frontend::emit
