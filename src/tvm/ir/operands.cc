#include "tvm/ir/operands.h"

#include "ffi/object.h"
#include "support/address_set.h"
#include "tvm/ir/call.h"
#include "tvm/ir/node.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/logical.h"
#include "tvm/vura/buffer_nodes.h"

namespace tvm::ir {
namespace {

constexpr Kind kBinaryKinds[] = {Kind::Add, Kind::Sub,   Kind::Mul,        Kind::Div,       Kind::Mod,
                                 Kind::FloorDiv, Kind::FloorMod, Kind::Min, Kind::Max,    Kind::EQ,
                                 Kind::NE,  Kind::LT,    Kind::LE,         Kind::GT,        Kind::GE,
                                 Kind::And, Kind::Or,    Kind::BitwiseAnd, Kind::BitwiseOr, Kind::BitwiseXor,
                                 Kind::LShift, Kind::RShift};

}  // namespace

OperandLayout detail::classify_operand_layout(int32_t index) {
  if (is_kind(index, Kind::Var) || is_kind(index, Kind::IntImm) || is_kind(index, Kind::FloatImm) ||
      is_kind(index, Kind::StringImm)) {
    return OperandLayout::kLeaf;
  }
  for (Kind kind : kBinaryKinds) {
    if (index == type_index(kind)) return OperandLayout::kBinary;
  }
  if (index == type_index(Kind::Not) || index == type_index(Kind::BitwiseNot)) return OperandLayout::kUnary;
  if (index == type_index(Kind::Cast)) return OperandLayout::kCast;
  if (index == type_index(Kind::Select)) return OperandLayout::kSelect;
  if (index == type_index(Kind::TensorLoad)) return OperandLayout::kLoad;
  if (index == type_index(Kind::Call)) return OperandLayout::kCall;
  return OperandLayout::kNone;
}

OperandForm operand_form(int32_t type_index) {
  switch (operand_layout(type_index)) {
    case OperandLayout::kNone: return OperandForm::kOther;
    case OperandLayout::kLeaf: return OperandForm::kLeaf;
    default: return OperandForm::kInPlace;
  }
}

void push_operands(const TVMFFIObject* object, OperandSink sink, void* context) {
  for_each_operand(object, operand_layout(object->type_index),
                   [&](const TVMFFIObject* operand) { sink(context, operand); });
}

bool walk_operands(std::vector<const TVMFFIObject*> stack, MeetObject in_place, MeetObject other, void* context) {
  support::AddressSet met;  // the roots keep what they hold alive
  while (!stack.empty()) {
    const TVMFFIObject* object = stack.back();
    stack.pop_back();
    const OperandForm form = operand_form(object->type_index);
    if (form == OperandForm::kLeaf) continue;
    if (tvm_ffi::strong_count(object) > 1 && !met.insert(object)) continue;
    if (form == OperandForm::kOther) {
      if (other(context, object)) return true;
      continue;
    }
    if (in_place(context, object)) return true;
    push_operands(
        object, [](void* to, const TVMFFIObject* operand) { static_cast<decltype(stack)*>(to)->push_back(operand); },
        &stack);
  }
  return false;
}

}  // namespace tvm::ir
