// Property test of the analyzer: random small expressions over bounded
// variables (fixed seed). At every point of the variables' ranges where the
// original is defined (no division by zero, no signed overflow; the
// analyzer takes signed arithmetic not to overflow), the simplified
// expression (evaluated with wrapping) has the same value, the value lies
// within the constant bounds and the modular set, and every proved fact
// holds. Every other expression is analysed inside a random constraint
// context, and only the points that satisfy the constraint count.
#include <gtest/gtest.h>

#include <random>

#include "expr_dsl.h"
#include "talvex_testhost/testhost.h"

namespace analyzer_property_test {
namespace {

using dsl::E;
using ffi_host::Any;
using ffi_host::CallGlobal;
using i128 = __int128;
namespace b = testhost::build;

struct VarRange {
  int64_t min;
  int64_t extent;
};

struct TypeCase {
  const char* dtype;
  bool is_signed;
  VarRange ranges[3];
};

const char* const kArithmetic[] = {"prim.Add",    "prim.Sub",        "prim.Mul",       "prim.FloorDiv",
                                   "prim.FloorMod", "prim.Div",     "prim.Mod",         "prim.Min",
                                   "prim.Max",    "prim.BitwiseAnd", "prim.BitwiseOr", "prim.BitwiseXor",
                                   "prim.LShift", "prim.RShift"};
const char* const kCastThrough[] = {"int64", "int16", "uint8", "uint32"};
const char* const kComparisons[] = {"prim.EQ", "prim.NE", "prim.LT", "prim.LE", "prim.GT", "prim.GE"};

class Generator {
 public:
  Generator(uint64_t seed, const TypeCase& type, std::vector<E> vars)
      : rng_(seed), type_(type), vars_(std::move(vars)) {}

  E Expr(int depth) {
    if (depth == 0 || Pick(10) < 3) return Leaf();
    size_t choice = Pick(std::size(kArithmetic) + 2);
    if (choice == std::size(kArithmetic)) {
      return dsl::Select(Condition(depth - 1), Expr(depth - 1), Expr(depth - 1));
    }
    if (choice == std::size(kArithmetic) + 1) {  // a round trip through another type
      return dsl::Cast(type_.dtype, dsl::Cast(kCastThrough[Pick(std::size(kCastThrough))], Expr(depth - 1)));
    }
    std::string_view key = kArithmetic[choice];
    bool divides = key.find("Div") != std::string_view::npos || key.find("Mod") != std::string_view::npos;
    bool shifts = key.find("Shift") != std::string_view::npos;
    E lhs = Expr(depth - 1);
    if (shifts) return dsl::Bin(key, lhs, Pick(4) == 0 ? Expr(depth - 1) : dsl::Lit(type_.dtype, Literal(0, 3)));
    return dsl::Bin(key, lhs, divides ? Divisor(depth - 1) : Expr(depth - 1));
  }

  E Condition(int depth) {
    E c = dsl::Bin(kComparisons[Pick(std::size(kComparisons))], Expr(depth), Expr(depth));
    switch (Pick(6)) {
      case 0:
        return dsl::Not(c);
      case 1:
        return dsl::And(c, dsl::Bin(kComparisons[Pick(std::size(kComparisons))], Expr(depth), Expr(depth)));
      case 2:
        return dsl::Or(c, dsl::Bin(kComparisons[Pick(std::size(kComparisons))], Expr(depth), Expr(depth)));
      default:
        return c;
    }
  }

 private:
  size_t Pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  int64_t Literal(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(rng_() % static_cast<uint64_t>(hi - lo + 1)); }

  E Leaf() {
    if (Pick(10) < 7) return vars_[Pick(vars_.size())];
    return dsl::Lit(type_.dtype, Literal(type_.is_signed ? -8 : 0, 8));
  }

  // Mostly constants, sometimes z (never zero) or any expression.
  E Divisor(int depth) {
    size_t kind = Pick(10);
    if (kind < 6) {
      int64_t v = Literal(type_.is_signed ? -3 : 1, 8);
      return dsl::Lit(type_.dtype, v == 0 ? 4 : v);
    }
    if (kind < 8) return vars_[2];
    return Expr(depth);
  }

