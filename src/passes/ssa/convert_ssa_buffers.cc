// Buffer variables under SSA conversion. A buffer variable's type names
// further variables (shape, strides, element offset, tile-layout
// iterators); when one of those is renamed, the type must follow, and with
// it the buffer variable, since a variable's type cannot change in place.
// Every use of one buffer in one scope gets the same rebuilt variable.
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/walk_once.h"
#include "passes/frame/downcast.h"
#include "passes/frame/layout_rewrite.h"
#include "passes/ssa/ssa_converter.h"
#include "tvm/vura/layout.h"

namespace passes::ssa {
namespace {

using ir::PrimExpr;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::TypedArray;

bool is_buffer_var(AnyView value) {
  return tvm_ffi::TypeTraits<vura::BufferVar>::check_any_strict(value);
}

// True when the type already holds these very objects. The test is by identity, so an equal but
// newly built extent counts as a difference and leads to another rebuilt variable.
bool agrees(const vura::BufferTypeObj& type, const TypedArray<PrimExpr>& shape,
            const TypedArray<PrimExpr>& strides, const PrimExpr& elem_offset,
            const tvm_ffi::ObjectRef& layout) {
  return defaults::array_same_as(shape, type.shape) &&
         defaults::array_same_as(strides, type.strides) && elem_offset.same_as(type.elem_offset) &&
         layout.same_as(type.layout);
}

// The expressions of a buffer type that the conversion rewrites.
template <class F>
void for_each_type_expr(const vura::BufferTypeObj& type, F&& fn) {
  for (AnyView extent : type.shape) fn(extent);
  for (AnyView stride : type.strides) fn(stride);
  fn(AnyView(type.elem_offset));
  if (!type.layout.defined()) return;
  // Only a tile layout contributes expressions: the extent and stride of its shard and replica
  // iterators. A layout of another kind adds nothing to the walk.
  std::optional<vura::TileLayout> tile = frame::clone_downcast<vura::TileLayout>(type.layout);
  if (!tile) return;
  for (const TypedArray<vura::Iter>& iters : {tile->shard(), tile->replica()}) {
    for (int64_t i = 0; i < iters.size(); ++i) {
      vura::Iter iter = iters[i];
      fn(AnyView(iter->extent));
      fn(AnyView(iter->stride));
    }
  }
}

}  // namespace

// Treats the variables that parameter buffer types mention as definitions of this function. It
// runs after the parameters are recorded and before their types are converted, so the conversion
// finds any replacement made here. A later definition of such a variable in the body is then a
// redefinition and gets a fresh one.
void SsaConverter::register_implicit_buffer_variables(const PrimFunc& func) {
  defaults::IdentitySet params;
  for (int64_t i = 0; i < func->params.size(); ++i) params.try_emplace(func->params[i]);
  // Keeps a repeated mention from looking like a redefinition. With shape [n, n * 4], the first n
  // enters defined_variables_; without this set the second would find it there, with no remap, and
  // be given a fresh variable although this function defined it first.
  defaults::IdentitySet registered;
  auto register_variable = [&](const ir::Var& var) {
    if (params.contains(var) || !registered.try_emplace(var).second) return;
    if (defined_variables_.try_emplace(var).second || function_remaps_.contains(var)) return;
    // Defined by an earlier function of the module.
    function_remaps_.set(var, fresh_variable(var));
    changed_state();
  };
  auto register_if_variable = [&](AnyView value) {
    if (ir::is_kind(value.type_index(), ir::Kind::Var)) register_variable(value.as<ir::Var>());
  };
  for (int64_t i = 0; i < func->params.size(); ++i) {
    ir::Var param = func->params[i];
    if (!is_buffer_var(AnyView(param))) continue;
    const vura::BufferTypeObj& type = vura::BufferVar::unchecked(param).ty_in_place();
    for (AnyView extent : type.shape) {
      // An extent is searched through its whole expression, so `n * 4` registers n. Strides and
      // the element offset below register only when they are themselves a variable.
      defaults::walk_once(extent, [&](AnyView value) {
        register_if_variable(value);
        return true;
      });
    }
    for (AnyView stride : type.strides) register_if_variable(stride);
    register_if_variable(AnyView(type.elem_offset));
  }
}

// Runs in the function's scope, so a remap pushed here stays in force for the attributes and the
// whole body. If nothing in the type changed, the result is the parameter itself, or the fresh
// variable that already replaced it.
vura::BufferVar SsaConverter::rebuild_buffer_parameter(const vura::BufferVar& param) {
  const vura::BufferTypeObj& type = param.ty_in_place();
  auto shape = tvm_ffi::convert<TypedArray<PrimExpr>>(frame::run(*this, Any(type.shape)).view());
  auto strides = tvm_ffi::convert<TypedArray<PrimExpr>>(frame::run(*this, Any(type.strides)).view());
  PrimExpr elem_offset = frame::rewrite_prim_expr(*this, type.elem_offset, 0);
  tvm_ffi::ObjectRef layout = frame::mutate_layout(*this, type.layout, 0);
  return finish_buffer_remap(param, std::move(shape), std::move(strides), std::move(elem_offset),
                             std::move(layout));
}

// Takes the buffer as the original tree names it, since remaps and versions are keyed by original
// variables. Declarations and allocations call define_local first; for a redefined buffer that
// puts a new variable in force, so an older version no longer matches and the type is converted
// again.
vura::BufferVar SsaConverter::remap_buffer(const vura::BufferVar& buffer, uint32_t kind) {
  if (const vura::BufferVar* known = unchanged_version(buffer)) return *known;
  const vura::BufferTypeObj& type = buffer.ty_in_place();
  auto shape = frame::mutate_to<TypedArray<PrimExpr>>(*this, AnyView(type.shape), kind);
  auto strides = frame::mutate_to<TypedArray<PrimExpr>>(*this, AnyView(type.strides), kind);
  auto elem_offset = frame::mutate_to<PrimExpr>(*this, AnyView(type.elem_offset), kind);
  tvm_ffi::ObjectRef layout = frame::mutate_layout(*this, type.layout, kind);
  return finish_buffer_remap(buffer, std::move(shape), std::move(strides), std::move(elem_offset),
                             std::move(layout));
}

vura::BufferVar SsaConverter::finish_buffer_remap(const vura::BufferVar& buffer,
                                                  TypedArray<PrimExpr> shape,
                                                  TypedArray<PrimExpr> strides,
                                                  PrimExpr elem_offset, tvm_ffi::ObjectRef layout) {
  const ir::Var current = current_variable(buffer);
  std::vector<BufferVersion>* versions = buffer_versions_.find(buffer);
  if (versions != nullptr && !versions->empty()) {
    const vura::BufferVar& top = versions->back().var;
    if (top.same_as(current) && agrees(top.ty_in_place(), shape, strides, elem_offset, layout)) {
      return top;
    }
  }
  // Covers a buffer with no version yet, such as one just defined: when its type came through
  // unchanged, the variable in force serves and nothing is pushed.
  if (is_buffer_var(AnyView(current))) {
    auto current_buffer = vura::BufferVar::unchecked(current);
    if (agrees(current_buffer.ty_in_place(), shape, strides, elem_offset, layout)) {
      return current_buffer;
    }
  }
  if (scopes_.empty()) throw tvm_ffi::Error("RuntimeError", "buffer remaps require an active scope");

  const vura::BufferTypeObj& old = buffer.ty_in_place();
  // Shape, strides, offset and layout are the converted ones; the remaining fields are carried
  // over from the original type.
  auto type = ir::make_node<vura::BufferType>(
      old.span, old.dtype, old.scope, std::move(shape), std::move(strides), std::move(elem_offset),
      old.data_alignment, old.offset_factor, std::move(layout), old.allocated_addr);
  auto rebuilt = vura::BufferVar::unchecked(
      ir::make_node<ir::Var>(ir::OptionalRef<ir::Span>(), ir::Type(std::move(type)), current->name));
  // Pushed in the innermost scope, even over a replacement an outer scope or
  // the function made: a type rebuilt under this scope's renamings must not
  // outlive it.
  push_variable_remap(buffer, rebuilt);
  // The version and the variable remap are recorded in the same scope, so exit_scope pops both and
  // the outer version is on top again.
  buffer_versions_.try_emplace(buffer).first->push_back(version_of(buffer, rebuilt));
  scopes_.back().remapped_buffers.push_back(buffer);
  changed_state();
  return rebuilt;
}

// Comparing components by identity would tell a rebuilt `n * 4` from the
// `n * 4` of the version in force and rebuild the buffer at every use; the
// variables the type mentions decide instead.
SsaConverter::BufferVersion SsaConverter::version_of(const vura::BufferVar& buffer,
                                                     vura::BufferVar rebuilt) const {
  BufferVersion version{std::move(rebuilt), true, {}};
  // Walks the original type, not the rebuilt one, because current_variable looks up original
  // variables. If n now reads as n1, the pair (n, n1) is stored.
  for_each_type_expr(buffer.ty_in_place(), [&](AnyView expr) {
    defaults::walk_once(expr, [&](AnyView value) {
      const int32_t index = value.type_index();
      // Converting a Let defines its variable again, and converting a load remaps the buffer it
      // reads, so comparing the listed variables cannot show that the result would be the same.
      // The walk stops going deeper, and the partial inputs are not consulted.
      if (index == tvm::prim::LetObj::type_index() || index == ir::TensorLoadObj::type_index()) {
        version.pure = false;
      } else if (ir::is_kind(index, ir::Kind::Var)) {
        auto var = value.as<ir::Var>();
        ir::Var current = current_variable(var);
        version.inputs.emplace_back(std::move(var), std::move(current));
        return false;
      }
      return version.pure;
    });
  });
  return version;
}

// The top version if converting the type again would give the same result, otherwise null. With
// (n, n1) stored, it holds while n reads as n1 and fails once an inner definition makes it n2. The
// pointer refers into the version stack, so copy the variable before anything is pushed or popped.
const vura::BufferVar* SsaConverter::unchanged_version(const vura::BufferVar& buffer) const {
  const std::vector<BufferVersion>* versions = buffer_versions_.find(buffer);
  if (versions == nullptr || versions->empty()) return nullptr;
  const BufferVersion& top = versions->back();
  if (!top.pure || !top.var.same_as(current_variable(buffer))) return nullptr;
  for (const auto& [var, then] : top.inputs) {
    if (!current_variable(var).same_as(then)) return nullptr;
  }
  return &top.var;
}

}  // namespace passes::ssa
