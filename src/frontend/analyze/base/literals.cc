#include "frontend/analyze/base/literals.h"

#include <limits>

#include "frontend/analyze/base/util.h"
#include "frontend/tvm_compat.h"
#include "tvm/ir/literal.h"

namespace frontend::analyze {
namespace {

using tvm::ir::Kind;

// The literal's value when it fits 64 signed bits. A value that does not
// convert is no literal here; a runtime that cannot read the value at all is
// a host fault and goes on to the caller.
std::optional<int64_t> fitting_value(const tvm::ir::IntImm& literal) {
  try {
    return tvm_compat::int_value(literal);
  } catch (const tvm_ffi::Error& e) {
    if (e.kind() == "RuntimeError") throw;
    return std::nullopt;
  }
}

}  // namespace

std::optional<int64_t> int_imm(const tvm_ffi::ObjectRef& expr) {
  if (!expr || !tvm::ir::is_kind(expr.type_index(), Kind::IntImm)) return std::nullopt;
  return fitting_value(tvm::ir::IntImm::unchecked(expr));
}

Result<int64_t> static_int(const tvm::analysis::Analyzer& analyzer, const tvm::ir::Expr& expr,
                           std::string_view subject, std::string_view requirement) {
  Result<tvm::ir::PrimExpr> simplified = catch_host([&] { return analyzer.simplify(expr); });
  if (!simplified.ok()) return std::move(simplified).failure();
  if (std::optional<int64_t> value = int_imm(simplified.value())) return *value;
  Result<std::string> printed = repr_text(expr);
  if (!printed.ok()) return std::move(printed).failure();
  return Failure::unsupported(std::string(subject) + " " + std::string(requirement) + ", got " +
                              printed.value());
}

Result<std::string> static_string(const tvm_ffi::ObjectRef& expr, std::string_view subject) {
  if (expr && tvm::ir::is_kind(expr.type_index(), Kind::StringImm)) {
    return tvm::ir::StringImm::unchecked(expr)->value.str();
  }
  Result<std::string> printed = repr_text(expr);
  if (!printed.ok()) return printed;
  return Failure::unsupported(std::string(subject) + " must be a static string, got " +
                              printed.value());
}

}  // namespace frontend::analyze
