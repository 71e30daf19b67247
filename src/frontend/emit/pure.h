// The dtype signatures pure intrinsic calls are checked against, and
// readers of pure calls that kernel analysis shares with the call lowering:
// the operands of an if_then_else and the short source text of an
// address-of call.
#ifndef TALVEX_FRONTEND_EMIT_PURE_H_
#define TALVEX_FRONTEND_EMIT_PURE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/object.h"
#include "frontend/analyze/ctx.h"
#include "frontend/analyze/failure.h"
#include "frontend/handlers.h"
#include "tvm/ir/expr.h"

namespace frontend::emit::pure {

// The dtypes of one call.
struct CallSignature {
  std::string op;  // "<missing-op>" when the callee is no operation
  std::string result;
  std::vector<std::string> arguments;

  // "op(a, b)->result"
  std::string render() const;
};

// What a signature rule expected; none when the call is accepted.
using Expectation = std::optional<std::string>;

analyze::Result<CallSignature> signature(const tvm::ir::Expr& call);
// None when the signature has exactly these dtypes, else
// "expected op(args)->result".
Expectation exact(const CallSignature& signature, std::string_view result,
                  std::initializer_list<std::string_view> arguments);
// Unsupported "Call(<signature>): <message>" for an expectation; a raw
// payload reinterpret is Unmodeled.
std::optional<analyze::Failure> check_signature(const CallSignature& signature,
                                                const Expectation& expectation);
analyze::Result<CallSignature> address_of_signature(const analyze::Ctx& ctx, const tvm::ir::Expr& call);
analyze::Result<CallSignature> prim_if_then_else_signature(const analyze::Ctx& ctx,
                                                           const tvm::ir::Expr& call);
analyze::Result<CallSignature> shared_address_signature(const tvm::ir::Expr& call);
// The text of a string literal; Unsupported "Call(<signature>): <what> must
// be static" otherwise.
analyze::Result<std::string> static_string(const tvm::ir::Expr& expr, const CallSignature& signature,
                                           std::string_view what);

struct ConditionalOperands {
  tvm::ir::Expr condition;
  tvm::ir::Expr true_value;
  tvm::ir::Expr false_value;
};

// The three arguments of a "prim.if_then_else" call; none for any other
// expression. Such a call with another argument count is NotCovered
// "malformed if_then_else in a static launch extent".
analyze::Result<std::optional<ConditionalOperands>> conditional_operands(
    const tvm_ffi::ObjectRef& expr);

// "T.address_of(<printed load>)" for a "vura.address_of" call of one
// "ir.TensorLoad"; none for any other expression.
analyze::Result<std::optional<std::string>> source_text(const tvm_ffi::ObjectRef& expr);

// Registry handlers of bit counts and the conditional intrinsic.
schema::HandlerResult popcount(Emitter& e, const decode::Decoded& call);     // uint32 -> uint32
schema::HandlerResult cuda_ffs_u32(Emitter& e, const decode::Decoded& call); // uint32 -> int32, 1-based
schema::HandlerResult prim_if_then_else(Emitter& e, const decode::Decoded& call);

}  // namespace frontend::emit::pure

#endif  // TALVEX_FRONTEND_EMIT_PURE_H_
