// The test host's operator vocabulary, operator attributes set by tests,
// the operator functions of expressions, and deep equality of expressions.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "talvex_testhost/build.h"

namespace operators_test {
namespace {

using ffi_host::Any;
using ffi_host::CallGlobal;
namespace b = testhost::build;

// Turns a thrown host error into "kind: message" so that it can be compared as text. No error
// gives an empty string, which never matches an expected message; other exception types pass
// through and fail the test.
std::string ErrorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const ffi_host::Error& e) {
    return e.kind() + ": " + e.message();
  }
  return "";
}

Any Op(std::string_view name) { return CallGlobal("ir.GetOp", {Any::Str(name)}); }
// Has and Get look the operator up first, so an unregistered name raises an error here instead of
// counting as a missing attribute.
bool Has(std::string_view op, std::string_view attr) {
  return CallGlobal("ir.OpHasAttr", {Op(op), Any::Str(attr)}).as_bool();
}
// Gives none when the operator is registered but lacks the attribute.
Any Get(std::string_view op, std::string_view attr) {
  return CallGlobal("ir.OpGetAttr", {Op(op), Any::Str(attr)});
}
// Passes the operator by name, not as an object. A none value removes the attribute. The change
// outlives the call, so a test that alters a vocabulary operator has to put it back.
void Set(std::string_view op, std::string_view attr, Any value) {
  CallGlobal("testhost.SetOpAttr", {Any::Str(op), Any::Str(attr), std::move(value)});
}

