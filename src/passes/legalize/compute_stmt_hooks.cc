// The compute legaliser's hooks for memory, buffer definitions, calls,
// bindings and attributes. Every use of a buffer names the buffer its
// definition now declares: the redefinition of its type, if any, then the
// promoted copy, if any. Loads from a promoted copy yield promote-type
// values directly; a value written into storage that keeps the family's
// format is narrowed back, and any other mismatch between a stored value and
// its buffer is converted.
//
//   loads, regions           over the buffer in use
//   stores                   into the buffer in use, the value made to fit
//   calls                    masked loads and stores as loads and stores
//                            (always rebuilt); a reinterpretation sees its
//                            operand's own bits; any other call gets
//                            promoted operands and, when it yields the
//                            family's dtype, the promote type
//   declarations, allocations
//                            of the buffer in use
//   bindings                 over a promoted value, the variable re-typed
//   attributes               re-pointed at a replaced variable; a reducer's
//                            variables re-typed to its identity values
#include <algorithm>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/legalize/compute_legalizer.h"
#include "passes/legalize/dtype_converter.h"
#include "passes/legalize/intrin_injecter.h"
#include "tvm/te/reduce.h"

namespace passes::legalize {
namespace {

using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::DataType;
using tvm_ffi::TypedArray;

std::vector<ir::Expr> to_exprs(const TypedArray<ir::PrimExpr>& items) {
  return defaults::try_map_array(items, [](ir::PrimExpr e) { return ir::Expr(std::move(e)); });
}

// The type of an access of `buffer` at `indices`, as a load of it has it.
ir::PrimType access_type(const vura::BufferVar& buffer, std::vector<ir::Expr> indices) {
  ir::TensorLoad load =
      ir::TensorLoad::from_buffer_with_span(buffer, std::move(indices), std::nullopt);
  return tvm_ffi::convert<ir::PrimType>(AnyView(load->ty));
}

// Each variable replaced by its entry in `remap` (which must be a primitive
// variable); always a new array.
TypedArray<ir::Var> remap_primitive_variables(const TypedArray<ir::Var>& vars,
                                              const defaults::IdentityMap<ir::Var>& remap) {
  std::vector<Any> out;
  out.reserve(static_cast<size_t>(vars.size()));
  for (int64_t i = 0; i < vars.size(); ++i) {
    ir::Var var = vars[i];
    if (const ir::Var* replacement = remap.find(var)) {
      out.emplace_back(tvm_ffi::convert<ir::PrimVar>(AnyView(*replacement)));
    } else {
      out.emplace_back(std::move(var));
    }
  }
  return TypedArray<ir::Var>(tvm_ffi::Array::from(std::move(out)));
}

// Element `i` of a reducer's variable list, which must be primitive.
ir::PrimVar reducer_variable(const TypedArray<ir::Var>& vars, int64_t i) {
  if (i >= vars.size()) throw tvm_ffi::Error("IndexError", "Array get index out of bound");
  return tvm_ffi::convert<ir::PrimVar>(AnyView(vars[i]));
}

}  // namespace

vura::BufferVar ComputeLegalizer::buffer_in_use(const vura::BufferVar& buffer) const {
  vura::BufferVar current = redefined_buffers_.use_buffer(buffer);
  if (const vura::BufferVar* copy = buffer_remap_.find(current)) return *copy;
  return current;
}

ir::PrimExpr ComputeLegalizer::stored_value(ir::PrimExpr value, const vura::BufferVar& buffer,
                                            const ir::PrimType& access) const {
  if (legalized(buffer.ty_in_place().dtype->dtype)) {
    value = cast_from_promoted(std::move(value), access);
  }
  if (value.dtype() != access->dtype) value = DTypeConverter::convert(value, access);
  return value;
}

ir::Expr ComputeLegalizer::mutate_load(ir::TensorLoad load, uint32_t kind) {
  auto old_buffer = tvm_ffi::convert<vura::BufferVar>(AnyView(load->buffer));
  vura::BufferVar current = redefined_buffers_.use_buffer(old_buffer);
  auto indices = frame::mutate_to<TypedArray<ir::PrimExpr>>(*this, AnyView(load->indices), kind);
  vura::BufferVar buffer = current;
  if (const vura::BufferVar* copy = buffer_remap_.find(current)) buffer = *copy;
  if (buffer.same_as(old_buffer) && defaults::array_same_as(indices, load->indices)) return load;
  // A load of a promoted copy is a new value with no place in the source.
  ir::OptionalRef<ir::Span> span =
      buffer.same_as(current) ? load->span : ir::OptionalRef<ir::Span>();
  return ir::TensorLoad::from_buffer_with_span(std::move(buffer), to_exprs(indices), span);
}

vura::Stmt ComputeLegalizer::mutate_store(vura::BufferStore store, uint32_t kind) {
  ir::PrimExpr value = mutate_operand(store->value, kind);
  auto indices = frame::mutate_to<TypedArray<ir::PrimExpr>>(*this, AnyView(store->indices), kind);
  vura::BufferVar buffer = buffer_in_use(store->buffer);
  if (value.same_as(store->value) && defaults::array_same_as(indices, store->indices) &&
      buffer.same_as(store->buffer)) {
    return store;
  }
  std::vector<ir::Expr> index_exprs = to_exprs(indices);
  value = stored_value(std::move(value), buffer, access_type(buffer, index_exprs));
  return vura::BufferStore::with_span(std::move(buffer), std::move(value), std::move(index_exprs),
                                      std::nullopt);
}

ir::Expr ComputeLegalizer::mutate_call(ir::Call call, uint32_t kind) {
  if (call->op.same_as(masked_load_op_) || call->op.same_as(masked_store_op_)) {
    return mutate_masked_access(std::move(call), kind);
  }
  if (call->op.same_as(reinterpret_op_) ||
      AnyView(call->ty).type_index() != ir::PrimTypeObj::type_index()) {
    return defaults::mutate_expr_default(*this, std::move(call), kind);
  }
  return mutate_plain_call(std::move(call), kind);
}

// "vura.masked_load"(buffer, indices..., last) and
// "vura.masked_store"(buffer, value, indices..., last).
ir::Expr ComputeLegalizer::mutate_masked_access(ir::Call call, uint32_t kind) {
  const bool store = call->op.same_as(masked_store_op_);
  const int64_t first_index = store ? 2 : 1;
  vura::BufferVar buffer =
      buffer_in_use(tvm_ffi::convert<vura::BufferVar>(AnyView(call_argument(call, 0))));
  std::optional<ir::PrimExpr> value;
  if (store) value = mutate_operand(call_argument(call, 1), kind);
  const int64_t last = std::max(call->args.size(), first_index + 1) - 1;
  std::vector<ir::Expr> indices;
  for (int64_t i = first_index; i < last; ++i) {
    indices.emplace_back(mutate_operand(call->args[i], kind));
  }
  auto last_argument = frame::mutate_to<ir::Expr>(*this, AnyView(call_argument(call, last)), kind);
  ir::PrimType access = access_type(buffer, indices);
  std::vector<Any> args{Any(buffer)};
  args.reserve(static_cast<size_t>(call->args.size()));
  ir::Type type(access);
  if (store) {
    args.emplace_back(stored_value(*std::move(value), buffer, access));
    type = ir::Type(ir::PrimType::from_dtype(DataType()));
  }
  for (ir::Expr& index : indices) args.emplace_back(std::move(index));
  args.emplace_back(std::move(last_argument));
  return ir::Call::copy_with(call, std::move(type), call->op,
                             TypedArray<ir::Expr>(tvm_ffi::Array::from(std::move(args))));
}

ir::Expr ComputeLegalizer::mutate_plain_call(ir::Call call, uint32_t kind) {
  std::vector<Any> args;
  args.reserve(static_cast<size_t>(call->args.size()));
  for (int64_t i = 0; i < call->args.size(); ++i) {
    auto arg = frame::mutate_to<ir::Expr>(*this, AnyView(call->args[i]), kind);
    if (auto primitive = tvm_ffi::try_convert<ir::PrimExpr>(AnyView(arg))) {
      args.emplace_back(promote(*std::move(primitive)));
    } else {
      args.emplace_back(std::move(arg));
    }
  }
  const DataType dtype = ir::PrimType::unchecked(call->ty)->dtype;
  ir::Type type = call->ty;
  if (legalized(dtype)) type = ir::Type(promoted_type(promote_type_, dtype.lanes()));
  auto new_args = tvm_ffi::Array::from(std::move(args));
  if (defaults::array_same_as(new_args, call->args) && type.same_as(call->ty)) return call;
  return ir::Call::from_complete_fields(
      call->span, std::move(type), call->op, TypedArray<ir::Expr>(std::move(new_args)), call->attrs,
      TypedArray<ir::Type>(tvm_ffi::Array::from(std::vector<Any>{})));
}

vura::Stmt ComputeLegalizer::mutate_declaration(vura::DeclBuffer decl, uint32_t kind) {
  auto data = frame::mutate_to<ir::Expr>(*this, AnyView(decl->data), kind);
  vura::BufferVar buffer = buffer_in_use(decl->buffer);
  if (data.same_as(decl->data) && buffer.same_as(decl->buffer)) return decl;
  return ir::make_node<vura::DeclBuffer>(decl->span, std::move(buffer), std::move(data));
}

vura::Stmt ComputeLegalizer::mutate_allocation(vura::AllocBuffer alloc, uint32_t kind) {
  vura::BufferVar buffer =
      buffer_in_use(redefined_buffers_.mutate_definition(*this, alloc->buffer, kind));
  if (buffer.same_as(alloc->buffer)) return alloc;
  return ir::make_node<vura::AllocBuffer>(alloc->span, std::move(buffer), alloc->annotations);
}

ir::Expr ComputeLegalizer::mutate_buffer_region(ir::TensorRegion region, uint32_t kind) {
  vura::BufferVar buffer =
      buffer_in_use(tvm_ffi::convert<vura::BufferVar>(AnyView(region->buffer)));
  return defaults::mutate_buffer_region_with_buffer(*this, std::move(region), std::move(buffer),
                                                    kind);
}

vura::Stmt ComputeLegalizer::mutate_binding(vura::Bind bind, uint32_t kind) {
  auto old_value = tvm_ffi::try_convert<ir::PrimExpr>(AnyView(bind->value));
  if (!old_value) {
    return tvm_ffi::convert<vura::Bind>(
        AnyView(defaults::mutate_stmt_default(*this, std::move(bind), kind)));
  }
  ir::PrimExpr value = mutate_promoted(*old_value, kind);
  ir::Var var = retype_binding(bind->var, *old_value, value);
  if (var.same_as(bind->var) && value.same_as(bind->value)) return bind;
  return vura::Bind::with_span(std::move(var), std::move(value), std::nullopt);
}

vura::Stmt ComputeLegalizer::mutate_attribute(vura::AttrStmt attr, uint32_t kind) {
  auto rebuilt = tvm_ffi::convert<vura::AttrStmt>(
      AnyView(defaults::mutate_stmt_default(*this, std::move(attr), kind)));
  std::optional<tvm_ffi::ObjectRef> node =
      remap_attribute_variable(rebuilt->node, buffer_remap_, variable_remap_);
  if (!node && rebuilt->node.type_index() == tvm::te::CommReducerObj::type_index()) {
    node = mutate_reducer(rebuilt->node.as<tvm_ffi::ObjectRef>(), kind);
  }
  if (!node) return rebuilt;
  return vura::AttrStmt::with_span(Any(*std::move(node)), rebuilt->attr_key.view(), rebuilt->value,
                                   rebuilt->body, std::nullopt);
}

// The reducer re-typed to its rewritten identity values: each slot's left
// and right variables take the type of its identity value, so that the
// combining expressions are legalised in those types. Always a new reducer.
tvm_ffi::ObjectRef ComputeLegalizer::mutate_reducer(const tvm_ffi::ObjectRef& node, uint32_t kind) {
  auto reducer = tvm::te::CommReducer::unchecked(node);
  auto identities =
      frame::mutate_to<TypedArray<ir::Expr>>(*this, AnyView(reducer->identity_element), kind);
  for (int64_t i = 0; i < identities.size(); ++i) {
    const auto identity = tvm_ffi::convert<ir::PrimExpr>(AnyView(identities[i]));
    for (const TypedArray<ir::Var>* vars : {&reducer->lhs, &reducer->rhs}) {
      ir::PrimVar var = reducer_variable(*vars, i);
      if (var.dtype() != identity.dtype()) {
        variable_remap_.set(var, ir::Var::copy_with(var, var->name, ir::Type(identity.ty())));
        ++retyped_;
      }
    }
  }
  auto results = frame::mutate_to<TypedArray<ir::Expr>>(*this, AnyView(reducer->result), kind);
  return ir::make_node<tvm::te::CommReducer>(
      remap_primitive_variables(reducer->lhs, variable_remap_),
      remap_primitive_variables(reducer->rhs, variable_remap_), std::move(results),
      std::move(identities), reducer->span);
}

}  // namespace passes::legalize
