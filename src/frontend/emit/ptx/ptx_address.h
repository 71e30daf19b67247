// The PTX address-space instructions: cvta in both directions, isspacep,
// getctarank and mapa. Generic shared addresses are decoded and re-encoded
// per lane by engine helpers the generated module calls by name; a lane
// that breaks an address contract makes the kernel fail at run time.
#ifndef TALVEX_FRONTEND_EMIT_PTX_PTX_ADDRESS_H_
#define TALVEX_FRONTEND_EMIT_PTX_PTX_ADDRESS_H_

#include <cstdint>
#include <string>
#include <variant>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::ptx_address {

struct QueryParts {
  std::string space;
  tvm::ir::Expr d;  // "p" for isspacep
  tvm::ir::Expr a;
};
// A state-space address made generic.
struct CvtaGeneric : QueryParts {};
// isspacep, getctarank and getctarank_generic.
struct Query : QueryParts {};
// A generic address made a state-space address.
struct CvtaTo {
  std::string space;
  tvm::ir::Expr d, ptr;
};
// A shared address of this CTA mapped into CTA `b` of the cluster.
struct Mapa {
  std::string space;
  tvm::ir::Expr d, a, b;
  int64_t bits = 64;
};
using AddressParts = std::variant<CvtaGeneric, Query, CvtaTo, Mapa>;

bool is_tensor_load(const tvm::ir::Expr& expr);

// The registry handler of the nine address rows.
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
Done emit_ptx_address(Emitter& e, const decode::DecodedPtx& ptx, const AddressParts& parts, uint64_t site);

}  // namespace frontend::emit::ptx_address

#endif  // TALVEX_FRONTEND_EMIT_PTX_PTX_ADDRESS_H_
