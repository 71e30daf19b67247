// The address of a TensorMap parameter in generated code: the parameter's
// map as the module's tensor-map registry holds it, read as one generic
// 64-bit address per lane.
#include <algorithm>

#include "frontend/analyze/base/util.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/pure/pure.h"
#include "frontend/emit/tma/raw_tma.h"
#include "frontend/quote.h"
#include "frontend/emit/core/value.h"

namespace frontend::emit::raw_tma {

// Resolves the operand to one parameter with the walk of tensor_map_parameters, finds that
// parameter's code in the per-kernel state and emits two Rust lines: one asks the registry for the
// map's address, the next expands it to a value per lane. The refusals all come before the first
// emitted line, so a refused call adds none of these lines.
schema::HandlerResult emit_address(Emitter& e, const decode::Decoded& call) {
  return pure::lowered_value(e, call.expr, [&](Emitter& inner) -> analyze::Result<RustValue> {
    std::vector<tvm::ir::Var> params;
    // Copied into a vector because the walk takes a span; the vector must outlive that call.
    for (int64_t i = 0; i < inner.prim_func->params.size(); ++i) params.push_back(inner.prim_func->params[i]);
    analyze::Result<std::vector<tvm::ir::Var>> maps =
        tensor_map_parameters(inner.ctx, call.expr, std::span<const tvm::ir::Var>(params));
    if (!maps.ok()) return std::move(maps).failure();
    // One registry key goes into the generated call, so an operand that resolves to no parameter,
    // or to several, cannot be expressed.
    if (maps.value().size() != 1) {
      return analyze::Failure::unsupported("typed TensorMap address_of must name exactly one PrimFunc parameter");
    }
    const tvm::ir::Var& map = maps.value()[0];
    const std::vector<TensorMapCode>& codes = inner.families.tma.codes;
    // Matches on the variable and not on its name, so a different variable with an equal name does
    // not count.
    auto code = std::find_if(codes.begin(), codes.end(),
                             [&](const TensorMapCode& c) { return analyze::same(c.parameter, map); });
    if (code == codes.end()) {
      return analyze::Failure::unsupported("TensorMap parameter " + frontend::quoted(map->name.str()) +
                                           " is missing from the semantic manifest by exact parameter identity");
    }
    if (!inner.families.tma.registry_declared) {
      return analyze::Failure::unsupported("raw TensorMap registry was not declared by the semantic manifest");
    }
    const std::string address = inner.control_name("tensor_map_parameter_address");
    // For a key m the right-hand side reads buffers.tensor_map_registry.parameter_address("m")?,
    // so a failed lookup leaves the generated function early.
    inner.emit_line("let " + address + " = " + parameter_address("buffers.tensor_map_registry", *code) + "?;");
    const std::string bits = inner.control_name("tensor_map_parameter_address_bits");
    inner.emit_line("let " + bits + " = (" + address + ").generic_addresses_u64(&ctx, ctx.active_mask())?;");
    return RustValue::named(bits, "u64", true);
  });
}

}  // namespace frontend::emit::raw_tma
