// Integer sets ("ir.IntSet" and the host's kinds derived from it): handles
// that only go back to the host's analyzer functions.
#ifndef TALVEX_TVM_IR_SERVICES_H_
#define TALVEX_TVM_IR_SERVICES_H_

#include "tvm/ir/node.h"
#include "tvm/ir/typed.h"

namespace tvm::ir {

struct IntSetObj {
  TALVEX_IR_PAYLOAD(IntSet)
  TVMFFIObject header;
};

class IntSet : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(IntSet, tvm_ffi::ObjectRef)
  // The set of the integers from `min` to `max`, both included
  // ("sym.intset_interval"); the bounds are released after the call.
  static IntSet interval(PrimExpr min, PrimExpr max);
  // The set's greatest value ("sym.IntervalSetGetMax").
  PrimExpr maximum() const;
};

}  // namespace tvm::ir

#endif  // TALVEX_TVM_IR_SERVICES_H_
