// Helpers shared by the passes and the host services they use: literal
// readers and kind tests, sizes, the null handle, a module's name supply,
// host casts and operators, and the leaving of constraint contexts.
#ifndef TALVEX_TVM_TRANSFORM_UTILS_H_
#define TALVEX_TVM_TRANSFORM_UTILS_H_

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ffi/dtype.h"
#include "ffi/function.h"
#include "tvm/ir/expr.h"
#include "tvm/ir/module.h"
#include "tvm/ir/type.h"
#include "tvm/ir/typed.h"
#include "tvm/ir/unique_name_supply.h"
#include "tvm/vura/stmt.h"

namespace tvm::transform::utils {

// The value of an expression that is exactly an "ir.IntImm"; nullopt for
// anything else.
std::optional<int64_t> int_value(const ir::Expr& expr);
// The dtype and value of an expression that is exactly an "ir.IntImm" whose
// type is exactly an "ir.PrimType"; nullopt for anything else.
std::optional<std::pair<tvm_ffi::DataType, int64_t>> int_dtype_and_value(const ir::Expr& expr);
// True for exactly a "vura.Evaluate" of exactly an "ir.IntImm" 0, of any
// dtype: the no-op statement.
bool is_evaluate_zero(const vura::Stmt& stmt);
// True for an "ir.OpaqueExpr" or a kind the host derives from it.
bool is_opaque_expr(const ir::Expr& expr);
bool is_pointer_type(const ir::Type& type);

// (lanes * bits + 7) / 8; the ValueError "scalable vector has no fixed lane
// count" for a scalable vector (negative lanes).
uint64_t storage_bytes(const ir::PrimType& type);

// The null handle for `value` 0: "vura.reinterpret" of a "uint64" literal,
// typed as a pointer to void in the "global" scope.
ir::Expr const_handle(int64_t value);

// A fresh name supply (empty prefix) with every function name of `module`
// reserved, in the module's order.
ir::unique_name_supply::UniqueNameSupply global_name_supply(const ir::IRModule& module);

// The host's cast of `expr` to `type` ("prim._cast"); a result that is not a
// primitive expression is the conversion TypeError.
ir::PrimExpr cast_prim_expr(ir::PrimExpr expr, ir::PrimType type);
// The host operator function `function` ("prim._OpAdd", "prim.bitwise_and",
// ...) of two operands, looked up at each call: a name the host lacks is the
// RuntimeError "Function NAME not found".
ir::PrimExpr binary_op(std::string_view function, ir::PrimExpr lhs, ir::PrimExpr rhs);

// The host's structural equality of two values ("ffi.StructuralEqual" with
// free variables not mapped and no path recorded).
bool structural_equal(tvm_ffi::AnyView a, tvm_ffi::AnyView b);

// Leaves constraint contexts: calls every exit function with no arguments,
// last entered first, even after one of them failed. Then rethrows
// `body_error` when there is one (dropping any exit error), else the first
// exit error, if any.
void finish_constraint_contexts(std::exception_ptr body_error,
                                std::vector<tvm_ffi::Function> exits);

// As above for a body that succeeded: its value comes back unless an exit
// failed, in which case the value is released and the exit error thrown.
template <class T>
T finish_constraint_contexts(T value, std::vector<tvm_ffi::Function> exits) {
  finish_constraint_contexts(std::exception_ptr(), std::move(exits));
  return value;
}

// Runs `body` (no arguments, returning a value), then leaves the contexts
// that `take_exits` hands over, whatever the body's outcome: the body's
// error wins, else the first exit error, else the body's value comes back.
template <class Body, class TakeExits>
std::invoke_result_t<Body&> run_then_leave(Body&& body, TakeExits&& take_exits) {
  std::optional<std::invoke_result_t<Body&>> value;
  std::exception_ptr body_error;
  try {
    value.emplace(body());
  } catch (...) {
    body_error = std::current_exception();
  }
  finish_constraint_contexts(body_error, take_exits());
  return *std::move(value);
}

}  // namespace tvm::transform::utils

#endif  // TALVEX_TVM_TRANSFORM_UTILS_H_
