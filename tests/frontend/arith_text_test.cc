// Generated arithmetic and bitwise text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "frontend/arith_text.h"
#include "host_values.h"

namespace arith_text_test {
namespace {

using frontend::analyze::Failure;
namespace tables = frontend::tables;

struct IntCase {
  std::string kind, type;
  bool truncate;
  std::string context;
  std::optional<std::string> message;
  std::string text;  // or "failure: " + message
  bool divides;
};

std::string Render(const IntCase& c, bool* divides) {
  auto r = tables::render_integer_binary(
      c.kind, "a", "b", c.type, c.truncate, c.context,
      c.message ? std::optional<std::string_view>(*c.message) : std::nullopt);
  if (!r.ok()) return "failure: " + r.failure().get_if<Failure::Unsupported>()->message;
  *divides = r.value().divides;
  return r.value().text;
}

TEST(RenderIntegerBinary, Table) {
  const std::string fmt = R"(format!("{}: {}", )";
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
    bool divides = !c.divides;
    EXPECT_EQ(Render(c, &divides), c.text);
    if (!c.text.starts_with("failure")) {
      EXPECT_EQ(divides, c.divides);
    }
    // The form without the text refuses and divides alike.
    auto form = tables::integer_binary_form(c.kind, c.type);
    EXPECT_EQ(form.ok() ? "divides " + std::to_string(tables::integer_binary_divides(form.value()))
                        : "failure: " + form.failure().get_if<Failure::Unsupported>()->message,
              c.text.starts_with("failure") ? c.text : "divides " + std::to_string(c.divides));
  }
}

TEST(RenderFloatBinary, Table) {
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
    EXPECT_EQ(r.ok() ? r.value() : "failure: " + r.failure().get_if<Failure::Unsupported>()->message,
              expected);
    auto form = tables::float_binary_form(args[0]);
    EXPECT_EQ(form.ok() ? "text" : "failure: " + form.failure().get_if<Failure::Unsupported>()->message,
              expected.starts_with("failure") ? expected : "text");
  }
}

TEST(RenderBitwise, Table) {
  const std::vector<std::string> two = {"x", "y"}, one = {"x"};
  EXPECT_EQ(tables::render_bitwise("bitwise_and", two), "(x) & (y)");
  EXPECT_EQ(tables::render_bitwise("bitwise_or", two), "(x) | (y)");
  EXPECT_EQ(tables::render_bitwise("bitwise_xor", two), "(x) ^ (y)");
  EXPECT_EQ(tables::render_bitwise("shift_left", two), "(x).wrapping_shl((y) as u32)");
  EXPECT_EQ(tables::render_bitwise("shift_right", two), "(x).wrapping_shr((y) as u32)");
  EXPECT_EQ(tables::render_bitwise("bitwise_not", one), "!(x)");
  EXPECT_EQ(tvm_test::ErrorOf([&] { tables::render_bitwise("bitwise_not", two); }),
            "RuntimeError: expected decoded scalar bitwise operands for bitwise_not");
  EXPECT_EQ(tvm_test::ErrorOf([&] { tables::render_bitwise("rotate", two); }),
            "RuntimeError: expected decoded scalar bitwise operands for rotate");
}

TEST(ErrorExpression, ByContext) {
  EXPECT_EQ(tables::error_expression("m\n", "python"), R"(PyValueError::new_err("m\n"))");
  EXPECT_EQ(tables::error_expression("m", "engine"), R"(EngineError::message("m"))");
  EXPECT_EQ(tables::error_expression("m", "elsewhere"), R"(EngineError::message("m"))");
}

}  // namespace
}  // namespace arith_text_test
