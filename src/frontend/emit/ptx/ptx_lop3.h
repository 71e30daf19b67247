// The PTX three-input logic instruction lop3: an 8-bit truth table over
// three 32-bit registers and, in the Boolean forms, a predicate result
// combined with a predicate input. The engine applies the table; the
// generated code only carries it in the variant type.
#ifndef TALVEX_FRONTEND_EMIT_PTX_PTX_LOP3_H_
#define TALVEX_FRONTEND_EMIT_PTX_PTX_LOP3_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::ptx_lop3 {

struct Lop3Form {
  std::vector<tvm::ir::Expr> sources;  // a, b, c
  std::string marker;                  // "v2::reg::variant::Lop3<LUT>" or "...Lop3Bool<LUT, combiner>"
  std::optional<tvm::ir::Expr> d;      // none for lop3_bool_sink
  std::optional<tvm::ir::Expr> p;      // the Boolean forms: p and q together
  std::optional<tvm::ir::Expr> q;
};

// The registry handler of lop3, lop3_bool and lop3_bool_sink.
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
Done emit_ptx_lop3(Emitter& e, const decode::DecodedPtx& ptx, const Lop3Form& form, uint64_t site);

}  // namespace frontend::emit::ptx_lop3

#endif  // TALVEX_FRONTEND_EMIT_PTX_PTX_LOP3_H_
