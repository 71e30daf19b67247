// The PTX comparison and selection instructions set, setp, slct and testp:
// one "reg::<set|setp|slct|testp>" engine call whose variant marker names
// the types, the comparison, the Boolean combine and the subnormal mode;
// the comparison itself is the engine's.
#ifndef TALVEX_FRONTEND_EMIT_PTX_PTX_COMPARE_H_
#define TALVEX_FRONTEND_EMIT_PTX_PTX_COMPARE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::ptx_compare {

struct CompareForm {
  uint64_t result_kind = 0;  // 1 for slct, 0 otherwise
  int64_t slct_width = 0;
  std::vector<tvm::ir::Expr> destinations;
  std::vector<tvm::ir::Expr> sources;
  std::vector<std::string> source_types;  // the generated type of each source
  // (set, width): a set flag takes the source as raw bits of that width.
  std::vector<std::pair<bool, int64_t>> source_carriers;
  std::string marker;
  std::string result_type;
  std::string_view engine_op;  // "set", "setp", "slct" or "testp"
};

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
Done emit_ptx_compare(Emitter& e, const decode::DecodedPtx& ptx, const CompareForm& form, uint64_t site);
// Reads the Boolean register `register_text` as 0 or 1 in a "u32" value.
RustValue compare_predicate_u32(Emitter& e, std::string_view register_text, std::string_view base);

}  // namespace frontend::emit::ptx_compare

#endif  // TALVEX_FRONTEND_EMIT_PTX_PTX_COMPARE_H_
