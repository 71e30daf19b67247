// The normaliser's hooks for buffers and calls:
//
//   AllocBuffer, DeclBuffer   the buffer is redefined with the index parts
//                             of its type (shape, strides, offset) rewritten
//                             as index positions; later uses follow
//   BufferStore, TensorLoad   the buffer follows its redefinition, indices
//                             are index positions; a scalar stored value of
//                             another type is cast back to the element type
//   TensorRegion              the buffer follows; ranges as the caller left
//                             the flags
//   Call                      "prim.if_then_else" (condition position, values
//                             to their joint type), "vura.pow" (typed as its
//                             first argument), "prim.clz" (the count moved
//                             by the change of its argument's width); every
//                             other call by default
#include <utility>
#include <vector>

#include "passes/defaults/mutate.h"
#include "passes/legalize/index_normalizer.h"
#include "tvm/transform/utils.h"

namespace passes::legalize {
namespace {

using tvm_ffi::AnyView;

// Builds the constants of the clz correction in mutate_call, in the type of the rewritten
// argument.
ir::PrimExpr int_of(tvm_ffi::DataType dtype, int64_t value) {
  return ir::PrimExpr::unchecked(ir::IntImm::from_dtype(dtype, value));
}

}  // namespace

// The new definition is recorded in buffer_remaps, so a store or load rewritten afterwards finds
// it through use_buffer. A buffer that comes back as itself leaves the node as it was.
vura::Stmt IndexDataTypeNormalizer::mutate_allocation(vura::AllocBuffer alloc) {
  vura::BufferVar buffer = [&] {
    const FlagScope index(index_context, true);
    return buffer_remaps.mutate_definition(*this, alloc->buffer, 0);
  }();
  if (buffer.same_as(alloc->buffer)) return alloc;
  return vura::AllocBuffer::copy_with(alloc, std::move(buffer));
}

// The data expression is rewritten first, under the flags the caller set and before the buffer is
// redefined. Only the buffer's own type is rewritten with index_context on.
vura::Stmt IndexDataTypeNormalizer::mutate_declaration(vura::DeclBuffer decl, uint32_t kind) {
  auto data = frame::mutate_to<ir::Expr>(*this, AnyView(decl->data), kind);
  vura::BufferVar buffer = [&] {
    const FlagScope index(index_context, true);
    return buffer_remaps.mutate_definition(*this, decl->buffer, kind);
  }();
  if (buffer.same_as(decl->buffer) && data.same_as(decl->data)) return decl;
  return ir::make_node<vura::DeclBuffer>(ir::OptionalRef<ir::Span>(decl->span), std::move(buffer),
                                         std::move(data));
}

vura::Stmt IndexDataTypeNormalizer::mutate_store(vura::BufferStore store, uint32_t kind) {
  vura::BufferVar buffer = buffer_remaps.use_buffer(store->buffer);
  auto value = frame::mutate_to<ir::PrimExpr>(*this, AnyView(store->value), kind);
  const ir::PrimType& element = buffer.ty_in_place().dtype;
  // In default mode an int64 literal narrows even outside an index position, so the value 5 stored
  // into an int64 buffer arrives here as int32 and is cast back to int64. Values of several lanes
  // skip the cast, since their type can differ from the element type by the lanes alone.
  if (value.dtype() != element->dtype && value.dtype().lanes() == 1) {
    value = tvm::transform::utils::cast_prim_expr(std::move(value), element);
  }
  // The flag goes up only after the value has been rewritten. Were it raised earlier, in default
  // mode the signed variables of the stored value would narrow as if they were indices.
  auto indices = [&] {
    const FlagScope index(index_context, true);
    return frame::mutate_to<tvm_ffi::TypedArray<ir::PrimExpr>>(*this, AnyView(store->indices), kind);
  }();
  if (buffer.same_as(store->buffer) && value.same_as(store->value) &&
      defaults::array_same_as(indices, store->indices)) {
    return store;
  }
  return ir::make_node<vura::BufferStore>(ir::OptionalRef<ir::Span>(store->span), std::move(buffer),
                                          std::move(value), std::move(indices));
}

// A load whose buffer and indices come back as themselves keeps its node, so the nodes around it
// can stay too. Otherwise it is built again from the new buffer and indices, and the old load's
// type is not handed on.
ir::Expr IndexDataTypeNormalizer::mutate_load(ir::TensorLoad load, uint32_t kind) {
  auto own = tvm_ffi::convert<vura::BufferVar>(AnyView(load->buffer));
  vura::BufferVar buffer = buffer_remaps.use_buffer(own);
  auto indices = [&] {
    const FlagScope index(index_context, true);
    return frame::mutate_to<tvm_ffi::TypedArray<ir::PrimExpr>>(*this, AnyView(load->indices), kind);
  }();
  if (buffer.same_as(own) && defaults::array_same_as(indices, load->indices)) return load;
  std::vector<ir::Expr> index_list;
  index_list.reserve(static_cast<size_t>(indices.size()));
  for (int64_t i = 0; i < indices.size(); ++i) index_list.push_back(indices[i]);
  return ir::TensorLoad::from_buffer_with_span(std::move(buffer), std::move(index_list), load->span);
}

ir::Expr IndexDataTypeNormalizer::mutate_buffer_region(ir::TensorRegion region, uint32_t kind) {
  auto own = tvm_ffi::convert<vura::BufferVar>(AnyView(region->buffer));
  return defaults::mutate_buffer_region_with_buffer(*this, region, buffer_remaps.use_buffer(own),
                                                    kind);
}

ir::Expr IndexDataTypeNormalizer::mutate_call(ir::Call call, uint32_t kind) {
  const int64_t arity = call->args.size();
  if (call->op.same_as(if_then_else_op_) && arity == 3) {
    auto condition = tvm_ffi::convert<ir::PrimExpr>(AnyView(call->args[0]));
    // In default mode this flag is what makes the signed operands of a comparison index positions,
    // so in a condition i < n both variables narrow. It drops before the two values are rewritten,
    // because they are not part of the condition.
    condition = [&] {
      const FlagScope in_condition(condition_context, true);
      return frame::mutate_to<ir::PrimExpr>(*this, AnyView(condition), kind);
    }();
    auto then_value = frame::mutate_to<ir::PrimExpr>(*this, AnyView(call->args[1]), kind);
    auto else_value = frame::mutate_to<ir::PrimExpr>(*this, AnyView(call->args[2]), kind);
    // The two values are rewritten separately and can end at different widths. With int32 and
    // int64 the joint type is int64, the int32 value is cast, and the call itself takes int64.
    ir::PrimType joint = joint_type(then_value, else_value);
    tvm_ffi::Array args{tvm_ffi::Any(std::move(condition)),
                        tvm_ffi::Any(cast_if_needed(then_value, joint)),
                        tvm_ffi::Any(cast_if_needed(else_value, joint))};
    return ir::Call::copy_with(call, std::move(joint), call->op,
                               tvm_ffi::TypedArray<ir::Expr>(std::move(args)));
  }
  // The type of the first argument before rewriting, against which the clz correction below
  // measures the change. It stays empty when there are no arguments or the first is not a
  // primitive expression.
  std::optional<tvm_ffi::DataType> incoming;
  if (arity > 0) {
    if (auto first = tvm_ffi::try_convert<ir::PrimExpr>(AnyView(call->args[0]))) {
      incoming = first->dtype();
    }
  }
  auto rebuilt = tvm_ffi::convert<ir::Call>(AnyView(defaults::mutate_expr_default(*this, call, kind)));
  const bool is_pow = rebuilt->op.same_as(pow_op_);
  const bool is_clz = rebuilt->op.same_as(clz_op_);
  // Past this test the call is a pow with at least two arguments or a clz with at least one, so
  // the argument reads below stay in range.
  if (!tvm_ffi::try_convert<ir::PrimType>(AnyView(rebuilt->ty)) || !(is_pow || is_clz) ||
      rebuilt->args.size() < (is_pow ? 2 : 1)) {
    return rebuilt;
  }
  auto first = tvm_ffi::convert<ir::PrimExpr>(AnyView(rebuilt->args[0]));
  if (is_pow) {
    auto second = tvm_ffi::convert<ir::PrimExpr>(AnyView(rebuilt->args[1]));
    // The result type is taken from the rewritten base, so a base narrowed from int64 to int32
    // gives an int32 call instead of one still typed int64.
    return ir::Call::with_metadata(first.ty(), rebuilt->op, {first, second}, tvm_ffi::ObjectRef(),
                                   {}, std::nullopt);
  }
  const tvm_ffi::DataType counted = first.dtype();
  if (!incoming || incoming->bits() == counted.bits()) return rebuilt;
  // Leading zeros depend on the width: the value 1 has 63 in int64 but 31 in int32. When the
  // argument goes from 64 to 32 bits, 31 - 32 + 64 gives back 63.
  auto less = prim::Sub::with_span(rebuilt, int_of(counted, counted.bits()), std::nullopt);
  return prim::Add::with_span(std::move(less), int_of(counted, incoming->bits()), std::nullopt);
}

}  // namespace passes::legalize
