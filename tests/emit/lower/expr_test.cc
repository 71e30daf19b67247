// Expression lowering: exact generated text of literals, arithmetic,
// comparisons, casts, storage rounding, selects and logic in warp and lane
// modes, pointer offsets, and the lane-model conversions beneath them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/emit/core/literal_text.h"
#include "host_values.h"

namespace emit_test {
namespace expr_test {
namespace {

using frontend_test::Bin;
using frontend_test::CastTo;
using frontend_test::FailureText;
using frontend_test::Obj;
using frontend_test::SelectOf;
using frontend_test::Unary;

// Adds the indentation of the kernel body, so the tables can list their lines without it.
std::vector<std::string> Indented(std::vector<std::string> lines) {
  for (std::string& line : lines) line = "    " + line;
  return lines;
}

TEST(FloatText, ShortestRoundTrip) {
  // The cases pin both ends of the plain notation: 0.0001 is written out while 1e-7 is not, and
  // 9999999999999998.0 is written out while 1e16 is not. Negative zero keeps its sign. 0.1f
  // widened to double is no longer the double 0.1, so it needs many more digits to read back
  // exactly.
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},       {0.1, "0.1"},         {2.5, "2.5"},   {-3.0, "-3.0"},
      {0.0, "0.0"},       {-0.0, "-0.0"},       {1e-7, "1e-7"}, {1.5e20, "1.5e20"},
      {-2e16, "-2e16"},   {1e16, "1e16"},       {123.0, "123.0"}, {1e-4, "0.0001"},
      {static_cast<double>(0.1f), "0.10000000149011612"}, {9999999999999998.0, "9999999999999998.0"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(frontend::emit::shortest_float_text(value), text);
  }
}

TEST_F(EmitterTest, LiteralsLowerToTypedRustLiterals) {
  struct Case {
    Any literal;
    std::string expected;  // code, or the failure
    // The narrow format a value was rounded to while its Rust type stays f32; unset for the other
    // types.
    std::optional<std::string> storage;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Integers are checked against the range of their dtype, with the value held in 64 bits. So -1
  // as uint64 is accepted as 18446744073709551615, while -1 as uint8 is refused and appears in the
  // message as that same large number. Float16 and bfloat16 literals go to bits and back so that
  // the f32 holds the rounded value.
  const Case cases[] = {
      {tvm_test::IntImm("int64", 7), "7_i64", {}},
      {tvm_test::IntImm("uint8", 7), "7_u8", {}},
      {tvm_test::IntImm("bool", 0), "false", {}},
      {tvm_test::IntImm("bool", 1), "true", {}},
      {tvm_test::IntImm("int64", std::numeric_limits<int64_t>::min()), "-9223372036854775808_i64", {}},
      {tvm_test::IntImm("uint32", 4294967295), "4294967295_u32", {}},
      {tvm_test::IntImm("int8", 127), "127_i8", {}},
      {tvm_test::IntImm("int8", -128), "-128_i8", {}},
      {tvm_test::IntImm("int8", 300), "Unsupported: IntImm 300 does not fit dtype int8", {}},
      {tvm_test::IntImm("uint8", 256), "Unsupported: IntImm 256 does not fit dtype uint8", {}},
      {tvm_test::IntImm("uint8", -1), "Unsupported: IntImm 18446744073709551615 does not fit dtype uint8", {}},
      {tvm_test::IntImm("uint64", -1), "18446744073709551615_u64", {}},
      {tvm_test::FloatImm("float16", 0.5), "fp16_bits_to_f32(f32_to_fp16_bits(0.5_f32))", "float16"},
      {tvm_test::FloatImm("bfloat16", 1.0), "bf16_bits_to_f32(f32_to_bf16_bits(1.0_f32))", "bfloat16"},
      {tvm_test::FloatImm("float64", nan), "f64::NAN", {}},
      {tvm_test::FloatImm("float32", -inf), "f32::NEG_INFINITY", {}},
      {tvm_test::FloatImm("float64", 1e-7), "1e-7_f64", {}},
      {tvm_test::FloatImm("float32", static_cast<double>(0.1f)), "0.10000000149011612_f32", {}},
      {tvm_test::FloatImm("float4_e2m1fn", 1.0), "Unsupported: FloatImm lowering is not implemented for float4_e2m1fn", {}},
  };
  // One emitter serves the whole table, because literals write no lines and take no numbers. The
  // check after the loop relies on this and covers the cases together.
  Emitter& e = Plain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto value = e.emit_expr(c.literal.as<tvm::ir::Expr>());
    // A failure is compared with the same field as the code, so an unexpected failure shows up
    // here as a mismatch.
    if (!value.ok()) {
      EXPECT_EQ(FailureText(value), c.expected);
      continue;
    }
    EXPECT_EQ(value.value().code, c.expected);
    EXPECT_EQ(value.value().storage_dtype, c.storage);
    EXPECT_FALSE(value.value().varying);
  }
  EXPECT_TRUE(e.written_lines().empty());
}

// Uniform operands give an inline expression and no line. A varying operand gives a call of a
// shared helper whose result is bound to a name.
TEST_F(EmitterTest, ArithmeticByLaneForm) {
  Any u = tvm_test::Var("u", "int32"), v = tvm_test::Var("v", "int32"), f = tvm_test::Var("f", "float32");
  Any w = tvm_test::Var("w", "float32"), h = tvm_test::Var("h", "int64");
  struct Case {
    std::string name;
    Any expr;
    std::vector<std::string> lines;
    std::string code;
    bool varying;
    // Set when the expression can fail and so has to be bound in a statement of its own before
    // use. Uniform integer FloorDiv is such a case, while wrapping addition and float division are
    // not.
    bool needs_statement = false;
  };
  // In the helper name, `vs` stands next to operands passed as varying by reference, then uniform
  // by value. Integer addition wraps on overflow in the uniform form.
  const Case cases[] = {
      {"uniform add", Bin("Add", u, u), {}, "((u)).wrapping_add((u))", false},
      {"shared varying add", Bin("Add", v, u), {"let add_0 = frontend_expr::i32::add::vs(&v, u);"}, "add_0", true},
      {"float div", Bin("Div", f, f), {}, "((f)) / ((f))", false},
      {"shared float div", Bin("Div", w, f), {"let div_0 = frontend_expr::f32::div::vs(&w, f);"}, "div_0", true},
      {"uniform fallible", Bin("FloorDiv", u, u), {}, "", false, true},
      {"mixed dtypes", Bin("Add", u, h), {}, "Unsupported: Mixed-dtype binary arithmetic requires an explicit VURa Cast",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emitter& e = Plain();
    e.bind(Obj(u), Uniform("u", "i32"));
    e.bind(Obj(v), Varying("v", "i32"));
    e.bind(Obj(f), Uniform("f", "f32"));
    e.bind(Obj(w), Varying("w", "f32"));
    e.bind(Obj(h), Uniform("h", "i64"));
    auto value = e.emit_expr(c.expr.as<tvm::ir::Expr>());
    if (c.code.starts_with("Unsupported")) {
      EXPECT_EQ(FailureText(value), c.code);
      continue;
    }
    ASSERT_TRUE(value.ok()) << FailureText(value);
    EXPECT_EQ(e.written_lines(), Indented(c.lines));
    // An empty code means that the text is not pinned; the flags below are still compared.
    if (!c.code.empty()) {
      EXPECT_EQ(value.value().code, c.code);
    }
    EXPECT_EQ(value.value().varying, c.varying);
    EXPECT_EQ(value.value().needs_statement, c.needs_statement);
  }
}

TEST_F(EmitterTest, FallibleVaryingArithmeticRunsOnActiveLanesOnly) {
  Any u = tvm_test::Var("u", "int32"), v = tvm_test::Var("v", "int32");
  Emitter& e = Plain();
  e.bind(Obj(u), Uniform("u", "i32"));
  e.bind(Obj(v), Varying("v", "i32"));
  // Integer division can fail, for example on a zero divisor, so it is not handed to a whole-warp
  // expression.
  auto value = e.emit_expr(Bin("Div", v, u).as<tvm::ir::Expr>());
  ASSERT_TRUE(value.ok()) << FailureText(value);
  ASSERT_EQ(e.written_lines().size(), 4u);
  // The result starts at zero for the whole warp. Inactive lanes keep that zero, and a bad divisor
  // in one of them cannot fail the kernel.
  EXPECT_EQ(e.written_lines()[0], "    let mut div_0 = WarpValue::splat(0_i32);");
  EXPECT_EQ(e.written_lines()[1], "    for lane in ctx.active_mask() {");
  // Only the target of the assignment is fixed, not the text of the division.
  EXPECT_TRUE(e.written_lines()[2].starts_with("        div_0[lane] = ")) << e.written_lines()[2];
  EXPECT_EQ(e.written_lines()[3], "    }");
  // The finished variable is an ordinary varying value and needs no further statement.
  EXPECT_EQ(value.value(), Varying("div_0", "i32"));
}

TEST_F(EmitterTest, ComparisonsAndNot) {
  Any u = tvm_test::Var("u", "int32"), v = tvm_test::Var("v", "int32");
  Any b = tvm_test::Var("b", "bool"), m = tvm_test::Var("m", "bool");
  struct Case {
    std::string name;
    Any expr;
    std::vector<std::string> lines;
    std::string code;
    bool mask;
  };
  // A varying operand turns the comparison into a lane mask, where a uniform operand is read as it
  // is and a mask is read with `contains`. Booleans can be compared for equality but have no
  // order, so LT is refused. Not of a mask stays an inline mask expression and writes no line.
  const Case cases[] = {
      {"uniform LT", Bin("LT", u, u), {}, "((u)) < ((u))", false},
      {"varying GE", Bin("GE", v, u), {"let mask_0 = WarpMask::from_predicate(|lane| (v)[lane] >= (u));"}, "mask_0", true},
      {"bool EQ of masks", Bin("EQ", m, m),
       {"let mask_0 = WarpMask::from_predicate(|lane| (m).contains(lane) == (m).contains(lane));"}, "mask_0", true},
      {"bool LT", Bin("LT", b, b), {}, "Unsupported: LT is not defined for boolean operands", false},
      {"Not of a mask", Unary("Not", m), {}, "(!(m))", true},
      {"Not of a uniform", Unary("Not", b), {}, "!(b)", false},
      {"Not of an integer", Unary("Not", u), {}, "Unsupported: Not requires a boolean operand", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emitter& e = Plain();
    e.bind(Obj(u), Uniform("u", "i32"));
    e.bind(Obj(v), Varying("v", "i32"));
    e.bind(Obj(b), Uniform("b", "bool"));
    e.bind(Obj(m), Mask("m"));
    auto value = e.emit_expr(c.expr.as<tvm::ir::Expr>());
    if (c.code.starts_with("Unsupported")) {
      EXPECT_EQ(FailureText(value), c.code);
      continue;
    }
    ASSERT_TRUE(value.ok()) << FailureText(value);
    EXPECT_EQ(e.written_lines(), Indented(c.lines));
    EXPECT_EQ(value.value().code, c.code);
    // The flag matters apart from the text: `(!(m))` and `!(b)` look alike, but only the first
    // holds one bit per lane.
    EXPECT_EQ(value.value().mask, c.mask);
  }
}

TEST_F(EmitterTest, CastsAndStorageRounding) {
  Any x = tvm_test::Var("x", "float32"), b = tvm_test::Var("b", "bool"), v = tvm_test::Var("v", "int32");
  struct Case {
    std::string name;
    Any expr;
    std::vector<std::string> lines;
    std::string code;
    std::optional<std::string> storage;
  };
  // A cast to the same type leaves the expression as it was. A bool becomes 1 or 0 through an
  // `if`, and a float becomes true when it differs from zero. The sum of two float16 values is
  // rounded again, because the addition itself runs in f32: 2048 + 1 gives 2049 there, which
  // float16 cannot hold.
  const Case cases[] = {
      {"to bfloat16", CastTo("bfloat16", x), {}, "bf16_bits_to_f32(f32_to_bf16_bits((x) as f32))", "bfloat16"},
      {"bool to int32", CastTo("int32", b), {}, "if b { 1_i32 } else { 0_i32 }", {}},
      {"float to bool", CastTo("bool", x), {}, "(x) != 0.0_f32", {}},
      {"same type", CastTo("float32", x), {}, "x", {}},
      {"shared integer cast", CastTo("int64", v), {"let cast_0 = frontend_expr::i32::cast::i64(&v);"}, "cast_0", {}},
      {"bool to float16", CastTo("float16", b), {}, "fp16_bits_to_f32(f32_to_fp16_bits(if b { 1.0_f32 } else { 0.0_f32 }))",
       "float16"},
      {"rounded add", Bin("Add", CastTo("float16", x), CastTo("float16", x)), {},
       "fp16_bits_to_f32(f32_to_fp16_bits((((fp16_bits_to_f32(f32_to_fp16_bits((x) as f32)))) + ((fp16_bits_to_f32(f32_to_fp16_bits((x) as f32))))) as f32))",
       "float16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emitter& e = Plain();
    e.bind(Obj(x), Uniform("x", "f32"));
    e.bind(Obj(b), Uniform("b", "bool"));
    e.bind(Obj(v), Varying("v", "i32"));
    auto value = e.emit_expr(c.expr.as<tvm::ir::Expr>());
    ASSERT_TRUE(value.ok()) << FailureText(value);
    EXPECT_EQ(e.written_lines(), Indented(c.lines));
    EXPECT_EQ(value.value().code, c.code);
    // The rounded add keeps float16 as its storage type, so the rounding also marks the results of
    // arithmetic and not only casts.
    EXPECT_EQ(value.value().storage_dtype, c.storage);
  }
}

TEST_F(EmitterTest, SelectInWarpAndLaneModes) {
  Any c = tvm_test::Var("c", "bool"), x = tvm_test::Var("x", "int32"), y = tvm_test::Var("y", "int32");
  // One expression is lowered twice below, with the same bindings; only the lane context differs.
  Any select = SelectOf(c, x, y);
  {
    Emitter& e = Plain();
    e.bind(Obj(c), Mask("cm"));
    e.bind(Obj(x), Uniform("x", "i32"));
    e.bind(Obj(y), Varying("y", "i32"));
    auto value = e.emit_expr(select.as<tvm::ir::Expr>());
    ASSERT_TRUE(value.ok()) << FailureText(value);
    // The arms are lowered with the active mask narrowed to their own lanes, so work inside an arm
    // runs only where that arm is chosen. That is why the splat of `x` sits inside the then block.
    // The last line puts the parent mask back; without it, later statements would run on the else
    // lanes only.
    EXPECT_EQ(e.written_lines(), Indented({
                           "let select_parent_0 = ctx.active_mask();",
                           "let mut select_result_2 = WarpValue::splat(0_i32);",
                           "let select_then_mask_3 = select_parent_0 & (cm);",
                           "let select_else_mask_4 = select_parent_0 - (cm);",
                           "if !select_then_mask_3.is_empty() {",
                           "ctx.set_active_mask(select_then_mask_3);",
                           "let broadcast_5 = WarpValue::splat(x);",
                           "select_result_2.masked_assign(select_then_mask_3, &broadcast_5);",
                           "}",
                           "if !select_else_mask_4.is_empty() {",
                           "ctx.set_active_mask(select_else_mask_4);",
                           "select_result_2.masked_assign(select_else_mask_4, &y);",
                           "}",
                           "ctx.set_active_mask(select_parent_0);",
                       }));
    EXPECT_EQ(value.value(), Varying("select_result_2", "i32"));
  }
  {
    Emitter& e = Plain();
    // A lane context asks for the value of that single lane, so the select becomes a plain `if`
    // and leaves the active mask alone.
    e.lane_context = "sel";
    e.bind(Obj(c), Mask("cm"));
    e.bind(Obj(x), Uniform("x", "i32"));
    e.bind(Obj(y), Varying("y", "i32"));
    auto value = e.emit_expr(select.as<tvm::ir::Expr>());
    ASSERT_TRUE(value.ok()) << FailureText(value);
    EXPECT_EQ(e.written_lines(), Indented({
                           "let select_selected_result_0: i32;",
                           "if (cm).contains(sel) {",
                           "    select_selected_result_0 = x;",
                           "} else {",
                           "    select_selected_result_0 = (y)[sel];",
                           "}",
                       }));
    // The result counts as uniform, since it is one scalar already taken from lane `sel`.
    EXPECT_EQ(value.value(), Uniform("select_selected_result_0", "i32"));
  }
}

TEST_F(EmitterTest, ShortCircuitLogic) {
  Any a = tvm_test::Var("a", "bool"), b = tvm_test::Var("b", "bool");
  {
    Emitter& e = Plain();
    e.bind(Obj(a), Uniform("a", "bool"));
    e.bind(Obj(b), Mask("bm"));
    auto value = e.emit_expr(Bin("Or", a, b).as<tvm::ir::Expr>());
    ASSERT_TRUE(value.ok()) << FailureText(value);
    // The right side runs only on lanes the left side has not decided. If `a` is true, the right
    // mask is empty and the result starts as the full parent mask, so the active lanes are true.
    // If `a` is false, the right mask is the parent, the result starts empty and receives the
    // lanes of `bm`.
    EXPECT_EQ(e.written_lines(), Indented({
                           "let or_parent_0 = ctx.active_mask();",
                           "let or_rhs_mask_2 = if !(a) { or_parent_0 } else { WarpMask::EMPTY };",
                           "let mut or_result_3 = or_parent_0 - or_rhs_mask_2;",
                           "if !or_rhs_mask_2.is_empty() {",
                           "ctx.set_active_mask(or_rhs_mask_2);",
                           "or_result_3 |= or_rhs_mask_2 & (bm);",
                           "}",
                           "ctx.set_active_mask(or_parent_0);",
                       }));
    // The result is a mask even though the left operand is uniform, because the right one varies
    // by lane.
    EXPECT_EQ(value.value(), Mask("or_result_3"));
  }
  {
    Emitter& e = Plain();
    e.lane_context = "sel";
    e.bind(Obj(a), Uniform("a", "bool"));
    e.bind(Obj(b), Mask("bm"));
    auto value = e.emit_expr(Bin("And", a, b).as<tvm::ir::Expr>());
    ASSERT_TRUE(value.ok()) << FailureText(value);
    // In lane mode the short circuit is an ordinary `if`: the mask is read only when `a` is true,
    // and otherwise the result is false.
    EXPECT_EQ(e.written_lines(), Indented({
                           "let and_selected_result_0: bool;",
                           "if a {",
                           "    and_selected_result_0 = (bm).contains(sel);",
                           "} else {",
                           "    and_selected_result_0 = false;",
                           "}",
                       }));
  }
}

TEST_F(EmitterTest, PointerOffsetsAndNullTests) {
  Any p = frontend_test::PointerVar("p", "float32"), o = tvm_test::Var("o", "int32");
  Any f = tvm_test::Var("f", "float32");
  struct Case {
    std::string name;
    Any expr;
    std::vector<std::string> lines;
    std::string code;
  };
  // Offsets count bytes, hence the scale of 1, and are widened to i64 for the warp. Subtraction
  // negates the offset in an extra line and then goes the same way as addition, which moves the
  // result from number 2 to 3. The comparison of a pointer with zero gives the constant "false"
  // and writes no line.
  const Case cases[] = {
      {"plus offset", Bin("Add", p, o),
       {"let broadcast_1 = WarpValue::splat((o) as i64);",
        "let pointer_byte_offset_2 = ptr.with_byte_offset(&broadcast_1, 1_usize, ctx.active_mask())?"
        ".into_byte_address(ctx.active_mask())?;"},
       "pointer_byte_offset_2"},
      {"minus offset", Bin("Sub", p, o),
       {"let broadcast_1 = WarpValue::splat((o) as i64);",
        "let pointer_sub_offset_2 = WarpValue::from_fn(|lane| broadcast_1[lane].wrapping_neg());",
        "let pointer_byte_offset_3 = ptr.with_byte_offset(&pointer_sub_offset_2, 1_usize, ctx.active_mask())?"
        ".into_byte_address(ctx.active_mask())?;"},
       "pointer_byte_offset_3"},
      {"float offset", Bin("Add", p, f), {}, "Unsupported: PhysicalPtr byte offsets must be integer scalars or lane vectors"},
      {"EQ zero", Bin("EQ", p, tvm_test::IntImm("handle", 0)), {}, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emitter& e = Plain();
    e.temp("skip");  // temporaries start at 1 in these lines
    e.bind(Obj(p), Uniform("ptr", "PhysicalPtr"));
    e.bind(Obj(o), Uniform("o", "i32"));
    e.bind(Obj(f), Uniform("f", "f32"));
    auto value = e.emit_expr(c.expr.as<tvm::ir::Expr>());
    // The float offset is refused by its type, since a fractional byte offset has no meaning.
    if (c.code.starts_with("Unsupported")) {
      EXPECT_EQ(FailureText(value), c.code);
      continue;
    }
    ASSERT_TRUE(value.ok()) << FailureText(value);
    EXPECT_EQ(e.written_lines(), Indented(c.lines));
    EXPECT_EQ(value.value().code, c.code);
  }
}

TEST_F(EmitterTest, LetRestoresTheEarlierBindingAlsoOnFailure) {
  Any x = tvm_test::Var("x", "int32");
  Emitter& e = Plain();
  // The let below binds this same variable again, so its body has to see the new value and the
  // code after it the outer one.
  e.bind(Obj(x), Uniform("outer", "i32"));
  Any ok_let = frontend_test::LetOf(x, tvm_test::IntImm("int32", 3), Bin("Add", x, x));
  auto value = e.emit_expr(ok_let.as<tvm::ir::Expr>());
  ASSERT_TRUE(value.ok()) << FailureText(value);
  // The value gets a name first, so the two uses in the body refer to one evaluation.
  EXPECT_EQ(e.written_lines(), Indented({"let let_binding_0 = (3_i32).clone();"}));
  EXPECT_EQ(value.value().code, "((let_binding_0)).wrapping_add((let_binding_0))");
  EXPECT_EQ(e.lookup_variable(Obj(x))->code, "outer");
  // The failure comes from the body, when `x` already has its inner binding. Restoring only on
  // success would leave that binding in place.
  Any bad_let = frontend_test::LetOf(x, tvm_test::IntImm("int32", 3), tvm_test::Var("unbound", "int32"));
  EXPECT_EQ(FailureText(e.emit_expr(bad_let.as<tvm::ir::Expr>())),
            "Unsupported: Unbound VURa variable in Rust codegen: unbound");
  EXPECT_EQ(e.lookup_variable(Obj(x))->code, "outer");
}

TEST_F(EmitterTest, LaneModelConversions) {
  Emitter& e = Plain();
  // A uniform value is the same in every lane, so the lane text is ignored.
  EXPECT_EQ(e.at_lane(Uniform("x", "i32"), "7"), "(x)");
  EXPECT_EQ(e.at_lane(Varying("v", "i32"), "lane"), "(v)[lane]");
  EXPECT_EQ(e.at_lane(Mask("m"), "lane"), "(m).contains(lane)");
  // A value that already varies is returned unchanged and draws no number, so the splat on the
  // next line is still broadcast_0.
  EXPECT_EQ(e.as_warp_value(Varying("v", "f32")), Varying("v", "f32"));
  EXPECT_EQ(e.as_warp_value(Uniform("3_i32", "i32")), Varying("broadcast_0", "i32"));
  RustValue pending = Uniform("a / b", "i32");
  pending.needs_statement = true;
  // Writing the expression out as its own `let` settles the pending flag: the result equals a
  // plain uniform value with the new name.
  EXPECT_EQ(e.materialize(std::move(pending), "bound").value(), Uniform("bound_1", "i32"));
  RustValue varying_pending = Varying("v", "i32");
  varying_pending.needs_statement = true;
  EXPECT_EQ(FailureText(e.materialize(std::move(varying_pending), "bound")),
            "Unsupported: Only uniform scalar expressions can require statement materialization");
  // The refused value left no line and took no number, so the next names below are mask_2 and
  // add_3.
  EXPECT_EQ(e.written_lines(), Indented({"let broadcast_0 = WarpValue::splat(3_i32);", "let bound_1 = a / b;"}));
  e.lane_context = "sel";
  // With a lane context the general name "lane" is replaced by that lane, while an explicit index
  // such as "3" is kept.
  EXPECT_EQ(e.at_lane(Varying("v", "i32"), "lane"), "(v)[sel]");
  EXPECT_EQ(e.at_lane(Varying("v", "i32"), "3"), "(v)[3]");
  // In lane mode even a varying mask comes down to one bool for the selected lane, so the result
  // is uniform.
  EXPECT_EQ(e.emit_varying_mask("p"), Uniform("mask_2", "bool"));
  const RustValue a = Uniform("a", "i32"), b = Varying("b", "i32");
  // The operands are passed by pointer, so `a` and `b` have to outlive the call.
  const RustValue* operands[] = {&a, &b};
  e.emit_warp_helper("i32::add::sv", operands, "i32", "add");
  // The reverse of the `vs` form: the uniform operand comes first and by value, the varying one
  // second and by reference.
  EXPECT_EQ(e.written_lines().back(), "    let add_3 = frontend_expr::i32::add::sv(a, &b);");
  EXPECT_EQ(FailureText(frontend::emit::zero_literal("PhysicalPtr")),
            "Unsupported: No numeric zero literal for Rust type PhysicalPtr");
  // A vector type gets an array with one zero for each of its four elements, whereas a pointer has
  // no zero literal and is refused.
  EXPECT_EQ(frontend::emit::zero_literal("F32x4").value(), "[0.0_f32; 4]");
}

}  // namespace
}  // namespace expr_test
}  // namespace emit_test
