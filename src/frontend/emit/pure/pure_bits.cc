// The pure handlers of bit counts and of the conditional intrinsic.
#include <utility>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/pure/pure.h"
#include "frontend/tables.h"

namespace frontend::emit::pure {
namespace {

// Rust's trailing_zeros gives 32 for a zero u32, so without the first branch an input of 0 would
// yield 33 and not 0. For 8 (binary 1000) the text computes 3 + 1 = 4, the one-based position of
// the lowest set bit. The operand text is pasted twice.
std::string ffs_text(std::span<const std::string> a) {
  return "if " + a[0] + " == 0 { 0_i32 } else { (" + a[0] + ").trailing_zeros() as i32 + 1_i32 }";
}

}  // namespace

// A failure from `body` passes through unchanged. A success is wrapped in an engaged optional,
// which is the form the handlers here return for a lowered value.
schema::HandlerResult lowered_value(Emitter& e, const tvm::ir::Expr& call,
                                    const std::function<Result<RustValue>(Emitter&)>& body) {
  Result<RustValue> value = e.with_call_expr(call, body);
  if (!value.ok()) return std::move(value).failure();
  return std::optional<RustValue>(std::move(value).value());
}

// The signature is checked before `body` runs, so a call with the wrong dtypes returns its failure
// before any of its operands is lowered. Only acceptance matters here: the signature that was read
// is then dropped, and `body` works from the call itself.
schema::HandlerResult exact_handler(Emitter& e, const decode::Decoded& call, std::string_view result,
                                    std::span<const std::string_view> arguments,
                                    const std::function<Result<RustValue>(Emitter&)>& body) {
  Result<CallSignature> sig = accepted_signature(
      call.expr, [&](const CallSignature& read) { return exact(read, result, arguments); });
  if (!sig.ok()) return std::move(sig).failure();
  return lowered_value(e, call.expr, body);
}

// A handle is answered before the table lookup and becomes a plain u64. Other dtypes depend on the
// schema, and one the table refuses is returned as a failure.
Result<std::string> result_rust_type(const analyze::Ctx& ctx, std::string_view dtype) {
  if (dtype == "handle") return std::string("u64");
  Result<std::string_view> type = tables::expr_rust_type(ctx.schema, dtype);
  if (!type.ok()) return std::move(type).failure();
  return std::string(type.value());
}

schema::HandlerResult popcount(Emitter& e, const decode::Decoded& call) {
  static constexpr std::string_view kArguments[] = {"uint32"};
  return exact_handler(e, call, "uint32", kArguments, [&](Emitter& inner) {
    return inner.emit_unary_atom(call.expr, "popcount", "u32", ".count_ones()");
  });
}

schema::HandlerResult cuda_ffs_u32(Emitter& e, const decode::Decoded& call) {
  static constexpr std::string_view kArguments[] = {"uint32"};
  // ffs takes a uint32 but returns an int32, so the template's type is i32 and both branches of
  // `ffs_text` end in i32.
  return exact_handler(e, call, "int32", kArguments, [&](Emitter& inner) {
    return inner.emit_pure_atom(call.expr, "ffs_u32", AtomTemplate{"i32", &ffs_text});
  });
}

schema::HandlerResult prim_if_then_else(Emitter& e, const decode::Decoded& call) {
  Result<CallSignature> sig = prim_if_then_else_signature(e.ctx, call.expr);
  if (!sig.ok()) return std::move(sig).failure();
  return lowered_value(e, call.expr, [&](Emitter& inner) -> Result<RustValue> {
    Result<std::string> rust_type = result_rust_type(inner.ctx, sig.value().result);
    if (!rust_type.ok()) return std::move(rust_type).failure();
    Result<ConditionalValue> conditional =
        inner.emit_conditional(call.args[0], call.args[1], call.args[2], rust_type.value(), "if");
    if (!conditional.ok()) return std::move(conditional).failure();
    // `instrument` takes pointers, and these point into `conditional`, which must stay alive and
    // keep its operand vector unchanged until that call. Only the separate `value` member is moved
    // out.
    std::vector<const RustValue*> operands;
    for (const RustValue& operand : conditional.value().operands) operands.push_back(&operand);
    return inner.instrument(call.expr, "Call:if_then_else", operands, std::move(conditional.value().value));
  });
}

}  // namespace frontend::emit::pure
