// The PTX destination-passing arithmetic instructions: add, sub, mul, fma
// and mad on f32, f64 and packed f32 pairs, on half scalars and pairs, on
// integers, the mixed-precision and mixed-vector forms, div and copysign.
// The handler resolves each call into one register call of the generic
// register-call writer.
#ifndef TALVEX_FRONTEND_EMIT_PTX_PTX_ARITHMETIC_H_
#define TALVEX_FRONTEND_EMIT_PTX_PTX_ARITHMETIC_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/handlers.h"

namespace frontend::emit::ptx_arithmetic {

using Modifiers = std::vector<std::pair<std::string, std::string>>;

// The resolved form of one mixed-vector call.
struct MixedVectorSignature {
  std::vector<std::string> source_dtypes;
  std::string marker;
  std::vector<std::string> source_carriers;
  std::vector<std::string> operand_names;  // its length is the source count
  std::string destination_dtype;
  std::string destination_carrier;
};

// "Rn" for "" and "rn", "Rz", "Rm", "Rp"; none for any other value.
std::optional<std::string_view> round_marker(std::string_view rnd);
// Whether the names of the modifiers, each counted once, are exactly `slots`.
bool modifier_slots_are(const Modifiers& modifiers, std::span<const std::string_view> slots);
// "{name: value, ...}" in payload order.
std::string modifiers_repr(const Modifiers& modifiers);
// The signature of one of the eleven mixed-vector rows, or its unmodeled
// refusal.
Result<MixedVectorSignature> mixed_vector_signature(const decode::DecodedPtx& ptx);

Result<register_call::RegisterCall> resolve_ptx_arithmetic(const decode::Decoded& call, const decode::DecodedPtx& ptx);
// The registry handler of the 26 arithmetic rows.
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);

}  // namespace frontend::emit::ptx_arithmetic

#endif  // TALVEX_FRONTEND_EMIT_PTX_PTX_ARITHMETIC_H_
