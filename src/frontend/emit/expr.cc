// Expression lowering by kind. Built so far: variables and calls; every
// other expression kind is refused as unsupported.
#include "frontend/analyze/node_kind.h"
#include "frontend/analyze/util.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/emitter.h"
#include "frontend/tables.h"

namespace frontend::emit {

using tvm::ir::Kind;
using tvm::ir::is_kind;

// Turns an IR expression into Rust text with its type, for other lowerings to build on; refusals
// travel back as a Failure inside the Result. Variables resolve through lookup_variable, while
// calls go to emit_call, whose empty optional marks a call that yields no value. as_i64
// complements this as a check on values meant for signed indices.
Result<RustValue> Emitter::emit_expr(const tvm::ir::Expr& expr) {
  Result<std::string> kind = analyze::kind_or_bail(expr);
  if (!kind.ok()) return std::move(kind).failure();
  if (analyze::as_var(expr)) {
    // Tested before the lookup, so a variable listed as unavailable ends in Failure::recorded()
    // and not in the unbound-variable message.
    if (diagnostics.enabled && diagnostics.unavailable.contains(expr)) return Failure::recorded();
    if (std::optional<RustValue> value = lookup_variable(expr)) return std::move(*value);
    return Failure::unsupported("Unbound VURa variable in Rust codegen: " +
                                analyze::as_var(expr)->get()->name.str());
  }
  if (is_kind(expr.type_index(), Kind::Call)) {
    Result<std::optional<RustValue>> value = emit_call(tvm::ir::Call::unchecked(expr));
    if (!value.ok()) return std::move(value).failure();
    if (value.value()) return std::move(*value.value());
    // Needed only for the message: if call_name fails or finds nothing, the text says "call".
    Result<std::optional<std::string>> name = decode::call_name(expr);
    return Failure::unsupported((name.ok() && name.value() ? *name.value() : std::string("call")) +
                                " is a statement and cannot be used as an expression");
  }
  return Failure::unsupported("Rust expression codegen is not implemented for " + kind.value());
}

// Integer values other than "i64" wait for the coercions of expression
// lowering.
Result<RustValue> Emitter::as_i64(RustValue value) {
  // Nothing is converted here: a mask is turned away even if its type reads "i64".
  if (value.rust_type == "i64" && !value.mask) return value;
  if (!tables::is_integer_rust_type(value.rust_type)) {
    return Failure::unsupported("The signed index ABI requires an integer value");
  }
  return Failure::unsupported("Rust coercion of " + value.rust_type + " to i64 is not implemented");
}

}  // namespace frontend::emit
