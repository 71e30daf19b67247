// The operands of the common expression kinds, read from their fields in
// place: what a walk that meets every operand of an index or a value needs,
// at a fraction of the structural framework's cost per node. Types, spans,
// operators and a load's buffer are not operands.
#ifndef TALVEX_TVM_IR_OPERANDS_H_
#define TALVEX_TVM_IR_OPERANDS_H_

#include <cstdint>
#include <vector>

#include "ffi/c_api.h"

namespace tvm::ir {

// How a walk meets an object of a type index.
enum class OperandForm : uint8_t {
  kLeaf,      // a variable or a literal: no operands
  kInPlace,   // binary and unary operations, casts, selects, loads, calls
  kOther,     // anything else: through the structural framework
};
OperandForm operand_form(int32_t type_index);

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
