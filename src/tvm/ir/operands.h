// The operands of the common expression kinds, read from their fields in
// place: what a walk that meets every operand of an index or a value needs,
// at a fraction of the structural framework's cost per node. Types, spans,
// operators and a load's buffer are not operands.
#ifndef TALVEX_TVM_IR_OPERANDS_H_
#define TALVEX_TVM_IR_OPERANDS_H_

#include <cstdint>
#include <vector>

#include "ffi/array.h"
#include "ffi/c_api.h"
#include "ffi/type_answers.h"
#include "tvm/ir/call.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/logical.h"
#include "tvm/vura/buffer_nodes.h"

namespace tvm::ir {

// How a walk meets an object of a type index.
enum class OperandForm : uint8_t {
  kLeaf,      // a variable or a literal: no operands
  kInPlace,   // binary and unary operations, casts, selects, loads, calls
  kOther,     // anything else: through the structural framework
};
OperandForm operand_form(int32_t type_index);

// The layout an object of the in-place form is read by.
enum class OperandLayout : uint8_t { kNone, kLeaf, kBinary, kUnary, kCast, kSelect, kLoad, kCall };

namespace detail {
struct OperandLayouts;  // the table's name
OperandLayout classify_operand_layout(int32_t type_index);
}  // namespace detail

// Asked for every operand of every walk that reads operands in place: the
// table's load is inlined, the first answer for an index found out of line.
inline OperandLayout operand_layout(int32_t type_index) {
  return tvm_ffi::TypeAnswers<detail::OperandLayouts, OperandLayout>::get(
      type_index, [type_index] { return detail::classify_operand_layout(type_index); });
}

// Calls `sink(operand)` for each operand of `object`, laid out as `layout`
// says, in field order; a missing operand is skipped.
template <class Sink>
void for_each_operand(const TVMFFIObject* object, OperandLayout layout, Sink&& sink) {
  auto one = [&](const tvm_ffi::ObjectRef& ref) {
    if (const TVMFFIObject* operand = ref.ObjectRef::get()) sink(operand);
  };
  auto all = [&](const tvm_ffi::Array& items) {
    for (tvm_ffi::AnyView item : tvm_ffi::items_of(items.ObjectRef::get())) {
      if (item.is_object()) sink(item.object());
    }
  };
  switch (layout) {
    case OperandLayout::kBinary: {
      const auto* node = reinterpret_cast<const prim::BinaryOpObj*>(object);
      one(node->lhs);
      one(node->rhs);
      return;
    }
    case OperandLayout::kUnary: one(reinterpret_cast<const prim::UnaryOpObj*>(object)->operand); return;
    case OperandLayout::kCast: one(reinterpret_cast<const prim::CastObj*>(object)->value); return;
    case OperandLayout::kSelect: {
      const auto* node = reinterpret_cast<const prim::SelectObj*>(object);
      one(node->condition);
      one(node->true_value);
      one(node->false_value);
      return;
    }
    case OperandLayout::kLoad: all(reinterpret_cast<const TensorLoadObj*>(object)->indices); return;
    case OperandLayout::kCall: all(reinterpret_cast<const CallObj*>(object)->args); return;
    default: return;
  }
}

// Calls `sink(context, operand)` for each operand of `object`, whose form is
// kInPlace, in field order; a missing operand is skipped.
using OperandSink = void (*)(void* context, const TVMFFIObject* operand);
void push_operands(const TVMFFIObject* object, OperandSink sink, void* context);

// Meets the objects of `stack` and, through the common expression kinds,
// their operands, each object several parents hold once; variables and
// literals are passed over. `in_place` is told each node of those kinds
// before its operands, `other` each object of any other kind (whose
// contents it walks itself); either stops the walk by answering true.
// True when the walk was stopped.
using MeetObject = bool (*)(void* context, const TVMFFIObject* object);
bool walk_operands(std::vector<const TVMFFIObject*> stack, MeetObject in_place, MeetObject other, void* context);

}  // namespace tvm::ir

#endif  // TALVEX_TVM_IR_OPERANDS_H_
