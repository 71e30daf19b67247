/*
 * Builds `For` loops and keeps their bounds in the loop variable's dtype. with_metadata is the
 * checked path, and new_ calls it for a serial loop without step or annotations; it relies on the
 * two stmt helpers, one testing that an operand is a scalar integer and the other fitting a bound
 * to the loop type. copy_with and rebuilt start from an existing loop and allocate without those
 * checks, so their callers must supply operands whose dtypes already agree.
 */
#include "tvm/vura/loops.h"

#include <string>

#include "ffi/error.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/narrow.h"
#include "tvm/prim/semantic.h"

namespace tvm::vura {

For For::with_metadata(ir::Expr loop_var, ir::Expr min, ir::Expr extent, int32_t kind, Stmt body,
                       std::optional<IterVar> thread_binding, tvm_ffi::Map annotations,
                       std::optional<ir::Expr> step, const ir::OptionalRef<ir::Span>& span) {
  // The dtype returned here is the reference to which min, extent and step are fitted.
  tvm_ffi::DataType loop_type = stmt::require_scalar_integer(loop_var, "loop_var");
  // Both kinds are tested before either bound is fitted, so a floating-point extent is reported
  // ahead of a dtype mismatch in min.
  stmt::require_scalar_integer(min, "min");
  stmt::require_scalar_integer(extent, "extent");
  ir::PrimExpr checked_min = stmt::normalize_loop_bound(min, loop_type, "min");
  ir::PrimExpr checked_extent = stmt::normalize_loop_bound(extent, loop_type, "extent");
  std::optional<ir::PrimExpr> checked_step;
  // An absent step stays absent: it is stored as an empty reference, not as a literal 1.
  if (step) {
    stmt::require_scalar_integer(*step, "step");
    checked_step = stmt::normalize_loop_bound(*step, loop_type, "step");
  }
  // Until this point loop_var may be any integer expression; a sum, for instance, passes the dtype
  // test and is refused here for not being a variable.
  ir::PrimVar checked_var = ir::narrow<ir::PrimVar>(loop_var);
  return ir::make_node<For>(span, std::move(checked_var), std::move(checked_min),
                            std::move(checked_extent), kind, std::move(body),
                            ir::OptionalRef<IterVar>(std::move(thread_binding)),
                            std::move(annotations),
                            ir::OptionalRef<ir::PrimExpr>(std::move(checked_step)));
}

For For::new_(ir::Expr loop_var, ir::Expr min, ir::Expr extent, Stmt body) {
  return with_metadata(std::move(loop_var), std::move(min), std::move(extent), SERIAL,
                       std::move(body), std::nullopt, tvm_ffi::Map(), std::nullopt, std::nullopt);
}

For For::copy_with(const For& loop, ir::PrimVar loop_var, ir::PrimExpr min, ir::PrimExpr extent,
                   Stmt body) {
  return ir::make_node<For>(loop->span, std::move(loop_var), std::move(min), std::move(extent),
                            loop->kind, std::move(body), loop->thread_binding, loop->annotations,
                            loop->step);
}

For For::rebuilt(const For& loop, ir::PrimExpr min, ir::PrimExpr extent,
                 ir::OptionalRef<ir::PrimExpr> step, Stmt body) {
  // Compares object identity, not structure: an equal but newly made extent still causes a new
  // node. Returning the same loop lets a caller detect that nothing changed.
  if (min.same_as(loop->min) && extent.same_as(loop->extent) &&
      step.ref().same_as(loop->step.ref()) && body.same_as(loop->body)) {
    return loop;
  }
  return ir::make_node<For>(loop->span, loop->loop_var, std::move(min), std::move(extent),
                            loop->kind, std::move(body), loop->thread_binding, loop->annotations,
                            std::move(step));
}

}  // namespace tvm::vura

namespace tvm::vura::stmt {

tvm_ffi::DataType require_scalar_integer(const ir::Expr& expr, std::string_view role) {
  tvm_ffi::DataType dtype = prim::semantic::primitive_type(expr, role)->dtype;
  // Signed and unsigned integers of any width pass, while a vector such as int32x4 fails on its
  // lanes.
  if (dtype.lanes() != 1 || (dtype.code() != kDLInt && dtype.code() != kDLUInt)) {
    throw tvm_ffi::Error("TypeError", "TIR For nodes require a scalar integer " + std::string(role));
  }
  return dtype;
}

ir::PrimExpr normalize_loop_bound(const ir::Expr& expr, tvm_ffi::DataType loop_type,
                                  std::string_view role) {
  tvm_ffi::DataType dtype = prim::semantic::primitive_type(expr, role)->dtype;
  // Matching bounds are returned as the same object, which preserves identity and span.
  if (dtype == loop_type) return ir::PrimExpr::unchecked(expr);
  // Literals are the one case that is converted: an int64 literal 16 under an int32 loop variable
  // becomes a new int32 literal 16, without the old span being passed on.
  if (expr.type_index() == ir::IntImmObj::type_index()) {
    int64_t value = static_cast<const ir::IntImmObj*>(expr.get())->value_i64();
    return ir::PrimExpr::unchecked(ir::IntImm::from_dtype(loop_type, value));
  }
  // No cast is inserted for other expressions, so both directions fail and only the message
  // differs: an int64 bound under an int32 variable is reported as too wide, while an int16 or
  // uint32 one gets the same-dtype error below.
  if (dtype.bits() > loop_type.bits()) {
    throw tvm_ffi::Error("TypeError", "loop variable dtype is narrower than " + std::string(role));
  }
  throw tvm_ffi::Error("TypeError",
                       "loop variable and " + std::string(role) + " must have the same dtype");
}

}  // namespace tvm::vura::stmt
