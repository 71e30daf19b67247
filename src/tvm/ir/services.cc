#include "tvm/ir/services.h"

#include "tvm/ir/host_call.h"

namespace tvm::ir {

IntSet IntSet::interval(PrimExpr min, PrimExpr max) {
  static tvm_ffi::GlobalFunction make("sym.intset_interval");
  return call_host<IntSet>(make, min, max);
}

PrimExpr IntSet::maximum() const {
  static tvm_ffi::GlobalFunction get_max("sym.IntervalSetGetMax");
  return call_host<PrimExpr>(get_max, *this);
}

}  // namespace tvm::ir
