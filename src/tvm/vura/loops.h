// Loops. A loop's variable is a scalar integer variable, and its minimum,
// extent and step have exactly the variable's data type: integer literals
// of another type are re-typed when they fit, and nothing else is cast.
#ifndef TALVEX_TVM_VURA_LOOPS_H_
#define TALVEX_TVM_VURA_LOOPS_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "ffi/dtype.h"
#include "ffi/map.h"
#include "tvm/ir/typed.h"
#include "tvm/vura/iter_var.h"
#include "tvm/vura/stmt.h"

namespace tvm::vura {

// The loop kinds the system knows; a loop stores any 32-bit value.
enum LoopKind : int32_t {
  SERIAL = 0,
  PARALLEL = 1,
  VECTORIZED = 2,
  UNROLLED = 3,
  THREAD_BINDING = 4,
};

struct ForObj : StmtObj {
  TALVEX_IR_PAYLOAD(For)
  ir::PrimVar loop_var;
  ir::PrimExpr min;
  ir::PrimExpr extent;
  int32_t kind;
  Stmt body;
  ir::OptionalRef<IterVar> thread_binding;
  tvm_ffi::Map annotations;  // String to Any; empty when there are none
  ir::OptionalRef<ir::PrimExpr> step;
};
TALVEX_IR_ASSERT_SIZE(ForObj, 96);
TALVEX_IR_ASSERT_FIELD(ForObj, loop_var, 32);
TALVEX_IR_ASSERT_FIELD(ForObj, min, 40);
TALVEX_IR_ASSERT_FIELD(ForObj, extent, 48);
TALVEX_IR_ASSERT_FIELD(ForObj, kind, 56);
TALVEX_IR_ASSERT_FIELD(ForObj, body, 64);
TALVEX_IR_ASSERT_FIELD(ForObj, thread_binding, 72);
TALVEX_IR_ASSERT_FIELD(ForObj, annotations, 80);
TALVEX_IR_ASSERT_FIELD(ForObj, step, 88);

class For : public Stmt {
  TALVEX_IR_HANDLE(For, Stmt)
  // The kind, body, binding and annotations are stored unexamined.
  static For with_metadata(ir::Expr loop_var, ir::Expr min, ir::Expr extent, int32_t kind,
                           Stmt body, std::optional<IterVar> thread_binding,
                           tvm_ffi::Map annotations, std::optional<ir::Expr> step,
                           const ir::OptionalRef<ir::Span>& span);
  // A serial loop without annotations, binding, step or span.
  static For new_(ir::Expr loop_var, ir::Expr min, ir::Expr extent, Stmt body);
  // Keeps `loop`'s span, kind, binding, annotations and step; checks nothing.
  static For copy_with(const For& loop, ir::PrimVar loop_var, ir::PrimExpr min,
                       ir::PrimExpr extent, Stmt body);
  // `loop` with new bounds, step and body, keeping the rest; `loop` itself
  // when each is the same object. Checks nothing.
  static For rebuilt(const For& loop, ir::PrimExpr min, ir::PrimExpr extent,
                     ir::OptionalRef<ir::PrimExpr> step, Stmt body);
};

// Only built when a pass rebuilds one field by field.
struct WhileObj : StmtObj {
  TALVEX_IR_PAYLOAD(While)
  ir::PrimExpr condition;
  Stmt body;
};
TALVEX_IR_ASSERT_SIZE(WhileObj, 48);
TALVEX_IR_ASSERT_FIELD(WhileObj, condition, 32);
TALVEX_IR_ASSERT_FIELD(WhileObj, body, 40);

class While : public Stmt {
  TALVEX_IR_HANDLE(While, Stmt)
};

}  // namespace tvm::vura

namespace tvm::vura::stmt {

// The data type of a scalar signed or unsigned integer expression, else the
// TypeError naming `role`.
tvm_ffi::DataType require_scalar_integer(const ir::Expr& expr, std::string_view role);

// `expr` when it has `loop_type`; an integer literal re-typed to it (no
// span) when the value fits; else a TypeError naming `role`.
ir::PrimExpr normalize_loop_bound(const ir::Expr& expr, tvm_ffi::DataType loop_type,
                                  std::string_view role);

}  // namespace tvm::vura::stmt

#endif  // TALVEX_TVM_VURA_LOOPS_H_
