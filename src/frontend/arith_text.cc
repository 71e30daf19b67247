/*
 * Renders scalar operations as Rust source text, using tables that map an operation kind to a
 * family, a method name and a float class. The form functions decide whether a kind is supported
 * for a type, and the render functions call them first and then pick a text shape from the family.
 * Operands arrive as finished text with their bracket nesting depth, and each result carries its
 * own depth so that larger expressions can be built from it without rescanning. Results also carry
 * a flag for integer division or remainder.
 */
#include "frontend/arith_text.h"

#include "ffi/error.h"
#include "frontend/tables.h"

namespace frontend::tables {
namespace {

using analyze::Failure;

// The semantics are listed as family, method, float class. The renderers compare these strings
// literally, so a new family or class needs a branch there as well as a row here.
struct SemanticsRow {
  std::string_view kind;
  BinarySemantics semantics;
};
// An empty float class means the kind has no float form. Div and FloorDiv share the method "div"
// and differ by family: for -7 and 2, the checked form truncates to -3 and the floor form gives
// -4.
constexpr SemanticsRow kSemantics[] = {
    {"Add", {"wrapping", "add", "operator"}},
    {"Sub", {"wrapping", "sub", "operator"}},
    {"Mul", {"wrapping", "mul", "operator"}},
    {"Div", {"checked", "div", "operator"}},
    {"Mod", {"checked", "rem", std::nullopt}},
    {"Min", {"minmax", "min", "minmax"}},
    {"Max", {"minmax", "max", "minmax"}},
    {"FloorDiv", {"floor", "div", std::nullopt}},
    {"FloorMod", {"floor", "rem", std::nullopt}},
};

// The operand count is part of the lookup key, and `between` is read only for rows with two
// operands.
struct BitwiseRow {
  std::string_view operation;
  size_t operands;
  std::string_view before, between, after;  // before + A [+ between + B] + after
};
// Rust's wrapping shifts take a u32 amount, hence the cast, and mask it to the bit width: shifting
// an i32 by 33 shifts by 1. The amount has its own brackets so that the cast covers the whole
// operand.
constexpr BitwiseRow kBitwise[] = {
    {"bitwise_and", 2, "(", ") & (", ")"},
    {"bitwise_or", 2, "(", ") | (", ")"},
    {"bitwise_xor", 2, "(", ") ^ (", ")"},
    {"shift_left", 2, "(", ").wrapping_shl((", ") as u32)"},
    {"shift_right", 2, "(", ").wrapping_shr((", ") as u32)"},
    {"bitwise_not", 1, "!(", "", ")"},
};

struct OperatorSymbol {
  std::string_view method;
  std::string_view symbol;
};
// Keyed by method, not by kind. float_binary_form also uses this list to decide which operator
// kinds are admitted.
constexpr OperatorSymbol kFloatOperators[] = {
    {"add", "+"}, {"sub", "-"}, {"mul", "*"}, {"div", "/"},
};

// Anything other than "div" reads as a remainder, so it is meant only for methods of the dividing
// families.
std::string_view noun(std::string_view method) { return method == "div" ? "division" : "remainder"; }

Failure needs_integer(std::string_view kind) {
  return Failure::unsupported(std::string(kind) + " currently requires an integer dtype");
}

std::string paren(std::string_view text) { return "(" + std::string(text) + ")"; }

uint32_t deeper(uint32_t a, uint32_t b) { return a > b ? a : b; }

// "(lhs)<middle>(rhs)", the form of most operations, in one allocation;
// `middle` and `method` hold no bracket.
OperationText wrapped_pair(OperandText lhs, std::string_view middle, std::string_view method, OperandText rhs) {
  std::string text;
  // The 4 counts the two pairs of brackets added around the operands.
  text.reserve(lhs.text.size() + middle.size() + method.size() + rhs.text.size() + 4);
  text.append(1, '(').append(lhs.text).append(1, ')').append(middle).append(method);
  text.append(1, '(').append(rhs.text).append(1, ')');
  // The operands stand side by side, so only the deeper one counts, plus one for its new brackets:
  // depths 0 and 2 give 3. The division flag starts false, and a caller rendering an integer
  // division must set it.
  return OperationText{std::move(text), false, deeper(lhs.nesting, rhs.nesting) + 1};
}

// "(lhs).checked_<method>(rhs).ok_or_else(|| <error>)?": the error's call
// stands two deep.
OperationText checked_text(OperandText lhs, OperandText rhs, std::string_view method,
                           std::string_view error_context, std::string_view message) {
  return OperationText{paren(lhs.text) + ".checked_" + std::string(method) + paren(rhs.text) + ".ok_or_else(|| " +
                           error_expression(message, error_context) + ")?",
                       true, deeper(deeper(lhs.nesting, rhs.nesting) + 1, 2)};
}

// "floor_<method>_i64((lhs) as i64, (rhs) as i64)" and its error, whose
// host-side form stands three deep; cast back in parentheses to a narrower
// type.
OperationText signed_floor_text(OperandText lhs, OperandText rhs, std::string_view method,
                                std::string_view rust_type, std::string_view error_context,
                                std::optional<std::string_view> message) {
  std::string call = std::string(method == "div" ? "floor_div_i64" : "floor_mod_i64") + "((" +
                     std::string(lhs.text) + ") as i64, (" + std::string(rhs.text) + ") as i64)";
  // One level for the call and one for the brackets under each cast.
  uint32_t nesting = deeper(lhs.nesting, rhs.nesting) + 2;
  // In the engine context the helper's own error is passed on unchanged, so `message` has no
  // effect there.
  if (error_context == "engine") {
    call += "?";
  } else {
    std::string text = message ? std::string(*message)
                               : "invalid signed floor " + std::string(noun(method));
    // The message is an argument of format! and not part of the format string, so braces inside it
    // are printed and not read as placeholders.
    call += ".map_err(|error| PyValueError::new_err(format!(" + json_string("{}: {}") + ", " +
            json_string(text) + ", error)))?";
    nesting = deeper(nesting, 3);
  }
  if (rust_type == "i64") return OperationText{std::move(call), true, nesting};
  // The brackets keep the cast applied to the unwrapped result and add one more level of nesting.
  return OperationText{paren(call) + " as " + std::string(rust_type), true, nesting + 1};
}

}  // namespace

// A kind without a row is reported as unsupported, not thrown, so callers must test the result
// before using it.
analyze::Result<BinarySemantics> integer_binary_semantics(std::string_view kind) {
  for (const SemanticsRow& row : kSemantics) {
    if (row.kind == kind) return row.semantics;
  }
  return Failure::unsupported("integer expression operation " + std::string(kind) +
                              " is not registered");
}

// Only "python" selects the host exception; any other context gives the engine error. The message
// is quoted and escaped by json_string.
std::string error_expression(std::string_view message, std::string_view error_context) {
  if (error_context == "python") return "PyValueError::new_err(" + json_string(message) + ")";
  return "EngineError::message(" + json_string(message) + ")";
}

// A wrong operand count is treated like an unknown operation and ends in the throw, unlike the
// arithmetic renderers, which return a Failure for an unknown kind.
OperationText render_bitwise(std::string_view operation, std::span<const OperandText> operands) {
  for (const BitwiseRow& row : kBitwise) {
    if (row.operation != operation || row.operands != operands.size()) continue;
    // The glue's brackets counted as it is written, each operand's nesting
    // added where it stands.
    uint32_t depth = 0;
    // For shift_left with operands of depth 0 and 1, the opening piece reaches depth 1, the middle
    // closes it and opens two, and the second operand counts as 2 + 1, giving 3.
    uint32_t nesting = 0;
    auto glue = [&](std::string_view piece) {
      for (char c : piece) {
        if (c == '(') nesting = deeper(nesting, ++depth);
        if (c == ')') --depth;
      }
    };
    auto operand = [&](const OperandText& o) { nesting = deeper(nesting, depth + o.nesting); };
    std::string text = std::string(row.before);
    glue(row.before);
    text += operands[0].text;
    operand(operands[0]);
    if (row.operands == 2) {
      text += row.between;
      glue(row.between);
      text += operands[1].text;
      operand(operands[1]);
    }
    // The closing piece holds no opening bracket in any row, so it cannot raise the nesting and is
    // not counted.
    return OperationText{text + std::string(row.after), false, nesting};
  }
  throw tvm_ffi::Error("RuntimeError",
                       "expected decoded scalar bitwise operands for " + std::string(operation));
}

// The type is tested first, so an unknown kind with a non-integer type gets the dtype message.
analyze::Result<BinarySemantics> integer_binary_form(std::string_view kind, std::string_view rust_type) {
  if (!is_integer_rust_type(rust_type)) return needs_integer(kind);
  return integer_binary_semantics(kind);
}

// True for the kinds Div, Mod, FloorDiv and FloorMod.
bool integer_binary_divides(const BinarySemantics& semantics) {
  return semantics.family == "checked" || semantics.family == "floor";
}

analyze::Result<OperationText> render_integer_binary(std::string_view kind, OperandText lhs, OperandText rhs,
                                                     std::string_view rust_type,
                                                     bool truncate_signed_floor,
                                                     std::string_view error_context,
                                                     std::optional<std::string_view> message) {
  analyze::Result<BinarySemantics> found = integer_binary_form(kind, rust_type);
  if (!found.ok()) return std::move(found).failure();
  const BinarySemantics& s = found.value();
  if (s.family == "minmax") return wrapped_pair(lhs, ".", s.method, rhs);
  if (s.family == "wrapping") return wrapped_pair(lhs, ".wrapping_", s.method, rhs);
  if (s.family == "checked") {
    // The fallback must be a named string: value_or returns a view into it, which has to stay
    // valid while checked_text copies the message.
    std::string fallback = "invalid truncating " + std::string(noun(s.method));
    return checked_text(lhs, rhs, s.method, error_context, message.value_or(fallback));
  }
  // "floor"
  if (!rust_type.starts_with("i")) {
    std::string fallback = "invalid unsigned floor " + std::string(noun(s.method));
    return checked_text(lhs, rhs, s.method, error_context, message.value_or(fallback));
  }
  // The caller asks for Rust's plain operator here, which matches floor only when the division is
  // exact or the operands have the same sign: -7 / 2 gives -3, not -4. No error text is attached,
  // so `message` and `error_context` go unused.
  if (truncate_signed_floor) {
    OperationText text = wrapped_pair(lhs, s.method == "div" ? " / " : " % ", "", rhs);
    text.divides = true;
    return text;
  }
  return signed_floor_text(lhs, rhs, s.method, rust_type, error_context, message);
}

// Decides the float form without rendering it. Mod, FloorDiv and FloorMod have no float class and
// end in the integer-dtype refusal.
analyze::Result<BinarySemantics> float_binary_form(std::string_view kind) {
  analyze::Result<BinarySemantics> found = integer_binary_semantics(kind);
  if (!found.ok()) return found;
  const BinarySemantics& s = found.value();
  if (s.float_class == "minmax") return found;
  if (s.float_class == "operator") {
    for (const OperatorSymbol& op : kFloatOperators) {
      if (op.method == s.method) return found;
    }
  }
  return needs_integer(kind);
}

analyze::Result<OperationText> render_float_binary(std::string_view kind, OperandText lhs, OperandText rhs,
                                                   std::string_view rust_type) {
  analyze::Result<BinarySemantics> found = float_binary_form(kind);
  if (!found.ok()) return std::move(found).failure();
  const BinarySemantics& s = found.value();
  if (s.float_class == "minmax") {
    // f32 minimum and maximum go through a named helper instead of the Rust method. The operands
    // are separate arguments there and need no brackets of their own, so the call adds a single
    // level.
    if (rust_type == "f32") {
      return OperationText{"cuda_f32_" + std::string(s.method) + "(" + std::string(lhs.text) + ", " +
                               std::string(rhs.text) + ")",
                           false, deeper(lhs.nesting, rhs.nesting) + 1};
    }
    return wrapped_pair(lhs, ".", s.method, rhs);
  }
  // Always found, since float_binary_form admits an operator kind only if its method is in this
  // table.
  std::string_view symbol;
  for (const OperatorSymbol& op : kFloatOperators) {
    if (op.method == s.method) symbol = op.symbol;
  }
  std::string spaced;
  spaced.append(1, ' ').append(symbol).append(1, ' ');
  // The division flag stays false even for "/", because float division by zero in Rust yields an
  // infinity or NaN and does not panic.
  return wrapped_pair(lhs, spaced, "", rhs);
}

}  // namespace frontend::tables

