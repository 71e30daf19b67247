/*
 * Answers small questions about decoded operands with texts, optional values or a Failure that the
 * caller passes on. The functions do not depend on each other's results and share just the
 * constant marker table, so they may be called in any order. Where a dtype or an operand has to be
 * read first, a failure of that read is returned as it came, before any refusal worded here.
 */
#include "frontend/emit/tcgen05/raw_tcgen.h"

#include <algorithm>
#include <vector>

#include "frontend/analyze/base/util.h"
#include "frontend/quote.h"

namespace frontend::emit::raw_tcgen {
namespace {

using analyze::Failure;
using analyze::Result;

struct RegisterMarker {
  std::string_view scalar_type;
  std::string_view marker;
};
// Matched by exact text, so a scalar type without a row yields no marker rather than an error.
constexpr RegisterMarker kRegisterMarkers[] = {
    {"i8", "I8"},   {"u8", "U8"},   {"i16", "I16"}, {"u16", "U16"},
    {"i32", "I32"}, {"u32", "U32"}, {"i64", "I64"}, {"u64", "U64"},
};

}  // namespace

std::string unmodeled_target(std::string_view op) { return "call:" + std::string(op); }

std::optional<Failure> require_operand_dtype(std::string_view op, std::string_view operand,
                                             const tvm_ffi::ObjectRef& expr,
                                             std::span<const std::string_view> allowed) {
  Result<std::string> dtype = analyze::dtype_of(expr);
  if (!dtype.ok()) return std::move(dtype).failure();
  if (std::find(allowed.begin(), allowed.end(), dtype.value()) != allowed.end()) return std::nullopt;
  // The message builder is given owned strings, so the views in `allowed` are copied, and just on
  // this failing path.
  return Failure::unsupported(std::string(op) + "." + std::string(operand) + " must have dtype in " +
                              quoted_list(std::vector<std::string>(allowed.begin(), allowed.end())) + ", got " +
                              dtype.value());
}

Failure sink_lane(std::string_view op, std::string_view operand) {
  return Failure::host("ValueError", std::string(op) + "." + std::string(operand) + " sunk lane has no dtype");
}

Result<std::optional<tvm::ir::Expr>> optional_operand(const decode::DecodedPtx& ptx, std::string_view name) {
  // Presence is tested first, so absence becomes an empty optional while an operand that is
  // present but cannot be read as a scalar is still a failure.
  if (!ptx.has_operand(name)) return std::optional<tvm::ir::Expr>();
  Result<tvm::ir::Expr> operand = ptx.scalar_operand(name);
  if (!operand.ok()) return std::move(operand).failure();
  return std::optional<tvm::ir::Expr>(std::move(operand).value());
}

std::optional<std::string_view> v2_register_marker(std::string_view scalar_type) {
  for (const RegisterMarker& row : kRegisterMarkers) {
    if (row.scalar_type == scalar_type) return row.marker;
  }
  return std::nullopt;
}

}  // namespace frontend::emit::raw_tcgen
