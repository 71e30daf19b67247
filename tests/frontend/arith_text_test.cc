// Generated arithmetic and bitwise text.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "frontend/arith_text.h"
#include "host_values.h"

namespace arith_text_test {
namespace {

using frontend::analyze::Failure;
namespace tables = frontend::tables;

// One row of the integer table. The first five fields are the arguments of render_integer_binary,
// and the last two are what it must give back; divides is compared just for rows that render.
struct IntCase {
  std::string kind, type;
  bool truncate;
  std::string context;
  // Without a value the renderer supplies its own wording, such as "invalid truncating division".
  // A value replaces that wording wherever the generated text carries a message.
  std::optional<std::string> message;
  std::string text;  // or "failure: " + message
  bool divides;
};

// The deepest nesting of brackets in `text`, string literals skipped.
uint32_t Nesting(std::string_view text) {
  uint32_t depth = 0, deepest = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      // Runs to the closing quote, and a backslash moves the index one extra step, so the escaped
      // quotes in "bad \"q\"" do not end the literal. The braces inside a format string are
      // therefore not counted.
      for (++i; i < text.size() && text[i] != '"'; ++i) i += text[i] == '\\';
    } else if (text[i] == '(' || text[i] == '[' || text[i] == '{') {
      // The increment comes first so the bracket just opened is included: "((a))" reaches 2 at its
      // second bracket.
      deepest = std::max(deepest, ++depth);
    } else if (text[i] == ')' || text[i] == ']' || text[i] == '}') {
      --depth;
    }
  }
  return deepest;
}

// Operands nested 0, 2 or 3 deep, the second of each pair deeper: the
// nesting an operation counts is its text's, wherever its operands stand.
const std::pair<tables::OperandText, tables::OperandText> kNestedOperands[] = {
    {{"a", 0}, {"b", 0}}, {{"((a))", 2}, {"b", 0}}, {{"a", 0}, {"[(b)]", 2}}, {{"(a)", 1}, {"{[(b)]}", 3}}};

// Returns the text for plain operands, or the refusal with a "failure: " prefix. On a refusal it
// returns early and leaves *divides untouched. A kind that renders is then rendered again with
// each nested pair.
std::string Render(const IntCase& c, bool* divides) {
  auto r = tables::render_integer_binary(
      c.kind, "a", "b", c.type, c.truncate, c.context,
      c.message ? std::optional<std::string_view>(*c.message) : std::nullopt);
  if (!r.ok()) return "failure: " + r.failure().get_if<Failure::Unsupported>()->message;
  *divides = r.value().divides;
  for (const auto& [lhs, rhs] : kNestedOperands) {
    auto nested = tables::render_integer_binary(
        c.kind, lhs, rhs, c.type, c.truncate, c.context,
        c.message ? std::optional<std::string_view>(*c.message) : std::nullopt);
    // Compares the claimed nesting with a count over the finished text, so brackets added by the
    // operation itself are included. For Add with "((a))" and "b" the text is
    // "(((a))).wrapping_add(b)", which gives 3.
    EXPECT_EQ(nested.value().nesting, Nesting(nested.value().text)) << nested.value().text;
  }
  return r.value().text;
}

TEST(RenderIntegerBinary, Table) {
  // The opening of the format! call that signed floor operations use in the python context. The
  // rows append the quoted message and the closing brackets.
  const std::string fmt = R"(format!("{}: {}", )";
  // In these rows truncate turns a signed floor operation into plain / or %, while unsigned floor
  // operations take the checked form with either value. Signed floors otherwise go through a
  // 64-bit helper, and types narrower than i64 are cast back: i8 ends in "as i8", i64 has no cast.
  const IntCase cases[] = {
      {"Add", "u8", false, "engine", {}, "(a).wrapping_add(b)", false},
      {"Sub", "i32", false, "engine", {}, "(a).wrapping_sub(b)", false},
      {"Mul", "i64", false, "python", {}, "(a).wrapping_mul(b)", false},
      {"Min", "u16", false, "engine", {}, "(a).min(b)", false},
      {"Max", "i8", false, "engine", {}, "(a).max(b)", false},
      {"Add", "f32", false, "engine", {}, "failure: Add currently requires an integer dtype", false},
      {"And", "f32", false, "engine", {}, "failure: And currently requires an integer dtype", false},
      {"And", "i32", false, "engine", {}, "failure: integer expression operation And is not registered", false},
      {"Div", "u64", false, "engine", {},
       R"((a).checked_div(b).ok_or_else(|| EngineError::message("invalid truncating division"))?)", true},
      {"Div", "u64", false, "engine", "divide by zero",
       R"((a).checked_div(b).ok_or_else(|| EngineError::message("divide by zero"))?)", true},
      {"Mod", "i32", false, "python", {},
       R"((a).checked_rem(b).ok_or_else(|| PyValueError::new_err("invalid truncating remainder"))?)", true},
      {"FloorDiv", "i64", false, "engine", {}, "floor_div_i64((a) as i64, (b) as i64)?", true},
      {"FloorDiv", "i8", false, "engine", "ignored", "(floor_div_i64((a) as i64, (b) as i64)?) as i8", true},
      {"FloorDiv", "i32", true, "engine", {}, "(a) / (b)", true},
      {"FloorMod", "i16", true, "python", {}, "(a) % (b)", true},
      {"FloorDiv", "u32", true, "engine", {},
       R"((a).checked_div(b).ok_or_else(|| EngineError::message("invalid unsigned floor division"))?)", true},
      {"FloorMod", "u8", false, "python", "m",
       R"((a).checked_rem(b).ok_or_else(|| PyValueError::new_err("m"))?)", true},
      {"FloorMod", "i32", false, "python", {},
       "(floor_mod_i64((a) as i64, (b) as i64).map_err(|error| PyValueError::new_err(" + fmt +
           R"("invalid signed floor remainder", error)))?) as i32)", true},
      {"FloorDiv", "i64", false, "python", "bad \"q\"",
       "floor_div_i64((a) as i64, (b) as i64).map_err(|error| PyValueError::new_err(" + fmt +
           R"("bad \"q\"", error)))?)", true},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.type + " " + c.context);
    // Starts as the opposite of the wanted value, so the comparison below passes only if Render
    // really stored a result.
    bool divides = !c.divides;
    EXPECT_EQ(Render(c, &divides), c.text);
    if (!c.text.starts_with("failure")) {
      EXPECT_EQ(divides, c.divides);
    }
    // The form without the text refuses and divides alike.
    auto form = tables::integer_binary_form(c.kind, c.type);
    // Both outcomes become one string to compare. std::to_string prints a bool as 1 or 0, so Div
    // on u64 reads "divides 1" on both sides, and a refusal must carry the same message as the
    // renderer's.
    EXPECT_EQ(form.ok() ? "divides " + std::to_string(tables::integer_binary_divides(form.value()))
                        : "failure: " + form.failure().get_if<Failure::Unsupported>()->message,
              c.text.starts_with("failure") ? c.text : "divides " + std::to_string(c.divides));
  }
}

