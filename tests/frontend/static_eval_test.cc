// Static evaluation of launch expressions: the arithmetic of each dtype,
// casts, conditionals, the failures, and the operand splitter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "decode_values.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/static_eval.h"
#include "host_values.h"
#include "kernel_values.h"

namespace static_eval_test {
namespace {

using frontend::analyze::StaticValue;
using frontend::analyze::StaticValues;
using frontend_test::Any;
using frontend_test::Bin;
using frontend_test::FailureText;
using frontend_test::I32;
using frontend_test::Obj;
namespace analyze = frontend::analyze;

// C++ has no 128-bit integer literals, so the limit is computed. The complement of an unsigned
// zero sets all 128 bits, and the unsigned shift brings in a zero at the top, which leaves 2^127 -
// 1.
constexpr __int128 kI128Max = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
// Written as -max - 1 because the magnitude 2^127 does not itself fit the signed type.
constexpr __int128 kI128Min = -kI128Max - 1;

// std::to_string has no overload for __int128, so the digits are peeled off by hand, lowest first,
// and each goes in at the front: 407 yields "7", "07", "407".
std::string Decimal(__int128 v) {
  bool negative = v < 0;
  // The cast comes before the negation: for kI128Min a signed negation would overflow, while the
  // unsigned one wraps to the correct magnitude 2^127.
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : v;
  std::string digits;
  // The body runs before the test, so zero still gives the single digit "0" and not an empty
  // string.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  return (negative ? "-" : "") + digits;
}

// "int N", "bool true", "float X", or the failure.
std::string Show(const analyze::Result<StaticValue>& r) {
  // Failures become text too, so one expected column can hold either a value or a refusal.
  if (!r.ok()) return FailureText(r);
  const StaticValue& v = r.value();
  // The kind is part of the text, so a comparison that returned the integer 1 would not pass for
  // "bool true".
  if (const bool* b = std::get_if<bool>(&v)) return std::string("bool ") + (*b ? "true" : "false");
  if (const __int128* i = std::get_if<__int128>(&v)) return "int " + Decimal(*i);
  // std::get throws if a further alternative is ever added to the variant and lands here.
  // to_string prints six decimals, so smaller differences do not show.
  return "float " + std::to_string(std::get<double>(v));
}
// Overload for bare integers: no kind is printed, so five is "5" here and "int 5" in the overload
// above.
std::string Show(const analyze::Result<__int128>& r) { return r.ok() ? Decimal(r.value()) : FailureText(r); }

// An int64_t holds the largest uint32, 4294967295, as a positive number, but it cannot hold 2^63.
Any Lit(std::string_view dtype, int64_t value) { return tvm_test::IntImm(dtype, value); }
Any Flt(std::string_view dtype, double value) { return tvm_test::FloatImm(dtype, value); }

class StaticEval : public frontend_test::KernelContext, public ::testing::Test {
 protected:
  // With the default empty table no variable has a known value, so an expression that needs one
  // ends in a failure.
  std::string Eval(const Any& expr, const StaticValues& values = {}) {
    return Show(analyze::static_value(ctx_, Obj(expr), values));
  }
  // Lets an expected message embed the printer's own text for an expression instead of a copy that
  // must follow its format.
  std::string Printed(const Any& expr) { return analyze::repr_text(Obj(expr)).value(); }
};

// Integer results are reduced to the width of the dtype: 2147483647 + 1 is 2147483648, which as
// int32 reads -2147483648. Div and Mod truncate toward zero while the floor forms round down: -7 /
// 2 is -3.5, so Div gives -3 with remainder -1, and FloorDiv gives -4 with remainder -7 - (2 * -4)
// = 1.
TEST_F(StaticEval, ArithmeticOfEachDtype) {
  // 1.5 and 0.25 are exact in float32, so their sum prints as 1.750000 with no rounding.
  const Any x = Flt("float32", 1.5);
  struct Case {
    const char* name;
    Any expr;
    std::string expected;
  };
  // Min and Max return the operand that is not NaN, whichever side it is on. An int32 shift count
  // keeps its low five bits: 33 acts as 1 and -1 as 31. Float to integer casts truncate, and NaN
  // becomes 0. The 1e40 row gives -1, which fits clamping to the 128-bit maximum and then keeping
  // the low 64 bits, all ones; clamping to int64 itself would give 9223372036854775807. A cast to
  // bool asks whether the value differs from zero, so NaN is true.
  const Case cases[] = {
      {"int32 wraps", Bin("Add", Lit("int32", 2147483647), Lit("int32", 1)), "int -2147483648"},
      {"uint32 wraps", Bin("Add", Lit("uint32", 4294967295), Lit("uint32", 1)), "int 0"},
      {"floordiv", Bin("FloorDiv", I32(-7), I32(2)), "int -4"},
      {"floormod", Bin("FloorMod", I32(-7), I32(2)), "int 1"},
      {"div", Bin("Div", I32(-7), I32(2)), "int -3"},
      {"mod", Bin("Mod", I32(-7), I32(2)), "int -1"},
      {"floordiv negative divisor", Bin("FloorDiv", I32(7), I32(-2)), "int -4"},
      {"floormod negative divisor", Bin("FloorMod", I32(7), I32(-2)), "int -1"},
      {"min max", Bin("Max", Bin("Min", I32(3), I32(-5)), I32(-9)), "int -5"},
      {"mul sub", Bin("Sub", Bin("Mul", I32(6), I32(7)), I32(2)), "int 40"},
      {"float add", Bin("Add", x, Flt("float32", 0.25)), "float 1.750000"},
      {"float min nan", Bin("Min", Flt("float64", NAN), Flt("float64", 2.0)), "float 2.000000"},
      {"float max nan", Bin("Max", Flt("float64", -1.0), Flt("float64", NAN)), "float -1.000000"},
      {"shift by 33 is by 1", Bin("LShift", I32(1), I32(33)), "int 2"},
      {"shift by -1 is by 31", Bin("LShift", I32(1), I32(-1)), "int -2147483648"},
      {"arithmetic shift right", Bin("RShift", I32(-8), I32(1)), "int -4"},
      {"xor", Bin("BitwiseXor", I32(6), I32(3)), "int 5"},
      {"bool not", frontend_test::Unary("BitwiseNot", Lit("bool", 1)), "bool false"},
      {"int8 not", frontend_test::Unary("BitwiseNot", Lit("int8", 0)), "int -1"},
      {"uint8 not", frontend_test::Unary("BitwiseNot", Lit("uint8", 0)), "int 255"},
      {"int and float compare as floats", Bin("LT", I32(1), x), "bool true"},
      {"bool equals one", Bin("EQ", Lit("bool", 1), I32(1)), "bool true"},
      {"nan is unequal", Bin("NE", Flt("float64", NAN), Flt("float64", NAN)), "bool true"},
      {"or", Bin("Or", Lit("bool", 0), Bin("GE", I32(2), I32(2))), "bool true"},
      {"not", frontend_test::Unary("Not", Lit("bool", 0)), "bool true"},
      {"cast 3.9", frontend_test::CastTo("int32", Flt("float64", 3.9)), "int 3"},
      {"cast -3.9", frontend_test::CastTo("int32", Flt("float64", -3.9)), "int -3"},
      {"cast nan", frontend_test::CastTo("int32", Flt("float64", NAN)), "int 0"},
      {"cast 1e40 saturates", frontend_test::CastTo("int64", Flt("float64", 1e40)), "int -1"},
      {"cast 2.5 to bool", frontend_test::CastTo("bool", Flt("float64", 2.5)), "bool true"},
      {"cast 0.0 to bool", frontend_test::CastTo("bool", Flt("float64", 0.0)), "bool false"},
      {"cast nan to bool", frontend_test::CastTo("bool", Flt("float64", NAN)), "bool true"},
      {"cast to uint16 wraps", frontend_test::CastTo("uint16", I32(-1)), "int 65535"},
  };
  // EXPECT_EQ does not stop the test, so the remaining rows still run, and the trace names the one
  // that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Eval(c.expr), c.expected);
  }
}

// The prefix tells two kinds of refusal apart: NotCovered for a division by zero, Unsupported for
// an operation or expression that has no static value here.
TEST_F(StaticEval, Failures) {
  const std::string by_zero = "NotCovered: integer division by zero in a static launch extent";
  Any x = tvm_test::Var("x", "int32");
  struct Case {
    const char* name;
    Any expr;
    std::string expected;
  };
  // Float division by zero is refused and does not give infinity. FloorDiv on float32 fails even
  // with the divisor 2, so the cause is the dtype. A let is not looked into: x is bound to 1, yet
  // the whole let is reported as unknown.
  const Case cases[] = {
      {"div", Bin("Div", I32(1), I32(0)), by_zero},
      {"mod", Bin("Mod", I32(1), I32(0)), by_zero},
      {"floordiv", Bin("FloorDiv", I32(1), I32(0)), by_zero},
      {"floormod", Bin("FloorMod", I32(1), I32(0)), by_zero},
      {"float div", Bin("Div", Flt("float32", 1.0), Flt("float32", 0.0)),
       "NotCovered: float division by zero in a static launch extent"},
      {"float floordiv", Bin("FloorDiv", Flt("float32", 1.0), Flt("float32", 2.0)),
       "Unsupported: TalVex static scalar FloorDiv is not implemented for float32"},
      {"float16 literal", Flt("float16", 1.0),
       "Unsupported: TalVex static scalar Cast is not implemented for float16"},
      {"unknown variable", x, "Unsupported: TalVex launch extent is not statically known: x"},
      {"let", tvm_test::Node("prim.Let", {{"ty", tvm_test::PrimType("int32")},
                                          {"var", x}, {"value", I32(1)}, {"body", x}}),
       "Unsupported: TalVex launch extent is not statically known: let x = 1 in x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Eval(c.expr), c.expected);
  }
}

TEST_F(StaticEval, ConditionalsEvaluateOnlyTheChosenBranch) {
  // A buffer load has no static value, so evaluating it would fail. A row that still returns a
  // number shows that the load was skipped.
  Any buffer = frontend_test::Buffer("A", "int32", {I32(4)});
  Any load = frontend_test::Load(buffer, {I32(0)});
  Any false_literal = Lit("bool", 0);
  EXPECT_EQ(Eval(frontend_test::SelectOf(false_literal, load, I32(7))), "int 7");
  EXPECT_EQ(Eval(frontend_test::OpCall("prim.if_then_else", {Lit("bool", 1), I32(3), load}, "int32")),
            "int 3");
  // The operand count matters even though the condition and the branch it would choose are both
  // present.
  EXPECT_EQ(Eval(frontend_test::OpCall("prim.if_then_else", {Lit("bool", 1), I32(3)}, "int32")),
            "NotCovered: malformed if_then_else in a static launch extent");
  // Both sides of a logical operator are evaluated, even when the left decides.
  EXPECT_EQ(Eval(Bin("And", false_literal, Bin("EQ", load, I32(0)))),
            "Unsupported: TalVex launch extent is not statically known: " + Printed(load));
  EXPECT_EQ(Eval(frontend_test::OpCall("prim.exp", {I32(1)}, "int32")),
            "Unsupported: TalVex launch extent is not statically known: prim.exp(1)");
}

TEST_F(StaticEval, VariablesTakeTheirKnownValuesAsStored) {
  Any n = tvm_test::Var("n", "int32"), big = tvm_test::Var("big", "int64");
  StaticValues values;
  values.insert(Obj(n), StaticValue(__int128{4}));
  // This value is far outside int64, the dtype of the variable, so reading it back whole shows
  // that a lookup does not narrow it.
  values.insert(Obj(big), StaticValue(kI128Max));
  EXPECT_EQ(Eval(Bin("Mul", n, I32(2)), values), "int 8");
  EXPECT_EQ(Eval(big, values), "int " + Decimal(kI128Max));
  // A sum beyond 128 bits is refused rather than wrapped.
  EXPECT_EQ(Eval(Bin("Add", big, Lit("int64", 1)), values),
            "NotCovered: integer overflow in a static launch extent");
}

TEST_F(StaticEval, LaunchIntegersAndLiteralContract) {
  StaticValues none;
  EXPECT_EQ(Show(analyze::static_launch_int(ctx_, Obj(Bin("Add", I32(2), I32(3))), none)), "5");
  // The integer form refuses a float without rounding it, and below it refuses a comparison
  // without reading true as 1.
  EXPECT_EQ(Show(analyze::static_launch_int(ctx_, Obj(Flt("float32", 2.5)), none)),
            "Unsupported: TalVex launch extent is not an integer: float32(2.5)");
  EXPECT_EQ(Show(analyze::static_launch_int(ctx_, Obj(Bin("LT", I32(2), I32(3))), none)),
            "Unsupported: TalVex launch extent is not an integer: 2 < 3");
  std::string two_to_63(16, '\0');
  // Byte 7 is the top byte of the first little-endian 64-bit word, so 0x80 there sets bit 63. The
  // result is one more than the largest int64.
  two_to_63[7] = static_cast<char>(0x80);  // the words 2^63, 0
  Any big = tvm_test::CallGlobal("ffi.testing.BigIntFromRawBytes", {Any(two_to_63)});
  // Built field by field because Lit takes an int64_t, which cannot carry 2^63.
  Any literal = tvm_test::Node("ir.IntImm", {{"ty", tvm_test::PrimType("int64")}, {"value", big}});
  EXPECT_EQ(Eval(literal),
            "Host ValueError: integer literal does not fit the frontend's signed 64-bit contract");
}

// Calls the 128-bit arithmetic directly, since literals stop at 64 bits and could not reach these
// limits.
TEST(IntegerBinary, ExactQuotientsAndCheckedResults) {
  const std::string overflow = "NotCovered: integer overflow in a static launch extent";
  struct Case {
    std::string kind;
    __int128 a, b;
    std::string expected;
  };
  // kI128Max / 2 is 2^126 - 1. Doubling it gives 2^127 - 2, which fits, but one more before
  // doubling gives 2^127, which does not. The minimum divided by -1 is also 2^127, yet its
  // remainder is 0 and must be returned, although C++ leaves that % undefined. FloorMod of -6 and
  // 3 checks that an exact division gets no sign correction.
  const Case cases[] = {
      {"Add", kI128Max, 1, overflow},
      {"Sub", kI128Min, 1, overflow},
      {"Mul", kI128Max / 2 + 1, 2, overflow},
      {"Div", kI128Min, -1, overflow},
      {"FloorDiv", kI128Min, -1, overflow},
      {"Mod", kI128Min, -1, "0"},
      {"FloorMod", kI128Min, -1, "0"},
      {"FloorMod", -6, 3, "0"},
      {"Mul", kI128Max / 2, 2, Decimal(kI128Max - 1)},
      {"Pow", 2, 3, "Unsupported: integer expression operation Pow is not registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + Decimal(c.a) + " " + Decimal(c.b));
    EXPECT_EQ(Show(analyze::evaluate_integer_binary(c.kind, c.a, c.b)), c.expected);
  }
}

TEST(TopologyOperands, ExactTwoOperandKindsOnly) {
  Any a = I32(1), b = I32(2);
  auto operands = analyze::topology_operands(Obj(Bin("GE", a, b)));
  // A fatal check, because the next lines dereference the optional.
  ASSERT_TRUE(operands);
  // same_as compares identity, so the operands must be the very objects passed in, in order, and
  // not equal copies.
  EXPECT_TRUE(operands->first.same_as(Obj(a)));
  EXPECT_TRUE(operands->second.same_as(Obj(b)));
  EXPECT_FALSE(analyze::topology_operands(Obj(frontend_test::SelectOf(Lit("bool", 1), a, b))));
  // Two operands are not enough: the kind of the node decides as well.
  EXPECT_FALSE(analyze::topology_operands(Obj(Bin("BitwiseAnd", a, b))));
  EXPECT_FALSE(analyze::topology_operands(Obj(frontend_test::OpCall("prim.exp", {a}, "int32"))));
}

}  // namespace
}  // namespace static_eval_test
