// The storage scope that variable types carry, brought in line with the
// scopes warp-memory lowering changed: each listed variable that the body
// still uses gets one replacement of the same name whose type carries the
// new scope (a buffer type or a pointer type), and every use follows.
#include <utility>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/walk_once.h"
#include "passes/storage/access_args.h"
#include "passes/storage/warp_memory.h"
#include "tvm/vura/buffer_var.h"

namespace passes::storage {
namespace {

using ir::PrimExpr;
using tvm_ffi::AnyView;
using tvm_ffi::TypedArray;

// Rebuilds the nodes that hold a replaced variable. Each override returns the original node when
// neither its buffer nor a rewritten child changed, so untouched subtrees keep their identity and
// stay shared.
struct PointerScopeUpdater : frame::Mutator {
  explicit PointerScopeUpdater(defaults::IdentityMap<ir::Var> replacements)
      : Mutator(kType), replacements(std::move(replacements)) {}
  static const frame::MutatorType kType;

  defaults::IdentityMap<ir::Var> replacements;

  // Catches the uses that no other override handles itself, such as a listed variable inside an
  // index expression or a declaration's data; one without an entry stands for itself.
  ir::Expr mutate_variable(ir::Var var) {
    const ir::Var* replacement = replacements.find(var);
    return replacement != nullptr ? *replacement : var;
  }

  // The conversion back to a buffer variable relies on rescoped(), which builds a buffer variable
  // whenever the key was one.
  vura::BufferVar updated_buffer(const vura::BufferVar& buffer) const {
    const ir::Var* replacement = replacements.find(buffer);
    if (replacement == nullptr) return buffer;
    return tvm_ffi::convert<vura::BufferVar>(AnyView(*replacement));
  }

  vura::Stmt mutate_allocation(vura::AllocBuffer alloc) {
    vura::BufferVar buffer = updated_buffer(alloc->buffer);
    if (buffer.same_as(alloc->buffer)) return alloc;
    return vura::AllocBuffer::copy_with(alloc, std::move(buffer));
  }

  // The data expression and the declared buffer can change independently: the data may mention a
  // listed pointer while the buffer is not listed, or the reverse. Either change alone forces a
  // new node.
  vura::Stmt mutate_declaration(vura::DeclBuffer decl, uint32_t kind) {
    auto data = frame::mutate_to<ir::Expr>(*this, AnyView(decl->data), kind);
    vura::BufferVar buffer = updated_buffer(decl->buffer);
    if (buffer.same_as(decl->buffer) && data.same_as(decl->data)) return decl;
    return ir::make_node<vura::DeclBuffer>(decl->span, std::move(buffer), std::move(data));
  }

  // Value and indices go through the mutator because they may contain loads from rescoped buffers;
  // the target buffer is a direct lookup. All three must be unchanged for the old store to be
  // kept.
  vura::Stmt mutate_store(vura::BufferStore store, uint32_t kind) {
    auto value = frame::mutate_to<PrimExpr>(*this, AnyView(store->value), kind);
    auto indices = frame::mutate_to<TypedArray<PrimExpr>>(*this, AnyView(store->indices), kind);
    vura::BufferVar buffer = updated_buffer(store->buffer);
    if (buffer.same_as(store->buffer) && value.same_as(store->value) &&
        defaults::array_same_as(indices, store->indices)) {
      return store;
    }
    return ir::make_node<vura::BufferStore>(store->span, std::move(buffer), std::move(value),
                                            std::move(indices));
  }

  ir::Expr mutate_load(ir::TensorLoad load, uint32_t kind) {
    auto indices = frame::mutate_to<TypedArray<PrimExpr>>(*this, AnyView(load->indices), kind);
    vura::BufferVar buffer =
        updated_buffer(tvm_ffi::convert<vura::BufferVar>(AnyView(load->buffer)));
    if (buffer.same_as(load->buffer) && defaults::array_same_as(indices, load->indices))
      return load;
    // The load is built anew from the replacement buffer, with the old span passed along so that
    // the source position is kept.
    return ir::TensorLoad::from_buffer_with_span(std::move(buffer), index_exprs(indices),
                                                 load->span);
  }
};

constexpr frame::Override kPointerScopeUpdaterOverrides[] = {
    frame::subtype<&PointerScopeUpdater::mutate_variable>,   // "ir.Var" and derived kinds
    frame::exact<&PointerScopeUpdater::mutate_allocation>,   // "vura.AllocBuffer"
    frame::exact<&PointerScopeUpdater::mutate_declaration>,  // "vura.DeclBuffer"
    frame::exact<&PointerScopeUpdater::mutate_store>,        // "vura.BufferStore"
    frame::exact<&PointerScopeUpdater::mutate_load>,         // "ir.TensorLoad"
};
// The replacements are fixed for the run: a node's answer depends on the
// node alone.
const frame::MutatorType PointerScopeUpdater::kType{kPointerScopeUpdaterOverrides,
                                                    &defaults::mutate_stmt_expr_default,
                                                    frame::ValueRewrite::kInRun,
                                                    frame::kStateFree};

// `var` of the same name whose type carries `scope`.
ir::Var rescoped(const ir::Var& var, const tvm_ffi::String& scope) {
  // Buffer variables are tried first; whatever is left must have a pointer type, since the
  // conversion below has no other fallback.
  if (auto buffer = tvm_ffi::try_convert<vura::BufferVar>(AnyView(var))) {
    const vura::BufferTypeObj& old = buffer->ty_in_place();
    // The fields are passed by position, and all but the scope come from the old type. A field
    // added to the buffer type has to be carried over here as well.
    auto type = ir::make_node<vura::BufferType>(old.span, old.dtype, scope, old.shape, old.strides,
                                                old.elem_offset, old.data_alignment,
                                                old.offset_factor, old.layout, old.allocated_addr);
    return vura::buffer::with_type(*buffer, std::move(type));
  }
  auto pointer = tvm_ffi::convert<ir::PointerType>(AnyView(var->ty));
  return ir::Var::copy_with(var, var->name,
                            ir::PointerType::new_(pointer->element_type, scope.view()));
}

}  // namespace

// Works in two phases: a read-only walk builds the replacements for listed variables found in the
// body, then a mutation applies them. Finishing the map first means a use is rewritten correctly
// even if it is reached before its definition.
vura::Stmt update_pointer_storage_scope(const vura::Stmt& body, const ScopeUpdates& updates) {
  if (updates.empty()) return body;
  defaults::IdentityMap<ir::Var> replacements;
  defaults::walk_once(AnyView(body), [&](AnyView value) {
    if (!ir::is_kind(value.type_index(), ir::Kind::Var)) return true;
    auto var = value.as<ir::Var>();
    if (const tvm_ffi::String* scope = updates.find(var)) {
      // Each call of rescoped() makes a distinct variable, so the first one is kept; definition
      // and uses must end up sharing a single object.
      if (!replacements.contains(var)) replacements.set(var, rescoped(var, *scope));
    }
    return true;
  });
  // Listed variables may be absent from this body, in which case the very same body is returned
  // without running the mutator.
  if (replacements.empty()) return body;
  PointerScopeUpdater updater(std::move(replacements));
  return tvm_ffi::convert<vura::Stmt>(frame::run(updater, tvm_ffi::Any(body)).view());
}

}  // namespace passes::storage