TEST(OperatorVocabulary, AttributesFollowWhatAnOperationDoes) {
  struct Case {
    const char* op;
    int64_t effect;
    bool vectorizable;
    // Null means that the operator must have no category attribute at all.
    const char* category;
  };
  const Case cases[] = {
      {"vura.exp", 1, true, nullptr},
      {"prim.if_then_else", 1, false, nullptr},
      {"vura.ptx.cvt", 1, false, nullptr},
      {"vura.cuda.clock64", 2, false, nullptr},
      {"vura.ptx.activemask", 2, false, nullptr},
      {"vura.cuda.cta_sync", 3, false, nullptr},
      {"vura.cuda.cta_reduce", 3, false, nullptr},
      {"vura.timer_start_cuda", 3, false, nullptr},
      {"vura.ptx.setmaxnreg", 3, false, nullptr},
      {"vura.ptx.wgmma_fence", 3, false, nullptr},
      {"vura.masked_load", 2, false, nullptr},
      {"vura.call_llvm_pure_intrin", 1, true, nullptr},
      {"vura.tile.copy", 3, false, "tile_primitive"},
      {"vura.tile.transpose", 3, false, "tile_primitive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(Get(c.op, "TCallEffectKind").as_int(), c.effect);
    // An operator that cannot be vectorized has no such attribute, rather than one set to false,
    // so the value is read only when the attribute is expected.
    EXPECT_EQ(Has(c.op, "TVectorizable"), c.vectorizable);
    if (c.vectorizable) {
      EXPECT_TRUE(Get(c.op, "TVectorizable").as_bool());
    }
    EXPECT_EQ(Has(c.op, "VURaOpCategory"), c.category != nullptr);
    if (c.category != nullptr) {
      EXPECT_EQ(Get(c.op, "VURaOpCategory").as_str(), c.category);
    }
  }
  EXPECT_EQ(ErrorOf([] { Op("vura.tile.no_such_tile"); }),
            "ValueError: Operator `vura.tile.no_such_tile` is not registered");
}

TEST(OperatorAttributes, SetReadBackAndRemoved) {
  // A per-target lowering rule on a vocabulary operator leaves its own
  // attributes alone.
  Any rule = Any::Object(ffi_host::MakeFunction([](ffi_host::Args) { return Any::Int(0); }));
  // Checked before the first Set, so that the later result is known to come from this test and not
  // from an attribute already there.
  EXPECT_FALSE(Has("vura.exp", "cuda.FLowerIntrinsic"));
  Set("vura.exp", "cuda.FLowerIntrinsic", rule);
  EXPECT_TRUE(Has("vura.exp", "cuda.FLowerIntrinsic"));
  // The same function object comes back, not a wrapper around it.
  EXPECT_EQ(Get("vura.exp", "cuda.FLowerIntrinsic").as_obj(), rule.as_obj());
  EXPECT_EQ(Get("vura.exp", "TCallEffectKind").as_int(), 1);
  Set("vura.exp", "cuda.FLowerIntrinsic", Any());
  EXPECT_FALSE(Has("vura.exp", "cuda.FLowerIntrinsic"));
  EXPECT_TRUE(Get("vura.exp", "cuda.FLowerIntrinsic").is_none());
  Set("vura.exp", "cuda.FLowerIntrinsic", Any());  // removing what is not there

  // A vocabulary attribute can be replaced and removed like any other.
  Set("vura.fabs", "TCallEffectKind", Any::Int(3));
  EXPECT_EQ(Get("vura.fabs", "TCallEffectKind").as_int(), 3);
  // Replaces the 3 again, so that later tests in the same process do not see it.
  Set("vura.fabs", "TCallEffectKind", Any::Int(1));

  // A test-only operator: registered once, the same object afterwards.
  Any op = CallGlobal("testhost.RegisterOp", {Any::Str("testhost.registered_tile")});
  EXPECT_EQ(b::KeyOf(op), "ir.Op");
  EXPECT_EQ(b::Field(op, "name").as_str(), "testhost.registered_tile");
  EXPECT_EQ(Op("testhost.registered_tile").as_obj(), op.as_obj());
  Set("testhost.registered_tile", "VURaOpCategory", Any::Str("tile_primitive"));
  // Registering the name again happens after the category was set, and the next line still finds
  // that category: a repeated registration returns the existing operator and does not reset its
  // attributes.
  EXPECT_EQ(CallGlobal("testhost.RegisterOp", {Any::Str("testhost.registered_tile")}).as_obj(), op.as_obj());
  EXPECT_EQ(Get("testhost.registered_tile", "VURaOpCategory").as_str(), "tile_primitive");
  // Only the attribute is taken away; the operator itself stays registered for the rest of the
  // process.
  Set("testhost.registered_tile", "VURaOpCategory", Any());
  EXPECT_FALSE(Has("testhost.registered_tile", "VURaOpCategory"));
}

TEST(OperatorAttributes, Errors) {
  struct Case {
    const char* label;
    std::function<void()> call;
    // A prefix of the expected text, not all of it: "TypeError:" fixes the kind and leaves the
    // message free, while the first case spells out its message.
    std::string error;
  };
  // "missing value" passes two arguments, which is an error, unlike passing none as the third,
  // which removes an attribute.
  const Case cases[] = {
      {"unknown operator",
       [] { Set("no.such_op", "TCallEffectKind", Any::Int(1)); },
       "ValueError: Operator `no.such_op` is not registered"},
      {"name not a string",
       [] { CallGlobal("testhost.SetOpAttr", {Any::Int(1), Any::Str("x"), Any()}); },
       "TypeError:"},
      {"attribute not a string",
       [] { CallGlobal("testhost.SetOpAttr", {Any::Str("vura.exp"), Any::Int(1), Any()}); },
       "TypeError:"},
      {"missing value",
       [] { CallGlobal("testhost.SetOpAttr", {Any::Str("vura.exp"), Any::Str("x")}); },
       "TypeError:"},
      {"register without a name",
       [] { CallGlobal("testhost.RegisterOp", {Any::Int(1)}); },
       "TypeError:"},
      {"has-attribute of a non-operator",
       [] { CallGlobal("ir.OpHasAttr", {b::PrimType("int32"), Any::Str("x")}); },
       "TypeError:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Cuts the actual text to the length of the expected prefix. If nothing was thrown the text is
    // empty and the comparison fails.
    EXPECT_EQ(ErrorOf(c.call).substr(0, c.error.size()), c.error);
  }
}

// Constants and operators are compared by content, but a variable equals only itself: x and
// other_x agree in name and type and still differ.
TEST(ExprDeepEqual, ComparesStructureAndVariablesByIdentity) {
  Any x = b::Var("x", "int32");
  Any other_x = b::Var("x", "int32");
  // Builds new nodes on each call, so the "rebuilt tree" case compares two separate trees that
  // share only the variable x.
  auto plus = [](Any a, int64_t k) { return b::Binary("prim.Add", std::move(a), b::IntImm("int32", k)); };
  struct Case {
    const char* label;
    Any lhs, rhs;
    bool equal;
  };
  const Case cases[] = {
      {"same node", x, x, true},
      {"rebuilt tree", plus(x, 1), plus(x, 1), true},
      {"another variable of the same name", plus(x, 1), plus(other_x, 1), false},
      {"different constant", plus(x, 1), plus(x, 2), false},
      {"different literal type", b::IntImm("int32", 1), b::IntImm("int64", 1), false},
      {"different kind", plus(x, 1), b::Binary("prim.Sub", x, b::IntImm("int32", 1)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Any result = CallGlobal("prim.expr_deep_equal", {c.lhs, c.rhs});
    // Checks the result's type before as_bool reads it, and stops the test if it is something
    // else.
    ASSERT_TRUE(result.is_bool());
    EXPECT_EQ(result.as_bool(), c.equal);
  }
  // A type node is not an expression, so it is rejected instead of being reported as unequal. Ten
  // characters is the length of "TypeError:".
  EXPECT_EQ(ErrorOf([&] { CallGlobal("prim.expr_deep_equal", {x, b::PrimType("int32")}); }).substr(0, 10),
            "TypeError:");
  EXPECT_EQ(ErrorOf([&] { CallGlobal("prim.expr_deep_equal", {x}); }).substr(0, 10), "TypeError:");
}

TEST(OperatorFunctions, PlainNumbersBecomeLiterals) {
  Any n = b::Var("n", "int64");
  // Sums up a right operand as type and value, for example "int64:4", after checking that it is an
  // integer literal. Any width other than 64 bits reads as "other".
  auto rhs_literal = [](const Any& node) {
    Any rhs = b::Field(node, "rhs");
    EXPECT_EQ(b::KeyOf(rhs), "ir.IntImm");
    return std::string(b::Field(b::Field(rhs, "ty"), "dtype").as_dtype().bits == 64 ? "int64" : "other") + ":" +
           std::to_string(b::Field(rhs, "value").as_int());
  };
  Any product = CallGlobal("prim._OpMul", {n, Any::Int(4), Any()});
  EXPECT_EQ(b::KeyOf(product), "prim.Mul");
  EXPECT_EQ(rhs_literal(product), "int64:4");  // the other operand's type
  // Neither operand brings a type of its own here. 2^40 needs 64 bits, so the 7 on the left must
  // become a 64-bit literal too, while the comparison node itself has a boolean type.
  Any compare = CallGlobal("prim._OpLE", {Any::Int(7), Any::Int(int64_t{1} << 40), Any()});
  EXPECT_EQ(b::Field(b::Field(compare, "ty"), "dtype").as_dtype().code, kDLBool);
  // Of two literals the narrower takes the wider's type.
  EXPECT_EQ(b::Field(b::Field(b::Field(compare, "lhs"), "ty"), "dtype").as_dtype().bits, 64);
  EXPECT_EQ(rhs_literal(compare), "int64:" + std::to_string(int64_t{1} << 40));
  // Only numbers are turned into literals; a string operand is an error.
  EXPECT_EQ(ErrorOf([&] { CallGlobal("prim._OpAdd", {Any::Int(1), Any::Str("x"), Any()}); }).substr(0, 10),
            "TypeError:");
}

}  // namespace

namespace {

TEST(OperatorFunctions, IntegerOperandsOfTwoTypesAreReconciled) {
  Any i64 = b::Var("i", "int64");
  Any j32 = b::Var("j", "int32");
  Any f32 = b::Var("f", "float32");
  // Describes an operand by node kind and bit width, so "prim.Cast:64" means that a cast to 64
  // bits was wrapped around it.
  auto text = [](const Any& operand) {
    Any dtype = b::Field(b::Field(operand, "ty"), "dtype");
    return std::string(b::KeyOf(operand)) + ":" + std::to_string(dtype.as_dtype().bits);
  };
  // Two integer variables meet at the wider type, and the narrower one gets a cast. A literal
  // instead takes the variable's type without a cast, even when that is narrower: the int64
  // literal 4 beside j32 becomes a 32-bit literal. With a float on one side both operands stay as
  // they are.
  const struct {
    const char* name;
    Any lhs, rhs;
    const char* lhs_text;
    const char* rhs_text;
  } cases[] = {
      {"wider left", i64, j32, "ir.Var:64", "prim.Cast:64"},
      {"wider right", j32, i64, "prim.Cast:64", "ir.Var:64"},
      {"literal right follows", j32, b::IntImm("int64", 4), "ir.Var:32", "ir.IntImm:32"},
      {"literal left follows", b::IntImm("int32", 4), i64, "ir.IntImm:64", "ir.Var:64"},
      {"one type", j32, b::IntImm("int32", 4), "ir.Var:32", "ir.IntImm:32"},
      {"a float stays", f32, j32, "ir.Var:32", "ir.Var:32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs the whole table through an arithmetic, a comparison, a shift and a bitwise function,
    // which must all reconcile their operands in the same way.
    for (const char* function : {"prim._OpAdd", "prim._OpLT", "prim.left_shift", "prim.bitwise_and"}) {
      SCOPED_TRACE(function);
      Any node = CallGlobal(function, {c.lhs, c.rhs, Any()});
      EXPECT_EQ(text(b::Field(node, "lhs")), c.lhs_text);
      EXPECT_EQ(text(b::Field(node, "rhs")), c.rhs_text);
    }
  }
  // An operand that did not need reconciling is passed on as it is.
  EXPECT_EQ(b::Field(CallGlobal("prim._OpAdd", {i64, j32, Any()}), "lhs").as_obj(), i64.as_obj());
}

}  // namespace
}  // namespace operators_test