TEST(RenderFloatBinary, Table) {
  // Each row's vector holds the kind and then the dtype. The dtype matters for Min: f32 calls a
  // helper with the bare operands, f64 uses the method on a bracketed one.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"Add", "f32"}, "(a) + (b)"},
      {{"Sub", "f64"}, "(a) - (b)"},
      {{"Mul", "f32"}, "(a) * (b)"},
      {{"Div", "f32"}, "(a) / (b)"},
      {{"Min", "f32"}, "cuda_f32_min(a, b)"},
      {{"Max", "f32"}, "cuda_f32_max(a, b)"},
      {{"Min", "f64"}, "(a).min(b)"},
      {{"Mod", "f32"}, "failure: Mod currently requires an integer dtype"},
      {{"FloorDiv", "f32"}, "failure: FloorDiv currently requires an integer dtype"},
      {{"And", "f32"}, "failure: integer expression operation And is not registered"},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto r = tables::render_float_binary(args[0], "a", "b", args[1]);
    EXPECT_EQ(r.ok() ? r.value().text : "failure: " + r.failure().get_if<Failure::Unsupported>()->message,
              expected);
    for (const auto& [lhs, rhs] : kNestedOperands) {
      // A refused operation has no text to measure, and its message was compared above.
      if (!r.ok()) break;
      auto nested = tables::render_float_binary(args[0], lhs, rhs, args[1]);
      EXPECT_EQ(nested.value().nesting, Nesting(nested.value().text)) << nested.value().text;
    }
    // The form is looked up by kind alone, without the dtype, yet has to accept and refuse the
    // same kinds as the renderer.
    auto form = tables::float_binary_form(args[0]);
    EXPECT_EQ(form.ok() ? "text" : "failure: " + form.failure().get_if<Failure::Unsupported>()->message,
              expected.starts_with("failure") ? expected : "text");
  }
}

TEST(RenderBitwise, Table) {
  const std::vector<tables::OperandText> two = {"x", "y"}, one = {"x"};
  const std::pair<std::string, std::string> cases[] = {
      {"bitwise_and", "(x) & (y)"},
      {"bitwise_or", "(x) | (y)"},
      {"bitwise_xor", "(x) ^ (y)"},
      {"shift_left", "(x).wrapping_shl((y) as u32)"},
      {"shift_right", "(x).wrapping_shr((y) as u32)"},
      {"bitwise_not", "!(x)"},
  };
  for (const auto& [operation, text] : cases) {
    SCOPED_TRACE(operation);
    const bool unary = operation == "bitwise_not";
    EXPECT_EQ(tables::render_bitwise(operation, unary ? one : two).text, text);
    for (const auto& [lhs, rhs] : kNestedOperands) {
      // The unary operation takes the right operand of each pair, so the depths tried for it are
      // 0, 0, 2 and 3.
      const std::vector<tables::OperandText> operands = unary ? std::vector<tables::OperandText>{rhs}
                                                              : std::vector<tables::OperandText>{lhs, rhs};
      const tables::OperationText nested = tables::render_bitwise(operation, operands);
      EXPECT_EQ(nested.nesting, Nesting(nested.text)) << nested.text;
    }
  }
  // A wrong operand count and an unknown operation both throw instead of returning a failure, and
  // they share one wording.
  EXPECT_EQ(tvm_test::ErrorOf([&] { tables::render_bitwise("bitwise_not", two); }),
            "RuntimeError: expected decoded scalar bitwise operands for bitwise_not");
  EXPECT_EQ(tvm_test::ErrorOf([&] { tables::render_bitwise("rotate", two); }),
            "RuntimeError: expected decoded scalar bitwise operands for rotate");
}

TEST(ErrorExpression, ByContext) {
  // The expected text is a raw string, so the newline in the message has to come back as a
  // backslash and an n.
  EXPECT_EQ(tables::error_expression("m\n", "python"), R"(PyValueError::new_err("m\n"))");
  EXPECT_EQ(tables::error_expression("m", "engine"), R"(EngineError::message("m"))");
  // A context that is neither "python" nor "engine" gets the engine's error type.
  EXPECT_EQ(tables::error_expression("m", "elsewhere"), R"(EngineError::message("m"))");
}

}  // namespace
}  // namespace arith_text_test
