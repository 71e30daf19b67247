// The default rewrites every pass mutator falls back to: what a value gets
// when none of the mutator's own methods takes it. Each default hands the
// node's children back to the same mutator (`frame::mutate`), so the pass's
// methods apply at every depth, converts each answer back to the field's
// kind, and rebuilds the node only when a child came back as another object
// (identity, never structural equality). An unchanged node comes back as
// the very object given; nothing is changed in place.
//
// Errors are thrown as tvm_ffi::Error (a method's error, a child of the
// wrong kind as the TypeError "Cannot convert from type `KEY` to `NAME`", a
// validating constructor's refusal); the first one ends the default.
//
// The kind arguments are the definition-region kind in force, handed on
// unchanged to every child.
#ifndef TALVEX_PASSES_DEFAULTS_MUTATE_H_
#define TALVEX_PASSES_DEFAULTS_MUTATE_H_

#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "ffi/array.h"
#include "passes/frame/mutator.h"
#include "tvm/ir/call.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/stmt.h"

namespace passes::defaults {

// `child` handed to the mutator, the answer converted back to H.
template <class H>
H mutate_child(frame::Mutator& mutator, const tvm_ffi::ObjectRef& child, uint32_t kind) {
  return frame::mutate_to<H>(mutator, tvm_ffi::AnyView(child), kind);
}

using frame::Any;
using frame::AnyView;
using frame::MutateResult;
using frame::Mutator;

// ---------------------------------------------------------------- the default hook
// The default of most mutator types (usable as a `MutatorType`'s default
// hook): an expression ("ir.Expr" or a derived kind) through
// mutate_expr_default, a statement ("vura.Stmt" or derived) through
// mutate_stmt_default, any other value through the framework default (never
// in place). Answers a value or an error, never not handled.
MutateResult mutate_stmt_expr_default(Mutator& mutator, AnyView value, uint32_t kind);

// ---------------------------------------------------------------- nodes
// An expression rebuilt from its rewritten children: loads (indices),
// regions (each range's bounds), tuples, tuple items, calls (an opaque
// callee, then the arguments), lets (value, body), ramps, broadcasts and
// shuffles. Variables and literals are returned without asking the mutator;
// other kinds (the arithmetic, logical, bitwise, cast and select kinds, and
// kinds derived from the ones above) go to the framework default. A rebuilt
// "vura.buffer_data" call is typed as a pointer into its new buffer.
tvm::ir::Expr mutate_expr_default(Mutator& mutator, tvm::ir::Expr expr, uint32_t kind);

// A statement rebuilt from its rewritten children; defined variables, buffer
// variables, loop kinds, thread bindings, annotations and attribute nodes
// are never offered. Breaks, continues and allocations come back unchanged.
// A sequence comes back in normal form (no nested sequence, no Evaluate(0),
// at least two statements), so not always as a sequence. Kinds derived from
// the statement kinds go to the framework default.
tvm::vura::Stmt mutate_stmt_default(Mutator& mutator, tvm::vura::Stmt stmt, uint32_t kind);

// ---------------------------------------------------------------- tile-primitive values
template <class T>
struct Rewritten {
  T value;
  bool changed;  // `value` is another object than the one given
};

// One argument or configuration value of a tile-primitive call, by its kind:
// a region, a buffer variable, a primitive expression or a statement through
// the mutator (a region must stay a region, a buffer variable a buffer
// variable: ValueError, resp. TypeError); an array element by element;
// anything else unchanged, without asking the mutator.
Rewritten<Any> mutate_tile_value(Mutator& mutator, AnyView value, uint32_t kind);
// The array itself unless an element changed, else a new array.
Rewritten<tvm_ffi::Array> mutate_tile_values(Mutator& mutator, const tvm_ffi::Array& values,
                                             uint32_t kind);

// ---------------------------------------------------------------- ranges and regions
// Absent stays absent without asking the mutator; a present array goes to
// the mutator as one value and must come back an array of primitive
// expressions (the same array when nothing changed).
std::optional<tvm_ffi::TypedArray<tvm::ir::PrimExpr>> mutate_optional_prim_exprs(
    Mutator& mutator, const std::optional<tvm_ffi::TypedArray<tvm::ir::PrimExpr>>& exprs,
    uint32_t kind);
// The minimum, then the extent; the same range unless one changed.
tvm::ir::Range mutate_range(Mutator& mutator, const tvm::ir::Range& range, uint32_t kind);
// `region` reading `buffer` (the region's own variable, or its replacement)
// with every range rewritten: the region itself when `buffer` is its own and
// no range changed, else a new region with its span and type. The region's
// own variable must be a buffer variable (TypeError, once every range has
// been rewritten).
tvm::ir::TensorRegion mutate_buffer_region_with_buffer(Mutator& mutator,
                                                       tvm::ir::TensorRegion region,
                                                       tvm::vura::BufferVar buffer, uint32_t kind);

// ---------------------------------------------------------------- arrays
// Same length and, position by position, the same object (or plain value).
bool array_same_as(const tvm_ffi::Array& a, const tvm_ffi::Array& b) noexcept;

// `fn` of every element of `items`, in order; the first exception ends it.
template <class T, class F>
auto try_map_array(const tvm_ffi::TypedArray<T>& items, F&& fn) {
  std::vector<std::invoke_result_t<F&, T>> out;
  out.reserve(static_cast<size_t>(items.size()));
  for (int64_t i = 0; i < items.size(); ++i) out.push_back(fn(items[i]));
  return out;
}

}  // namespace passes::defaults

#endif  // TALVEX_PASSES_DEFAULTS_MUTATE_H_
