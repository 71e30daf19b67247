// Call decoding: every call the emitter lowers becomes a `Decoded` record
// (operation name, arguments, result dtype and, for PTX-table calls, the
// decoded payload), and `Decoded::entry` finds its registry row or says why
// the call cannot be lowered. Also the small call queries analysis and
// emission share.
#ifndef TALVEX_FRONTEND_DECODE_DECODED_H_
#define TALVEX_FRONTEND_DECODE_DECODED_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frontend/analyze/kernel/ctx.h"
#include "frontend/decode/ptx.h"
#include "frontend/registry.h"
#include "tvm/ir/call.h"
#include "tvm/ir/var.h"
#include "tvm/vura/buffer_var.h"

namespace frontend::decode {

class Decoded {
 public:
  std::optional<int64_t> site;  // the call's static operation id, when known
  // The payload's op name for a PTX-table call, else the canonical name.
  std::string op_name;
  std::vector<tvm::ir::Expr> args;
  std::string dtype;
  std::optional<DecodedPtx> ptx;
  tvm::ir::Expr expr;
  tvm::ir::Call call;  // the same node
  std::vector<tvm::ir::Var> tensor_map_params;

  // `expr` must be exactly an "ir.Call" with an operator callee. A PTX-table
  // call is decoded through the context's cache, and a "vura.ptx.addr"
  // wrapper is accepted only in an address operand that allows it.
  static Result<Decoded> new_(const analyze::Ctx& ctx, const tvm_ffi::ObjectRef& expr,
                              std::vector<tvm::ir::Var> tensor_map_params,
                              std::optional<int64_t> site);

  // The registry row (the contextual tensor-map row for the address of a
  // TensorMap parameter); Unsupported for a rejected or unregistered
  // operation.
  Result<const schema::OpRow*> entry(const analyze::Ctx& ctx) const;

 private:
  Decoded(tvm::ir::Expr expr, tvm::ir::Call call)
      : expr(std::move(expr)), call(std::move(call)) {}
};

// "vura.cuda_X" (no further dot in X) becomes "vura.cuda.X"; every other
// name stays.
std::string canonical_op_name(std::string_view name);
// The canonical name of a call's operation; none for anything but an
// "ir.Call" with an operator callee.
Result<std::optional<std::string>> call_name(const tvm_ffi::ObjectRef& expr);

// How a pointer-producing call carries its pointer.
struct PointerCall {
  enum class Kind { kAddressOf, kSelect, kForward, kNotPointer };
  Kind kind = Kind::kNotPointer;
  std::vector<tvm::ir::Expr> operands;  // AddressOf, Forward: one; Select: then, otherwise
};
Result<PointerCall> pointer_call(const tvm::ir::Call& call);

// The buffer of a "vura.buffer_data" call of one buffer variable.
Result<std::optional<tvm::vura::BufferVar>> projected_buffer(const tvm_ffi::ObjectRef& expr);

}  // namespace frontend::decode

#endif  // TALVEX_FRONTEND_DECODE_DECODED_H_
