// Buffer flattening ("vura.FlattenBuffer") rewrites one function so that
// every buffer access goes through a flat buffer. It runs before storage
// planning and warp-memory lowering, which expect one index per access.
//
// Each buffer definition (a buffer parameter, an allocation, a declaration)
// gets a flat counterpart whose type the host derives ("vura.
// BufferGetFlattenedBuffer"); a buffer that is flat already keeps its
// variable, a parameter never does. Every access (stores, loads, masked
// accesses, "vura.buffer_data") is redirected to the flat buffer, with its
// indices folded by the host ("vura.BufferOffsetOf") and simplified under
// the ranges of the iteration variables in scope and the branch predicates
// that hold at the access ("sym.IterMapSimplify"). The analyzer is told each
// range and predicate once, when its scope opens, so an access hands the
// simplifier only what bears on its indices: the predicates that read their
// variables (in turn, those of such a predicate) and the ranges of all those
// variables. A query deep in a nest costs what it reads, not what encloses it. The flat buffers of
// the accessed parameters are declared at the start of the body. This file
// holds the entry and the definitions; flatten_buffer_access.cc the access
// hooks.
#include "passes/storage/flatten_buffer.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/walk_once.h"
#include "passes/frame/downcast.h"
#include "passes/frame/layout_rewrite.h"
#include "passes/storage/buffer_flattener.h"
#include "support/memo_switch.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/host_call.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/logical.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_var.h"

