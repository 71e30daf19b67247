/*
 * Recognizes calls of two operators and reads them without emitting any code. Both readers go
 * through arguments_of, which keeps three outcomes apart: the callee's name could not be read, the
 * expression is something else, or the wanted call was found. Callers therefore test for failure
 * first and for an empty optional second.
 */
#include "frontend/emit/pure.h"

#include "frontend/analyze/buffers.h"
#include "frontend/analyze/util.h"
#include "tvm/ir/call.h"

namespace frontend::emit::pure {
namespace {

using analyze::Failure;
using analyze::Result;

// The call's arguments when it is a call of the operator `op_name`.
Result<std::optional<tvm_ffi::TypedArray<tvm::ir::Expr>>> arguments_of(
    const tvm_ffi::ObjectRef& expr, std::string_view op_name) {
  using Arguments = std::optional<tvm_ffi::TypedArray<tvm::ir::Expr>>;
  Result<std::optional<std::string>> name = analyze::call_op_name(expr);
  if (!name.ok()) return std::move(name).failure();
  // An absent name compares unequal to any op_name, so the unchecked cast below is reached only
  // after the name has matched.
  if (name.value() != op_name) return Arguments();
  return Arguments(tvm::ir::Call::unchecked(expr)->args);
}

}  // namespace

Result<std::optional<ConditionalOperands>> conditional_operands(const tvm_ffi::ObjectRef& expr) {
  auto args = arguments_of(expr, "prim.if_then_else");
  if (!args.ok()) return std::move(args).failure();
  if (!args.value()) return std::optional<ConditionalOperands>();
  const tvm_ffi::TypedArray<tvm::ir::Expr>& operands = *args.value();
  // The operator already matched, so a wrong count is a failure rather than none; past this test
  // the three reads are in range.
  if (operands.size() != 3) {
    return Failure::not_covered("malformed if_then_else in a static launch extent");
  }
  return std::optional<ConditionalOperands>(
      ConditionalOperands{operands[0], operands[1], operands[2]});
}

Result<std::optional<std::string>> source_text(const tvm_ffi::ObjectRef& expr) {
  auto args = arguments_of(expr, "vura.address_of");
  if (!args.ok()) return std::move(args).failure();
  if (!args.value() || args.value()->size() != 1) return std::optional<std::string>();
  tvm::ir::Expr operand = (*args.value())[0];
  if (!tvm::ir::is_kind(operand.type_index(), tvm::ir::Kind::TensorLoad)) {
    return std::optional<std::string>();
  }
  Result<std::string> printed = analyze::repr_text(operand);
  if (!printed.ok()) return std::move(printed).failure();
  return std::optional<std::string>("T.address_of(" + printed.value() + ")");
}

}  // namespace frontend::emit::pure
