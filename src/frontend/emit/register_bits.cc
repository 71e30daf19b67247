/*
 * Generates Rust text that moves values between their typed form and raw bits, lane by lane. One
 * direction lowers an expression and turns each element into an unsigned carrier; the other takes
 * a register value through `u64`, extends it and reads it as the carrier dtype. In both, a helper
 * returns the text for one element or nullopt when there is no conversion, and the caller turns
 * nullopt into a failure before it takes a control name or emits the binding.
 */
#include "frontend/emit/register_bits.h"

#include <utility>

#include "frontend/analyze/util.h"
#include "frontend/tables.h"

namespace frontend::emit {
namespace {

constexpr std::pair<int64_t, std::string_view> kUnsignedCarriers[] = {
    {8, "u8"}, {16, "u16"}, {32, "u32"}, {64, "u64"}, {128, "U64x2"},
};

// Widths must match exactly: 24 gives nullopt, not the next wider carrier.
std::optional<std::string_view> unsigned_carrier(int64_t bits) {
  for (const auto& [width, type] : kUnsignedCarriers) {
    if (width == bits) return type;
  }
  return std::nullopt;
}

// The per-lane bits of one element `x` of dtype `dtype` and generated type
// `type`, as the unsigned type `carrier`.
std::optional<std::string> bits_of(std::string_view dtype, std::string_view type, std::string_view carrier,
                                   const std::string& x) {
  const std::string to = " as " + std::string(carrier);
  if (carrier == "U64x2") return type == "U64x2" ? std::optional<std::string>(x) : std::nullopt;
  // The half-precision dtypes are tested before the generated type, since a half held as `f32`
  // would otherwise give its 32 float bits instead of its 16-bit encoding.
  if (dtype == "float16") return "f32_to_fp16_bits(" + x + ")" + to;
  if (dtype == "bfloat16") return "f32_to_bf16_bits(" + x + ")" + to;
  if (type == "f32" || type == "f64") return x + ".to_bits()" + to;
  // The cast follows Rust's `as`: an `i32` of -1 becomes all ones in `u64`, and a wider integer
  // loses its high bits.
  if (type == "bool" || tables::is_integer_rust_type(type)) return x + to;
  return std::nullopt;
}

// Reads the low bits of a "u64" as the generated type of a carrier dtype.
std::optional<std::string> read_as(std::string_view carrier, std::string_view type, const std::string& bits) {
  if (carrier == "float16" || carrier == "bfloat16") return bits + " as u16";
  if (type == "f32") return "f32::from_bits(" + bits + " as u32)";
  if (type == "f64") return "f64::from_bits(" + bits + ")";
  // Rust has no cast from an integer to `bool`, hence the comparison.
  if (type == "bool") return "(" + bits + " != 0)";
  if (tables::is_integer_rust_type(type)) return bits + " as " + std::string(type);
  return std::nullopt;
}

}  // namespace

Result<RustValue> emit_as_unsigned_bits(Emitter& e, const tvm::ir::Expr& value, int64_t bits, std::string_view op,
                                        std::string_view prefix) {
  Result<std::string> dtype = analyze::dtype_of(value);
  if (!dtype.ok()) return std::move(dtype).failure();
  // Lowering comes before the width check because the check needs the generated type of the
  // lowered value.
  Result<RustValue> lowered = e.emit_expr(value);
  if (!lowered.ok()) return lowered;
  RustValue warp = e.as_warp_value(e.observe_pointer_bits(std::move(lowered).value()));
  std::optional<std::string_view> carrier = unsigned_carrier(bits);
  std::optional<std::string> element =
      carrier ? bits_of(dtype.value(), warp.rust_type, *carrier, warp.code + "[lane]") : std::nullopt;
  // An unknown width and an element without a bit form both end here.
  if (!element) {
    return Failure::unsupported(std::string(op) + " cannot take the " + std::to_string(bits) + "-bit unsigned bits of " +
                                dtype.value());
  }
  std::string name = e.control_name(prefix);
  e.emit_line("let " + name + " = WarpValue::from_fn(|lane| " + *element + ");");
  return RustValue::new_(std::move(name), std::string(*carrier), true);
}

Result<ExtendedValue> emit_extended_register_value(Emitter& e, RustValue value, std::string_view carrier,
                                                   int64_t source_bits, bool is_signed, std::string_view label,
                                                   std::string_view prefix) {
  std::optional<std::string> storage;
  if (carrier == "float16" || carrier == "bfloat16") storage = "uint16";
  Result<std::string_view> type = tables::expr_rust_type(e.ctx.schema, carrier);
  std::optional<int64_t> size = tables::dtype_itemsize(e.ctx.schema, carrier);
  const auto cannot = [&] {
    return Failure::host("ValueError", std::string(label) + " cannot carry a " + std::to_string(source_bits) +
                                           "-bit register value in " + std::string(carrier));
  };
  // A failed type lookup is reported as this ValueError too, not with the table's own failure.
  if (!type.ok() || !size) return cannot();
  const int64_t width = *size * 8;
  RustValue warp = e.as_warp_value(std::move(value));
  // A 128-bit value passes through without a new binding; other 128-bit combinations fail the
  // range check below, as the generic path works in a single `u64`.
  if (source_bits == 128 && width == 128 && warp.rust_type == "U64x2" && type.value() == "U64x2") {
    return ExtendedValue{std::move(warp), storage};
  }
  if (source_bits < 1 || source_bits > 64 || width > 64 || source_bits > width) {
    return cannot();
  }
  std::string raw = "(" + warp.code + "[lane] as u64)";
  // A full 64-bit source needs no extension, and `1_u64 << 64` would overflow in the generated
  // code.
  if (source_bits < 64) {
    const std::string shift = std::to_string(64 - source_bits);
    // The signed form moves the source's top bit to bit 63 and shifts back arithmetically. With 8
    // source bits holding 0xF0 the shift is 56 and the result is -16; the unsigned form masks with
    // 255 and gives 240. Either way, register bits above `source_bits` are dropped.
    raw = is_signed ? "(((" + raw + " << " + shift + ") as i64) >> " + shift + ") as u64"
                    : raw + " & ((1_u64 << " + std::to_string(source_bits) + ") - 1)";
    // The parentheses matter because `as` binds tighter than `&`: without them a later cast would
    // apply to the mask alone.
    raw = "(" + raw + ")";
  }
  std::optional<std::string> element = read_as(carrier, type.value(), raw);
  if (!element) return cannot();
  std::string name = e.control_name(prefix);
  e.emit_line("let " + name + " = WarpValue::from_fn(|lane| " + *element + ");");
  // A half-precision result is typed `u16` to match the bits `read_as` produced, whatever type the
  // table gives for the dtype.
  std::string result_type = storage ? "u16" : std::string(type.value());
  return ExtendedValue{RustValue::new_(std::move(name), std::move(result_type), true), storage};
}

}  // namespace frontend::emit