namespace passes::storage {
namespace {

using ir::PrimExpr;
using tvm::vura::stmt::PrimFunc;
using tvm_ffi::TypedArray;

// The node kinds the flattener rewrites itself, in the order tried; every
// other value takes the shared defaults. A node shared by several parents is
// rewritten once while the state its rewrite reads (definitions, ranges,
// predicates, the analyzer's facts) stays the same.
constexpr frame::Override kBufferFlattenerOverrides[] = {
    frame::subtype<&BufferFlattener::mutate_variable>,                       // "ir.Var" and derived kinds
    frame::exact<&BufferFlattener::mutate_allocation, frame::kEachMeeting>,  // "vura.AllocBuffer"
    frame::exact<&BufferFlattener::mutate_declaration>,                      // "vura.DeclBuffer"
    frame::exact<&BufferFlattener::mutate_store>,                            // "vura.BufferStore"
    frame::exact<&BufferFlattener::mutate_load>,                             // "ir.TensorLoad"
    frame::exact<&BufferFlattener::mutate_loop>,                             // "vura.For"
    frame::exact<&BufferFlattener::mutate_attribute>,                        // "vura.AttrStmt"
    frame::exact<&BufferFlattener::mutate_conditional>,                      // "vura.IfThenElse"
    frame::exact<&BufferFlattener::mutate_select>,                           // "prim.Select"
    frame::exact<&BufferFlattener::mutate_reduce>,                           // "te.Reduce"
    frame::exact<&BufferFlattener::mutate_call>,                             // "ir.Call"
};

bool is_buffer_var(const tvm_ffi::ObjectRef& value) {
  return tvm_ffi::TypeTraits<vura::BufferVar>::check_any_strict(tvm_ffi::AnyView(value));
}

// Each expression of a buffer type in a mutation run of its own.
TypedArray<PrimExpr> rewrite_each(BufferFlattener& flattener, const TypedArray<PrimExpr>& exprs) {
  return ir::typed_array(defaults::try_map_array(
      exprs, [&](const PrimExpr& expr) { return frame::rewrite_prim_expr(flattener, expr, 0); }));
}

// The parameters' extents are sizes: non-negative for the whole run.
void enter_parameter_constraints(BufferFlattener& flattener, const vura::BufferVar& buffer) {
  for (tvm_ffi::AnyView cell : buffer.ty_in_place().shape) {
    auto extent = PrimExpr::unchecked(cell.as<tvm_ffi::ObjectRef>());
    ir::IntImm zero = ir::IntImm::from_dtype(extent.dtype(), 0);
    flattener.pending_exits.push_back(flattener.analyzer.enter_constraint(
        tvm::prim::GE::with_span(std::move(extent), std::move(zero), std::nullopt)));
  }
}

vura::Stmt flatten_body(BufferFlattener& flattener, const PrimFunc& func) {
  const int64_t count = func->params.size();
  for (int64_t i = 0; i < count; ++i) {
    ir::Var param = func->params[i];
    if (!is_buffer_var(param)) continue;
    auto buffer = vura::BufferVar::unchecked(std::move(param));
    flattener.param_buffers.try_emplace(buffer);
    enter_parameter_constraints(flattener, buffer);
    flattener.define(buffer);
  }
  vura::Stmt body = tvm::transform::utils::prim_func_body(func);
  auto flat_body =
      tvm_ffi::convert<vura::Stmt>(frame::run(flattener, tvm_ffi::Any(std::move(body))).view());
  // Walked backwards, each declaration in front: parameter order.
  for (int64_t i = count; i-- > 0;) {
    ir::Var param = func->params[i];
    if (!is_buffer_var(param) || !flattener.accessed.contains(param)) continue;
    auto buffer = vura::BufferVar::unchecked(std::move(param));
    FlatInfo info = flattener.lookup(buffer);
    if (info.flat.same_as(buffer)) continue;
    vura::Stmt decl =
        vura::DeclBuffer::with_span(info.flat, vura::buffer::data(buffer), std::nullopt);
    flat_body =
        vura::Stmt::sequence_with_span({std::move(decl), std::move(flat_body)}, std::nullopt);
  }
  return flat_body;
}

}  // namespace

const frame::MutatorType BufferFlattener::kType{kBufferFlattenerOverrides, &defaults::mutate_stmt_expr_default,
                                                frame::ValueRewrite::kNestedRun,
                                                frame::memo_by<&BufferFlattener::state_version>()};

BufferFlattener::BufferFlattener()
    : Mutator(kType),
      analyzer(tvm::analysis::Analyzer::new_()),
      buffer_data_op(ir::Op::get("vura.buffer_data")),
      if_then_else_op(ir::Op::get("prim.if_then_else")),
      masked_load_op(ir::Op::get("vura.masked_load")),
      masked_store_op(ir::Op::get("vura.masked_store")) {}

PrimFunc flatten_buffer_prim_func(PrimFunc func) {
  BufferFlattener flattener;
  std::optional<vura::Stmt> body;
  std::exception_ptr failure;
  try {
    body = flatten_body(flattener, func);
  } catch (...) {
    failure = std::current_exception();
  }
  // The parameter constraints are left on every outcome, last first.
  tvm::transform::utils::finish_constraint_contexts(failure, std::move(flattener.pending_exits));
  return tvm::transform::utils::with_prim_func_body(func, *std::move(body));
}

tvm::transform::Pass flatten_buffer_pass() {
  return tvm::transform::create_prim_func_pass("vura.FlattenBuffer", [](PrimFunc func) {
    return flatten_buffer_prim_func(std::move(func));
  });
}

// ---------------------------------------------------------------- definitions
FlatInfo BufferFlattener::define(const vura::BufferVar& buffer) {
  if (const FlatInfo* known = flat_infos.find(buffer)) return *known;
  const vura::BufferType type = buffer.ty();
  TypedArray<PrimExpr> shape = rewrite_each(*this, type->shape);
  TypedArray<PrimExpr> strides = rewrite_each(*this, type->strides);
  PrimExpr elem_offset = frame::rewrite_prim_expr(*this, type->elem_offset, 0);
  TypedArray<PrimExpr> allocated_addr = rewrite_each(*this, type->allocated_addr);
  tvm_ffi::ObjectRef layout = frame::mutate_layout(*this, type->layout, 0);
  vura::BufferVar shaped = vura::buffer::with_type(
      buffer, ir::make_node<vura::BufferType>(
                  type->span, type->dtype, type->scope, std::move(shape), std::move(strides),
                  std::move(elem_offset), type->data_alignment, type->offset_factor,
                  std::move(layout), std::move(allocated_addr)));

  const vura::BufferType flattened = vura::buffer::flattened(shaped).ty();
  TypedArray<PrimExpr> flat_shape =
      ir::typed_array(defaults::try_map_array(flattened->shape, [&](const PrimExpr& extent) {
        return analyzer.canonical_simplify(extent);
      }));
  // The defined buffer's offset is folded into the indices: a flat buffer
  // starts at element 0.
  PrimExpr flat_offset = flattened->elem_offset;
  if (tvm::transform::utils::int_value(flat_offset) != std::optional<int64_t>(0)) {
    flat_offset = PrimExpr::unchecked(ir::IntImm::from_dtype(flat_offset.dtype(), 0));
  }
  auto flat_type = ir::make_node<vura::BufferType>(
      flattened->span, flattened->dtype, flattened->scope, std::move(flat_shape),
      flattened->strides, std::move(flat_offset), flattened->data_alignment,
      flattened->offset_factor, tvm_ffi::ObjectRef(), flattened->allocated_addr);

  const bool already_flat =
      !param_buffers.contains(buffer) &&
      tvm::transform::utils::structural_equal(tvm_ffi::AnyView(flat_type), tvm_ffi::AnyView(type));
  vura::BufferVar flat =
      already_flat ? buffer : vura::buffer::with_type(buffer, std::move(flat_type));
  FlatInfo info{std::move(shaped), std::move(flat)};
  flat_infos.set(buffer, info);
  changed_state();
  return info;
}

FlatInfo BufferFlattener::lookup(const vura::BufferVar& buffer) const {
  if (const FlatInfo* known = flat_infos.find(buffer)) return *known;
  throw tvm_ffi::Error("ValueError", "buffer " + buffer->name.str() +
                                         " is used before its AllocBuffer, DeclBuffer, or "
                                         "PrimFunc definition");
}

FlatInfo BufferFlattener::access(const vura::BufferVar& buffer) {
  accessed.try_emplace(buffer);
  return lookup(buffer);
}

size_t BufferFlattener::FoldKeyHash::operator()(const std::vector<const void*>& key) const noexcept {
  uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (const void* part : key) h = (h ^ reinterpret_cast<uintptr_t>(part)) * 0xff51afd7ed558ccdULL;
  return static_cast<size_t>(h ^ h >> 29);
}

// The facts' version (everything the analyzer and the index simplifier are
// handed follows from it), the buffer and the indices.
std::vector<const void*> BufferFlattener::fold_key(const vura::BufferVar& shaped, const TypedArray<PrimExpr>& indices) {
  std::vector<const void*> key{reinterpret_cast<const void*>(static_cast<uintptr_t>(state_version())), shaped.get()};
  for (tvm_ffi::AnyView index : indices) key.push_back(index.object());
  return key;
}

TypedArray<PrimExpr> BufferFlattener::fold_indices(const vura::BufferVar& shaped,
                                                   const TypedArray<PrimExpr>& indices) {
  bool shared = false;
  for (tvm_ffi::AnyView index : indices) shared = shared || tvm_ffi::strong_count(index.object()) > 1;
  if (!shared || !support::memos_on()) return fold_indices_now(shaped, indices);
  std::vector<const void*> key = fold_key(shaped, indices);
  if (auto found = folded_indices_.find(key); found != folded_indices_.end()) return found->second.folded;
  TypedArray<PrimExpr> folded = fold_indices_now(shaped, indices);
  std::vector<tvm_ffi::ObjectRef> held;
  held.reserve(key.size());
  for (size_t at = 1; at < key.size(); ++at) {
    if (key[at] != nullptr) held.push_back(tvm_ffi::ObjectRef::borrow(static_cast<TVMFFIObject*>(const_cast<void*>(key[at]))));
  }
  folded_indices_.emplace(std::move(key), FoldedIndices{std::move(held), folded});
  return folded;
}

TypedArray<PrimExpr> BufferFlattener::fold_indices_now(const vura::BufferVar& shaped,
                                                       const TypedArray<PrimExpr>& indices) {
  static tvm_ffi::GlobalFunction iter_map_simplify("sym.IterMapSimplify");
  TypedArray<PrimExpr> offsets = vura::buffer::offset_of(shaped, indices);
  auto [taken, vars] = bearing_on(iter_ranges.read_by(tvm_ffi::AnyView(offsets)));
  // Every predicate in force bears on the access: their conjunction, made
  // when the innermost scope opened. Else those that do, in the same order.
  PrimExpr predicate = taken.size() == predicates_.size() && !taken.empty()
                           ? predicates_.back().conjunction
                           : PrimExpr::unchecked(ir::IntImm::new_("bool", 1));
  if (taken.size() != predicates_.size()) {
    for (uint32_t index : taken) {
      predicate = PrimExpr::unchecked(
          tvm::prim::And::with_span(std::move(predicate), predicates_[index].condition, std::nullopt));
    }
  }
  return ir::call_host<TypedArray<PrimExpr>>(iter_map_simplify, offsets, iter_ranges.ranges_of(vars), predicate,
                                             int64_t{1}, false, analyzer);
}

// ---------------------------------------------------------------- definition hooks
ir::Expr BufferFlattener::mutate_variable(ir::Var var) {
  if (is_buffer_var(var)) {
    if (const FlatInfo* known = flat_infos.find(var)) return known->flat;
  }
  return var;
}

vura::Stmt BufferFlattener::mutate_allocation(vura::AllocBuffer alloc) {
  FlatInfo info = define(alloc->buffer);
  if (info.flat.same_as(alloc->buffer)) return alloc;
  return vura::AllocBuffer::copy_with(alloc, std::move(info.flat));
}

vura::Stmt BufferFlattener::mutate_declaration(vura::DeclBuffer decl, uint32_t kind) {
  // The data of a parameter's buffer is the parameter's own, not its flat
  // counterpart's.
  std::optional<ir::Call> data_call = frame::clone_downcast<ir::Call>(decl->data);
  const bool parameter_data = data_call && (*data_call)->op.same_as(buffer_data_op) &&
                              (*data_call)->args.size() == 1 &&
                              param_buffers.contains((*data_call)->args[0]);
  ir::Expr data = parameter_data
                      ? decl->data
                      : frame::mutate_to<ir::Expr>(*this, tvm_ffi::AnyView(decl->data), kind);
  FlatInfo info = define(decl->buffer);
  if (info.flat.same_as(decl->buffer) && data.same_as(decl->data)) return decl;
  return ir::make_node<vura::DeclBuffer>(decl->span, std::move(info.flat), std::move(data));
}

}  // namespace passes::storage
