// Statement lowering by kind. Built so far: evaluated calls and scoped
// emission; every other statement kind is refused as unsupported, so that a
// kernel using one is never reported as one that can be lowered.
#include "frontend/analyze/node_kind.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/emitter.h"
#include "tvm/vura/stmt_nodes.h"

namespace frontend::emit {
namespace {

using tvm::ir::Kind;
using tvm::ir::is_kind;

// An evaluated integer writes nothing; so does a buffer-data projection. A
// call is lowered, and a value it gives is bound and dropped; any other
// expression is lowered too, so that the calls inside it are not lost.
Result<std::monostate> emit_evaluate(Emitter& e, const tvm::vura::Evaluate& evaluate) {
  const tvm::ir::Expr& value = evaluate->value;
  if (is_kind(value.type_index(), Kind::IntImm)) return done();
  if (!is_kind(value.type_index(), Kind::Call)) {
    Result<RustValue> lowered = e.emit_expr(value);
    if (!lowered.ok()) return std::move(lowered).failure();
    e.emit_line("let _ = " + lowered.value().code + ";");
    return done();
  }
  Result<std::optional<tvm::vura::BufferVar>> projected = decode::projected_buffer(value);
  if (!projected.ok()) return std::move(projected).failure();
  if (projected.value()) return done();
  Result<std::optional<RustValue>> call = e.emit_call(tvm::ir::Call::unchecked(value));
  if (!call.ok()) return std::move(call).failure();
  if (!call.value()) return done();
  const RustValue& v = *call.value();
  std::string name = e.control_name("evaluate");
  e.emit_line("let " + name + " = " + (v.rust_type == "PhysicalPtr" ? "&(" + v.code + ")" : v.code) + ";");
  e.emit_line("let _ = " + name + ";");
  return done();
}

}  // namespace

Result<std::monostate> Emitter::emit_stmt_inner(const tvm::vura::Stmt& stmt,
                                                const tvm::vura::Stmt* /*previous*/) {
  Result<std::string> kind = analyze::kind_or_bail(stmt);
  if (!kind.ok()) return std::move(kind).failure();
  if (is_kind(stmt.type_index(), Kind::Evaluate)) {
    return emit_evaluate(*this, tvm::vura::Evaluate::unchecked(stmt));
  }
  return Failure::unsupported("Rust statement codegen is not implemented for " + kind.value());
}

Result<std::monostate> Emitter::emit_scoped(const tvm::vura::Stmt& stmt, const tvm::vura::Stmt* previous) {
  ++nesting_depth;
  ScopeSnapshot scope = scope_snapshot();
  Result<std::monostate> result = emit_stmt(stmt, previous);
  restore_scope(std::move(scope));
  --nesting_depth;
  return result;
}

}  // namespace frontend::emit
