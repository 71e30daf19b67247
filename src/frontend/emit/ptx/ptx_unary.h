// The PTX floating-point unary register instructions (abs, neg, rcp, sqrt,
// rsqrt, sin, cos, lg2, ex2, tanh and their half forms): the handler picks
// the engine's closed variant from the modifier slots, the writer makes
// one lane-level register call.
#ifndef TALVEX_FRONTEND_EMIT_PTX_PTX_UNARY_H_
#define TALVEX_FRONTEND_EMIT_PTX_PTX_UNARY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::ptx_unary {

struct UnaryForm {
  std::string variant;  // "v2::reg::variant::..."
  tvm::ir::Expr dst;
  tvm::ir::Expr src;
  std::string op;       // the engine operation after "reg::"
  std::string carrier;  // "f32", "f64", "u16" (scalar halves) or "u32" (half pairs)
};

// "abs_f" for "vura.ptx.abs_f": the text after the last ".".
std::string_view short_name(std::string_view op_name);
// "." + text, or nothing for an empty text.
std::string dotted(std::string_view text);

// The registry handler of the fourteen unary rows.
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
Done emit_ptx_unary(Emitter& e, const decode::DecodedPtx& ptx, const UnaryForm& form, uint64_t site);

}  // namespace frontend::emit::ptx_unary

#endif  // TALVEX_FRONTEND_EMIT_PTX_PTX_UNARY_H_
