// The test host's arithmetic analyzer through its "sym." host functions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "expr_dsl.h"
#include "talvex_testhost/testhost.h"

namespace analyzer_test {
namespace {

using dsl::E;
using ffi_host::Any;
using ffi_host::CallGlobal;
namespace b = testhost::build;

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();

std::string ErrorText(const std::function<void()>& body) {
  try {
    body();
  } catch (const ffi_host::Error& e) {
    return e.text();
  }
  return "";
}

class AnalyzerTest : public ::testing::Test {
 protected:
  Any an = CallGlobal("sym.Analyzer", std::span<const Any>());
  E x = dsl::Var("x");
  E y = dsl::Var("y");
  E z = dsl::Var("z");
  E n = dsl::Var("n");

  Any Simplify(const E& e) { return CallGlobal("sym.AnalyzerSimplify", {an, e.node, Any::Int(2)}); }
  std::string Simplified(const E& e) { return dsl::Text(Simplify(e)); }
  void Bind(const E& v, int64_t min, int64_t extent) {
    CallGlobal("sym.AnalyzerBind", {an, v.node, dsl::Range(dsl::LitLike(v, min), dsl::LitLike(v, extent))});
  }
  Any Enter(const E& cond) { return CallGlobal("sym.AnalyzerEnterConstraintContext", {an, cond.node}); }
  static void Exit(const Any& fn) { ffi_host::Call(fn.as_obj(), std::span<const Any>()); }
  std::pair<int64_t, int64_t> Bounds(const E& e) {
    Any r = CallGlobal("sym.AnalyzerConstIntBound", {an, e.node});
    return {b::Field(r, "lower_bound").as_int(), b::Field(r, "upper_bound").as_int()};
  }
  std::pair<int64_t, int64_t> Modular(const E& e) {
    Any r = CallGlobal("sym.AnalyzerModularSet", {an, e.node});
    return {b::Field(r, "coeff").as_int(), b::Field(r, "base").as_int()};
  }
  bool Prove(const E& cond) { return CallGlobal("sym.AnalyzerCanProve", {an, cond.node, Any::Int(0)}).as_bool(); }
  bool ProveEqual(const E& a, const E& c) {
    return CallGlobal("sym.AnalyzerCanProveEqual", {an, a.node, c.node}).as_bool();
  }
};

// ---- folding

struct IntFoldCase {
  const char* dtype;
  const char* key;
  int64_t a;
  int64_t b;
  std::optional<int64_t> folded;  // nullopt: left unfolded
};

TEST_F(AnalyzerTest, IntegerFoldingWrapsAndFollowsEachDivisionRule) {
  const IntFoldCase cases[] = {
      {"int32", "prim.Add", 2147483647, 1, kI32Min},
      {"int16", "prim.Add", 30000, 30000, -5536},
      {"int8", "prim.Mul", 100, 3, 44},
      {"int8", "prim.Sub", -128, 1, 127},
      {"uint8", "prim.Sub", 0, 1, 255},
      {"uint32", "prim.Add", 4294967295, 1, 0},
      {"uint64", "prim.Add", kI64Min, kI64Min, 0},
      {"int64", "prim.Mul", kI64Max, 2, -2},
      {"int32", "prim.Div", -7, 2, -3},
      {"int32", "prim.Mod", -7, 2, -1},
      {"int32", "prim.FloorDiv", -7, 2, -4},
      {"int32", "prim.FloorMod", -7, 2, 1},
      {"int32", "prim.Div", 7, -2, -3},
      {"int32", "prim.Mod", 7, -2, 1},
      {"int32", "prim.FloorDiv", 7, -2, -4},
      {"int32", "prim.FloorMod", 7, -2, -1},
      {"int32", "prim.Div", kI32Min, -1, kI32Min},
      {"uint8", "prim.Div", 200, 7, 28},
      {"int32", "prim.Div", 5, 0, std::nullopt},
      {"int32", "prim.Mod", 5, 0, std::nullopt},
      {"int64", "prim.FloorDiv", 5, 0, std::nullopt},
      {"uint8", "prim.FloorMod", 5, 0, std::nullopt},
      {"int64", "prim.Min", -3, 2, -3},
      {"uint16", "prim.Max", 65535, 2, 65535},
      {"int8", "prim.LT", -1, 0, 1},
      {"uint8", "prim.GT", 255, 0, 1},
      {"int32", "prim.EQ", 3, 3, 1},
      {"int32", "prim.NE", 3, 3, 0},
      {"int64", "prim.LE", 4, 3, 0},
      {"int64", "prim.GE", 4, 3, 1},
      {"int8", "prim.BitwiseAnd", -1, 15, 15},
      {"uint8", "prim.BitwiseOr", 240, 15, 255},
      {"int32", "prim.BitwiseXor", 5, 3, 6},
      {"int8", "prim.LShift", 1, 7, -128},
      {"int8", "prim.LShift", 1, 8, std::nullopt},
      {"int32", "prim.RShift", 1, -1, std::nullopt},
      {"int8", "prim.RShift", -128, 1, -64},
      {"uint8", "prim.RShift", 255, 4, 15},
      {"bool", "prim.And", 1, 0, 0},
      {"bool", "prim.Or", 1, 0, 1},
      {"bool", "prim.EQ", 1, 1, 1},
  };
  for (const IntFoldCase& c : cases) {
    SCOPED_TRACE(std::string(c.dtype) + " " + c.key + " " + std::to_string(c.a) + " " + std::to_string(c.b));
    E e = dsl::Bin(c.key, dsl::Lit(c.dtype, c.a), dsl::Lit(c.dtype, c.b));
    Any r = Simplify(e);
    if (!c.folded) {
      EXPECT_EQ(b::KeyOf(r), c.key);
      continue;
    }
    ASSERT_EQ(b::KeyOf(r), "ir.IntImm");
    EXPECT_EQ(b::Field(r, "value").as_int(), *c.folded);
    DLDataType t = dsl::TypeOf({r});
    DLDataType expected = b::Field(b::Field(e.node, "ty"), "dtype").as_dtype();
    EXPECT_EQ(t.code, expected.code);
    EXPECT_EQ(t.bits, expected.bits);
  }
}

struct FloatFoldCase {
  const char* dtype;
  const char* key;
  double a;
  double b;
  std::optional<double> folded;
};

TEST_F(AnalyzerTest, FloatFoldingRoundsToTheTypesPrecision) {
  const double inf = std::numeric_limits<double>::infinity();
  const FloatFoldCase cases[] = {
      {"float32", "prim.Add", 0.1, 0.2, static_cast<double>(0.1f + 0.2f)},
      {"float64", "prim.Add", 0.1, 0.2, 0.1 + 0.2},
      {"float16", "prim.Add", 2048, 1, 2048},
      {"float16", "prim.Add", 2048, 3, 2052},
      {"float16", "prim.Mul", 300, 300, inf},
      {"bfloat16", "prim.Add", 256, 1, 256},
      {"float64", "prim.Div", 1, 3, 1.0 / 3},
      {"float32", "prim.Div", 1, 0, std::nullopt},
      {"float64", "prim.FloorDiv", -7, 2, -4},
      {"float64", "prim.FloorMod", -7, 2, 1},
      {"float64", "prim.Mod", -7, 2, -1},
      {"float32", "prim.Max", -1.5, 2.5, 2.5},
  };
  for (const FloatFoldCase& c : cases) {
    SCOPED_TRACE(std::string(c.dtype) + " " + c.key);
    Any r = Simplify(dsl::Bin(c.key, dsl::Flt(c.dtype, c.a), dsl::Flt(c.dtype, c.b)));
    if (!c.folded) {
      EXPECT_EQ(b::KeyOf(r), c.key);
      continue;
    }
    ASSERT_EQ(b::KeyOf(r), "ir.FloatImm");
    EXPECT_EQ(b::Field(r, "value").as_float(), *c.folded);
  }
  Any lt = Simplify(dsl::Lt(dsl::Flt("float32", 1.5), dsl::Flt("float32", 2.5)));
  ASSERT_EQ(b::KeyOf(lt), "ir.IntImm");
  EXPECT_EQ(b::Field(lt, "value").as_int(), 1);
  // Nothing but literals folds for floats: x + 0.0 is not x for x = -0.0.
  E f = dsl::Var("f", "float32");
  EXPECT_EQ(b::KeyOf(Simplify(f + E{b::FloatImm("float32", 0.0)})), "prim.Add");
}

TEST_F(AnalyzerTest, UnaryOperatorsAndCastsFold) {
  struct Case {
    E expr;
    const char* key;
    double value;
  };
  const Case cases[] = {
      {dsl::Not(dsl::Lit("bool", 1)), "ir.IntImm", 0},
      {E{b::Node("prim.BitwiseNot", {{"ty", b::PrimType("int8")}, {"operand", b::IntImm("int8", 0)}})}, "ir.IntImm", -1},
      {E{b::Node("prim.BitwiseNot", {{"ty", b::PrimType("uint8")}, {"operand", b::IntImm("uint8", 0)}})}, "ir.IntImm", 255},
      {dsl::Cast("int8", dsl::Lit("int32", 300)), "ir.IntImm", 44},
      {dsl::Cast("uint8", dsl::Lit("int32", -1)), "ir.IntImm", 255},
      {dsl::Cast("bool", dsl::Lit("int32", 5)), "ir.IntImm", 1},
      {dsl::Cast("int32", dsl::Flt("float32", -2.75)), "ir.IntImm", -2},
      {dsl::Cast("float16", dsl::Lit("int32", 2049)), "ir.FloatImm", 2048},
      {dsl::Cast("int64", dsl::Flt("float64", 1e30)), "prim.Cast", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dsl::Text(c.expr));
    Any r = Simplify(c.expr);
    ASSERT_EQ(b::KeyOf(r), c.key);
    if (b::KeyOf(r) == "ir.IntImm") {
      EXPECT_EQ(b::Field(r, "value").as_int(), static_cast<int64_t>(c.value));
    } else if (b::KeyOf(r) == "ir.FloatImm") {
      EXPECT_EQ(b::Field(r, "value").as_float(), c.value);
    }
  }
}

// ---- canonical forms

struct FormCase {
  E expr;
  const char* expected;
};

TEST_F(AnalyzerTest, LinearExpressionsReachCanonicalForms) {
  const FormCase cases[] = {
      {x * 4 + y - x * 4, "y"},
      {x + x + x, "x * 3"},
      {x - x, "0"},
      {(x + 3) * 2 - x, "x + 6"},
      {y * x - x * y, "0"},
      {dsl::LitLike(x, 0) - x + 5, "5 - x"},
      {dsl::FloorDiv(x * 8 + 3, 4), "x * 2"},
      {dsl::FloorMod(x * 8 + 3, 4), "3"},
      {dsl::FloorDiv(x + 5, 4), "floordiv(x + 1, 4) + 1"},
      {dsl::FloorMod(x * 6, 4), "floormod(x * 3, 2) * 2"},
      {dsl::FloorDiv(x, 4) * 4 + dsl::FloorMod(x, 4), "x"},
      {dsl::FloorDiv(x, 8) * 8 + dsl::FloorDiv(dsl::FloorMod(x, 8), 4) * 4 + dsl::FloorMod(x, 4), "x"},
      {dsl::FloorDiv(dsl::FloorDiv(x, 2), 3), "floordiv(x, 6)"},
      {dsl::FloorMod(dsl::FloorMod(x, 8), 4), "floormod(x, 4)"},
      {dsl::FloorDiv(x, 1), "x"},
      {dsl::Min(x, x + 1), "x"},
      {dsl::Max(x - 1, x), "x"},
      {dsl::Select(dsl::Lt(x, x + 1), y, z), "y"},
      {dsl::Select(dsl::Lt(x, y), z, z), "z"},
      {dsl::Lt(x + 1, y + 1), "x < y"},
      {dsl::Eq(x * 2, y * 2 + 4), "(x * 2) == ((y * 2) + 4)"},  // y + 2 might overflow
      {dsl::Eq(x * 2, 3), "False"},
      {dsl::Not(dsl::Lt(x, y)), "x >= y"},
      {dsl::And(dsl::Lt(x, y), dsl::Not(dsl::Lt(x, y))), "False"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(dsl::Text(c.expr));
    EXPECT_EQ(Simplified(c.expr), c.expected);
  }
}

TEST_F(AnalyzerTest, BoundsDecideDivisionsComparisonsAndSelects) {
  Bind(x, 0, 64);
  Bind(y, 0, 4);
  const FormCase cases[] = {
      {dsl::FloorDiv(x * 4 + y, 4), "x"},
      {dsl::FloorMod(x * 4 + y, 4), "y"},
      {dsl::Div(x * 4 + y, 4), "x"},
      {dsl::Mod(y + 4, 4), "y"},
      {dsl::FloorDiv(y + 4, 4), "1"},
      {dsl::FloorDiv(x, 64), "0"},
      {dsl::Lt(x, 64), "True"},
      {dsl::Ge(x, 64), "False"},
      {dsl::Lt(x, 63), "x < 63"},
      {dsl::Min(x, dsl::LitLike(x, 100)), "x"},
      {dsl::Max(y, dsl::LitLike(y, 3)), "3"},
      {dsl::Select(dsl::Lt(y, 4), x, z), "x"},
      {dsl::Eq(dsl::FloorDiv(y, 4), 0), "True"},
      {dsl::FloorDiv(x * 6 + y * 4, 4), "y + floordiv(x * 3, 2)"},
      {dsl::Eq(x * 2, y * 2 + 4), "x == (y + 2)"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(dsl::Text(c.expr));
    EXPECT_EQ(Simplified(c.expr), c.expected);
  }
}

TEST_F(AnalyzerTest, SignedFormsKeepTheirExactValueWhenWritten) {
  // 128 is no int8 literal: a - 128 is written with literals that are, so
  // the written form still reads as a - 128 (not a - (-128)).
  E a = dsl::Var("a", "int8");
  Bind(a, 0, 101);
  E e = a + dsl::LitLike(a, -100) - 28;
  EXPECT_EQ(Simplified(e), "(a - int8(127)) - int8(1)");
  EXPECT_EQ(Bounds(e), std::make_pair(int64_t{-128}, int64_t{-28}));
  EXPECT_TRUE(Prove(dsl::Lt(e, dsl::LitLike(a, 0))));
}

TEST_F(AnalyzerTest, UnsignedRewritesNeedBoundsThatRuleOutWrapping) {
  E u = dsl::Var("u", "uint32");
  // Ring identities hold under wrapping.
  EXPECT_EQ(Simplified(u - 1 + 1), "u");
  // (u - 1) // 2 is not (u // 2) - 1 for u = 0, where u - 1 wraps.
  EXPECT_EQ(Simplified(dsl::FloorDiv(u + 2, 2)), "floordiv(u + uint32(2), uint32(2))");
  EXPECT_FALSE(Prove(dsl::Lt(u, u + 1)));
  Bind(u, 0, 100);
  EXPECT_EQ(Simplified(dsl::FloorDiv(u + 2, 2)), "floordiv(u, uint32(2)) + uint32(1)");
  EXPECT_TRUE(Prove(dsl::Lt(u, u + 1)));
}

TEST_F(AnalyzerTest, SignedArithmeticIsTakenNotToOverflow) {
  // The IR's signed index arithmetic leaves overflow undefined, so x + 1 > x.
  EXPECT_TRUE(Prove(dsl::Lt(x, x + 1)));
  EXPECT_EQ(Simplified(dsl::FloorDiv(x * 8 + 3, 4)), "x * 2");
}

TEST_F(AnalyzerTest, CastsThatKeepTheValueJoinLinearForms) {
  E wide_x = dsl::Cast("int64", x);
  EXPECT_EQ(Simplified(wide_x + 1 - wide_x), "int64(1)");
  Bind(x, 0, 64);
  Bind(y, 0, 4);
  EXPECT_TRUE(ProveEqual(dsl::Cast("int64", x * 4 + y), wide_x * 4 + dsl::Cast("int64", y)));
  Any inside = Enter(dsl::Lt(z, n));
  EXPECT_TRUE(Prove(dsl::Lt(dsl::Cast("int64", z), dsl::Cast("int64", n))));
  Exit(inside);
  // u - 1 wraps at u = 0, so its cast is not int64(u) - 1.
  E u = dsl::Var("u", "uint32");
  EXPECT_FALSE(ProveEqual(dsl::Cast("int64", u - 1), dsl::Cast("int64", u) - 1));
  Bind(u, 1, 10);
  EXPECT_TRUE(ProveEqual(dsl::Cast("int64", u - 1), dsl::Cast("int64", u) - 1));
}

TEST_F(AnalyzerTest, ResultsKeepUnchangedNodesAndTheirTypes) {
  E sum = x + y;
  EXPECT_EQ(Simplify(sum).as_obj(), sum.node.as_obj());
  E wide = dsl::Var("w", "int64");
  Any r = Simplify(wide * 2 + wide);
  EXPECT_EQ(dsl::Text(r), "w * int64(3)");
  EXPECT_EQ(dsl::TypeOf({r}).bits, 64);
  EXPECT_EQ(dsl::TypeOf({b::Field(r, "rhs")}).bits, 64);
  E let_var = dsl::Var("t");
  Any let = b::Let(let_var.node, (x + 1).node, (let_var * 2 - x).node);
  EXPECT_EQ(dsl::Text(Simplify(E{let})), "x + 2");
}

TEST_F(AnalyzerTest, ChildrenOfOtherExpressionsAreSimplifiedInScope) {
  Any buffer = b::BufferVar("A", "float32", {dsl::LitLike(x, 64).node}, "global");
  E index = x * 4 + y - x * 4;
  EXPECT_EQ(Simplified(E{b::TensorLoad(buffer, {index.node})}), "A[y]");
  Any ramp = b::Node("prim.Ramp", {{"ty", b::PrimType("int32x4")},
                                   {"base", index.node},
                                   {"stride", dsl::LitLike(x, 1).node},
                                   {"lanes", dsl::LitLike(x, 4).node}});
  EXPECT_EQ(Simplified(E{ramp}), "ramp(y, 1, 4)");
  // A load under a let reads the let's value, not a variable out of scope.
  E t = dsl::Var("t");
  EXPECT_EQ(Simplified(E{b::Let(t.node, (x + 1).node, b::TensorLoad(buffer, {t.node}))}), "A[x + 1]");
  CallGlobal("sym.AnalyzerBind", {an, z.node, (y * 2).node});
  EXPECT_EQ(Simplified(E{b::TensorLoad(buffer, {z.node})}), "A[y * 2]");
  Any untouched = b::TensorLoad(buffer, {y.node});
  EXPECT_EQ(Simplify(E{untouched}).as_obj(), untouched.as_obj());
}

// Other expressions are one atom exactly when they are structurally equal,
// however many times they are built: `a - b` cancels only then.
TEST_F(AnalyzerTest, AtomsAreOneExactlyWhenStructurallyEqual) {
  auto buffer = [&](const char* name) { return b::BufferVar(name, "int32", {dsl::LitLike(x, 64).node}, "global"); };
  Any a = buffer("A");
  auto load = [&](const Any& of, const E& index) { return E{b::TensorLoad(of, {index.node})}; };
  auto call = [&](std::string_view name, const E& arg) {
    return E{b::Call("prim.call_extern", {b::StringImm(name), arg.node}, b::PrimType("int32"))};
  };
  const std::string long_name(40, 'f');  // not held in the cell
  struct Case {
    E lhs;
    E rhs;
    bool cancels;
  };
  const std::vector<Case> cases = {
      {load(a, x * 4 + 1), load(a, x * 4 + 1), true},
      {load(a, load(a, x) + 2), load(a, load(a, x) + 2), true},
      {call(long_name, x), call(long_name, x), true},
      {call("f", load(a, x)), call("f", load(a, x)), true},
      {load(a, x), load(a, y), false},
      {load(a, x), load(a, dsl::Var("x")), false},   // another variable of the same name
      {load(a, x), load(buffer("A"), x), false},     // another buffer of the same name
      {load(a, dsl::Lit("int32", 1)), load(a, dsl::Lit("int64", 1)), false},
      {call("f", x), call("g", x), false},
      {load(a, load(a, x) + 2), load(a, load(a, x) + 3), false},
  };
  for (const Case& c : cases) {
    std::string text = Simplified(c.lhs - c.rhs);
    EXPECT_EQ(text == "0", c.cancels) << dsl::Text(c.lhs) << " - " << dsl::Text(c.rhs) << " gave " << text;
  }
}

// ---- bounds

struct BoundCase {
  E expr;
  int64_t lo;
  int64_t hi;
};

TEST_F(AnalyzerTest, ConstantBoundsUnderRangesAndConstraints) {
  Bind(x, 0, 64);
  Any lt_n = Enter(dsl::Lt(y, n));
  Any n_range = Enter(dsl::And(dsl::Le(dsl::LitLike(n, 1), n), dsl::Le(n, 16)));
  Any z_nonneg = Enter(dsl::Le(dsl::LitLike(z, 0), z));
  E u8 = dsl::Var("u8", "uint8");
  E i8 = dsl::Var("i8", "int8");
  E w = dsl::Var("w", "int64");
  const BoundCase cases[] = {
      {x, 0, 63},
      {x * 4 + 3, 3, 255},
      {dsl::FloorDiv(x, 8), 0, 7},
      {dsl::FloorMod(x, 8), 0, 7},
      {dsl::FloorMod(x + 3, 80), 3, 66},
      {x - 10, -10, 53},
      {dsl::Min(x, dsl::LitLike(x, 10)), 0, 10},
      {dsl::Max(x, dsl::LitLike(x, 10)), 10, 63},
      {x - x, 0, 0},
      {dsl::Select(dsl::Lt(x, 5), x, x * 2), 0, 126},
      {n, 1, 16},
      {y, std::numeric_limits<int32_t>::min(), 15},
      {z, 0, std::numeric_limits<int32_t>::max()},
      {dsl::FloorMod(z, 5), 0, 4},
      {u8 + 1, 0, 255},
      {dsl::FloorDiv(u8, 16), 0, 15},
      {i8 * 2, -128, 127},
      {w, kI64Min, kI64Max},
      {dsl::Lt(x, y), 0, 1},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(dsl::Text(c.expr));
    EXPECT_EQ(Bounds(c.expr), std::make_pair(c.lo, c.hi));
  }
  Exit(z_nonneg);
  Exit(n_range);
  Exit(lt_n);
  EXPECT_EQ(Bounds(n), std::make_pair(int64_t{std::numeric_limits<int32_t>::min()},
                                      int64_t{std::numeric_limits<int32_t>::max()}));
}

// ---- modular sets

TEST_F(AnalyzerTest, ModularSetsThroughArithmetic) {
  struct Case {
    E expr;
    int64_t coefficient;
    int64_t remainder;
  };
  const Case cases[] = {
      {x * 8 + 3, 8, 3},
      {(x * 8 + 3) * 2, 16, 6},
      {x * 4 + y * 6, 2, 0},
      {dsl::FloorDiv(x * 8 + 4, 4), 2, 1},
      {dsl::FloorMod(x * 6 + 4, 4), 2, 0},
      {x * 8 - 3, 8, 5},
      {dsl::Select(dsl::Lt(x, y), x * 4 + 1, y * 8 + 5), 4, 1},
      {dsl::LitLike(x, 7), 0, 7},
      {x, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dsl::Text(c.expr));
    EXPECT_EQ(Modular(c.expr), std::make_pair(c.coefficient, c.remainder));
  }
  Any residue = Enter(dsl::Eq(dsl::FloorMod(z, 4), 1));
  EXPECT_EQ(Modular(z * 2), std::make_pair(int64_t{8}, int64_t{2}));
  Exit(residue);
  E u = dsl::Var("u", "uint8");
  EXPECT_EQ(Modular(u * 6), std::make_pair(int64_t{2}, int64_t{0}));
}

// ---- proofs

TEST_F(AnalyzerTest, ProofsThatMustSucceedAndOnesThatMustNot) {
  Bind(x, 0, 64);
  Bind(y, 0, 32);
  E tid = dsl::Var("tid");
  Bind(tid, 0, 128);
  struct Case {
    E cond;
    bool proved;
  };
  const Case cases[] = {
      {dsl::Lt(x, 64), true},
      {dsl::Lt(x * 4 + 3, 256), true},
      {dsl::Lt(x, 63), false},
      {dsl::Le(dsl::LitLike(x, 0), x * y), true},
      {dsl::Eq(dsl::FloorMod(x, 8), x - dsl::FloorDiv(x, 8) * 8), true},
      // Squares are 0 or 1 modulo 4: only evaluation at every point shows it.
      {dsl::Ne(dsl::FloorMod(x * x, 4), 2), true},
      {dsl::Ne(dsl::FloorMod(x * x, 4), 1), false},
      {dsl::Ne(dsl::FloorMod(n * n, 4), 2), false},  // n is unbounded: no proof
      {dsl::Lt(y, x), false},
      {dsl::Or(dsl::Lt(x, 32), dsl::Ge(x, 32)), true},
      {dsl::And(dsl::Lt(x, 64), dsl::Lt(y, 31)), false},
      {dsl::Eq(dsl::FloorMod(tid, 32) + dsl::FloorDiv(tid, 32) * 32, tid), true},
      {dsl::Lt(dsl::FloorDiv(tid, 4) * 8 + dsl::FloorMod(tid, 4) * 2 + 1, 256), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dsl::Text(c.cond));
    EXPECT_EQ(Prove(c.cond), c.proved);
  }
}

// Evaluation covers up to 2^20 points (a 1024 x 1024 tile) and no more: a sum
// of two squares is never 3 modulo 4, which only evaluation shows.
TEST_F(AnalyzerTest, EvaluationProofsStopAtAMillionPoints) {
  E a = dsl::Var("a");
  E c = dsl::Var("c");
  E never_three = dsl::Ne(dsl::FloorMod(a * a + c * c, 4), 3);
  Bind(a, 0, 1024);
  Bind(c, 0, 1024);
  EXPECT_TRUE(Prove(never_three));
  Bind(c, 0, 1025);
  EXPECT_FALSE(Prove(never_three));
}

TEST_F(AnalyzerTest, EqualityProofsOfLayoutForms) {
  E lane = dsl::Var("lane");
  E reg = dsl::Var("reg");
  Bind(lane, 0, 32);
  Bind(reg, 0, 4);
  // A fragment row written two ways, and a swizzle that only evaluation sees.
  E row1 = dsl::FloorDiv(lane, 4) + dsl::FloorMod(reg, 2) * 8;
  E row2 = dsl::FloorDiv(lane + dsl::FloorMod(reg, 2) * 32, 4);
  EXPECT_TRUE(ProveEqual(row1, row2));
  E col1 = dsl::FloorMod(lane, 4) * 2 + dsl::FloorDiv(reg, 2) * 8;
  E col2 = dsl::FloorMod(lane * 2, 8) + dsl::FloorDiv(reg, 2) * 8;
  EXPECT_TRUE(ProveEqual(col1, col2));
  // Unequal at lane 4.
  EXPECT_FALSE(ProveEqual(col1, dsl::FloorMod(lane * 2 + dsl::FloorDiv(reg, 2) * 8, 16)));
  E xor_like = dsl::Bin("prim.BitwiseXor", lane, dsl::LitLike(lane, 1));
  EXPECT_FALSE(ProveEqual(xor_like, lane + 1));
  EXPECT_TRUE(ProveEqual(x * 4 + 8, (x + 2) * 4));
  EXPECT_FALSE(ProveEqual(x, y));
  EXPECT_TRUE(ProveEqual(dsl::Cast("int64", lane), dsl::Cast("int64", lane)));
  // A float may be NaN: only equal literals are proved equal.
  E f = dsl::Var("f", "float32");
  EXPECT_FALSE(ProveEqual(f, f));
  EXPECT_TRUE(ProveEqual(dsl::Flt("float32", 1.5), dsl::Flt("float32", 1.5)));
  EXPECT_FALSE(ProveEqual(dsl::Flt("float32", NAN), dsl::Flt("float32", NAN)));
}

// ---- facts: contexts and bindings

TEST_F(AnalyzerTest, ConstraintContextsAddFactsUntilTheyAreExited) {
  EXPECT_FALSE(Prove(dsl::Lt(x, 10)));
  Any outer = Enter(dsl::And(dsl::Le(dsl::LitLike(x, 0), x), dsl::Lt(x, 8)));
  EXPECT_TRUE(Prove(dsl::Lt(x, 10)));
  EXPECT_EQ(Simplified(dsl::FloorDiv(x, 8)), "0");
  Any inner = Enter(dsl::Lt(y, x));
  EXPECT_TRUE(Prove(dsl::Lt(y, 8)));
  EXPECT_TRUE(Prove(dsl::Lt(y, x)));
  EXPECT_EQ(ErrorText([&] { Exit(outer); }), "RuntimeError: constraint contexts must be exited innermost first");
  Exit(inner);
  EXPECT_FALSE(Prove(dsl::Lt(y, 8)));
  EXPECT_EQ(ErrorText([&] { Exit(inner); }), "RuntimeError: constraint context already exited");
  Exit(outer);
  EXPECT_FALSE(Prove(dsl::Lt(x, 10)));
}

TEST_F(AnalyzerTest, FactsChainThroughTwoComparisons) {
  Any first = Enter(dsl::Lt(x, y));
  Any second = Enter(dsl::Lt(y, z));
  EXPECT_TRUE(Prove(dsl::Lt(x, z)));
  EXPECT_TRUE(Prove(dsl::Lt(x + 1, z)));
  EXPECT_FALSE(Prove(dsl::Lt(x + 2, z)));
  EXPECT_FALSE(Prove(dsl::Lt(z, x)));
  Exit(second);
  Exit(first);
}

TEST_F(AnalyzerTest, SymbolicRangesAreFactsToo) {
  CallGlobal("sym.AnalyzerBind", {an, x.node, dsl::Range(dsl::LitLike(x, 0), n)});
  EXPECT_TRUE(Prove(dsl::Lt(x, n)));
  EXPECT_TRUE(Prove(dsl::Le(x + 1, n)));
  EXPECT_TRUE(Prove(dsl::Lt(x * 4 + 3, n * 4)));
  EXPECT_FALSE(Prove(dsl::Lt(x + 1, n)));
  EXPECT_EQ(Simplified(dsl::FloorDiv(x, n)), "0");
  EXPECT_EQ(Simplified(dsl::FloorMod(x, n)), "x");
}

TEST_F(AnalyzerTest, RebindingReplacesTheEarlierBinding) {
  Bind(x, 0, 4);
  EXPECT_EQ(Bounds(x), std::make_pair(int64_t{0}, int64_t{3}));
  Bind(x, 10, 2);
  EXPECT_EQ(Bounds(x), std::make_pair(int64_t{10}, int64_t{11}));
  // A variable bound to a value is replaced by it.
  CallGlobal("sym.AnalyzerBind", {an, y.node, (x * 2).node});
  EXPECT_EQ(Simplified(y - x), "x");
  EXPECT_EQ(Bounds(y), std::make_pair(int64_t{20}, int64_t{22}));
  CallGlobal("sym.AnalyzerBind", {an, y.node, dsl::Range(dsl::LitLike(y, 0), dsl::LitLike(y, 3))});
  EXPECT_EQ(Simplified(y - x), "y - x");
  // A range of one value makes the variable that value.
  Bind(z, 7, 1);
  EXPECT_EQ(Simplified(z * 2), "14");
}

// Each case learns facts in some order on a new analyzer; the bounds of the
// probes then show what it knows: a context's facts leave with it, bindings
// stay, and a variable bound again keeps only its latest binding, also
// under the contexts entered since.
TEST_F(AnalyzerTest, ContextsTakeTheirFactsAlongAndBindingsStay) {
  constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
  struct Probe {
    E expr;
    int64_t lo;
    int64_t hi;
  };
  struct Case {
    const char* name;
    std::function<void()> learn;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"a context left takes its facts; its sibling has only its own",
       [&] {
         Enter(dsl::And(dsl::Le(dsl::LitLike(x, 0), x), dsl::Lt(x, 8)));
         Exit(Enter(dsl::Lt(y, x)));
         Enter(dsl::Lt(y, 100));
       },
       {{x, 0, 7}, {y, kI32Min, 99}}},
      {"contexts leave innermost first, each taking only what it taught",
       [&] {
         Enter(dsl::Lt(x, 10));
         Exit(Enter(dsl::Lt(x, 5)));
       },
       {{x, kI32Min, 9}}},
      {"a binding made inside a context stays after it",
       [&] {
         Any inside = Enter(dsl::Lt(x, 8));
         Bind(y, 0, 4);
         Exit(inside);
       },
       {{y, 0, 3}, {x, kI32Min, kI32Max}}},
      {"a binding kept after its context holds under the next one",
       [&] {
         Any inside = Enter(dsl::Lt(n, 8));
         Bind(y, 0, 16);
         Exit(inside);
         Enter(dsl::Lt(y, x));
       },
       {{x, 1, kI32Max}, {y, 0, 15}, {n, kI32Min, kI32Max}}},
      {"a variable bound again has its latest range only, also under a context entered since",
       [&] {
         Bind(x, 0, 4);
         Enter(dsl::Lt(y, x));
         Bind(x, 10, 2);
       },
       {{x, 10, 11}, {y, kI32Min, 10}}},
      {"a variable bound to a value after a context mentions it stands for the value there",
       [&] {
         Enter(dsl::Lt(x, 8));
         CallGlobal("sym.AnalyzerBind", {an, x.node, (y + 1).node});
       },
       {{y, kI32Min, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    an = CallGlobal("sym.Analyzer", std::span<const Any>());
    c.learn();
    for (const Probe& p : c.probes) EXPECT_EQ(Bounds(p.expr), std::make_pair(p.lo, p.hi)) << dsl::Text(p.expr);
  }
}

// Terms come in the order of an analyzer that learns every binding before
// every constraint, whatever order the facts came in: a variable that a
// constraint met first comes after a loop variable bound later, unless the
// loop's range mentions it.
TEST_F(AnalyzerTest, TermsComeAsIfEveryBindingCameBeforeEveryConstraint) {
  E i = dsl::Var("i");
  struct Case {
    const char* name;
    std::function<void()> learn;
    E query;
    std::string expected;
  };
  const Case cases[] = {
      {"without facts, in the order met", [] {}, x + i, "x + i"},
      {"a constraint's variable after a variable bound later",
       [&] {
         Enter(dsl::Lt(x, 4));
         Bind(i, 0, 16);
       },
       x + i, "i + x"},
      {"a constraint's variable that a later range mentions, before that range's variable",
       [&] {
         Enter(dsl::Lt(dsl::LitLike(n, 0), n));
         CallGlobal("sym.AnalyzerBind", {an, i.node, dsl::Range(dsl::LitLike(i, 0), n)});
       },
       i + n, "n + i"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    an = CallGlobal("sym.Analyzer", std::span<const Any>());
    c.learn();
    EXPECT_EQ(Simplified(c.query), c.expected);
  }
}

TEST_F(AnalyzerTest, EachAnalyzerHasItsOwnState) {
  Any other = CallGlobal("sym.Analyzer", std::span<const Any>());
  EXPECT_NE(other.as_obj(), an.as_obj());
  EXPECT_EQ(other.type_index(), ffi_host::TypeIndexOf("sym.Analyzer"));
  Bind(x, 0, 4);
  Any bound = CallGlobal("sym.AnalyzerConstIntBound", {other, x.node});
  EXPECT_EQ(b::Field(bound, "upper_bound").as_int(), std::numeric_limits<int32_t>::max());
}

// ---- integer sets

TEST_F(AnalyzerTest, IntervalSetsRelaxDomainVariables) {
  Any set = CallGlobal("sym.intset_interval", {dsl::LitLike(x, 0).node, (n - 1).node});
  EXPECT_EQ(b::KeyOf(set), "ir.IntervalSet");
  EXPECT_TRUE(set.is_instance(ffi_host::TypeIndexOf("ir.IntSet")));
  EXPECT_EQ(dsl::Text(CallGlobal("sym.IntervalSetGetMax", {set})), "n - 1");
  auto int_set = [&](const E& e, Any domain) {
    Any r = CallGlobal("sym.AnalyzerIntSet", {an, e.node, domain});
    return dsl::Text(b::Field(r, "min_value")) + " .. " + dsl::Text(b::Field(r, "max_value"));
  };
  Any dom = b::Map({{x.node, set}});
  EXPECT_EQ(int_set(x * 2 + 1, dom), "1 .. (n * 2) - 1");
  EXPECT_EQ(int_set(y - x, dom), "(y - n) + 1 .. y");
  EXPECT_EQ(int_set(x - x + y, dom), "y .. y");
  Any constant_set = CallGlobal("sym.intset_interval", {dsl::LitLike(x, 0).node, dsl::LitLike(x, 15).node});
  Any constant_dom = b::Map({{x.node, constant_set}});
  EXPECT_EQ(int_set(dsl::FloorMod(x, 4) + dsl::FloorDiv(x, 4), constant_dom), "0 .. 6");
  EXPECT_EQ(int_set(x * x, constant_dom), "0 .. 225");
  EXPECT_EQ(int_set(dsl::Min(x, y), constant_dom), "min(y, 0) .. min(y, 15)");
  EXPECT_EQ(ErrorText([&] { CallGlobal("sym.IntervalSetGetMax", {b::Node("ir.IntSet", {})}); }).substr(0, 10),
            "TypeError:");
}

// ---- index forms

TEST_F(AnalyzerTest, LinearEquationsGiveCoefficientsAndRest) {
  auto detect = [](const E& e, std::vector<Any> vars) {
    return dsl::Text(CallGlobal("sym.DetectLinearEquation", {e.node, b::Array(std::move(vars))}));
  };
  EXPECT_EQ(detect(x * 4 + y * n + 3, {x.node, y.node}), "[4, n, 3]");
  EXPECT_EQ(detect((x + 1) * n, {x.node}), "[n, n]");
  EXPECT_EQ(detect(y + 5, {x.node}), "[0, y + 5]");
  EXPECT_EQ(detect(x * x, {x.node}), "[]");
  EXPECT_EQ(detect(dsl::FloorDiv(x, 2), {x.node}), "[]");
  EXPECT_EQ(detect(x * 4 + y, {}), "[(x * 4) + y]");
}

TEST_F(AnalyzerTest, IterMapSimplifyFoldsFusedIndices) {
  E i = dsl::Var("i");
  E j = dsl::Var("j");
  E one = dsl::Var("one");
  Any ranges = b::Map({{i.node, dsl::Range(dsl::LitLike(i, 0), dsl::LitLike(i, 16))},
                       {j.node, dsl::Range(dsl::LitLike(j, 0), dsl::LitLike(j, 4))},
                       {one.node, dsl::Range(dsl::LitLike(one, 0), dsl::LitLike(one, 1))}});
  E fused = i * 4 + j;
  Any indices = b::Array({(dsl::FloorDiv(fused, 4) * 4 + dsl::FloorMod(fused, 4)).node,
                          dsl::FloorDiv(fused, 4).node, one.node});
  Any truth = b::IntImm("bool", 1);
  auto run = [&](bool trivial) {
    return dsl::Text(CallGlobal("sym.IterMapSimplify",
                                {indices, ranges, truth, Any::Int(1), Any::Bool(trivial), an}));
  };
  EXPECT_EQ(run(false), "[(i * 4) + j, i, one]");
  EXPECT_EQ(run(true), "[(i * 4) + j, i, 0]");
  Any predicate = dsl::Lt(j, 2).node;
  Any r = CallGlobal("sym.IterMapSimplify",
                     {b::Array({dsl::FloorDiv(j, 2).node}), ranges, predicate, Any::Int(1), Any::Bool(false), an});
  EXPECT_EQ(dsl::Text(r), "[0]");
}

// The conjunction of the branch conditions above an access, each a
// constraint the analyzer holds, as a pass hands it over at every access
// of nested branches; and the same conjunctions with a condition no longer
// held, or one the bounds do not decide. An analyzer with a rewrite step
// limit too high to reach learns each predicate in full: both answer alike.
TEST_F(AnalyzerTest, IterMapSimplifyAnswersUnderHeldBranchConditionsAsWhenLearningThemInFull) {
  Any full = CallGlobal("sym.Analyzer", std::span<const Any>());
  CallGlobal("sym.AnalyzerSetMaximumRewriteSteps", {full, Any::Int(int64_t{1} << 40)});
  const Any both[] = {an, full};
  Any x_range = dsl::Range(dsl::LitLike(x, 0), dsl::LitLike(x, 16));
  for (const Any& a : both) {
    CallGlobal("sym.AnalyzerBind", {a, x.node, x_range});
    CallGlobal("sym.AnalyzerBind", {a, y.node, dsl::Range(dsl::LitLike(y, 0), dsl::LitLike(y, 8))});
  }
  Any ranges = b::Map({{x.node, x_range}});
  std::vector<E> predicates{E{b::IntImm("bool", 1)}};
  std::vector<std::vector<Any>> exits;
  auto enter = [&](const E& cond) {
    predicates.push_back(dsl::And(predicates.back(), cond));
    exits.emplace_back();
    for (const Any& a : both) exits.back().push_back(CallGlobal("sym.AnalyzerEnterConstraintContext", {a, cond.node}));
  };
  auto leave = [&] {
    for (auto it = exits.back().rbegin(); it != exits.back().rend(); ++it) Exit(*it);
    exits.pop_back();
    predicates.pop_back();
  };
  const E indices[] = {x * 4 + y, dsl::FloorDiv(x * 4 + y, 4), dsl::FloorMod(x + 6, 4), dsl::Min(y, x),
                       dsl::Max(x, y + 1), dsl::Min(x, dsl::LitLike(x, 3))};
  auto ask = [&](const E& predicate) {
    std::vector<Any> items;
    for (const E& index : indices) items.push_back(index.node);
    Any array = b::Array(std::move(items));
    std::string answers;
    for (bool trivial : {false, true}) {
      std::string texts[2];
      for (int i = 0; i < 2; ++i) {
        texts[i] = dsl::Text(CallGlobal("sym.IterMapSimplify", {array, ranges, predicate.node, Any::Int(1),
                                                                Any::Bool(trivial), both[i]}));
      }
      EXPECT_EQ(texts[0], texts[1]) << "under " << dsl::Text(predicate.node);
      answers += texts[0];
    }
    return answers;
  };
  enter(dsl::Lt(x, 8));
  enter(dsl::Lt(x, 4));
  const std::string held_answers = "[(x * 4) + y, x + floordiv(y, 4), floormod(x + 2, 4), min(x, y), max(x, y + 1), x]";
  EXPECT_EQ(ask(predicates.back()), held_answers + held_answers);
  E two_deep = predicates.back();
  enter(dsl::Lt(x, 1));  // x is 0
  ask(predicates.back());
  enter(dsl::Not(dsl::Lt(x, 3)));  // cannot hold here
  ask(predicates.back());
  leave();
  leave();
  enter(dsl::Not(dsl::Lt(x, 2)));  // x is 2 or 3
  ask(predicates.back());
  enter(dsl::Lt(x, y));  // the bounds do not decide it
  const std::string learnt_answers = "[(x * 4) + y, x + floordiv(y, 4), x - 2, x, y + 1, x]";
  EXPECT_EQ(ask(predicates.back()), learnt_answers + learnt_answers);
  leave();
  ask(predicates.back());
  leave();
  leave();
  leave();
  // Conditions no longer held, or held again as new facts.
  ask(two_deep);
  enter(dsl::Ge(x, 4));
  ask(two_deep);
  ask(predicates.back());
  leave();
  enter(dsl::Lt(x, 8));
  ask(two_deep);
  // A comparison the facts imported within another condition, not learnt.
  E x_below_two = dsl::Lt(x, 2);
  enter(dsl::Or(x_below_two, dsl::Lt(y, 1)));
  ask(dsl::And(predicates.front(), x_below_two));
  leave();
  leave();
}

// ---- settings and errors

TEST_F(AnalyzerTest, RewriteStepLimitLeavesExpressionsPartlySimplified) {
  E e = (x + x) + (y - y) + (z * 2 - z);
  EXPECT_EQ(Simplified(e), "(x * 2) + z");
  CallGlobal("sym.AnalyzerSetMaximumRewriteSteps", {an, Any::Int(1)});
  CallGlobal("sym.AnalyzerSetEnabledExtensions", {an, Any::Int(3)});
  Any limited = CallGlobal("sym.AnalyzerRewriteSimplify", {an, e.node});
  EXPECT_NE(dsl::Text(limited), "(x * 2) + z");
  // Still equal to the input wherever both are defined.
  dsl::Env env;
  for (int64_t xv : {-3, 0, 5}) {
    env[x.node.as_obj()] = xv;
    env[y.node.as_obj()] = 2 * xv;
    env[z.node.as_obj()] = 7 - xv;
    EXPECT_EQ(dsl::Evaluate(limited, env, true), dsl::Evaluate(e.node, env, true));
  }
  CallGlobal("sym.AnalyzerSetMaximumRewriteSteps", {an, Any::Int(0)});
  EXPECT_EQ(dsl::Text(CallGlobal("sym.AnalyzerCanonicalSimplify", {an, e.node})), "(x * 2) + z");
}

TEST_F(AnalyzerTest, ArgumentsOfTheWrongKindAreTypeErrors) {
  auto kind_of_error = [](const std::function<void()>& body) { return ErrorText(body).substr(0, 10); };
  EXPECT_EQ(kind_of_error([&] { CallGlobal("sym.AnalyzerSimplify", {an, Any::Int(3), Any::Int(2)}); }), "TypeError:");
  EXPECT_EQ(kind_of_error([&] { CallGlobal("sym.AnalyzerSimplify", {x.node, x.node, Any::Int(2)}); }), "TypeError:");
  EXPECT_EQ(kind_of_error([&] { CallGlobal("sym.AnalyzerBind", {an, x.node, Any::Str("range")}); }), "TypeError:");
  EXPECT_EQ(kind_of_error([&] { CallGlobal("sym.AnalyzerCanProve", {an, x.node}); }), "TypeError:");
  // An analyzer object that "sym.Analyzer" did not make has no state.
  Any bare = b::Node("sym.Analyzer", {});
  EXPECT_EQ(kind_of_error([&] { CallGlobal("sym.AnalyzerSimplify", {bare, x.node, Any::Int(2)}); }), "TypeError:");
  // A non-primitive expression comes back as it is.
  Any text = b::StringImm("text");
  EXPECT_EQ(Simplify(E{text}).as_obj(), text.as_obj());
}

// ---- call recorder

TEST(CallRecorder, RecordsTheNamedTestHostFunctionsWithTheirArguments) {
  E x = dsl::Var("x");
  Any an = CallGlobal("sym.Analyzer", std::span<const Any>());
  CallGlobal("testhost.StartRecording", {b::Array({Any::Str("sym.AnalyzerSimplify"), Any::Str("sym.AnalyzerCanProve")})});
  CallGlobal("sym.AnalyzerSimplify", {an, x.node, Any::Int(2)});
  CallGlobal("sym.AnalyzerConstIntBound", {an, x.node});
  CallGlobal("sym.AnalyzerCanProve", {an, dsl::Lt(x, 3).node, Any::Int(0)});
  Any calls = CallGlobal("testhost.RecordedCalls", std::span<const Any>());
  EXPECT_EQ(dsl::Text(calls), "[[\"sym.AnalyzerSimplify\", [" + dsl::Text(an) + ", x, 2]], [\"sym.AnalyzerCanProve\", [" +
                                  dsl::Text(an) + ", x < 3, 0]]]");
  std::vector<testhost::RecordedCall> recorded = testhost::RecordedCalls();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].args[0].as_obj(), an.as_obj());
  EXPECT_TRUE(recorded[0].args[2].is_int());
  CallGlobal("testhost.StopRecording", std::span<const Any>());
  CallGlobal("sym.AnalyzerSimplify", {an, x.node, Any::Int(2)});
  EXPECT_TRUE(testhost::RecordedCalls().empty());
  EXPECT_EQ(ErrorText([] { testhost::StartRecording({"no.such_function"}); }),
            "KeyError: `no.such_function` is not a test-host function");
}

}  // namespace
}  // namespace analyzer_test
