// The generated text of two-operand arithmetic and of bitwise operations:
// integer +, -, * wrap; truncating / and % are checked; signed floor
// division and remainder go through the engine's floor_div_i64 /
// floor_mod_i64; floating-point operations use plain operators, with the
// engine's cuda_f32_min / cuda_f32_max for f32. Each text comes with how
// deep its brackets nest, counted from its operands' as it is written
// (emit/core/nesting.h).
#ifndef TALVEX_FRONTEND_ARITH_TEXT_H_
#define TALVEX_FRONTEND_ARITH_TEXT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frontend/analyze/base/failure.h"

namespace frontend::tables {

struct BinarySemantics {
  std::string_view family;  // "wrapping", "checked", "minmax" or "floor"
  std::string_view method;
  std::optional<std::string_view> float_class;  // "operator" or "minmax"
};

// By node kind ("Add", ..., "Max"); Unsupported
// "integer expression operation <kind> is not registered" otherwise.
analyze::Result<BinarySemantics> integer_binary_semantics(std::string_view kind);

// Where the generated code runs: "python" (the module's host-side integer
// code) makes PyValueError::new_err, anything else EngineError::message.
std::string error_expression(std::string_view message, std::string_view error_context);

// An operand's text and how deep its brackets nest.
struct OperandText {
  OperandText(std::string_view text, uint32_t nesting = 0) : text(text), nesting(nesting) {}  // NOLINT
  OperandText(const char* text) : text(text), nesting(0) {}                                  // NOLINT
  std::string_view text;
  uint32_t nesting;
};

struct OperationText {
  std::string text;
  bool divides = false;  // the text divides by the right operand
  uint32_t nesting = 0;  // how deep its brackets nest
};

// `operation` is a decoded bitwise operation ("bitwise_and", "bitwise_or",
// "bitwise_xor", "shift_left", "shift_right" with two operands,
// "bitwise_not" with one); anything else is a RuntimeError.
OperationText render_bitwise(std::string_view operation, std::span<const OperandText> operands);

// The semantics of an integer node of `rust_type`, or the refusal
// `render_integer_binary` gives; what it writes divides when
// `integer_binary_divides`. For a caller that needs the outcome, not the text.
analyze::Result<BinarySemantics> integer_binary_form(std::string_view kind, std::string_view rust_type);
bool integer_binary_divides(const BinarySemantics& semantics);

analyze::Result<OperationText> render_integer_binary(std::string_view kind, OperandText lhs, OperandText rhs,
                                                     std::string_view rust_type,
                                                   bool truncate_signed_floor,
                                                   std::string_view error_context,
                                                   std::optional<std::string_view> message);

// The semantics of a float node, or the refusal `render_float_binary` gives.
analyze::Result<BinarySemantics> float_binary_form(std::string_view kind);

analyze::Result<OperationText> render_float_binary(std::string_view kind, OperandText lhs, OperandText rhs,
                                                   std::string_view rust_type);

}  // namespace frontend::tables

#endif  // TALVEX_FRONTEND_ARITH_TEXT_H_
