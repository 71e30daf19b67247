// Vector expressions: ramps, broadcasts and shuffles.
#ifndef TALVEX_TVM_PRIM_VECTOR_H_
#define TALVEX_TVM_PRIM_VECTOR_H_

#include <cstdint>

#include "ffi/array.h"
#include "tvm/ir/expr.h"
#include "tvm/ir/typed.h"

namespace tvm::prim {

// `lanes` is the canonical lanes expression: the int32 literal n of a fixed
// vector, or vscale() * f (the call on the left) of a scalable one.
struct RampObj : ir::ExprObj {
  TALVEX_IR_PAYLOAD(Ramp)
  ir::PrimExpr base;
  ir::PrimExpr stride;  // of the base's scalar data type
  ir::PrimExpr lanes;
};
TALVEX_IR_ASSERT_SIZE(RampObj, 64);
TALVEX_IR_ASSERT_FIELD(RampObj, base, 40);
TALVEX_IR_ASSERT_FIELD(RampObj, stride, 48);
TALVEX_IR_ASSERT_FIELD(RampObj, lanes, 56);

class Ramp : public ir::Expr {
  TALVEX_IR_HANDLE(Ramp, ir::Expr)
  // Scalar base and stride; a stride of another data type is brought to the
  // base's (a literal re-typed, anything else cast).
  static Ramp with_span(ir::Expr base, ir::Expr stride, ir::Expr lanes,
                        const ir::OptionalRef<ir::Span>& span);
};

struct BroadcastObj : ir::ExprObj {
  TALVEX_IR_PAYLOAD(Broadcast)
  ir::PrimExpr value;
  ir::PrimExpr lanes;  // canonical, as a ramp's
};
TALVEX_IR_ASSERT_SIZE(BroadcastObj, 56);
TALVEX_IR_ASSERT_FIELD(BroadcastObj, value, 40);
TALVEX_IR_ASSERT_FIELD(BroadcastObj, lanes, 48);

class Broadcast : public ir::Expr {
  TALVEX_IR_HANDLE(Broadcast, ir::Expr)
  static Broadcast with_span(ir::Expr value, ir::Expr lanes, const ir::OptionalRef<ir::Span>& span);
};

// One index per result lane, counted over the concatenated input lanes.
struct ShuffleObj : ir::ExprObj {
  TALVEX_IR_PAYLOAD(Shuffle)
  tvm_ffi::TypedArray<ir::PrimExpr> vectors;
  tvm_ffi::TypedArray<ir::Expr> indices;
};
TALVEX_IR_ASSERT_SIZE(ShuffleObj, 56);
TALVEX_IR_ASSERT_FIELD(ShuffleObj, vectors, 40);
TALVEX_IR_ASSERT_FIELD(ShuffleObj, indices, 48);

class Shuffle : public ir::Expr {
  TALVEX_IR_HANDLE(Shuffle, ir::Expr)
  // Fixed-length vectors of one element type; the indices are not examined.
  static Shuffle with_span(tvm_ffi::TypedArray<ir::PrimExpr> vectors,
                           tvm_ffi::TypedArray<ir::Expr> indices,
                           const ir::OptionalRef<ir::Span>& span);
  // The one vector itself, or the shuffle of every lane in order.
  static ir::PrimExpr concat(tvm_ffi::TypedArray<ir::PrimExpr> vectors,
                             const ir::OptionalRef<ir::Span>& span);
  // The lane at `index` (not compared with the lane count) as a scalar.
  static ir::PrimExpr extract_element(ir::PrimExpr vector, int32_t index,
                                      const ir::OptionalRef<ir::Span>& span);
};

}  // namespace tvm::prim

#endif  // TALVEX_TVM_PRIM_VECTOR_H_
