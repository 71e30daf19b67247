// The one entry of every call the emitter lowers: decode it, find its
// registry row and run the row's handler. In diagnostic mode an unsupported
// call is recorded against its own op id and unwinds as already recorded.
#include "frontend/emit/core/calls.h"

#include "frontend/analyze/kernel/frontend.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/core/memory_support.h"

namespace frontend::emit {
namespace {

// Turns one call into a decoded form, a registry row and then a handler, stopping at the first
// step that fails. Each failure leaves here as it came, so that `emit_call` alone decides whether
// to record it or attach the call's span.
Result<std::optional<RustValue>> dispatch(Emitter& e, const tvm::ir::Call& call) {
  std::vector<tvm::ir::Var> tensor_maps;
  for (const raw_tma::TensorMapCode& code : e.families.tma.codes) tensor_maps.push_back(code.parameter);
  const int64_t* entry = e.source_entries.get(call);
  Result<decode::Decoded> decoded =
      decode::Decoded::new_(e.ctx, call, std::move(tensor_maps),
                            entry != nullptr ? std::optional<int64_t>(*entry) : std::nullopt);
  if (!decoded.ok()) return std::move(decoded).failure();
  Result<const schema::OpRow*> row = decoded.value().entry(e.ctx);
  if (!row.ok()) return std::move(row).failure();
  Result<schema::HandlerRef> handler = schema::handler_for(*row.value());
  if (!handler.ok()) return std::move(handler).failure();
  return handler.value().function(e, decoded.value());
}

}  // namespace

Result<std::optional<RustValue>> Emitter::emit_call(const tvm::ir::Call& call) {
  // Added before dispatch, so a call that later fails counts as attempted too.
  if (diagnostics.enabled) diagnostics.attempted_calls.add(call);
  Result<std::optional<RustValue>> lowered = dispatch(*this, call);
  if (lowered.ok()) return lowered;
  Failure failure = std::move(lowered).failure();
  // Only an unsupported failure is recorded, and only in diagnostic mode; its message moves into
  // the record. Any other failure still unwinds with the node's span.
  if (auto* unsupported = failure.get_if<Failure::Unsupported>(); unsupported && diagnostics.enabled) {
    record_unsupported(call, std::move(unsupported->message));
    return Failure::recorded();
  }
  return analyze::with_node_span(std::move(failure), call);
}

std::string Emitter::expr_site(const tvm_ffi::ObjectRef& node) { return abi::site(calls::expr_site_number(*this, node)); }

Result<RustValue> Emitter::pointer(const tvm::ir::Expr& expr, std::string_view what) {
  return memory_support::shared_pointer(*this, expr, what);
}

namespace calls {

// A node without an op id takes a new number on every request, so two requests for the same such
// node give two different sites. A caller that needs one site twice has to keep the first result.
uint64_t expr_site_number(Emitter& e, const tvm_ffi::ObjectRef& node) {
  if (const int64_t* entry = e.source_entries.get(node)) return static_cast<uint64_t>(*entry);
  return e.synthetic_site();
}

schema::HandlerResult rejected(Emitter& e, const decode::Decoded& call) {
  // The handler is given just the decoded call, so it looks the row up again to reach the row's
  // reason text.
  Result<const schema::OpRow*> row = call.entry(e.ctx);
  if (!row.ok()) return std::move(row).failure();
  return Failure::unsupported(call.op_name + " is unsupported: " + std::string(row.value()->reason));
}

}  // namespace calls
}  // namespace frontend::emit
