/*
 * Follows buffer declarations to the storage behind them and compares buffers by it. `build`
 * records the declarations in one pass, and `storage_key` walks from a buffer through its data
 * expression to the next buffer, sharing each finished answer through a mutable memo. Because
 * lookups on a const object write that memo, concurrent calls on one instance need outside
 * locking.
 */
#include "frontend/analyze/layout/buffers.h"

#include "frontend/analyze/base/util.h"
#include "frontend/decode/decoded.h"
#include "tvm/vura/buffer_nodes.h"

namespace frontend::analyze {

BufferBindings BufferBindings::build(const tvm_ffi::Array& statements) {
  BufferBindings bindings;
  const int32_t decl_index = tvm::ir::type_index(tvm::ir::Kind::DeclBuffer);
  for (const tvm_ffi::AnyView statement : statements) {
    if (statement.type_index() != decl_index) continue;
    const auto* decl = reinterpret_cast<const tvm::vura::DeclBufferObj*>(statement.object());
    // The position is taken before the push, so it is the index of the entry added next; a
    // repeated buffer overwrites its earlier position.
    bindings.last_declaration_.set(decl->buffer, bindings.declarations_.size());
    bindings.declarations_.push_back({decl->buffer, decl->data});
  }
  return bindings;
}

const BufferBindings::Declaration* BufferBindings::declaration_of(const tvm_ffi::ObjectRef& buffer) const {
  const size_t* position = last_declaration_.get(buffer);
  return position == nullptr ? nullptr : &declarations_[*position];
}

Result<tvm_ffi::ObjectRef> BufferBindings::storage_key(const tvm_ffi::ObjectRef& object) const {
  tvm_ffi::ObjectRef current = object;
  std::vector<tvm_ffi::ObjectRef> visited;
  IdSet seen;
  while (std::optional<tvm::vura::BufferVar> buffer = as_buffer(current)) {
    // A remembered key is already final, so the walk ends here and the buffers visited so far take
    // the same key.
    if (const tvm_ffi::ObjectRef* known = resolved_.get(current)) {
      current = *known;
      break;
    }
    if (!seen.add(current)) return current;  // a cycle: nothing remembered
    visited.push_back(current);
    const size_t* position = last_declaration_.get(current);
    // An undeclared buffer ends the walk as its own key.
    if (position == nullptr) break;
    const tvm::ir::Expr& data = declarations_[*position].data;
    Result<std::optional<tvm::vura::BufferVar>> projected = decode::projected_buffer(data);
    if (!projected.ok()) return std::move(projected).failure();
    if (!projected.value()) {
      current = data;
      break;
    }
    current = *projected.value();
  }
  // If b projects a, and a is declared over a plain expression e, asking for b stores e for both b
  // and a.
  for (const tvm_ffi::ObjectRef& buffer : visited) resolved_.set(buffer, current);
  return current;
}

Result<bool> same_buffer(const BufferBindings& bindings, const tvm_ffi::ObjectRef& first,
                         const tvm_ffi::ObjectRef& second) {
  // Identical objects need no walk, so this answer cannot fail.
  if (same(first, second)) return true;
  Result<tvm_ffi::ObjectRef> a = bindings.storage_key(first);
  if (!a.ok()) return std::move(a).failure();
  Result<tvm_ffi::ObjectRef> b = bindings.storage_key(second);
  if (!b.ok()) return std::move(b).failure();
  return same(a.value(), b.value());
}

Result<std::optional<std::string>> call_op_name(const tvm::ir::CallObj& call) {
  if (!call.op || !tvm::ir::is_kind(call.op.type_index(), tvm::ir::Kind::Op)) {
    return std::optional<std::string>();
  }
  return catch_host(
      [&] { return std::optional<std::string>(tvm::ir::Op::unchecked(call.op).name().str()); });
}

Result<std::optional<std::string>> call_op_name(const tvm_ffi::ObjectRef& expr) {
  if (!expr || !tvm::ir::is_kind(expr.type_index(), tvm::ir::Kind::Call)) {
    return std::optional<std::string>();
  }
  return call_op_name(*tvm::ir::Call::unchecked(expr).get());
}

}  // namespace frontend::analyze
