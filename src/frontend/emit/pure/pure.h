// The dtype signatures pure intrinsic calls are checked against, and
// readers of pure calls that kernel analysis shares with the call lowering:
// the operands of an if_then_else and the short source text of an
// address-of call.
#ifndef TALVEX_FRONTEND_EMIT_PURE_PURE_H_
#define TALVEX_FRONTEND_EMIT_PURE_PURE_H_

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/object.h"
#include "frontend/analyze/base/failure.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/handlers.h"
#include "tvm/ir/expr.h"
#include "tvm/vura/buffer_var.h"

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
                  std::span<const std::string_view> arguments);
inline Expectation exact(const CallSignature& signature, std::string_view result,
                         std::initializer_list<std::string_view> arguments) {
  return exact(signature, result, std::span<const std::string_view>(arguments.begin(), arguments.size()));
}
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

// The call's signature once `rule` accepts it; the refusal of
// `check_signature` otherwise.
analyze::Result<CallSignature> accepted_signature(const tvm::ir::Expr& call,
                                                  const std::function<Expectation(const CallSignature&)>& rule);
// `body` run with the call on the call stack, as a handler's value.
schema::HandlerResult lowered_value(Emitter& e, const tvm::ir::Expr& call,
                                    const std::function<analyze::Result<RustValue>(Emitter&)>& body);
// The handler of a call of fixed dtypes: the exact signature, then `body`.
schema::HandlerResult exact_handler(Emitter& e, const decode::Decoded& call, std::string_view result,
                                    std::span<const std::string_view> arguments,
                                    const std::function<analyze::Result<RustValue>(Emitter&)>& body);
// The generated type of a call's result dtype; "u64" for a handle.
analyze::Result<std::string> result_rust_type(const analyze::Ctx& ctx, std::string_view dtype);

// The row of `rows` for the operation `op`, or nullptr.
template <class Row>
const Row* row_of(std::span<const Row> rows, std::string_view op) {
  for (const Row& row : rows) {
    if (row.op == op) return &row;
  }
  return nullptr;
}
// Host ValueError "no <family> lowering for <op>": a row bound to a
// handler of another family.
analyze::Failure missing_row(std::string_view family, std::string_view op);
// Whether `dtype` has the "scalar" capability.
bool is_scalar_dtype(const analyze::Ctx& ctx, std::string_view dtype);

// Registry handlers. Each serves the rows of one family and finds the
// call's row by its operation name.
// Math, float packing and conversions: per-lane atoms and register calls.
schema::HandlerResult math(Emitter& e, const decode::Decoded& call);
// The CUDA and TVM warp shuffles.
schema::HandlerResult shuffle(Emitter& e, const decode::Decoded& call);
// A shuffle of kind "index", "down", "up" or "xor" of the call's four or
// five operands, carried in one 32-bit register or two for 64-bit types.
analyze::Result<RustValue> emit_warp_shuffle_call(Emitter& e, const tvm::ir::Expr& call, std::string_view rust_type,
                                                  std::string_view kind);
// Active masks, warp votes, election and the CTA-wide votes.
schema::HandlerResult vote(Emitter& e, const decode::Decoded& call);
// Special registers, thread rank, the clock, timers and profiling markers.
schema::HandlerResult special(Emitter& e, const decode::Decoded& call);
// Warp redux, segmented warp reductions and the CTA reduction.
schema::HandlerResult reduce(Emitter& e, const decode::Decoded& call);
schema::HandlerResult reinterpret(Emitter& e, const decode::Decoded& call);
// The accepted signature of a reinterpret: handles with uint64 addresses,
// equal-width raw-capable dtypes, the half-precision bit pairs.
analyze::Result<CallSignature> reinterpret_signature(const analyze::Ctx& ctx, const tvm::ir::Expr& call);
// The text giving `atom` of generated type `source` as `result`.
std::string reinterpret_atom(std::string_view atom, std::string_view source, std::string_view result);

// Address-of, shared and tensor-memory addresses, and the null test.
schema::HandlerResult address(Emitter& e, const decode::Decoded& call);
// The engine pointer of one buffer element; Unsupported for tensor memory
// and for layouts that spread the buffer over lanes.
analyze::Result<RustValue> emit_buffer_address(Emitter& e, const tvm::vura::BufferVar& buffer,
                                               std::span<const tvm::ir::Expr> indices);

// Registry handlers of bit counts and the conditional intrinsic.
schema::HandlerResult popcount(Emitter& e, const decode::Decoded& call);     // uint32 -> uint32
schema::HandlerResult cuda_ffs_u32(Emitter& e, const decode::Decoded& call); // uint32 -> int32, 1-based
schema::HandlerResult prim_if_then_else(Emitter& e, const decode::Decoded& call);

}  // namespace frontend::emit::pure

#endif  // TALVEX_FRONTEND_EMIT_PURE_PURE_H_
