// Buffer definitions rewritten through a pass's mutator, and the record of
// the buffer variables they replaced.
//
// A buffer variable carries its buffer's type (shape, strides, offset,
// layout, addresses). A mutator that rewrites an expression inside that type
// gives the buffer a new variable where it is defined, and every later use of
// the old variable must follow. A mutator type that does this owns a
// `BufferRemaps` and either names `buffer_remaps_default` as its default hook
//
//   struct Lowerer : frame::Mutator {
//     defaults::BufferRemaps remaps;
//     ...
//   };
//   const frame::MutatorType Lowerer::kType{
//       kLowererOverrides, &defaults::buffer_remaps_default<&Lowerer::remaps>};
//
// or calls the operations below from its own methods. Errors are thrown as
// tvm_ffi::Error, and a failed definition records nothing.
#ifndef TALVEX_PASSES_DEFAULTS_BUFFER_REMAPS_H_
#define TALVEX_PASSES_DEFAULTS_BUFFER_REMAPS_H_

#include <cstdint>
#include <unordered_map>

#include "passes/frame/mutator.h"
#include "tvm/ir/expr.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/stmt.h"

namespace passes::defaults {

class BufferRemaps {
 public:
  // The recorded replacement of `var` (keyed by the object's identity), else
  // `var` itself.
  tvm::ir::Var use_variable(const tvm::ir::Var& var) const;
  tvm::vura::BufferVar use_buffer(const tvm::vura::BufferVar& var) const;

  // The variable a definition of `var` must use: the replacement already
  // recorded; else `var` itself when its shape, strides, element offset,
  // allocated addresses and tile-layout iterators all come back from the
  // mutator as the same objects (in that order, each expression rewritten the
  // mutator type's way, see frame::rewrite_prim_expr); else a new variable
  // of the same name and span over the new type, recorded as the
  // replacement. A tile layout's offset map is never rewritten, other
  // layouts are kept as they are.
  tvm::vura::BufferVar mutate_definition(frame::Mutator& mutator, const tvm::vura::BufferVar& var,
                                         uint32_t kind);

  // The statement with its buffer definition redefined (allocations and
  // declarations, a declaration's data first) and a store following the
  // record; any other statement through mutate_stmt_default.
  tvm::vura::Stmt mutate_stmt(frame::Mutator& mutator, tvm::vura::Stmt stmt, uint32_t kind);
  // Any variable, a load's and a region's buffer follow the record (a load
  // rebuilt through its validating constructor); any other expression
  // through mutate_expr_default.
  tvm::ir::Expr mutate_expr(frame::Mutator& mutator, tvm::ir::Expr expr, uint32_t kind);
  // Statements through mutate_stmt, expressions through mutate_expr, any
  // other value through the framework default; never not handled.
  frame::MutateResult mutate_default(frame::Mutator& mutator, frame::AnyView value, uint32_t kind);

  size_t size() const noexcept { return replacements_.size(); }

 private:
  struct Replacement {
    tvm_ffi::ObjectRef old_var;  // keeps the key's object alive
    tvm::vura::BufferVar new_var;
  };
  const tvm::vura::BufferVar* replacement_of(const tvm_ffi::ObjectRef& var) const noexcept;

  std::unordered_map<const TVMFFIObject*, Replacement> replacements_;
};

namespace detail {
template <class Member>
struct MemberOwner;
template <class M, class T>
struct MemberOwner<T M::*> {
  using Type = M;
};
}  // namespace detail

// The default hook of a mutator type that owns its BufferRemaps in the data
// member `kRemaps`: BufferRemaps::mutate_default with those remaps.
template <auto kRemaps>
frame::MutateResult buffer_remaps_default(frame::Mutator& mutator, frame::AnyView value,
                                          uint32_t kind) {
  using Owner = typename detail::MemberOwner<decltype(kRemaps)>::Type;
  return (static_cast<Owner&>(mutator).*kRemaps).mutate_default(mutator, value, kind);
}

}  // namespace passes::defaults

#endif  // TALVEX_PASSES_DEFAULTS_BUFFER_REMAPS_H_
