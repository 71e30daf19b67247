#include "tvm/ir/operands.h"

#include "ffi/object.h"
#include "ffi/type_answers.h"
#include "support/address_set.h"
#include "tvm/ir/call.h"
#include "tvm/ir/node.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/logical.h"
#include "tvm/vura/buffer_nodes.h"

namespace tvm::ir {
namespace {

// The kinds read in place, each by its own layout.
enum class InPlace : uint8_t { kNone, kLeaf, kBinary, kUnary, kCast, kSelect, kLoad, kCall };

constexpr Kind kBinaryKinds[] = {Kind::Add, Kind::Sub,   Kind::Mul,        Kind::Div,       Kind::Mod,
                                 Kind::FloorDiv, Kind::FloorMod, Kind::Min, Kind::Max,    Kind::EQ,
                                 Kind::NE,  Kind::LT,    Kind::LE,         Kind::GT,        Kind::GE,
                                 Kind::And, Kind::Or,    Kind::BitwiseAnd, Kind::BitwiseOr, Kind::BitwiseXor,
                                 Kind::LShift, Kind::RShift};

InPlace classify(int32_t index) {
  if (is_kind(index, Kind::Var) || is_kind(index, Kind::IntImm) || is_kind(index, Kind::FloatImm) ||
      is_kind(index, Kind::StringImm)) {
    return InPlace::kLeaf;
  }
  for (Kind kind : kBinaryKinds) {
    if (index == type_index(kind)) return InPlace::kBinary;
  }
  if (index == type_index(Kind::Not) || index == type_index(Kind::BitwiseNot)) return InPlace::kUnary;
  if (index == type_index(Kind::Cast)) return InPlace::kCast;
  if (index == type_index(Kind::Select)) return InPlace::kSelect;
  if (index == type_index(Kind::TensorLoad)) return InPlace::kLoad;
  if (index == type_index(Kind::Call)) return InPlace::kCall;
  return InPlace::kNone;
}

struct InPlaceKinds;
InPlace in_place(int32_t index) {
  return tvm_ffi::TypeAnswers<InPlaceKinds, InPlace>::get(index, [&] { return classify(index); });
}

const TVMFFIObject* object_of(const tvm_ffi::ObjectRef& ref) {
  return reinterpret_cast<const TVMFFIObject*>(ref.get());
}

void sink_object(OperandSink sink, void* context, const TVMFFIObject* object) {
  if (object != nullptr) sink(context, object);
}

template <class Array>
void sink_all(OperandSink sink, void* context, const Array& items) {
  for (tvm_ffi::AnyView item : items) {
    if (item.is_object()) sink(context, item.object());
  }
}

}  // namespace

OperandForm operand_form(int32_t type_index) {
  switch (in_place(type_index)) {
    case InPlace::kNone: return OperandForm::kOther;
    case InPlace::kLeaf: return OperandForm::kLeaf;
    default: return OperandForm::kInPlace;
  }
}

void push_operands(const TVMFFIObject* object, OperandSink sink, void* context) {
  switch (in_place(object->type_index)) {
    case InPlace::kBinary: {
      const auto* node = reinterpret_cast<const prim::BinaryOpObj*>(object);
      sink_object(sink, context, object_of(node->lhs));
      sink_object(sink, context, object_of(node->rhs));
      return;
    }
    case InPlace::kUnary:
      sink_object(sink, context, object_of(reinterpret_cast<const prim::UnaryOpObj*>(object)->operand));
      return;
    case InPlace::kCast:
      sink_object(sink, context, object_of(reinterpret_cast<const prim::CastObj*>(object)->value));
      return;
    case InPlace::kSelect: {
      const auto* node = reinterpret_cast<const prim::SelectObj*>(object);
      sink_object(sink, context, object_of(node->condition));
      sink_object(sink, context, object_of(node->true_value));
      sink_object(sink, context, object_of(node->false_value));
      return;
    }
    case InPlace::kLoad: sink_all(sink, context, reinterpret_cast<const TensorLoadObj*>(object)->indices); return;
    case InPlace::kCall: sink_all(sink, context, reinterpret_cast<const CallObj*>(object)->args); return;
    default: return;
  }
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
