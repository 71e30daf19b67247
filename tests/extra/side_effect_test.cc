// Side-effect grading over the test host's operator attributes
// ("TCallEffectKind": exp and sqrt 1, read_state 2, call_extern 3,
// effect_7 7, effect_huge 2^32, effect_text a string, no_effect none).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ffi/array.h"
#include "tvm/analysis/side_effect.h"
#include "tvm/ir/expr.h"
#include "visit_fixtures.h"

namespace visit_test {
namespace side_effect_test {
namespace {

using tvm::analysis::operator_bool_attr;
using tvm::analysis::side_effect;
using tvm_test::Array;
using tvm_test::CallGlobal;
using tvm_test::Node;

Any Op(std::string_view name) { return CallGlobal("ir.GetOp", {Any(name)}); }

// Builds a call around any callee, operator or not, and types it int32 whatever the callee would
// return; grading depends on the callee and the arguments.
Any CallOf(const Any& callee, std::vector<Any> args) {
  return Node("ir.Call", {{"ty", tvm_test::PrimType("int32")},
                          {"op", callee},
                          {"args", Any(tvm_ffi::Array::from(std::move(args)))},
                          {"type_list", Array({})}});
}
Any OpCall(std::string_view op, std::vector<Any> args = {}) { return CallOf(Op(op), std::move(args)); }

// The indices are children of the load, so a call inside an index takes part in the grading of the
// whole expression.
Any Load(std::vector<Any> indices) {
  Any buffer = tvm_test::BufferVar("A", "float32", "global");
  return Node("ir.TensorLoad", {{"ty", tvm_test::PrimType("float32")},
                                {"buffer", buffer},
                                {"indices", Any(tvm_ffi::Array::from(std::move(indices)))}});
}

// The sum takes its type from `a`, which must therefore have a `ty` field; the type of `b` is not
// compared with it.
Any Plus(const Any& a, const Any& b) {
  return Node("prim.Add", {{"ty", tvm_test::Field(a, "ty")}, {"lhs", a}, {"rhs", b}});
}

tvm::ir::Expr AsExpr(const Any& value) { return value.as<tvm::ir::Expr>(); }

TEST(SideEffect, GradesTheStrongestCallEffect) {
  Any x = tvm_test::Var("x", "int32");
  Any one = tvm_test::IntImm("int32", 1);
  Any global = Node("ir.GlobalVar", {{"ty", tvm_test::MissingType()}, {"name", Any("f")}});
  struct Case {
    const char* name;
    Any expr;
    int32_t effect;
  };
  // The grade is the largest effect met, from 1 up to a ceiling of 3. A load counts 2 without any
  // call, so a load indexed by `prim.call_extern` gives max(2, 3) = 3, and the 7 of
  // `testhost.effect_7` is cut to 3. Once 3 is reached nothing can raise the grade, which is why
  // the walk may stop there.
  const Case cases[] = {
      {"no call", Plus(x, one), 1},
      {"pure call", Plus(OpCall("prim.exp", {x}), OpCall("prim.sqrt", {x})), 1},
      {"tensor load", Load({x}), 2},
      {"reads state", OpCall("testhost.read_state", {x}), 2},
      {"load indexed by an opaque call", Load({OpCall("prim.call_extern", {x})}), 3},
      {"opaque call", Plus(x, OpCall("prim.call_extern")), 3},
      {"effect above the ceiling", OpCall("testhost.effect_7"), 3},
      // The walk stops at the callee that is no operator: the arguments,
      // which could not be graded, are never looked at.
      {"global callee", CallOf(global, {OpCall("testhost.no_effect")}), 3},
      // The same for a stop at an opaque call before a bad sibling.
      {"stop before a bad operator",
       Plus(OpCall("prim.call_extern"), OpCall("testhost.no_effect")), 3},
  };
  for (const Case& c : cases) EXPECT_EQ(side_effect(AsExpr(c.expr)), c.effect) << c.name;
}

TEST(SideEffect, EachOperatorIsAskedOncePerCall) {
  Any x = tvm_test::Var("x", "int32");
  // Three calls but two distinct operators: `prim.exp` is used twice and `prim.sqrt` once.
  Any expr = Plus(OpCall("prim.exp", {x}), OpCall("prim.exp", {OpCall("prim.sqrt", {x})}));
  // Only attribute lookups are recorded, and only from here on, so building the expression adds
  // nothing to the count. The two gradings ask 2 + 2 = 4 times; with no cache it would be 6, and
  // with a cache kept between gradings 2.
  CallGlobal("testhost.StartRecording", {Array({Any("ir.OpGetAttr")})});
  EXPECT_EQ(side_effect(AsExpr(expr)), 1);
  EXPECT_EQ(side_effect(AsExpr(expr)), 1);
  Any calls = CallGlobal("testhost.RecordedCalls");
  CallGlobal("testhost.StopRecording");
  // Two operators, two grading calls: the cache lives for one call.
  EXPECT_EQ(tvm_ffi::Array(ObjectRef::borrow(calls.object())).size(), 4);
}

TEST(SideEffect, OperatorsWithoutAnIntegerEffect) {
  struct Case {
    const char* op;
    std::string error;
  };
  // 4294967296 is 2^32, one more than 32 bits can hold. Plain truncation would turn it into 0, a
  // grade that looks harmless, so the value has to be refused. A missing attribute is likewise an
  // error and not a default grade.
  const Case cases[] = {
      {"testhost.no_effect", "TypeError: Cannot convert from type `None` to `int`"},
      {"testhost.effect_text", "TypeError: Cannot convert from type `ffi.String` to `int`"},
      {"testhost.effect_huge",
       "ValueError: vura.CallEffectKind value 4294967296 does not fit its native i32 "
       "representation"},
  };
  Any x = tvm_test::Var("x", "int32");
  for (const Case& c : cases) {
    Any call = OpCall(c.op, {x});
    // The faulty call is the right operand, so the walk has already finished `x` when it fails.
    // The context must name `rhs` and leave no line for `lhs`.
    Any expr = Plus(x, call);
    try {
      side_effect(AsExpr(expr));
      ADD_FAILURE() << c.op;
    } catch (const tvm_ffi::Error& e) {
      EXPECT_EQ(e.kind() + ": " + e.message(), c.error);
      std::vector<Any> path = ContextPath(e);
      // Checked with ASSERT because the next lines index the path. It runs from the inside out:
      // the failing call first, then the sum that holds it.
      ASSERT_EQ(path.size(), 2u) << c.op;
      EXPECT_EQ(path[0].object(), call.object());
      EXPECT_EQ(path[1].object(), expr.object());
      EXPECT_EQ(ContextLines(e), (std::vector<std::string>{
                                     "[native structural visit] object `ir.Call`",
                                     "[native structural visit] field `rhs`",
                                     "[native structural visit] object `prim.Add`"}));
    }
  }
}

TEST(SideEffect, HostFaultsOfTheAttributeLookup) {
  // The host function is looked up once per process: each case runs in a
  // process of its own, set up before the first lookup.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child process. `remove` picks between a host function that is absent and one that
  // is present but raises; the second error must arrive with its own kind and message.
  auto run = [](bool remove) {
    if (remove) {
      tvm_test::RemoveGlobal("ir.OpGetAttr");
    } else {
      tvm_test::SetGlobalFault("ir.OpGetAttr", "RuntimeError", "attribute table offline");
    }
    std::string error = tvm_test::ErrorOf([] {
      side_effect(AsExpr(OpCall("prim.exp", {tvm_test::Var("x", "int32")})));
    });
    // An expectation that fails in the child would not reach the parent, so the comparison is
    // turned into the exit code.
    std::exit(error == (remove ? "RuntimeError: global function `ir.OpGetAttr` is not registered"
                               : "RuntimeError: attribute table offline")
                  ? 0
                  : 1);
  };
  EXPECT_EXIT(run(true), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run(false), testing::ExitedWithCode(0), "");
}

TEST(SideEffect, BooleanOperatorAttributes) {
  struct Case {
    Any op;
    std::optional<bool> value;
  };
  // An integer attribute is read as a truth value, so 0 gives false and 5 gives true. An operator
  // without the attribute, a variable and a plain integer all give no value instead of an error.
  const Case cases[] = {
      {Op("prim.exp"), true},
      {Op("prim.call_extern"), false},  // 0
      {Op("testhost.effect_7"), true},  // 5
      {Op("testhost.no_effect"), std::nullopt},
      {tvm_test::Var("x", "int32"), std::nullopt},
      {Any(int64_t{1}), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(operator_bool_attr(c.op.view(), "TVectorizable"), c.value) << NameOf(c.op.view());
  }
  // An attribute that is present but is no number or boolean raises an error, so a wrongly typed
  // entry is not mistaken for a missing one.
  EXPECT_EQ(tvm_test::ErrorOf([] { operator_bool_attr(Op("testhost.effect_text").view(), "TVectorizable"); }),
            "TypeError: Cannot convert from type `ffi.String` to `Optional<bool>`");
}

}  // namespace
}  // namespace side_effect_test
}  // namespace visit_test
