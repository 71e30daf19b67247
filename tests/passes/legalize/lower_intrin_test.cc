// Intrinsic lowering as a pass: its target, the attribute names rules are
// looked up under, its configuration, what it returns, and the bound on
// rules that do not converge.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../support/small_stack.h"
#include "ffi/function.h"
#include "host_values.h"
#include "ir_values.h"
#include "legalize_fixtures.h"
#include "passes/legalize/intrin_injecter.h"

namespace lower_intrin_test {
namespace {

using namespace legalize_test;  // NOLINT: the legalisation tests' vocabulary
using tvm_test::Recording;

// Drives intrinsic lowering by two routes, a direct call of Lower and a run of the pass through
// RunPass with a configuration map, and checks results, object identity and exact error texts.
// Tests that need rules install them with SetRule before lowering, since the rules are looked up
// during the run. Where the lookups themselves matter, a Recording of the host's ir.OpHasAttr is
// live during the lowering and AskedNames turns its log into names per operator. The last two
// tests lower very deep input on a thread with a small stack.
class LowerIntrin : public WithRules {};

using Names = std::vector<std::string>;

// The attribute names asked of the host for each operator, in order.
std::vector<std::pair<std::string, Names>> AskedNames(const Recording& log) {
  std::vector<std::pair<std::string, Names>> asked;
  for (int64_t i = 0; i < log.count(); ++i) {
    tvm_ffi::Array args = log.args(i);
    const std::string op = Repr(Any(args[0])), name = args[1].as<tvm_ffi::String>().str();
    // A group opens when the operator differs from that of the previous entry, so runs are
    // grouped, not operators. The entries (fma, a), (fma, b), (exp, a) give fma with {a, b}, then
    // exp with {a}; an operator that returns after another one would get a second group.
    if (asked.empty() || asked.back().first != op) asked.emplace_back(op, Names{});
    asked.back().second.push_back(name);
  }
  return asked;
}

TEST_F(LowerIntrin, RuleAttributeNamesByTargetFastMathAndTriple) {
  ir::Var f = Var("f", "float32");
  // This test registers no rule for either operator, so a search runs through its whole list of
  // names instead of ending at a rule that answers.
  const Stmt body = Eval(Call("vura.exp", {f}, "float32"));
  const tvm_ffi::Map fast{{Any("vura.enable_fast_math"), Any(true)}};
  // An integer 1 has to count as true for this key, while the string "yes" is a type error in the
  // Refusals test below.
  const tvm_ffi::Map fast_as_integer{{Any("vura.enable_fast_math"), Any(int64_t{1})}};
  struct Case {
    const char* name;
    const char* target;
    std::function<Any(const PrimFunc&)> lower;
    Names names;
  };
  auto direct = [](const PrimFunc& func) { return Any(Lower(func)); };
  // The configuration is captured by value because the returned closure outlives this parameter:
  // it is called later, from the loop over the cases.
  auto pass = [](tvm_ffi::Map config) {
    return [config](const PrimFunc& func) { return RunPass(Any(func), config); };
  };
  // Each prefix contributes FLowerIntrinsic and then FLegalize. The prefixes run from fast math
  // through the plain target kind and its aarch64 variant to default. For llvm with fast math and
  // an aarch64 triple that is four prefixes and eight names; for cuda without fast math, two
  // prefixes and four names.
  const Case cases[] = {
      {"cuda",
       "cuda",
       direct,
       {"cuda.FLowerIntrinsic", "cuda.FLegalize", "default.FLowerIntrinsic", "default.FLegalize"}},
      {"a pass context without the key",
       "cuda",
       pass({}),
       {"cuda.FLowerIntrinsic", "cuda.FLegalize", "default.FLowerIntrinsic", "default.FLegalize"}},
      {"fast math as an integer",
       "cuda",
       pass(fast_as_integer),
       {"cuda.fastmath.FLowerIntrinsic", "cuda.fastmath.FLegalize", "cuda.FLowerIntrinsic",
        "cuda.FLegalize", "default.FLowerIntrinsic", "default.FLegalize"}},
      {"fast math and aarch64 after other text",
       "llvm -mtriple=armv8-aarch64-linux-gnu",
       pass(fast),
       {"llvm.fastmath.FLowerIntrinsic", "llvm.fastmath.FLegalize", "llvm.FLowerIntrinsic",
        "llvm.FLegalize", "llvm.aarch64.FLowerIntrinsic", "llvm.aarch64.FLegalize",
        "default.FLowerIntrinsic", "default.FLegalize"}},
      {"the direct export never takes fast math",
       "llvm -mtriple=aarch64-linux-gnu",
       direct,
       {"llvm.FLowerIntrinsic", "llvm.FLegalize", "llvm.aarch64.FLowerIntrinsic",
        "llvm.aarch64.FLegalize", "default.FLowerIntrinsic", "default.FLegalize"}},
      {"another triple",
       "llvm -mtriple=x86_64-linux-gnu",
       direct,
       {"llvm.FLowerIntrinsic", "llvm.FLegalize", "default.FLowerIntrinsic", "default.FLegalize"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One Recording per case, made before the lowering starts, so that each log holds the lookups
    // of its own run alone.
    Recording log({"ir.OpHasAttr"});
    c.lower(Func(body, c.target));
    // The fma rule is resolved once per run, then the call asks every name.
    EXPECT_EQ(AskedNames(log), (std::vector<std::pair<std::string, Names>>{{"vura.fma", c.names},
                                                                           {"vura.exp", c.names}}));
  }
}

TEST_F(LowerIntrin, Refusals) {
  const Stmt body = Eval(Call("vura.exp", {Var("f", "float32")}, "float32"));
  // Type and attributes are borrowed from an ordinary function, so the target is present and the
  // missing body is what the lowering trips over.
  const PrimFunc without_body =
      PrimFunc::from_complete_fields(std::nullopt, Func(body)->ty, Func(body)->attrs, {},
                                     ir::Type(ir::TupleType::empty()), std::nullopt);
  struct Case {
    const char* name;
    PrimFunc func;
    tvm_ffi::Map config;
    std::string error;
  };
  const Case cases[] = {
      {"no target", Func(body, ""), {}, "ValueError: LowerIntrin requires the target attribute"},
      {"a target that is a string",
       FuncWithAttrs(body, tvm_ffi::Map{{Any("target"), Any("cuda")}}),
       {},
       "TypeError: Cannot convert from type `ffi.String` to `target.Target`"},
      {"a triple that is no string",
       Func(body, "llvm -mtriple=7"),
       {},
       "TypeError: Cannot convert from type `int` to `ffi.String`"},
      {"no body", without_body, {}, "RuntimeError: PrimFunc has no body"},
      {"fast math that is no boolean", Func(body),
       tvm_ffi::Map{{Any("vura.enable_fast_math"), Any("yes")}},
       "TypeError: Cannot convert from type `ffi.String` to `bool`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording log({"ir.OpHasAttr"});
    // Lower takes no configuration, so a row that needs one can run only through the pass. The
    // first four rows go both ways, the fast math row one way.
    if (c.config.size() == 0) {
      EXPECT_EQ(ErrorOf([&] { Lower(c.func); }), c.error);
    }
    EXPECT_EQ(ErrorOf([&] { RunPass(Any(c.func), c.config); }), c.error);
    // The log spans both runs of a row, so zero shows that each route refuses its input before the
    // first lookup.
    EXPECT_EQ(log.count(), 0) << "no rule is looked up";
  }
}

TEST_F(LowerIntrin, AlwaysANewFunction) {
  // A bare variable leaves nothing to lower. The result is still a new function object that shares
  // the old body and attributes, so a caller cannot tell from the function's identity whether
  // anything changed; the body's identity does tell.
  const PrimFunc func = Func(Eval(Var("x")));
  const PrimFunc lowered = Lower(func);
  EXPECT_FALSE(lowered.same_as(func));
  EXPECT_TRUE(BodyOf(lowered).same_as(BodyOf(func)));
  EXPECT_TRUE(lowered->attrs.same_as(func->attrs));
}

TEST_F(LowerIntrin, RulesThatDoNotConvergeFail) {
  ir::Var x = Var("x"), f = Var("f", "float32"), g = Var("g", "float32");
  SetRule("vura.popcount", "cuda.FLowerIntrinsic", HostRule("fresh"));
  // The input holds a single call, so any nesting the bound counts here comes from the
  // replacements. The error names the operator whose rule kept answering.
  EXPECT_EQ(ErrorOf([&] { LoweredValue(Call("vura.popcount", {x})); }),
            "RuntimeError: intrinsic lowering rules did not converge for vura.popcount");
  // An fma rule whose answer is the sum again.
  SetRule("vura.fma", "default.FLegalize",
          Any(tvm_ffi::Function::from_callable([](std::span<const tvm_ffi::AnyView> args) {
            // The operands arrive as the two factors and then the addend. For f + g * g the rule
            // is given fma(g, g, f) and answers f + (g * g), which is offered to it again, and so
            // on until the bound stops it.
            auto fma = args[0].as<ir::Call>();
            return Any(Add(fma->args[2], Mul(fma->args[0], fma->args[1])));
          })));
  EXPECT_EQ(ErrorOf([&] { LoweredValue(Add(f, Mul(g, g))); }),
            "RuntimeError: intrinsic lowering rules did not converge for vura.fma");
}

TEST_F(LowerIntrin, ABrokenTypeInvariantIsARuntimeError) {
  // Nodes the host's constructors would refuse: an arithmetic operand that
  // is a pointer variable.
  const Any pointer = Any(Pointer("p", "float32", "global"));
  ir::Var g = Var("g", "float32");
  // Builds the node from its type key and raw fields, which is how a pointer variable gets in as
  // the left operand.
  auto broken = [&](const char* key, const char* dtype, const Any& rhs) {
    return tvm_test::Node(key, {{"ty", tvm_test::PrimType(dtype)}, {"lhs", pointer}, {"rhs", rhs}})
        .as<Expr>();
  };
  SetRule("vura.fma", "cuda.FLowerIntrinsic", HostRule("decline"));
  // 6 is no power of two, so the shift and mask forms do not apply to the first two. The third has
  // a float product on its right, the shape that is offered to the fma rule set above.
  const Expr cases[] = {
      broken("prim.FloorDiv", "int32", Any(Int(6))),
      broken("prim.FloorMod", "int32", Any(Int(6))),
      broken("prim.Add", "float32", Any(Mul(g, g))),
  };
  for (const Expr& expr : cases) {
    SCOPED_TRACE(tvm_ffi::AnyView(expr).type_name());
    EXPECT_EQ(ErrorOf([&] { LoweredValue(expr); }),
              "RuntimeError: PrimExpr type invariant was violated");
  }
}

// Deep nests of calls in the input are no nesting of rule replacements:
// each call's operands are input again.
TEST_F(LowerIntrin, DeepNestsOfRuleLoweredCallsConverge) {
  SKIP_DEEP_WALKS();
  // Deeper than the bound by 100, so the test fails if nesting in the input is counted like
  // nesting of replacements.
  const uint32_t depth = passes::legalize::kMaxRuleNesting + 100;
  SetRule("vura.popcount", "cuda.FLowerIntrinsic", HostRule("replace", "prim.clz"));
  SetRule("vura.fma", "cuda.FLowerIntrinsic", HostRule("replace", "vura.call_llvm_pure_intrin"));
  ir::Var x = Var("x"), f = Var("f", "float32");
  Expr calls = x, through_casts = x, sum = f;
  for (uint32_t i = 0; i < depth; ++i) {
    calls = Call("vura.popcount", {calls});
    // The two casts put other nodes between one call and the next, so the inner call is not a
    // direct operand of the outer one and must still count as input.
    through_casts = Call("vura.popcount", {Cast("int32", Cast("int64", through_casts))});
    // The previous sum is the addend of the next, so the fma rule is offered a call with the whole
    // remaining nest among its operands.
    sum = Add(sum, Mul(f, f));
  }
  for (const Expr& nest : {calls, through_casts, sum}) {
    std::string error;
    // ErrorOf runs inside the thread, so a failure comes back as text and is compared outside it.
    test_support::OnThread(test_support::kSmallStack,
                           [&] { error = ErrorOf([&] { LoweredValue(nest); }); });
    EXPECT_EQ(error, "");
  }
}

// Statements, scopes and expressions nested far deeper than a small stack
// holds without the stack guard.
TEST_F(LowerIntrin, DeepBodiesLowerOnASmallStack) {
  SKIP_DEEP_WALKS();
  constexpr int kStatements = 100, kExpressions = 300;
  ir::Var x = Var("x"), v = Var("v");
  const ir::Var p = Pointer("p", "float32", "global");
  Expr value = FloorDiv(x, Int(6));
  for (int k = 0; k < kExpressions; ++k) {
    // Every tenth step, 30 of the 300, nests the value in a select; the other 270 nest it in a let
    // inside a sum. The walk thus goes deep through several kinds of expression.
    value = k % 10 == 0 ? Select(Lt(x, Int(k)), value, Int(0))
                        : Add(Let(v, Int(k), Add(value, v)), FloorMod(x, Int(8)));
  }
  const Expr access =
      ir::Call::with_metadata(ir::PrimType::new_("int64"), ir::Op::get("vura.tvm_access_ptr"),
                              {Float(0), p, x, x, Int(1)}, tvm_ffi::ObjectRef(), {}, std::nullopt);
  Stmt body = Seq({Assert(Gt(x, Int(0))), Eval(value), Eval(access)});
  for (int k = 0; k < kStatements; ++k) {
    // Each loop needs a variable of its own, as nested loops must not bind the same one twice. One
    // step adds a loop and a conditional, so 100 steps give 200 levels of statements.
    ir::Var i = Var("i");
    body = Loop(i, Int(0), Int(4), If(Lt(Add(i, x), Int(k)), body, Eval(Int(0))));
  }
  // Starts as a non-empty text so that the check below also fails if the thread's function never
  // ran.
  std::string error = "not run";
  std::optional<PrimFunc> lowered;
  test_support::OnThread(test_support::kSmallStack, [&] {
    error = ErrorOf([&] { lowered = Lower(Func(body)); });
  });
  // Has to be fatal: lowered holds a value only if no error was raised, and the next line
  // dereferences it.
  ASSERT_EQ(error, "");
  EXPECT_FALSE(BodyOf(*lowered).same_as(body));
}

}  // namespace
}  // namespace lower_intrin_test
