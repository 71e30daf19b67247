/*
 * Turns a tile primitive call node into its parsed record by looking up the op's name, mapping it
 * to a kind and handing the call to that kind's resolver. Resolvers sit in a table indexed by
 * kind, with small adapters giving single-op resolvers the common signature. The asynchronous copy
 * bypasses the table because its resolver also takes the original node.
 */
#include "frontend/analyze/tile_forms/resolve.h"

#include "frontend/analyze/tile_forms/copy.h"
#include "frontend/analyze/tile_forms/gemm.h"
#include "frontend/analyze/tile_forms/numeric.h"
#include "frontend/analyze/tile_forms/parse.h"

namespace frontend::analyze::tile_forms {
namespace {

using Call = tvm::vura::TilePrimitiveCall;
using Resolver = Result<ParsedTileCall> (*)(const Ctx&, const Call&, TileOpKind);

// The adapters drop the kind because their targets each serve a single op; resolvers shared by
// several ops go into the table directly and use it to tell the ops apart.
Result<ParsedTileCall> copy_form(const Ctx& ctx, const Call& call, TileOpKind) {
  return copy::resolve_copy(ctx, call);
}
Result<ParsedTileCall> permute_form(const Ctx& ctx, const Call& call, TileOpKind) {
  return copy::resolve_permute_layout(ctx, call);
}
Result<ParsedTileCall> cast_form(const Ctx& ctx, const Call& call, TileOpKind) {
  return numeric::resolve_cast(ctx, call);
}
Result<ParsedTileCall> gemm_form(const Ctx& ctx, const Call& call, TileOpKind) {
  return gemm::resolve_gemm(ctx, call);
}
Result<ParsedTileCall> gemm_async_form(const Ctx& ctx, const Call& call, TileOpKind) {
  return gemm::resolve_gemm_async(ctx, call);
}

// Indexed by kind value.
constexpr Resolver kResolvers[] = {
    &copy_form,                           // copy
    nullptr,                              // copy_async: needs the call node too
    &cast_form,                           // cast
    &numeric::resolve_unary_elementwise,  // zero
    &numeric::resolve_unary_elementwise,  // sqrt
    &numeric::resolve_unary_elementwise,  // fill
    &numeric::resolve_elementwise,        // add
    &numeric::resolve_elementwise,        // sub
    &numeric::resolve_elementwise,        // mul
    &numeric::resolve_elementwise,        // maximum
    &numeric::resolve_elementwise,        // fdiv
    &numeric::resolve_elementwise,        // fma
    &numeric::resolve_unary_elementwise,  // reciprocal
    &numeric::resolve_unary_elementwise,  // silu
    &numeric::resolve_unary_elementwise,  // exp
    &numeric::resolve_unary_elementwise,  // exp2
    &numeric::resolve_unary_elementwise,  // log2
    &numeric::resolve_reduction,          // sum
    &numeric::resolve_reduction,          // max
    &numeric::resolve_reduction,          // min
    &gemm_form,                           // gemm
    &gemm_async_form,                     // gemm_async
    &permute_form,                        // permute_layout
};
// Catches a missing or extra entry but not a swapped one, so a new kind needs its resolver at the
// position equal to its enum value, and its short name at the same index in records.cc.
static_assert(std::size(kResolvers) == static_cast<size_t>(TileOpKind::kNone));

}  // namespace

// Null and nodes of other types give a ValueError failure. That test must precede the unchecked
// cast below, which relies on it for the node's type.
Result<ParsedTileCall> resolve_tile_call(const Ctx& ctx, const tvm_ffi::ObjectRef& node) {
  if (!node || node.type_index() != tvm::ir::type_index(tvm::ir::Kind::TilePrimitiveCall)) {
    return Failure::host("ValueError", "resolve_tile_call expects a TilePrimitiveCall");
  }
  const Call call = Call::unchecked(node);
  Result<std::string> name = tile_op_name(call);
  if (!name.ok()) return std::move(name).failure();
  const TileOpKind kind = tile_op_from_name(name.value());
  if (kind == TileOpKind::kNone) {
    // The scope is read only for the message; if reading it fails, that failure is returned in
    // place of the unsupported one.
    Result<std::string> scope = catch_host([&] { return std::string(call->exec_scope.name()); });
    if (!scope.ok()) return std::move(scope).failure();
    return Failure::unsupported("TilePrimitiveCall(" + name.value() + ", scope=" + scope.value() +
                                "): unregistered tile operation");
  }
  // Must come before the table call, since the entry for this kind is null. kNone has likewise
  // been returned above, which keeps the index within the table.
  if (kind == TileOpKind::kCopyAsync) return copy::resolve_copy_async(ctx, node, call);
  return kResolvers[static_cast<size_t>(kind)](ctx, call, kind);
}

}  // namespace frontend::analyze::tile_forms
