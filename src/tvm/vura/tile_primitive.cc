/*
 * Turns scope codes into names, and builds scope-id definitions and tile primitive calls only
 * after checking their arguments. The two lookups search constant tables and throw on a code
 * without a row, which also lets the scope-id factory use one as a validator. Optional extents are
 * stored as nullable references, with a pair of helpers converting in each direction. Copying a
 * call goes back through the checking factory, and the trait at the end decides which host objects
 * may have their scope code read.
 */
#include "tvm/vura/tile_primitive.h"

#include <string>

#include "ffi/error.h"
#include "ffi/function.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/host_call.h"
#include "tvm/ir/narrow.h"
#include "tvm/prim/binary.h"

namespace tvm::vura {
namespace {

struct ScopeKindRow {
  int32_t code;
  std::string_view name;
};

// Codes start at 2, so a row's position is not its code and lookups compare the field: code 4
// matches the third row, "warpgroup".
constexpr ScopeKindRow kScopeKinds[] = {
    {2, "cluster"},
    {3, "cta"},
    {4, "warpgroup"},
    {5, "warp"},
    {6, "thread"},
};

struct ScopeBindingRow {
  int32_t code;
  std::string_view outer;
  std::string_view inner;
};

// Not every name here is also a ScopeKind name: "kernel" and "cta_pair" appear only in this table.
constexpr ScopeBindingRow kScopeBindings[] = {
    {0, "kernel", "cluster"},
    {1, "kernel", "cta"},
    {2, "cluster", "cta"},
    {3, "cta", "warpgroup"},
    {4, "cta", "warp"},
    {5, "warpgroup", "warp"},
    {6, "warp", "thread"},
    {7, "cta", "thread"},
    {8, "warpgroup", "thread"},
    {9, "cluster", "cta_pair"},
};

// Null means absent, while an empty array still counts as present; the deferred test in
// fused_extent relies on that difference.
std::optional<tvm_ffi::TypedArray<ir::PrimExpr>> optional_array(const tvm_ffi::ObjectRef& ref) {
  if (!ref.defined()) return std::nullopt;
  return tvm_ffi::TypedArray<ir::PrimExpr>(tvm_ffi::Array(ref));
}

tvm_ffi::ObjectRef nullable_array(std::optional<std::vector<ir::PrimExpr>> items) {
  if (!items) return tvm_ffi::ObjectRef();
  return ir::typed_array(*std::move(items));
}

}  // namespace

// The returned view points at a string literal in the table, so it stays valid for the whole
// program.
std::string_view ScopeKind::name(int32_t code) {
  for (const ScopeKindRow& row : kScopeKinds) {
    if (row.code == code) return row.name;
  }
  throw tvm_ffi::Error("ValueError", "unknown ScopeKind value " + std::to_string(code));
}

std::pair<std::string_view, std::string_view> ScopeBinding::name_pair(int32_t code) {
  for (const ScopeBindingRow& row : kScopeBindings) {
    if (row.code == code) return {row.outer, row.inner};
  }
  throw tvm_ffi::Error("ValueError", "unknown ScopeBinding value " + std::to_string(code));
}

int32_t ExecScope::kind() const {
  // The code is read at a fixed offset, so the object must be one whose
  // layout begins with it.
  ExecScope checked = ir::narrow<ExecScope>(*this);
  return *reinterpret_cast<const int32_t*>(reinterpret_cast<const char*>(checked.get()) +
                                           sizeof(TVMFFIObject));
}

std::optional<tvm_ffi::TypedArray<ir::PrimExpr>> ScopeIdDefObj::extent_array() const {
  return optional_array(extents);
}

std::optional<tvm_ffi::TypedArray<ir::PrimExpr>> ScopeIdDefObj::preferred_extent_array() const {
  return optional_array(preferred_extents);
}

ScopeIdDef ScopeIdDef::new_(std::vector<ir::PrimVar> vars,
                            std::optional<std::vector<ir::PrimExpr>> extents, int32_t binding,
                            std::optional<std::vector<ir::PrimExpr>> preferred_extents) {
  // Called only for its ValueError on an unknown code; the names are dropped.
  ScopeBinding::name_pair(binding);
  size_t var_count = vars.size();
  if (extents && extents->size() != var_count) {
    throw tvm_ffi::Error("ValueError", "number of ScopeIdDef variables (" + std::to_string(var_count) +
                                           ") does not match its extents (" +
                                           std::to_string(extents->size()) + ")");
  }
  if (!extents && var_count != 1) {
    throw tvm_ffi::Error("ValueError", "a deferred ScopeIdDef must define exactly one variable");
  }
  if (!extents && preferred_extents) {
    throw tvm_ffi::Error("ValueError", "a deferred ScopeIdDef cannot carry preferred extents");
  }
  // The vectors are moved only here, after every check has read their sizes.
  return ir::make_node<ScopeIdDef>(ir::typed_array(std::move(vars)), nullable_array(std::move(extents)),
                                   binding, nullable_array(std::move(preferred_extents)));
}

// Extents a, b, c give (a * b) * c; a single extent comes back as it is, with no Mul around it.
ir::PrimExpr ScopeIdDef::fused_extent() const {
  std::optional<tvm_ffi::TypedArray<ir::PrimExpr>> extents = get()->extent_array();
  if (!extents) throw tvm_ffi::Error("ValueError", "a deferred ScopeIdDef has no fused extent");
  // Extents may be present yet empty, since new_ accepts zero variables with zero extents; element
  // 0 is read next.
  if (extents->empty()) throw tvm_ffi::Error("ValueError", "cannot fuse an empty ScopeIdDef");
  ir::PrimExpr running = (*extents)[0];
  for (int64_t i = 1; i < extents->size(); ++i) {
    running = ir::PrimExpr::unchecked(prim::Mul::with_span(running, (*extents)[i], std::nullopt));
  }
  return running;
}

int64_t TilePrimitiveCallObj::workspace_count() const {
  return ir::narrow<tvm_ffi::Array>(workspace).size();
}

TilePrimitiveCall TilePrimitiveCall::from_fields(ir::Op op, tvm_ffi::Array args,
                                                 tvm_ffi::ObjectRef workspace, tvm_ffi::Map config,
                                                 tvm_ffi::Any dispatch, ExecScope exec_scope,
                                                 ir::OptionalRef<ir::Span> span) {
  // Initialised once, on the first call, even when several threads arrive together; later calls
  // reuse the handle.
  static tvm_ffi::GlobalFunction op_get_attr("ir.OpGetAttr");
  std::optional<tvm_ffi::String> category = ir::call_host<std::optional<tvm_ffi::String>>(
      op_get_attr, op, tvm_ffi::String("VURaOpCategory"));
  // A missing category and a different one raise the same error.
  if (!category || *category != "tile_primitive") {
    throw tvm_ffi::Error("ValueError", "only tile primitive ops can be used in vura.TilePrimitiveCall");
  }
  return ir::make_node<TilePrimitiveCall>(std::move(span), std::move(op), std::move(args),
                                          std::move(workspace), std::move(config), std::move(dispatch),
                                          std::move(exec_scope));
}

// The source call is left unchanged, and the operator's category is checked again.
TilePrimitiveCall TilePrimitiveCall::copy_with(const TilePrimitiveCall& call, tvm_ffi::Array args,
                                               tvm_ffi::Map config) {
  return from_fields(call->op, std::move(args), call->workspace, std::move(config), call->dispatch,
                     call->exec_scope, call->span);
}

}  // namespace tvm::vura

namespace tvm_ffi {

bool TypeTraits<tvm::vura::ExecScope>::check_any_strict(AnyView v) {
  if (v.object() == nullptr) return false;
  const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(v.type_index());
  // Without a positive recorded size there is nothing to compare, so the object is accepted.
  if (info == nullptr || info->metadata == nullptr || info->metadata->total_size <= 0) return true;
  // The header takes 24 bytes and the code 4, so a recorded size of 24 is refused and 32 passes.
  return info->metadata->total_size >= static_cast<int32_t>(sizeof(TVMFFIObject) + sizeof(int32_t));
}

}  // namespace tvm_ffi
