// Operator calls lowered by the rules a target registers as operator
// attributes: declining, replacing and failing rules, the calls never
// offered to one, and "prim.if_then_else".
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ffi/error.h"
#include "ffi/function.h"
#include "host_values.h"
#include "ir_values.h"
#include "legalize_fixtures.h"

namespace operator_rules_test {
namespace {

using namespace legalize_test;  // NOLINT: the legalisation tests' vocabulary
using tvm_test::Recording;

class OperatorRules : public WithRules {
 protected:
  // A rule of the test's own: records the printing of every call it is
  // given and answers `answer` of it.
  Any Rule(std::function<Any(const ir::Call&)> answer) {
    return Any(
        tvm_ffi::Function::from_callable([this, answer](std::span<const tvm_ffi::AnyView> args) {
          auto call = args[0].as<ir::Call>();
          given.push_back(Repr(call));
          return answer(call);
        }));
  }
  std::vector<std::string> given;
};

// A call of `op` with the arguments of `call`, of its type.
Any Renamed(const ir::Call& call, std::string_view op) {
  std::vector<Expr> args;
  for (int64_t i = 0; i < call->args.size(); ++i) args.push_back(call->args[i]);
  return Any(ir::Call::with_metadata(call->ty, ir::Op::get(op), std::move(args),
                                     tvm_ffi::ObjectRef(), {}, std::nullopt));
}

TEST_F(OperatorRules, TheFirstRuleThatReplacesTheCallWins) {
  ir::Var x = Var("x");
  const Expr popcount = Call("vura.popcount", {FloorDiv(x, Int(8))});
  // Every rule declines: the arguments are lowered.
  SetRule("vura.popcount", "cuda.FLowerIntrinsic", HostRule("decline"));
  EXPECT_EQ(Repr(LoweredValue(popcount)), "vura.popcount(x >> 3)");
  // A later name replaces it; the rule sees the call as it reached the pass.
  SetRule("vura.popcount", "default.FLegalize",
          Rule([](const ir::Call& call) { return Renamed(call, "prim.clz"); }));
  EXPECT_EQ(Repr(LoweredValue(popcount)), "prim.clz(x >> 3)");
  EXPECT_EQ(given, (std::vector<std::string>{"vura.popcount(floordiv(x, 8))"}));
}

TEST_F(OperatorRules, AReplacementIsLoweredAgainInFull) {
  ir::Var x = Var("x");
  SetRule("vura.popcount", "cuda.FLowerIntrinsic", HostRule("replace", "vura.cuda.ffs_u32"));
  SetRule("vura.cuda.ffs_u32", "cuda.FLegalize", HostRule("replace", "prim.clz"));
  EXPECT_EQ(Repr(LoweredValue(Call("vura.popcount", {FloorMod(x, Int(4))}))), "prim.clz(x & 3)");
}

TEST_F(OperatorRules, TheRulesOfFastMathAndOfAnAarch64Triple) {
  ir::Var f = Var("f", "float32");
  const PrimFunc func =
      Func(Eval(Call("vura.exp", {f}, "float32")), "llvm -mtriple=aarch64-linux-gnu");
  SetRule("vura.exp", "llvm.fastmath.FLowerIntrinsic", HostRule("replace", "prim.exp"));
  SetRule("vura.exp", "llvm.aarch64.FLowerIntrinsic", HostRule("replace", "vura.log"));
  SetRule("vura.exp", "default.FLowerIntrinsic", HostRule("replace", "vura.sigmoid"));
  const tvm_ffi::Map fast{{Any("vura.enable_fast_math"), Any(true)}};
  EXPECT_EQ(Repr(BodyOf(RunPass(Any(func), fast).as<PrimFunc>())), "prim.exp(f)");
  // Without fast math the aarch64 rule comes before the default ones ...
  EXPECT_EQ(Repr(BodyOf(RunPass(Any(func)).as<PrimFunc>())), "vura.log(f)");
  // ... and after the target's own.
  SetRule("vura.exp", "llvm.FLegalize", HostRule("replace", "vura.rsqrt"));
  EXPECT_EQ(Repr(BodyOf(Lower(func))), "vura.rsqrt(f)");
}

TEST_F(OperatorRules, CallsNeverOfferedToARule) {
  ir::Var x = Var("x");
  const ir::Var p = Pointer("p", "float32", "global");
  SetRule("vura.address_of", "cuda.FLowerIntrinsic",
          Rule([](const ir::Call& call) { return Any(call); }));
  SetRule("vura.tvm_access_ptr", "cuda.FLowerIntrinsic",
          Rule([](const ir::Call& call) { return Any(call); }));
  // A call of a pointer type: its arguments are still lowered.
  const Expr pointer_call = ir::Call::with_metadata(
      ir::PointerType::new_(ir::PrimType::new_("float32"), ""), ir::Op::get("vura.address_of"),
      {FloorDiv(x, Int(2))}, tvm_ffi::ObjectRef(), {}, std::nullopt);
  EXPECT_EQ(Repr(LoweredValue(pointer_call)), "vura.address_of(x >> 1)");
  EXPECT_TRUE(given.empty());
  // An access pointer goes to its own lowering; the address it becomes is
  // an operator call like any other.
  const Expr access =
      ir::Call::with_metadata(ir::PrimType::new_("int64"), ir::Op::get("vura.tvm_access_ptr"),
                              {Float(0), p, x, x, Int(1)}, tvm_ffi::ObjectRef(), {}, std::nullopt);
  Lowered(Eval(access));
  EXPECT_EQ(given, (std::vector<std::string>{"vura.address_of(p_access[x])"}));
}

TEST_F(OperatorRules, RuleAnswersAndHostAnswersThatFail) {
  ir::Var x = Var("x");
  const Expr popcount = Call("vura.popcount", {x});
  struct Case {
    const char* name;
    Any rule;
    const char* error;
  };
  const Case cases[] = {
      {"None", HostRule("none"),
       "TypeError: Cannot convert from type `None` to `TypedExpr<ir.PrimType>`"},
      {"a statement", Rule([](const ir::Call& call) { return Any(Eval(call)); }),
       "TypeError: Cannot convert from type `vura.Evaluate` to `TypedExpr<ir.PrimType>`"},
      {"the rule's own error", Rule([](const ir::Call&) -> Any {
         throw tvm_ffi::Error("ValueError", "no lowering today");
       }),
       "ValueError: no lowering today"},
      {"an attribute that is no function", Any(int64_t{5}),
       "TypeError: Cannot convert from type `int` to `Optional<ffi.Function>`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRule("vura.popcount", "cuda.FLowerIntrinsic", c.rule);
    EXPECT_EQ(ErrorOf([&] { LoweredValue(popcount); }), c.error);
  }
  EXPECT_EQ(tvm_test::ErrorWithWrongKind("ir.OpHasAttr", [&] { LoweredValue(popcount); }),
            "TypeError: Cannot convert from type `ffi.Array` to `bool`");
}

TEST_F(OperatorRules, IfThenElseLowersEachValueKnowingItsSide) {
  ir::Var x = Var("x");
  const Expr cond = Lt(x, Int(4));
  const Expr unchanged = Call("prim.if_then_else", {cond, x, Int(0)});
  EXPECT_TRUE(LoweredValue(unchanged).same_as(unchanged));
  Recording log({"sym.AnalyzerEnterConstraintContext"});
  // The negation is entered as it is, not simplified.
  EXPECT_EQ(
      Repr(LoweredValue(Call("prim.if_then_else", {Ge(x, Int(0)), FloorDiv(x, Int(6)), Int(0)}))),
      "prim.if_then_else(x >= 0, x / 6, 0)");
  ASSERT_EQ(log.count(), 2);
  EXPECT_EQ(Repr(Any(log.args(0)[1])), "x >= 0");
  EXPECT_EQ(Repr(Any(log.args(1)[1])), "not (x >= 0)");
  struct Case {
    const char* name;
    Expr call;
    const char* lowered;
  };
  const Case cases[] = {
      {"true", Call("prim.if_then_else", {Int(1, "bool"), FloorDiv(x, Int(2)), x}), "x >> 1"},
      {"false", Call("prim.if_then_else", {Int(0, "bool"), x, FloorDiv(x, Int(2))}), "x >> 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Repr(LoweredValue(c.call)), c.lowered);
  }
  EXPECT_EQ(ErrorOf([&] {
              LoweredValue(Call("prim.if_then_else", {cond, x}));
            }),
            "IndexError: Array get index out of bound");
  EXPECT_EQ(ErrorOf([&] {
              LoweredValue(Call("prim.if_then_else", {x, x, x}));
            }),
            "TypeError: logical negation operand must have bool type");
  // A rule that replaces the call takes it before any of this.
  SetRule("prim.if_then_else", "cuda.FLowerIntrinsic", HostRule("replace", "vura.selector"));
  EXPECT_EQ(Repr(LoweredValue(Call("prim.if_then_else", {x, x, x}))), "vura.selector(x, x, x)");
}

}  // namespace
}  // namespace operator_rules_test
