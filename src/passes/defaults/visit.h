// The default child visit of the pass library's callback-chain visitors:
// the catch-all link of an analysis calls `visit_stmt_expr_default` for every
// value no earlier link took, and the value's children go back through the
// whole chain.
//
//   VisitCallbacks visitor(State{},
//       on<vura::AllocBuffer>([](VisitContext<State>& ctx, const vura::AllocBuffer& alloc) {
//         ...;
//         return defaults::visit_buffer_definition(ctx, alloc->buffer);
//       }),
//       catch_all([](VisitContext<State>& ctx, AnyView value) {
//         return defaults::visit_stmt_expr_default(ctx, value);
//       }));
//
// Only uses are offered: the variables a node defines, the buffer variable
// of a load, store or region, loop kinds, bindings, annotations, attribute
// nodes and types are not. Each child is visited under the context's
// definition-region kind; None children are skipped; the first interrupt or
// error ends the visit and is its outcome.
#ifndef TALVEX_PASSES_DEFAULTS_VISIT_H_
#define TALVEX_PASSES_DEFAULTS_VISIT_H_

#include "extra/visit_chain.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/tile_primitive.h"

namespace passes::defaults {

using tvm_ffi::extra::VisitContextBase;
using tvm_ffi::extra::VisitOutcome;

// The children of the statement and expression kinds it knows, in a fixed
// order per kind (a shuffle's indices before its vectors, a loop's step
// before its body); allocations, declarations, scope-id definitions and
// tile-primitive calls through the visits below. Any other value (the
// bitwise and shift kinds, reductions, arrays, kinds derived from the known
// ones but "ir.Var" and "ir.OpaqueExpr", plain values) gets the framework's
// default child visit.
VisitOutcome visit_stmt_expr_default(VisitContextBase& ctx, tvm_ffi::AnyView value);

// The expressions of a defined buffer's type: shape, strides, element
// offset, allocated addresses, then each tile-layout iterator's extent and
// stride (shard, then replica). The variable itself is not visited.
VisitOutcome visit_buffer_definition(VisitContextBase& ctx, const tvm::vura::BufferVar& buffer);

// One tile-primitive value: a region's range bounds, a primitive expression
// or a statement itself, an array's elements; nothing of anything else (a
// buffer variable included).
VisitOutcome visit_tile_value(VisitContextBase& ctx, tvm_ffi::AnyView value);

// A scope-id definition's extents, then its preferred extents.
VisitOutcome visit_scope_id_definition(VisitContextBase& ctx, const tvm::vura::ScopeIdDef& def);

}  // namespace passes::defaults

#endif  // TALVEX_PASSES_DEFAULTS_VISIT_H_
