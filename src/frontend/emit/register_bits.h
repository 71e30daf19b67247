// Register values as raw bits: an operand's unsigned bit carrier of a given
// width, and a register value widened to a carrier dtype with zero or sign
// extension. The PTX instruction emitters build on these.
#ifndef TALVEX_FRONTEND_EMIT_REGISTER_BITS_H_
#define TALVEX_FRONTEND_EMIT_REGISTER_BITS_H_

#include <optional>
#include <string>
#include <string_view>

#include "frontend/emit/emitter.h"

namespace frontend::emit {

// Binds, per lane, the unsigned bits of `value` at `bits` (8 to 64: the
// unsigned integer of that width; 128: the "U64x2" carrier) to a control
// name of `prefix`. Half-precision floats go through their bit encodings,
// other floats by their bits, integers by cast, pointers as addresses.
Result<RustValue> emit_as_unsigned_bits(Emitter& e, const tvm::ir::Expr& value, int64_t bits, std::string_view op,
                                        std::string_view prefix);

struct ExtendedValue {
  RustValue value;
  // "uint16" for a half-precision carrier: the value holds its bits.
  std::optional<std::string> storage_dtype;
};

// `value` (a register of at least `source_bits`) widened from `source_bits`
// to the carrier dtype's width, sign-extended when `is_signed`, and read as
// the carrier dtype; Host ValueError for a width it cannot carry.
Result<ExtendedValue> emit_extended_register_value(Emitter& e, RustValue value, std::string_view carrier,
                                                   int64_t source_bits, bool is_signed, std::string_view label,
                                                   std::string_view prefix);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_REGISTER_BITS_H_
