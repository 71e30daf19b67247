// Small checks and texts that every raw tcgen05 emitter (loads and stores,
// copies, MMA, descriptor stores) shares: the target of an unmodeled raw
// call, operand dtype checks, optional operands and the engine's register
// markers. Nothing here writes code or keeps state.
#ifndef TALVEX_FRONTEND_EMIT_TCGEN05_RAW_TCGEN_H_
#define TALVEX_FRONTEND_EMIT_TCGEN05_RAW_TCGEN_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frontend/analyze/base/failure.h"
#include "frontend/decode/ptx.h"
#include "tvm/ir/expr.h"

namespace frontend::emit::raw_tcgen {

// "call:" + op: where an Unmodeled failure of a raw tcgen05 call points.
std::string unmodeled_target(std::string_view op);

// The operand's dtype must be one of `allowed`; Unsupported
// "<op>.<operand> must have dtype in [...], got <dtype>" otherwise.
std::optional<analyze::Failure> require_operand_dtype(std::string_view op, std::string_view operand,
                                                      const tvm_ffi::ObjectRef& expr,
                                                      std::span<const std::string_view> allowed);

// The failure for a sunk lane of `operand`, which has no dtype to check.
analyze::Failure sink_lane(std::string_view op, std::string_view operand);

// The scalar expression of the named operand; none when the call has no
// operand of that name.
analyze::Result<std::optional<tvm::ir::Expr>> optional_operand(const decode::DecodedPtx& ptx,
                                                                std::string_view name);

// The engine's register marker of an integer scalar type ("u32" -> "U32");
// none for "bool", float types and anything else.
std::optional<std::string_view> v2_register_marker(std::string_view scalar_type);

}  // namespace frontend::emit::raw_tcgen

#endif  // TALVEX_FRONTEND_EMIT_TCGEN05_RAW_TCGEN_H_
