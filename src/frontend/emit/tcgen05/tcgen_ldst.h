// tcgen05.ld and tcgen05.st: 32-bit words between a warp's registers and
// tensor memory, each lane at one TMEM lane, with a shape and a repeat count
// fixing the columns, plus the modelled load variants that reduce what they
// load (min or max), halve the columns by a 2:4 selection ("spcompress"), or
// split the 16x32bx2 shape at an explicit column offset. Each call becomes
// one non-suspending engine call inside its predicated region.
#ifndef TALVEX_FRONTEND_EMIT_TCGEN05_TCGEN_LDST_H_
#define TALVEX_FRONTEND_EMIT_TCGEN05_TCGEN_LDST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::raw_tcgen {

struct LdstShape {
  std::string_view marker;  // "Shape32x32b"
  int64_t registers_per_repeat;
};

// One checked load or store.
struct LdstParts {
  std::string shape_marker;  // with "<offset>" for the split forms
  std::vector<tvm::ir::Expr> registers;
  int64_t repeat;
  bool pack;
  std::optional<std::string> variant;  // the reduction or compression variant
  std::string kind;                    // "ld" or "st"
  tvm::ir::Expr taddr;
};

// The registry handler of the eight load and store operations.
schema::HandlerResult emit_ldst(Emitter& e, const decode::Decoded& call);

std::optional<LdstShape> ldst_shape(std::string_view shape);
// "v2::tcgen05::variant::Ld<shape, Num<n>, pack, access[, variant]>".
std::string ldst_variant(const LdstParts& parts, std::string_view access_marker);
Done emit_ptx_tcgen_ldst(Emitter& e, const decode::DecodedPtx& ptx, const LdstParts& parts, uint64_t site);

}  // namespace frontend::emit::raw_tcgen

#endif  // TALVEX_FRONTEND_EMIT_TCGEN05_TCGEN_LDST_H_
