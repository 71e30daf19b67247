// The compute legaliser: the mutator of bf16 and fp8 compute legalisation
// (compute_legalize.h). Arithmetic on the family's values is carried out in
// the promote type: operands are widened where they are used, results stay
// wide, and values are narrowed only where they are written to storage that
// keeps the family's format.
//
// Its hooks are spread over the files by what they rewrite:
//
//   compute_legalize.cc     the plan, the run, and the dispatch
//   compute_expr_hooks.cc   promotion, variables, casts, selects, vectors,
//                           literals, lets, arithmetic and comparisons
//   compute_stmt_hooks.cc   loads, stores, calls, buffer definitions,
//                           regions, bindings, attributes and reducers
#ifndef TALVEX_PASSES_LEGALIZE_COMPUTE_LEGALIZER_H_
#define TALVEX_PASSES_LEGALIZE_COMPUTE_LEGALIZER_H_

#include <cstdint>
#include <optional>
#include <utility>

#include "passes/defaults/buffer_remaps.h"
#include "passes/defaults/identity_map.h"
#include "passes/frame/mutator.h"
#include "passes/legalize/low_precision.h"
#include "tvm/ir/call.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/vector.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::legalize {

namespace ir = tvm::ir;
namespace prim = tvm::prim;
namespace vura = tvm::vura;

// `promote_type` with `lanes` lanes. TypeError for a scalable lane count, and
// "unsupported floating-point dtype " + the promote type's text when it is
// no float format.
ir::PrimType promoted_type(const ir::PrimType& promote_type, int32_t lanes);

class ComputeLegalizer : public frame::Mutator {
 public:
  // `buffer_remap` and `variable_remap` as the planning walk left them.
  ComputeLegalizer(LowPrecision family, ir::PrimType promote_type,
                   defaults::IdentityMap<vura::BufferVar> buffer_remap,
                   defaults::IdentityMap<ir::Var> variable_remap);
  static const frame::MutatorType kType;

  // A node's answer depends on the node, the variables re-typed so far and
  // the buffers redefined so far (the version of the type's memo).
  uint64_t state_version() const noexcept { return retyped_ + redefined_buffers_.size(); }

  // ---------------------------------------------------------------- promotion
  // `value` widened to the promote type when it has the family's dtype; a
  // narrowing cast from the promote type is dropped instead.
  ir::PrimExpr promote(ir::PrimExpr value) const;
  // A promote-type float `value` narrowed to `storage`; a value of any other
  // type code unchanged, a float of another type the TypeError "stored value
  // does not have the configured promoted dtype".
  ir::PrimExpr cast_from_promoted(ir::PrimExpr value, const ir::PrimType& storage) const;
  // The child rewritten through the legaliser, as a primitive expression.
  ir::PrimExpr mutate_operand(const ir::Expr& child, uint32_t kind);
  ir::PrimExpr mutate_promoted(const ir::Expr& child, uint32_t kind) {
    return promote(mutate_operand(child, kind));
  }
  // Both operands of a two-operand node rewritten, then both promoted; none
  // when neither changed.
  std::optional<std::pair<ir::PrimExpr, ir::PrimExpr>> mutate_operands(const ir::Expr& node,
                                                                      uint32_t kind);

  // ---------------------------------------------------------------- buffers
  // The buffer every use of `buffer` names: its redefinition if any, then
  // the promoted copy of that if any.
  vura::BufferVar buffer_in_use(const vura::BufferVar& buffer) const;
  // A binding's variable re-typed to its promoted value's type (recorded for
  // its later uses), or the variable itself when the dtype did not change.
  ir::Var retype_binding(const ir::Var& var, const ir::PrimExpr& old_value,
                         const ir::PrimExpr& new_value);
  // `value` made fit for storing into an access of type `access` of
  // `buffer`: narrowed from the promote type into the family's storage, any
  // other mismatch converted.
  ir::PrimExpr stored_value(ir::PrimExpr value, const vura::BufferVar& buffer,
                            const ir::PrimType& access) const;

  // ---------------------------------------------------------------- hooks
  // Expressions (compute_expr_hooks.cc).
  ir::Expr mutate_variable(ir::Var var);
  ir::Expr mutate_cast(prim::Cast cast, uint32_t kind);
  ir::Expr mutate_select(prim::Select select, uint32_t kind);
  ir::Expr mutate_broadcast(prim::Broadcast broadcast, uint32_t kind);
  ir::Expr mutate_shuffle(prim::Shuffle shuffle, uint32_t kind);
  ir::Expr mutate_float(ir::FloatImm literal);
  ir::Expr mutate_let(prim::Let let, uint32_t kind);
  // Statements, memory and calls (compute_stmt_hooks.cc).
  ir::Expr mutate_call(ir::Call call, uint32_t kind);
  vura::Stmt mutate_binding(vura::Bind bind, uint32_t kind);
  vura::Stmt mutate_store(vura::BufferStore store, uint32_t kind);
  vura::Stmt mutate_attribute(vura::AttrStmt attr, uint32_t kind);
  vura::Stmt mutate_declaration(vura::DeclBuffer decl, uint32_t kind);
  vura::Stmt mutate_allocation(vura::AllocBuffer alloc, uint32_t kind);
  ir::Expr mutate_load(ir::TensorLoad load, uint32_t kind);
  ir::Expr mutate_buffer_region(ir::TensorRegion region, uint32_t kind);

 private:
  bool legalized(tvm_ffi::DataType dtype) const noexcept {
    return is_legalized_dtype(family_, dtype);
  }
  ir::Expr mutate_masked_access(ir::Call call, uint32_t kind);
  ir::Expr mutate_plain_call(ir::Call call, uint32_t kind);
  tvm_ffi::ObjectRef mutate_reducer(const tvm_ffi::ObjectRef& node, uint32_t kind);

  ir::PrimType promote_type_;
  defaults::IdentityMap<vura::BufferVar> buffer_remap_;
  defaults::IdentityMap<ir::Var> variable_remap_;
  defaults::BufferRemaps redefined_buffers_;
  ir::Op masked_load_op_;
  ir::Op masked_store_op_;
  ir::Op reinterpret_op_;
  LowPrecision family_;
  uint64_t retyped_ = 0;  // variables re-typed (each can change later answers)
};

}  // namespace passes::legalize

#endif  // TALVEX_PASSES_LEGALIZE_COMPUTE_LEGALIZER_H_
