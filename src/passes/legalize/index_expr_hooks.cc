// The normaliser's operator hooks. Operands are rewritten through the
// normaliser, and a node whose operands changed is rebuilt through the
// host's operator function, which reconciles operands of different types.
//
//   arithmetic, bitwise   unchanged operands of one type keep the node; in
//                         selected mode operands that disagree are rewritten
//                         again as index positions, so that selected literals
//                         and casts on both sides take their types
//   comparisons           in default mode an index boundary: signed operands
//                         are index positions only inside a condition
//   shifts                always rebuilt; a narrowed left operand clamps the
//                         amount to its last bit
//   bitwise not           always rebuilt, typed as its operand
#include <utility>

#include "passes/defaults/kind_rows.h"
#include "passes/legalize/index_normalizer.h"
#include "tvm/transform/utils.h"

namespace passes::legalize {
namespace {

using tvm::transform::utils::binary_op;
using tvm_ffi::AnyView;

const prim::BinaryOpObj& operands_of(const ir::Expr& node) {
  return defaults::payload<prim::BinaryOpObj>(node);
}

}  // namespace

ir::Expr IndexDataTypeNormalizer::mutate_binary(std::string_view function, const ir::Expr& node,
                                                uint32_t kind) {
  const prim::BinaryOpObj& fields = operands_of(node);
  auto a = frame::mutate_to<ir::PrimExpr>(*this, AnyView(fields.lhs), kind);
  auto b = frame::mutate_to<ir::PrimExpr>(*this, AnyView(fields.rhs), kind);
  const bool same_type = a.dtype() == b.dtype();
  if (a.same_as(fields.lhs) && b.same_as(fields.rhs) && same_type) return node;
  if (selected_mode() && !same_type) {
    // The operands are rewritten a second time, and so is this node when
    // the node around it disagrees too: every answer made below is kept.
    const FlagScope index(index_context, true);
    const frame::MeetAgainScope again(*this);
    a = frame::mutate_to<ir::PrimExpr>(*this, AnyView(fields.lhs), kind);
    b = frame::mutate_to<ir::PrimExpr>(*this, AnyView(fields.rhs), kind);
  }
  return binary_op(function, std::move(a), std::move(b));
}

ir::Expr IndexDataTypeNormalizer::mutate_comparison(std::string_view function,
                                                    const ir::Expr& node, uint32_t kind) {
  if (selected_mode()) return mutate_binary(function, node, kind);
  const prim::BinaryOpObj& fields = operands_of(node);
  const bool signed_operands =
      fields.lhs.dtype().code() == kDLInt && fields.rhs.dtype().code() == kDLInt;
  const FlagScope index(index_context, condition_context && signed_operands);
  return mutate_binary(function, node, kind);
}

ir::Expr IndexDataTypeNormalizer::mutate_shift(std::string_view function, const ir::Expr& node,
                                               uint32_t kind) {
  const prim::BinaryOpObj& fields = operands_of(node);
  auto a = frame::mutate_to<ir::PrimExpr>(*this, AnyView(fields.lhs), kind);
  auto b = frame::mutate_to<ir::PrimExpr>(*this, AnyView(fields.rhs), kind);
  const tvm_ffi::DataType before = fields.lhs.dtype();
  const tvm_ffi::DataType after = a.dtype();
  if (before.code() == kDLInt && after.code() == kDLInt && after.bits() < before.bits()) {
    ir::PrimExpr last_bit = ir::PrimExpr::unchecked(ir::IntImm::from_dtype(b.dtype(), after.bits() - 1));
    b = binary_op("prim._OpMin", std::move(b), std::move(last_bit));
  }
  return binary_op(function, std::move(a), std::move(b));
}

ir::Expr IndexDataTypeNormalizer::mutate_bitwise_not(prim::BitwiseNot node, uint32_t kind) {
  const auto& fields = defaults::payload<prim::UnaryOpObj>(node);
  auto a = frame::mutate_to<ir::PrimExpr>(*this, AnyView(fields.operand), kind);
  return prim::BitwiseNot::copy_with(node, std::move(a));
}

}  // namespace passes::legalize
