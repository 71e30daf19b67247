// What the PTX register emitters share: the PTX type table (a PTX type name
// and its engine register variant), the comparison table (a "cmp" modifier
// and its comparison marker), the generated type of a PTX type, the keyed
// lookup whose miss is a "KeyError", and the opening every PTX handler
// makes (the payload check and the engine site number).
#ifndef TALVEX_FRONTEND_EMIT_PTX_PTX_TABLES_H_
#define TALVEX_FRONTEND_EMIT_PTX_PTX_TABLES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/handlers.h"

namespace frontend::emit::ptx_tables {

using register_call::MarkerTable;

// ("b16", "B16") ... ("pred", "Pred"): the 22 PTX register types.
MarkerTable ptx_types();
// ("eq", "Eq") ... ("nan", "Nan"); the unsigned aliases lo/ls/hi/hs share
// the markers of lt/le/gt/ge.
MarkerTable comparisons();

// The marker of the first row whose key is exactly `key`, or the raised
// ValueError "KeyError: <quoted key>".
Result<std::string_view> required_marker(MarkerTable table, std::string_view key);
Failure key_error(std::string_view key);
// The generated type carrying a PTX type ("u16" for b16/u16/f16/bf16, "u32"
// for b32/u32/f16x2/bf16x2, ...); a `key_error` for the others.
Result<std::string_view> rust_type(std::string_view ptx_type);

// A decimal integer with an optional sign, as the whole text.
std::optional<int64_t> parse_decimal(std::string_view text);

// The payload of a PTX-table call; not covered "<op> has no PTX table
// payload" without one.
Result<const decode::DecodedPtx*> payload(const decode::Decoded& call);
// The call's own site number, else the static op id of its node.
Result<uint64_t> site(const Emitter& e, const decode::Decoded& call);
// Writes an instruction inside the region of its predicate: `body` runs
// with the region open, and the region is closed whether it succeeds or
// not. Gives the region's mask text for the finishing of destinations.
Result<std::string> in_predicated_region(Emitter& e, const decode::DecodedPtx& ptx, std::string_view prefix,
                                         std::string_view message, const std::function<Done()>& body);
// The lanes outside the predicate of one destination, by its own dtype.
Done finish_destination(Emitter& e, const decode::DecodedPtx& ptx, const tvm::ir::Expr& destination,
                        std::string_view mask, uint64_t site, bool predicate_destination);
// The register operand text of lowered sources: one value, or a tuple.
std::string register_operands(const std::vector<std::string>& values);

// Writes `instruction` at the call's site through the generic register-call
// writer, predicated under `region` with the refusal `message`.
schema::HandlerResult write_register_call(Emitter& e, const decode::Decoded& call,
                                          register_call::RegisterCall instruction, std::string_view region,
                                          std::string message);

// A handler's outcome once its writer ran: no value, the results having
// gone to the destinations.
schema::HandlerResult written(Done outcome);

// The shape of a family handler: the payload, the family's form record
// (`resolve(payload)`), the site, then `write(e, payload, form, site)`.
template <typename Resolve, typename Write>
schema::HandlerResult handle(Emitter& e, const decode::Decoded& call, Resolve resolve, Write write) {
  Result<const decode::DecodedPtx*> ptx = payload(call);
  if (!ptx.ok()) return std::move(ptx).failure();
  auto form = resolve(*ptx.value());
  if (!form.ok()) return std::move(form).failure();
  Result<uint64_t> at = site(e, call);
  if (!at.ok()) return std::move(at).failure();
  return written(write(e, *ptx.value(), form.value(), at.value()));
}

}  // namespace frontend::emit::ptx_tables

#endif  // TALVEX_FRONTEND_EMIT_PTX_PTX_TABLES_H_
