// Sums with a product operand. The product's operands first move a
// widening cast outside a broadcast (the narrow value is broadcast, then
// widened), which targets do in one instruction. A float sum is then
// offered to the target's "vura.fma" rule as fma(product operands, addend);
// otherwise a sum whose product changed is rebuilt with the product first.
#include <utility>

#include "passes/defaults/mutate.h"
#include "passes/legalize/intrin_injecter.h"
#include "tvm/prim/vector.h"

namespace passes::legalize {
namespace {

using ir::PrimExpr;
using tvm_ffi::AnyView;
using tvm_ffi::DataType;

bool is_integer(DataType dtype) { return dtype.code() == kDLInt || dtype.code() == kDLUInt; }

// broadcast(cast(x)) as cast(broadcast(x)) when the cast widens an integer
// or doubles the width; any other expression itself.
PrimExpr swap_broadcast_cast(const PrimExpr& e) {
  if (e.type_index() != prim::BroadcastObj::type_index()) return e;
  const auto* broadcast = static_cast<const prim::BroadcastObj*>(e.get());
  if (broadcast->value.type_index() != prim::CastObj::type_index()) return e;
  const PrimExpr& x = static_cast<const prim::CastObj*>(broadcast->value.get())->value;
  const DataType to = e.dtype(), from = x.dtype();
  const bool widens_integer = is_integer(to) && is_integer(from) && to.bits() > from.bits();
  if (!widens_integer && to.bits() != 2 * from.bits()) return e;
  auto narrow = prim::Broadcast::with_span(x, broadcast->lanes, std::nullopt);
  return primitive(prim::Cast::with_span(e.ty(), std::move(narrow), std::nullopt));
}

}  // namespace

ir::Expr IntrinInjecter::mutate_add(prim::Add add, uint32_t kind) {
  const OperandScope operand(*this, add);
  const int32_t mul_index = prim::MulObj::type_index();
  const PrimExpr* product = nullptr;
  const PrimExpr* addend = nullptr;
  if (add->rhs.type_index() == mul_index) {
    product = &add->rhs;
    addend = &add->lhs;
  } else if (add->lhs.type_index() == mul_index) {
    product = &add->lhs;
    addend = &add->rhs;
  }
  if (product != nullptr) {
    const auto* mul = static_cast<const prim::MulObj*>(product->get());
    PrimExpr lhs = swap_broadcast_cast(mul->lhs);
    PrimExpr rhs = swap_broadcast_cast(mul->rhs);
    if (fma_rule_ && add->lhs.dtype().code() == kDLFloat) {
      ir::Call fma = ir::Call::with_metadata(add->ty, fma_op_, {lhs, rhs, *addend},
                                             tvm_ffi::ObjectRef(), {}, std::nullopt);
      // The rule rewrites the call it is handed, not what is under it.
      const tvm_ffi::AnyView handed[] = {tvm_ffi::AnyView(fma)};
      auto fused = tvm_ffi::convert<std::optional<PrimExpr>>(
          fma_rule_->call(handed, tvm_ffi::HostCall{{}, tvm_ffi::HostReach::kHandedOnly}).view());
      if (fused) {
        std::vector<const TVMFFIObject*> operands;
        for (AnyView item :
             {AnyView(lhs), AnyView(rhs), AnyView(*addend), AnyView(mul->lhs), AnyView(mul->rhs)}) {
          operands.push_back(item.object());
        }
        return tvm_ffi::convert<PrimExpr>(
            AnyView(lower_replacement(*fused, std::move(operands), fma_op_, kind)));
      }
    } else if (!lhs.same_as(mul->lhs) || !rhs.same_as(mul->rhs)) {
      auto swapped = prim::Mul::with_span(std::move(lhs), std::move(rhs), std::nullopt);
      auto lowered_product = frame::mutate_to<PrimExpr>(*this, AnyView(swapped), kind);
      auto lowered_addend = frame::mutate_to<PrimExpr>(*this, AnyView(*addend), kind);
      return prim::Add::with_span(std::move(lowered_product), std::move(lowered_addend),
                                  std::nullopt);
    }
  }
  return tvm_ffi::convert<PrimExpr>(
      AnyView(defaults::mutate_expr_default(*this, std::move(add), kind)));
}

}  // namespace passes::legalize
