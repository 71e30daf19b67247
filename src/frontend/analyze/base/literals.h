// Reading static integers and strings out of expressions.
#ifndef TALVEX_FRONTEND_ANALYZE_BASE_LITERALS_H_
#define TALVEX_FRONTEND_ANALYZE_BASE_LITERALS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ffi/object.h"
#include "frontend/analyze/base/failure.h"
#include "tvm/analysis/analyzer.h"

namespace frontend::analyze {

// The value of an "ir.IntImm" that fits 64 signed bits; none otherwise. A
// host fault (a RuntimeError) is raised, not taken for "no literal".
std::optional<int64_t> int_imm(const tvm_ffi::ObjectRef& expr);
inline std::optional<int64_t> int_imm_expr(const tvm_ffi::ObjectRef& expr) { return int_imm(expr); }
// The 64-bit value `expr` simplifies to; Unsupported
// "<subject> <requirement>, got <printed expr>" (the expression as given,
// not simplified) when it is no literal of that range, a Host failure when
// the analyzer fails. E.g. subject "Ramp.stride", requirement "must be a
// static integer".
Result<int64_t> static_int(const tvm::analysis::Analyzer& analyzer, const tvm::ir::Expr& expr,
                           std::string_view subject, std::string_view requirement);
// The text of an "ir.StringImm"; Unsupported
// "<subject> must be a static string, got <printed expression>" otherwise.
Result<std::string> static_string(const tvm_ffi::ObjectRef& expr, std::string_view subject);

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_BASE_LITERALS_H_
