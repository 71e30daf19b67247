// Casts, selects and lets: the error tables as cases, and the type objects
// the nodes share with their operands.
#include <gtest/gtest.h>

#include <string>

#include "host_values.h"
#include "lib_values.h"
#include "tvm/prim/cast_select_let.h"

namespace cast_select_let_test {
namespace {

using namespace tvm_lib;
namespace prim = tvm::prim;
using tvm::ir::PrimType;

// The raw lane encodings of the target and the operand must be equal. The code and the bit width
// may change freely, and the result uses the target's own type object.
TEST(Cast, LanesMustBePreserved) {
  const std::string lanes = "TypeError: Cast must preserve the operand lane count";
  struct Case {
    const char* target;
    Expr value;
    std::string expected_error;
  };
  // float32 has 1 lane against 4 for int32x4. A fixed count of 4 also differs from a scalable
  // factor of 4, which is encoded as -4, so int8x4 is refused for that operand. The pointer
  // operand fails earlier, on conversion to a primitive expression, before any lanes are compared.
  const Case cases[] = {
      {"float32x4", V("int32x4"), ""},
      {"int32", V("int32"), ""},  // a cast to the value's own type is still built
      {"float32", V("int32x4"), lanes},
      {"bool", I("int32", 0), ""},  // nothing folded
      {"int8x4", Scalable(kDLInt, 32, 4), lanes},
      {"float64x4", PointerTyped(),
       "TypeError: Cannot convert from type `ir.Var` to `TypedExpr<ir.PrimType>`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string error = tvm_test::ErrorOf([&] {
      PrimType target = PrimType::new_(c.target);
      prim::Cast cast = prim::Cast::with_span(target, c.value, std::nullopt);
      EXPECT_TRUE(cast->ty.same_as(target));
      EXPECT_TRUE(cast->value.same_as(c.value));
    });
    EXPECT_EQ(error, c.expected_error);
  }
  // Scalable to scalable of the same factor.
  PrimType scalable = PrimType::from_dtype(DataType(kDLFloat, 32, -4));
  // Both sides are encoded as -4, so the equality holds without knowing the real vector length.
  EXPECT_EQ(DTypeOf(prim::Cast::with_span(scalable, Scalable(kDLInt, 32, 4), std::nullopt)),
            DataType(kDLFloat, 32, -4));
}

// The condition is checked before the values: first for a primitive type, then for bool. The two
// values go through the same type match as binary operands, which is why those messages speak of
// operands.
TEST(Select, ConditionAndValueRules) {
  const std::string lanes = "TypeError: Select condition lanes must match the selected values";
  struct Case {
    const char* name;
    Expr condition;
    Expr true_value;
    Expr false_value;
    std::string expected_error;
  };
  // A condition with one lane serves all lanes of the values. Otherwise only the count matters and
  // not whether it is scalable, so 4 fixed lanes go with a scalable factor of 4 in either
  // direction, unlike in a cast. Two lanes against 4 fail. A scalable factor of 1 is encoded as -1
  // and is no valid vector.
  const Case cases[] = {
      {"scalar condition", V("bool"), V("int32x4"), V("int32x4"), ""},
      {"lane-wise", V("boolx4"), V("int32x4"), V("int32x4"), ""},
      {"fixed and scalable", V("boolx4"), Scalable(kDLInt, 32, 4), Scalable(kDLInt, 32, 4), ""},
      {"scalable and fixed", Scalable(kDLBool, 8, 4), V("int32x4"), V("int32x4"), ""},
      {"condition bits unexamined", V("bool"), V("int8"), V("int8"), ""},
      {"two lanes", V("boolx2"), V("int32x4"), V("int32x4"), lanes},
      {"int condition", V("int32"), V("int32"), V("int32"),
       "TypeError: Select condition must have bool type"},
      {"pointer condition", PointerTyped(), V("int32"), V("int32"),
       "TypeError: Select condition must have a primitive type"},
      {"value widths", V("bool"), V("int32"), V("int64"),
       "TypeError: mismatched binary operand types: int32 vs. int64"},
      {"untyped false value", V("bool"), V("int32"), Untyped(),
       "TypeError: right binary operand must have a primitive type"},
      {"condition checked first", V("int32"), V("int32"), V("int64"),
       "TypeError: Select condition must have bool type"},
      {"invalid lanes", Scalable(kDLBool, 8, 1), V("int32"), V("int32"),
       "TypeError: Invalid vector lane encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = tvm_test::ErrorOf([&] {
      prim::Select select = prim::Select::with_span(c.condition, c.true_value, c.false_value, std::nullopt);
      // The result shares the type object of the true value; the false value has an equal type but
      // may hold another object.
      EXPECT_TRUE(select->ty.same_as(c.true_value->ty));
      EXPECT_TRUE(select->condition.same_as(c.condition));
      EXPECT_TRUE(select->false_value.same_as(c.false_value));
    });
    EXPECT_EQ(error, c.expected_error);
  }
}

TEST(Select, RebuildTakesTheNewTrueValueType) {
  tvm::ir::Span span = SpanAt(4);
  prim::Select old = prim::Select::with_span(V("bool"), V("int32"), V("int32"), span);
  // copy_with takes handles already known to be primitive, so plain expressions have to pass this
  // checked conversion first.
  auto as_prim = [](const Expr& e) { return tvm_ffi::AnyView(e).as<tvm::ir::PrimExpr>(); };
  tvm::ir::PrimExpr t = as_prim(V("int64")), f = as_prim(V("float32"));
  // int64 and float32 values would be refused by with_span. Here they are stored as they are, so
  // callers of copy_with must keep the types matched themselves.
  prim::Select rebuilt = prim::Select::copy_with(old, as_prim(V("bool")), t, f);  // unchecked
  EXPECT_TRUE(rebuilt->ty.same_as(t->ty));
  EXPECT_TRUE(rebuilt->span.ref().same_as(span));
  EXPECT_TRUE(rebuilt->false_value.same_as(f));
}

// The value must match the variable in both width and lanes, while the body may have any primitive
// type, because the let as a whole yields the body and takes its type.
TEST(Let, VariableValueAndBody) {
  const std::string value_type = "TypeError: Let value type must match the bound variable type";
  struct Case {
    const char* name;
    tvm::ir::Var var;
    Expr value;
    Expr body;
    std::string expected_error;
  };
  // In the "pointer variable first" row the value has the wrong type and the body has none, yet
  // the variable is reported, so it is checked before both.
  const Case cases[] = {
      {"float body", V("int32"), I("int32", 1), V("float32"), ""},
      {"wider value", V("int32"), V("int64"), V("int32"), value_type},
      {"vector value", V("int32"), V("int32x4"), V("int32"), value_type},
      {"pointer variable first", PointerTyped(), PointerTyped(), Untyped(),
       "TypeError: Let variable must have a primitive type"},
      {"untyped body", V("int32"), I("int32", 1), Untyped(),
       "TypeError: Cannot convert from type `ir.Var` to `TypedExpr<ir.PrimType>`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = tvm_test::ErrorOf([&] {
      prim::Let let = prim::Let::with_span(c.var, c.value, c.body, std::nullopt);
      EXPECT_TRUE(let->ty.same_as(c.body->ty));
      EXPECT_TRUE(let->var.same_as(c.var));
    });
    EXPECT_EQ(error, c.expected_error);
  }
}

}  // namespace
}  // namespace cast_select_let_test
