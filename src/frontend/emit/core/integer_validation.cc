/*
 * Checks an integer expression by walking it from the root down, testing each node's dtype before
 * its kind. Literals and available variables end a branch, a cast continues into its operand, and
 * a binary operation checks its left operand and then its right. The first failure stops the walk
 * and is returned unchanged, so a fault on the left hides one on the right.
 */
#include "frontend/emit/core/integer_validation.h"

#include <algorithm>
#include <string>

#include "frontend/analyze/base/node_kind.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/static_eval.h"
#include "frontend/quote.h"
#include "support/stack_guard.h"
#include "tvm/prim/cast_select_let.h"

namespace frontend::emit {
namespace {

using analyze::Failure;

constexpr std::string_view kIntegerOperations[] = {
    "Add", "Sub", "Mul", "Div", "Mod", "Min", "Max", "FloorDiv", "FloorMod",
};

}  // namespace

std::optional<Failure> validate_integer_expression(
    const tvm_ffi::ObjectRef& expr,
    const std::function<bool(const tvm_ffi::ObjectRef&)>& is_available, std::string_view label) {
  // The recursive calls below go through the public function, so each nesting level enters this
  // guard again.
  return support::guard_recursion([&]() -> std::optional<Failure> {
    std::string kind(analyze::kind(expr).value_or(""));
    std::string dtype = analyze::prim_dtype_text(expr);
    // Runs at each level, so an integer cast of a float variable passes here itself but fails on
    // its operand.
    if (!dtype.starts_with("int") && !dtype.starts_with("uint")) {
      return Failure::unsupported(std::string(label) + " must be an integer expression, got dtype " +
                                  frontend::quoted(dtype));
    }
    if (kind == "Var") {
      if (is_available(expr)) return std::nullopt;
      analyze::Result<std::string> printed = analyze::repr_text(expr);
      if (!printed.ok()) return std::move(printed).failure();
      return Failure::unsupported(std::string(label) + " references an unavailable scalar variable " +
                                  printed.value());
    }
    if (kind == "IntImm") return std::nullopt;
    if (kind == "Cast") {
      return validate_integer_expression(tvm::prim::Cast::unchecked(expr)->value, is_available, label);
    }
    auto operands = analyze::topology_operands(expr);
    bool integer_operation = std::find(std::begin(kIntegerOperations), std::end(kIntegerOperations),
                                       kind) != std::end(kIntegerOperations);
    // Both tests are needed: the name must be listed, and `operands` must hold a pair before it is
    // dereferenced below.
    if (!integer_operation || !operands) {
      return Failure::unsupported(std::string(label) + " uses unsupported integer operation " + kind);
    }
    if (auto failure = validate_integer_expression(operands->first, is_available, label)) {
      return failure;
    }
    return validate_integer_expression(operands->second, is_available, label);
  });
}

}  // namespace frontend::emit
