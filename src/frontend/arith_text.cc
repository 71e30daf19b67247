#include "frontend/arith_text.h"

#include "ffi/error.h"
#include "frontend/tables.h"

namespace frontend::tables {
namespace {

using analyze::Failure;

struct SemanticsRow {
  std::string_view kind;
  BinarySemantics semantics;
};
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

struct BitwiseRow {
  std::string_view operation;
  size_t operands;
  std::string_view before, between, after;  // before + A [+ between + B] + after
};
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
constexpr OperatorSymbol kFloatOperators[] = {
    {"add", "+"}, {"sub", "-"}, {"mul", "*"}, {"div", "/"},
};

std::string_view noun(std::string_view method) { return method == "div" ? "division" : "remainder"; }

Failure needs_integer(std::string_view kind) {
  return Failure::unsupported(std::string(kind) + " currently requires an integer dtype");
}

std::string paren(std::string_view text) { return "(" + std::string(text) + ")"; }

// "(lhs)<middle>(rhs)", the form of most operations, in one allocation.
std::string wrapped_pair(std::string_view lhs, std::string_view middle, std::string_view method, std::string_view rhs) {
  std::string text;
  text.reserve(lhs.size() + middle.size() + method.size() + rhs.size() + 4);
  text.append(1, '(').append(lhs).append(1, ')').append(middle).append(method);
  text.append(1, '(').append(rhs).append(1, ')');
  return text;
}

std::string checked_text(std::string_view lhs, std::string_view rhs, std::string_view method,
                         std::string_view error_context, std::string_view message) {
  return paren(lhs) + ".checked_" + std::string(method) + paren(rhs) + ".ok_or_else(|| " +
         error_expression(message, error_context) + ")?";
}

std::string signed_floor_text(std::string_view lhs, std::string_view rhs,
                              std::string_view method, std::string_view rust_type,
                              std::string_view error_context,
                              std::optional<std::string_view> message) {
  std::string call = std::string(method == "div" ? "floor_div_i64" : "floor_mod_i64") + "((" +
                     std::string(lhs) + ") as i64, (" + std::string(rhs) + ") as i64)";
  if (error_context == "engine") {
    call += "?";
  } else {
    std::string text = message ? std::string(*message)
                               : "invalid signed floor " + std::string(noun(method));
    call += ".map_err(|error| PyValueError::new_err(format!(" + json_string("{}: {}") + ", " +
            json_string(text) + ", error)))?";
  }
  if (rust_type == "i64") return call;
  return paren(call) + " as " + std::string(rust_type);
}

}  // namespace

analyze::Result<BinarySemantics> integer_binary_semantics(std::string_view kind) {
  for (const SemanticsRow& row : kSemantics) {
    if (row.kind == kind) return row.semantics;
  }
  return Failure::unsupported("integer expression operation " + std::string(kind) +
                              " is not registered");
}

std::string error_expression(std::string_view message, std::string_view error_context) {
  if (error_context == "python") return "PyValueError::new_err(" + json_string(message) + ")";
  return "EngineError::message(" + json_string(message) + ")";
}

std::string render_bitwise(std::string_view operation, std::span<const std::string> operands) {
  for (const BitwiseRow& row : kBitwise) {
    if (row.operation != operation || row.operands != operands.size()) continue;
    std::string text = std::string(row.before) + operands[0];
    if (row.operands == 2) text += std::string(row.between) + operands[1];
    return text + std::string(row.after);
  }
  throw tvm_ffi::Error("RuntimeError",
                       "expected decoded scalar bitwise operands for " + std::string(operation));
}

analyze::Result<BinarySemantics> integer_binary_form(std::string_view kind, std::string_view rust_type) {
  if (!is_integer_rust_type(rust_type)) return needs_integer(kind);
  return integer_binary_semantics(kind);
}

bool integer_binary_divides(const BinarySemantics& semantics) {
  return semantics.family == "checked" || semantics.family == "floor";
}

analyze::Result<IntegerText> render_integer_binary(std::string_view kind, std::string_view lhs,
                                                   std::string_view rhs,
                                                   std::string_view rust_type,
                                                   bool truncate_signed_floor,
                                                   std::string_view error_context,
                                                   std::optional<std::string_view> message) {
  analyze::Result<BinarySemantics> found = integer_binary_form(kind, rust_type);
  if (!found.ok()) return std::move(found).failure();
  const BinarySemantics& s = found.value();
  if (s.family == "minmax") return IntegerText{wrapped_pair(lhs, ".", s.method, rhs), false};
  if (s.family == "wrapping") return IntegerText{wrapped_pair(lhs, ".wrapping_", s.method, rhs), false};
  if (s.family == "checked") {
    std::string fallback = "invalid truncating " + std::string(noun(s.method));
    return IntegerText{checked_text(lhs, rhs, s.method, error_context, message.value_or(fallback)),
                       true};
  }
  // "floor"
  if (!rust_type.starts_with("i")) {
    std::string fallback = "invalid unsigned floor " + std::string(noun(s.method));
    return IntegerText{checked_text(lhs, rhs, s.method, error_context, message.value_or(fallback)),
                       true};
  }
  if (truncate_signed_floor) {
    return IntegerText{paren(lhs) + (s.method == "div" ? " / " : " % ") + paren(rhs), true};
  }
  return IntegerText{signed_floor_text(lhs, rhs, s.method, rust_type, error_context, message),
                     true};
}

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

analyze::Result<std::string> render_float_binary(std::string_view kind, std::string_view lhs,
                                                 std::string_view rhs,
                                                 std::string_view rust_type) {
  analyze::Result<BinarySemantics> found = float_binary_form(kind);
  if (!found.ok()) return std::move(found).failure();
  const BinarySemantics& s = found.value();
  if (s.float_class == "minmax") {
    if (rust_type == "f32") {
      return "cuda_f32_" + std::string(s.method) + "(" + std::string(lhs) + ", " +
             std::string(rhs) + ")";
    }
    return wrapped_pair(lhs, ".", s.method, rhs);
  }
  std::string_view symbol;
  for (const OperatorSymbol& op : kFloatOperators) {
    if (op.method == s.method) symbol = op.symbol;
  }
  std::string spaced;
  spaced.append(1, ' ').append(symbol).append(1, ' ');
  return wrapped_pair(lhs, spaced, "", rhs);
}

}  // namespace frontend::tables

