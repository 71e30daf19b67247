// Sums with a product operand: the target's fused multiply-add rule for
// floats, and widening casts moved outside broadcasts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffi/function.h"
#include "legalize_fixtures.h"

namespace multiply_add_test {
namespace {

using namespace legalize_test;  // NOLINT: the legalisation tests' vocabulary

class MultiplyAdd : public WithRules {
 protected:
  // Registers a "vura.fma" rule recording what it is given (with its type)
  // and answering a call of "vura.call_llvm_pure_intrin" of the same
  // arguments, or None.
  void SetFmaRule(bool answers) {
    SetRule("vura.fma", "cuda.FLowerIntrinsic",
            Any(tvm_ffi::Function::from_callable(
                [this, answers](std::span<const tvm_ffi::AnyView> args) {
                  auto call = args[0].as<ir::Call>();
                  given.push_back(Repr(call) + " : " + Repr(call->ty));
                  if (!answers) return Any();
                  std::vector<Expr> operands;
                  for (int64_t i = 0; i < call->args.size(); ++i) operands.push_back(call->args[i]);
                  return Any(ir::Call::with_metadata(
                      call->ty, ir::Op::get("vura.call_llvm_pure_intrin"), std::move(operands),
                      tvm_ffi::ObjectRef(), {}, std::nullopt));
                })));
  }
  std::vector<std::string> given;
};

TEST_F(MultiplyAdd, AFloatSumIsOfferedToTheFmaRule) {
  ir::Var x = Var("x", "float32"), y = Var("y", "float32"), z = Var("z", "float32");
  const Expr sum = Add(x, Mul(y, FloorDiv(z, y)));
  SetFmaRule(true);
  // The rule gets the addend as it was; its answer is lowered.
  EXPECT_EQ(Repr(LoweredValue(sum)), "vura.call_llvm_pure_intrin(y, vura.floor(z / y), x)");
  EXPECT_EQ(given, (std::vector<std::string>{"vura.fma(y, floordiv(z, y), x) : float32"}));
}

TEST_F(MultiplyAdd, WithoutAnAnswerTheSumIsRebuiltByDefault) {
  ir::Var x = Var("x", "float32"), y = Var("y", "float32"), z = Var("z", "float32");
  ir::Var i = Var("i"), j = Var("j"), k = Var("k");
  SetFmaRule(false);
  EXPECT_EQ(Repr(LoweredValue(Add(Mul(y, z), x))), "(y * z) + x");
  EXPECT_EQ(given, (std::vector<std::string>{"vura.fma(y, z, x) : float32"}));
  // Integers never reach the rule.
  EXPECT_EQ(Repr(LoweredValue(Add(i, Mul(j, FloorDiv(k, Int(4)))))), "i + (j * (k >> 2))");
  EXPECT_EQ(given.size(), 1u);
}

TEST_F(MultiplyAdd, BothOperandsProductsTheSecondIsTheProduct) {
  ir::Var a = Var("a", "float32"), b = Var("b", "float32"), c = Var("c", "float32"),
          d = Var("d", "float32");
  SetFmaRule(true);
  EXPECT_EQ(Repr(LoweredValue(Add(Mul(a, b), Mul(c, d)))),
            "vura.call_llvm_pure_intrin(c, d, a * b)");
}

TEST_F(MultiplyAdd, WideningCastsMoveOutsideBroadcasts) {
  struct Case {
    const char* name;
    const char* narrow;
    const char* wide;
    const char* lowered;
  };
  const Case cases[] = {
      {"a wider integer", "int16", "int64", "(cast(int64x4, broadcast(b, 4)) * w) + c"},
      {"twice the bits", "float16", "float32", "(cast(float32x4, broadcast(b, 4)) * w) + c"},
      {"an integer to a float", "int8", "float32", "c + (broadcast(cast(float32, b), 4) * w)"},
      {"a narrowing cast", "int32", "int8", "c + (broadcast(cast(int8, b), 4) * w)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string vector = std::string(c.wide) + "x4";
    ir::Var b = Var("b", c.narrow), w = Var("w", vector), sum = Var("c", vector);
    EXPECT_EQ(Repr(LoweredValue(Add(sum, Mul(Broadcast(Cast(c.wide, b), 4), w)))), c.lowered);
  }
  // With an fma rule the swapped operands are what it receives.
  ir::Var h = Var("h", "float16"), w = Var("w", "float32x4"), sum = Var("c", "float32x4");
  SetFmaRule(false);
  LoweredValue(Add(sum, Mul(Broadcast(Cast("float32", h), 4), w)));
  EXPECT_EQ(
      given,
      (std::vector<std::string>{"vura.fma(cast(float32x4, broadcast(h, 4)), w, c) : float32x4"}));
}

}  // namespace
}  // namespace multiply_add_test
