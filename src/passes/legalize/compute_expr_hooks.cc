// The compute legaliser's promotion and its expression hooks. Every hook
// rewrites its children first, then widens each operand that still has the
// family's dtype to the promote type; nothing is narrowed inside an
// expression, so arithmetic results stay wide and comparisons yield their
// boolean directly. A node whose operands all came back as the same objects
// is returned itself.
//
//   variables            their replacement (a promoted buffer copy, or a
//                        variable a let, binding or reducer re-typed)
//   casts                of promoted operands; a cast to the family becomes
//                        a cast to the promote type
//   selects, broadcasts, shuffles
//                        over promoted values (conditions, lane counts and
//                        indices as they are)
//   float literals       of the family become literals of the promote type
//                        holding the same 64-bit value
//   lets                 over a promoted value, the variable re-typed
//   arithmetic, comparisons
//                        on promoted operands
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/legalize/compute_legalizer.h"
#include "passes/legalize/dtype_converter.h"
#include "tvm/transform/utils.h"

namespace passes::legalize {
namespace {

using tvm::transform::utils::cast_prim_expr;
using tvm_ffi::AnyView;
using tvm_ffi::DataType;

}  // namespace

ir::PrimType promoted_type(const ir::PrimType& promote_type, int32_t lanes) {
  if (lanes < 0) {
    throw tvm_ffi::Error("TypeError",
                         "compute legalization requires a fixed lane count, not a scalable vector");
  }
  const DataType promote = promote_type->dtype;
  ir::PrimType type = ir::PrimType::from_dtype(
      DataType(promote.code(), promote.bits(), static_cast<int16_t>(lanes)));
  if (!has_float_format(promote)) unsupported_float_type(promote);
  return type;
}

ir::PrimExpr ComputeLegalizer::promote(ir::PrimExpr value) const {
  const DataType dtype = value.dtype();
  if (!legalized(dtype)) return value;
  ir::PrimType promoted = promoted_type(promote_type_, dtype.lanes());
  if (value.type_index() == prim::CastObj::type_index()) {
    auto operand = tvm_ffi::convert<ir::PrimExpr>(AnyView(prim::Cast::unchecked(value)->value));
    if (operand.dtype() == promoted->dtype) return operand;
  }
  return DTypeConverter::convert(value, promoted);
}

ir::PrimExpr ComputeLegalizer::cast_from_promoted(ir::PrimExpr value,
                                                  const ir::PrimType& storage) const {
  const DataType dtype = value.dtype();
  if (dtype.code() != kDLFloat) return value;
  if (dtype != promoted_type(promote_type_, dtype.lanes())->dtype) {
    throw tvm_ffi::Error("TypeError", "stored value does not have the configured promoted dtype");
  }
  return DTypeConverter::convert(value, storage);
}

ir::PrimExpr ComputeLegalizer::mutate_operand(const ir::Expr& child, uint32_t kind) {
  return frame::mutate_to<ir::PrimExpr>(*this, AnyView(child), kind);
}

std::optional<std::pair<ir::PrimExpr, ir::PrimExpr>> ComputeLegalizer::mutate_operands(
    const ir::Expr& node, uint32_t kind) {
  const auto& fields = *static_cast<const prim::BinaryOpObj*>(node.get());
  ir::PrimExpr a = mutate_operand(fields.lhs, kind);
  ir::PrimExpr b = mutate_operand(fields.rhs, kind);
  a = promote(std::move(a));
  b = promote(std::move(b));
  if (a.same_as(fields.lhs) && b.same_as(fields.rhs)) return std::nullopt;
  return std::pair{std::move(a), std::move(b)};
}

ir::Var ComputeLegalizer::retype_binding(const ir::Var& var, const ir::PrimExpr& old_value,
                                         const ir::PrimExpr& new_value) {
  if (new_value.dtype() == old_value.dtype()) return var;
  ir::Var retyped = ir::Var::copy_with(var, var->name, ir::Type(new_value.ty()));
  variable_remap_.set(var, retyped);
  ++retyped_;
  return retyped;
}

ir::Expr ComputeLegalizer::mutate_variable(ir::Var var) {
  if (const ir::Var* replacement = variable_remap_.find(var)) return *replacement;
  return var;
}

ir::Expr ComputeLegalizer::mutate_cast(prim::Cast cast, uint32_t kind) {
  ir::PrimExpr operand = mutate_promoted(cast->value, kind);
  auto target = tvm_ffi::convert<ir::PrimType>(AnyView(cast->ty));
  const DataType dtype = target->dtype;
  if (!legalized(dtype)) {
    if (operand.same_as(cast->value)) return cast;
    return cast_prim_expr(std::move(operand), target);
  }
  return cast_prim_expr(std::move(operand), promoted_type(promote_type_, dtype.lanes()));
}

ir::Expr ComputeLegalizer::mutate_select(prim::Select select, uint32_t kind) {
  ir::PrimExpr condition = mutate_operand(select->condition, kind);
  ir::PrimExpr true_value = mutate_operand(select->true_value, kind);
  ir::PrimExpr false_value = mutate_operand(select->false_value, kind);
  true_value = promote(std::move(true_value));
  false_value = promote(std::move(false_value));
  if (condition.same_as(select->condition) && true_value.same_as(select->true_value) &&
      false_value.same_as(select->false_value)) {
    return select;
  }
  return prim::Select::with_span(std::move(condition), std::move(true_value),
                                 std::move(false_value), std::nullopt);
}

ir::Expr ComputeLegalizer::mutate_broadcast(prim::Broadcast broadcast, uint32_t kind) {
  ir::PrimExpr value = mutate_promoted(broadcast->value, kind);
  if (value.same_as(broadcast->value)) return broadcast;
  return prim::Broadcast::with_span(std::move(value), broadcast->lanes, std::nullopt);
}

ir::Expr ComputeLegalizer::mutate_shuffle(prim::Shuffle shuffle, uint32_t kind) {
  std::vector<tvm_ffi::Any> vectors;
  vectors.reserve(static_cast<size_t>(shuffle->vectors.size()));
  for (int64_t i = 0; i < shuffle->vectors.size(); ++i) {
    vectors.emplace_back(mutate_promoted(shuffle->vectors[i], kind));
  }
  auto rebuilt = tvm_ffi::Array::from(std::move(vectors));
  if (defaults::array_same_as(rebuilt, shuffle->vectors)) return shuffle;
  return prim::Shuffle::with_span(tvm_ffi::TypedArray<ir::PrimExpr>(std::move(rebuilt)),
                                  shuffle->indices, std::nullopt);
}

ir::Expr ComputeLegalizer::mutate_float(ir::FloatImm literal) {
  auto type = tvm_ffi::convert<ir::PrimType>(AnyView(literal->ty));
  if (!legalized(type->dtype)) return literal;
  promoted_type(promote_type_, type->dtype.lanes());  // refuses a promote type without a format
  return ir::make_node<ir::FloatImm>(ir::OptionalRef<ir::Span>(), ir::Type(promote_type_),
                                     literal->value);
}

ir::Expr ComputeLegalizer::mutate_let(prim::Let let, uint32_t kind) {
  const auto old_value = tvm_ffi::convert<ir::PrimExpr>(AnyView(let->value));
  ir::PrimExpr value = mutate_promoted(old_value, kind);
  ir::Var var = retype_binding(let->var, old_value, value);
  auto body = frame::mutate_to<ir::Expr>(*this, AnyView(let->body), kind);
  if (value.same_as(let->value) && var.same_as(let->var) && body.same_as(let->body)) return let;
  return prim::Let::with_span(std::move(var), std::move(value), std::move(body), std::nullopt);
}

}  // namespace passes::legalize
