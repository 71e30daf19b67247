// PTX bit carriers: PTX registers are untyped bits (".b8" to ".b128") while
// generated code keeps typed lane values. These conversions take a VURa
// operand to the unsigned carrier of a width ("u8" to "u64", "U64x2" for
// 128 bits), a carrier back to a VURa dtype, and widen an instruction
// result to a wider destination register. Each writes at most one
// "let <prefix>_N = WarpValue::from_fn(|lane| ...);" line.
#ifndef TALVEX_FRONTEND_EMIT_CORE_REGISTER_BITS_H_
#define TALVEX_FRONTEND_EMIT_CORE_REGISTER_BITS_H_

#include <optional>
#include <string>
#include <string_view>

#include "frontend/emit/core/emitter.h"

namespace frontend::emit {

// "u" + bits, or "U64x2" for 128.
std::string bit_carrier(int64_t bits);

// The lane-varying carrier of `bits` holding the exact bits of `value`.
// `mask_override` replaces the active mask while a pointer operand becomes
// its generic addresses. Unsupported for a dtype without an exact
// representation of that width.
Result<RustValue> emit_as_unsigned_bits(Emitter& e, const tvm::ir::Expr& value, int64_t bits,
                                        std::string_view context, std::string_view prefix,
                                        const std::optional<std::string>& mask_override = std::nullopt);

// A carrier of `bits` read as `dtype`; unsigned dtypes and 128-bit values
// come back unchanged. Half-precision floats have no such reading: their
// destinations store the raw carrier instead.
Result<RustValue> emit_from_unsigned_bits(Emitter& e, RustValue value, std::string_view dtype, int64_t bits,
                                          std::string_view context, std::string_view prefix);

struct ExtendedValue {
  RustValue value;
  // "uint16" for a half-precision destination: the value holds its bits.
  std::optional<std::string> storage_dtype;
};

// A `result_bits` instruction result widened (sign-extended when
// `is_signed`) to the width of `dtype` and read as that dtype. A dtype the
// schema gives no size is a raised ValueError.
Result<ExtendedValue> emit_extended_register_value(Emitter& e, RustValue value, std::string_view dtype,
                                                   int64_t result_bits, bool is_signed, std::string_view context,
                                                   std::string_view prefix);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_CORE_REGISTER_BITS_H_
