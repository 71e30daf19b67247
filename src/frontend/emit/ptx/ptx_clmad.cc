/*
 * Checks the type, mode and operand counts of a clmad, then hands one fully described register
 * call to the shared writer, so a refused form fails before that writer is reached.
 */
#include "frontend/emit/ptx/ptx_clmad.h"

#include "frontend/emit/core/register_call.h"
#include "frontend/emit/ptx/ptx_tables.h"
#include "frontend/quote.h"

namespace frontend::emit::ptx_clmad {

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  Result<const decode::DecodedPtx*> payload = ptx_tables::payload(call);
  if (!payload.ok()) return std::move(payload).failure();
  const decode::DecodedPtx& ptx = *payload.value();
  Result<register_call::RegisterOperands> registers = register_call::require_register_call(call, false);
  if (!registers.ok()) return std::move(registers).failure();
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  // The three source carriers and the result below are fixed to u64, so another type has to stop
  // here.
  if (type.value() != "u64") return Failure::unsupported(ptx.op_name + " requires the u64 instruction type");
  Result<std::string> mode = ptx.modifier("mode");
  if (!mode.ok()) return std::move(mode).failure();
  // Both modes are tested by name because the marker choice below turns everything except "hi"
  // into ClmadLo.
  if (mode.value() != "hi" && mode.value() != "lo") {
    return Failure::unsupported(ptx.op_name + " has unsupported mode " + frontend::quoted(mode.value()));
  }
  register_call::RegisterOperands& operands = registers.value();
  // This must precede destinations[0], and three sources match the three carriers listed in the
  // call.
  if (operands.destinations.size() != 1 || operands.sources.size() != 3) {
    return Failure::unsupported(ptx.op_name + " requires one destination and three sources");
  }
  return ptx_tables::write_register_call(
      e, call,
      register_call::RegisterCall::new_(operands.destinations[0], std::move(operands.sources), "clmad",
                                        register_call::marker(mode.value() == "hi" ? "ClmadHi" : "ClmadLo"),
                                        {"u64", "u64", "u64"}, "u64"),
      "ptx_clmad", ptx.op_name + " predicate must lower to bool or integer");
}

}  // namespace frontend::emit::ptx_clmad
