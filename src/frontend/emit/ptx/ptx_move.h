// The PTX register moves: "mov" of one bit register or predicate, the
// packing of two or four equal registers into one wider register and the
// unpacking of one wide register. Bits move exactly: sources go through
// their unsigned carriers and destinations are rebuilt from them.
#ifndef TALVEX_FRONTEND_EMIT_PTX_PTX_MOVE_H_
#define TALVEX_FRONTEND_EMIT_PTX_PTX_MOVE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::ptx_move {

struct MoveForm {
  std::vector<std::optional<tvm::ir::Expr>> destinations;  // "d" in order; none for a sink
  std::vector<tvm::ir::Expr> sources;
  std::string variant;    // "v2::reg::variant::..."
  std::string operation;  // "reg::mov", "reg::mov_pack" or "reg::mov_unpack"
  int64_t source_width = 0;       // 0 for a predicate
  int64_t destination_width = 0;  // 0 for a predicate
};

// The width of a register type: 0 for "pred", else the decimal after its
// type letter ("b32" is 32); none for any other text.
std::optional<int64_t> register_width(std::string_view register_type);

// The registry handler of the mov, mov_pack and mov_unpack rows.
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
Done emit_ptx_move(Emitter& e, const decode::DecodedPtx& ptx, const MoveForm& form, uint64_t site);

}  // namespace frontend::emit::ptx_move

#endif  // TALVEX_FRONTEND_EMIT_PTX_PTX_MOVE_H_
