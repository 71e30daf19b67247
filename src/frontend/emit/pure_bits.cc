// The pure handlers of bit counts and of the conditional intrinsic.
#include <utility>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/emitter.h"
#include "frontend/emit/pure.h"
#include "frontend/tables.h"

namespace frontend::emit::pure {
namespace {

// The signature check every pure handler starts with, then `body` with the
// call on the call stack.
template <class Body>
schema::HandlerResult checked_body(Emitter& e, const decode::Decoded& call, std::string_view result,
                                   std::initializer_list<std::string_view> arguments, Body body) {
  Result<CallSignature> sig = signature(call.expr);
  if (!sig.ok()) return std::move(sig).failure();
  // The expected signature is built from the call's own one and the dtype names given here. A
  // mismatch returns at this point, so `body` emits nothing for a call that fails the check.
  if (std::optional<Failure> failure = check_signature(sig.value(), exact(sig.value(), result, arguments))) {
    return std::move(*failure);
  }
  Result<RustValue> value = e.with_call_expr(call.expr, body);
  if (!value.ok()) return std::move(value).failure();
  return std::optional<RustValue>(std::move(value).value());
}

// The operand text is pasted in twice, so the generated code evaluates it twice. Zero needs its
// own branch: `trailing_zeros` of a 32-bit zero is 32, which would give 33 instead of 0. For 8 it
// is 3, so the result is 4.
std::string ffs_text(std::span<const std::string> a) {
  return "if " + a[0] + " == 0 { 0_i32 } else { (" + a[0] + ").trailing_zeros() as i32 + 1_i32 }";
}

}  // namespace

schema::HandlerResult popcount(Emitter& e, const decode::Decoded& call) {
  return checked_body(e, call, "uint32", {"uint32"}, [&](Emitter& inner) {
    // Rust's `count_ones` already yields a `u32`, so the suffix needs no cast, unlike the `i32`
    // result below.
    return inner.emit_unary_atom(call.expr, "popcount", "u32", ".count_ones()");
  });
}

schema::HandlerResult cuda_ffs_u32(Emitter& e, const decode::Decoded& call) {
  return checked_body(e, call, "int32", {"uint32"}, [&](Emitter& inner) {
    return inner.emit_pure_atom(call.expr, "ffs_u32", AtomTemplate{"i32", &ffs_text});
  });
}

schema::HandlerResult prim_if_then_else(Emitter& e, const decode::Decoded& call) {
  Result<CallSignature> sig = prim_if_then_else_signature(e.ctx, call.expr);
  if (!sig.ok()) return std::move(sig).failure();
  Result<RustValue> value = e.with_call_expr(call.expr, [&](Emitter& inner) -> Result<RustValue> {
    // A "handle" result keeps this `u64` and skips the table; other result dtypes take their type
    // from the schema, and a failed lookup ends the call.
    std::string rust_type = "u64";
    if (sig.value().result != "handle") {
      Result<std::string_view> t = tables::expr_rust_type(inner.ctx.schema, sig.value().result);
      if (!t.ok()) return std::move(t).failure();
      rust_type = t.value();
    }
    Result<ConditionalValue> conditional =
        inner.emit_conditional(call.args[0], call.args[1], call.args[2], rust_type, "if");
    if (!conditional.ok()) return std::move(conditional).failure();
    // These pointers refer into `conditional`, which must outlive the `instrument` call. Only its
    // `value` member is moved out there, so the operands stay intact.
    std::vector<const RustValue*> operands;
    for (const RustValue& operand : conditional.value().operands) operands.push_back(&operand);
    return inner.instrument(call.expr, "Call:if_then_else", operands, std::move(conditional.value().value));
  });
  if (!value.ok()) return std::move(value).failure();
  return std::optional<RustValue>(std::move(value).value());
}

}  // namespace frontend::emit::pure
