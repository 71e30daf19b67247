// Reductions and their combiners. Only the host builds them from parts; a
// rewrite allocates a changed copy with make_node, carrying over the fields
// it does not change.
#ifndef TALVEX_TVM_TE_REDUCE_H_
#define TALVEX_TVM_TE_REDUCE_H_

#include "ffi/array.h"
#include "tvm/ir/expr.h"
#include "tvm/ir/var.h"
#include "tvm/vura/iter_var.h"

namespace tvm::te {

// Used as a primitive expression, so `ty` is an "ir.PrimType".
struct ReduceObj : ir::ExprObj {
  TALVEX_IR_PAYLOAD(Reduce)
  tvm_ffi::ObjectRef combiner;  // carried over, never inspected
  tvm_ffi::TypedArray<ir::Expr> source;
  tvm_ffi::TypedArray<ir::Expr> init;
  // Each axis variable is bound to its domain while the reduction is rewritten.
  tvm_ffi::TypedArray<vura::IterVar> axis;
  ir::Expr condition;
  int32_t value_index;  // carried over
};
TALVEX_IR_ASSERT_SIZE(ReduceObj, 88);
TALVEX_IR_ASSERT_FIELD(ReduceObj, combiner, 40);
TALVEX_IR_ASSERT_FIELD(ReduceObj, source, 48);
TALVEX_IR_ASSERT_FIELD(ReduceObj, init, 56);
TALVEX_IR_ASSERT_FIELD(ReduceObj, axis, 64);
TALVEX_IR_ASSERT_FIELD(ReduceObj, condition, 72);
TALVEX_IR_ASSERT_FIELD(ReduceObj, value_index, 80);

class Reduce : public ir::Expr {
  TALVEX_IR_HANDLE(Reduce, ir::Expr)
};

// Not an expression: no type, and the span comes last. The i-th result
// expression pairs with the i-th variable of each variable list.
struct CommReducerObj {
  TALVEX_IR_PAYLOAD(CommReducer)
  TVMFFIObject header;
  tvm_ffi::TypedArray<ir::Var> lhs;
  tvm_ffi::TypedArray<ir::Var> rhs;
  tvm_ffi::TypedArray<ir::Expr> result;
  tvm_ffi::TypedArray<ir::Expr> identity_element;
  ir::OptionalRef<ir::Span> span;
};
TALVEX_IR_ASSERT_SIZE(CommReducerObj, 64);
TALVEX_IR_ASSERT_FIELD(CommReducerObj, lhs, 24);
TALVEX_IR_ASSERT_FIELD(CommReducerObj, rhs, 32);
TALVEX_IR_ASSERT_FIELD(CommReducerObj, result, 40);
TALVEX_IR_ASSERT_FIELD(CommReducerObj, identity_element, 48);
TALVEX_IR_ASSERT_FIELD(CommReducerObj, span, 56);

class CommReducer : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(CommReducer, tvm_ffi::ObjectRef)
};

}  // namespace tvm::te

#endif  // TALVEX_TVM_TE_REDUCE_H_