  std::mt19937_64 rng_;
  const TypeCase& type_;
  std::vector<E> vars_;
};

// Every point of the variables' ranges.
std::vector<dsl::Env> Points(const std::vector<E>& vars, const TypeCase& type) {
  std::vector<dsl::Env> points(1);
  for (size_t i = 0; i < vars.size(); ++i) {
    std::vector<dsl::Env> next;
    for (const dsl::Env& p : points) {
      for (int64_t v = type.ranges[i].min; v < type.ranges[i].min + type.ranges[i].extent; ++v) {
        dsl::Env q = p;
        q[vars[i].node.as_obj()] = v;
        next.push_back(std::move(q));
      }
    }
    points = std::move(next);
  }
  return points;
}

std::string Str(i128 v) { return std::to_string(static_cast<long long>(v)); }

struct Counters {
  int changed = 0;
  int proved = 0;
  int proved_equal = 0;
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.dtype; }

class AnalyzerProperty : public ::testing::TestWithParam<TypeCase> {};

TEST_P(AnalyzerProperty, SimplifiedFormsBoundsAndProofsHoldAtEveryPoint) {
  const TypeCase& type = GetParam();
  std::vector<E> vars = {dsl::Var("x", type.dtype), dsl::Var("y", type.dtype), dsl::Var("z", type.dtype)};
  Any an = CallGlobal("sym.Analyzer", std::span<const Any>());
  for (size_t i = 0; i < vars.size(); ++i) {
    CallGlobal("sym.AnalyzerBind", {an, vars[i].node,
                                    dsl::Range(dsl::Lit(type.dtype, type.ranges[i].min),
                                               dsl::Lit(type.dtype, type.ranges[i].extent))});
  }
  std::vector<dsl::Env> points = Points(vars, type);
  Generator gen(20240601, type, vars);
  Counters count;
  constexpr int kExpressions = 250;
  for (int iteration = 0; iteration < kExpressions; ++iteration) {
    std::optional<E> fact;
    Any exit;
    if (iteration % 2 == 1) {
      fact = gen.Condition(1);
      exit = CallGlobal("sym.AnalyzerEnterConstraintContext", {an, fact->node});
    }
    E e = gen.Expr(4);
    Any simplified = CallGlobal("sym.AnalyzerSimplify", {an, e.node, Any::Int(2)});
    Any bound = CallGlobal("sym.AnalyzerConstIntBound", {an, e.node});
    Any modular = CallGlobal("sym.AnalyzerModularSet", {an, e.node});
    i128 lo = b::Field(bound, "lower_bound").as_int();
    i128 hi = b::Field(bound, "upper_bound").as_int();
    i128 coefficient = b::Field(modular, "coeff").as_int();
    i128 remainder = b::Field(modular, "base").as_int();
    count.changed += dsl::Text(simplified) != dsl::Text(e) ? 1 : 0;

    E other = gen.Expr(3);
    E cond = gen.Condition(3);
    bool proved = CallGlobal("sym.AnalyzerCanProve", {an, cond.node, Any::Int(0)}).as_bool();
    bool proved_equal = CallGlobal("sym.AnalyzerCanProveEqual", {an, e.node, other.node}).as_bool();
    bool proved_self = CallGlobal("sym.AnalyzerCanProveEqual", {an, e.node, simplified}).as_bool();
    count.proved += proved ? 1 : 0;
    count.proved_equal += proved_self ? 1 : 0;

    dsl::Evaluator original(e.node), result(simplified), second(other.node), condition(cond.node);
    std::optional<dsl::Evaluator> context;
    if (fact) context.emplace(fact->node);
    for (const dsl::Env& p : points) {
      if (context) {
        std::optional<i128> holds = (*context)(p, true);
        if (!holds || *holds == 0) continue;
      }
      std::optional<i128> v = original(p, true);
      std::string where = dsl::Text(e) + " at x=" + Str(p.at(vars[0].node.as_obj())) +
                          " y=" + Str(p.at(vars[1].node.as_obj())) + " z=" + Str(p.at(vars[2].node.as_obj())) +
                          (fact ? " under " + dsl::Text(*fact) : "");
      if (v) {
        std::optional<i128> s = result(p, false);
        ASSERT_TRUE(s.has_value()) << where << ": simplified " << dsl::Text(simplified) << " is undefined";
        ASSERT_EQ(Str(*s), Str(*v)) << where << ": simplified " << dsl::Text(simplified);
        ASSERT_TRUE(lo <= *v && *v <= hi) << where << ": outside [" << Str(lo) << ", " << Str(hi) << "]";
        i128 offset = *v - remainder;
        ASSERT_TRUE(coefficient == 0 ? offset == 0 : offset % coefficient == 0)
            << where << ": not in " << Str(coefficient) << "k + " << Str(remainder);
      }
      std::optional<i128> c = condition(p, true);
      if (proved && c) {
        ASSERT_NE(Str(*c), "0") << "proved " << dsl::Text(cond) << " is false at " << where;
      }
      std::optional<i128> w = second(p, true);
      if (proved_equal && v && w) {
        ASSERT_EQ(Str(*v), Str(*w)) << "proved equal to " << dsl::Text(other) << ", " << where;
      }
    }
    if (fact) ffi_host::Call(exit.as_obj(), std::span<const Any>());
  }
  // The checks above are not vacuous.
  EXPECT_GT(count.changed, kExpressions / 3);
  EXPECT_GT(count.proved, kExpressions / 20);
  EXPECT_GT(count.proved_equal, kExpressions / 2);
}

INSTANTIATE_TEST_SUITE_P(Types, AnalyzerProperty,
                         ::testing::Values(TypeCase{"int32", true, {{-4, 12}, {0, 6}, {1, 4}}},
                                           TypeCase{"int64", true, {{-6, 9}, {-2, 5}, {1, 5}}},
                                           TypeCase{"int8", true, {{-6, 12}, {0, 5}, {1, 3}}},
                                           TypeCase{"uint8", false, {{0, 12}, {0, 6}, {1, 4}}},
                                           TypeCase{"uint32", false, {{0, 10}, {3, 4}, {1, 4}}}),
                         [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.dtype); });

}  // namespace
}  // namespace analyzer_property_test
