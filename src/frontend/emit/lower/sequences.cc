// Sequences inside generated loops whose items may break or continue the
// loop, and the question which statements may do so. Runs of statements
// are in runs.cc.
#include <utility>

#include "frontend/analyze/base/node_kind.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/lower/control.h"
#include "support/stack_guard.h"
#include "tvm/vura/stmt_nodes.h"

namespace frontend::emit {
namespace {

using tvm::ir::Kind;
using tvm::ir::is_kind;

// Statement kinds that never hold a transfer of the current loop: loops own
// the transfers inside them, and the others hold no statements.
constexpr std::string_view kNoTransferKinds[] = {"For",       "Bind",          "While",
                                                 "AssertStmt", "DeclBuffer",   "AllocBuffer",
                                                 "BufferStore", "ScopeIdDefStmt", "TilePrimitiveCall"};

Result<bool> transfer_of(Emitter& e, const tvm::vura::Stmt& stmt) {
  Result<std::string> kind = analyze::kind_or_bail(stmt);
  if (!kind.ok()) return std::move(kind).failure();
  const int32_t index = stmt.type_index();
  if (kind.value() == "Break" || kind.value() == "Continue") return true;
  if (is_kind(index, Kind::Evaluate)) {
    const tvm::ir::Expr& value = tvm::vura::Evaluate::unchecked(stmt)->value;
    if (!is_kind(value.type_index(), Kind::Call)) return false;
    Result<std::optional<tvm::vura::BufferVar>> projected = decode::projected_buffer(value);
    if (!projected.ok()) return std::move(projected).failure();
    if (projected.value()) return false;
    return control::is_loop_transfer(value);
  }
  if (is_kind(index, Kind::SeqStmt)) {
    const tvm_ffi::TypedArray<tvm::vura::Stmt>& items = tvm::vura::SeqStmt::unchecked(stmt)->stmts;
    for (int64_t i = 0; i < items.size(); ++i) {
      Result<bool> item = e.contains_current_loop_transfer(items[i]);
      if (!item.ok() || item.value()) return item;
    }
    return false;
  }
  if (is_kind(index, Kind::AttrStmt)) return e.contains_current_loop_transfer(tvm::vura::AttrStmt::unchecked(stmt)->body);
  if (is_kind(index, Kind::IfThenElse)) {
    tvm::vura::IfThenElse branch = tvm::vura::IfThenElse::unchecked(stmt);
    Result<bool> then_case = e.contains_current_loop_transfer(branch->then_branch);
    if (!then_case.ok() || then_case.value()) return then_case;
    std::optional<tvm::vura::Stmt> else_case = branch->else_branch.value();
    return else_case ? e.contains_current_loop_transfer(*else_case) : Result<bool>(false);
  }
  for (std::string_view none : kNoTransferKinds) {
    if (kind.value() == none) return false;
  }
  return Failure::unsupported("loop-control traversal is not implemented for statement " + kind.value());
}

// Emits `items` one by one; after an item that may leave the current loop
// the rest run inside a guard, one guard deeper for each such item, and go
// on in a nested helper past the blocks one function holds.
Result<std::monostate> emit_guarded(Emitter& e, std::span<const tvm::vura::Stmt> items,
                                    const tvm::vura::Stmt* previous) {
  unsigned guards = 0;
  Result<std::monostate> result = done();
  for (size_t i = 0; i < items.size() && result.ok(); ++i) {
    result = e.emit_stmt(items[i], i == 0 ? previous : &items[i - 1]);
    if (!result.ok()) break;
    Result<bool> transfers = e.contains_current_loop_transfer(items[i]);
    if (!transfers.ok()) {
      result = std::move(transfers).failure();
      break;
    }
    if (transfers.value() && i + 1 < items.size()) {
      e.emit_line("if !ctx.active_mask().is_empty() {");
      ++e.indent;
      ++guards;
      if (e.needs_nested_helper()) {
        const tvm::vura::Stmt* last = &items[i];
        result = e.emit_nested_helper([&] { return emit_guarded(e, items.subspan(i + 1), last); });
        break;
      }
    }
  }
  // Lines written before a failure stay for the statement entry to drop;
  // the indentation is put back either way.
  for (; guards > 0; --guards) {
    --e.indent;
    if (result.ok()) e.emit_line("}");
  }
  return result;
}

}  // namespace

Result<bool> Emitter::contains_current_loop_transfer(const tvm::vura::Stmt& stmt) {
  if (const bool* cached = transfer_cache.get(stmt)) return *cached;
  Result<bool> answer = support::guard_recursion([&] { return transfer_of(*this, stmt); });
  if (answer.ok()) transfer_cache.set(stmt, answer.value());
  return answer;
}

Result<std::monostate> Emitter::emit_loop_sequence_items(std::span<const tvm::vura::Stmt> items,
                                                         const tvm::vura::Stmt* previous) {
  return emit_guarded(*this, items, previous);
}

}  // namespace frontend::emit
