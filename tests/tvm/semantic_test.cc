// Typing rules of primitive expressions, as tables of operands and results.
#include <gtest/gtest.h>

#include <string>

#include "host_values.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/var.h"
#include "tvm/prim/semantic.h"

namespace semantic_test {
namespace {

namespace semantic = tvm::prim::semantic;
using tvm::ir::Expr;
using tvm_ffi::DataType;

// A string such as "int32x4" reaches Var::new_ as the dtype, so the tables below can name operand
// types in the same spelling that the error messages print.
Expr Prim(const char* dtype) { return tvm::ir::Var::new_("x", dtype); }
Expr Pointer() {
  return tvm::ir::Var::with_optional_type_and_span(
      "p", tvm::ir::PointerType::new_(tvm::ir::PrimType::new_("float32"), ""), std::nullopt);
}
Expr Untyped() { return tvm::ir::Var::with_optional_type_and_span("u", std::nullopt, std::nullopt); }
// The type node is of another kind than ir.PrimType but also carries a dtype, here int32. A check
// that looked for a dtype field alone would take it for a primitive type, and the "derived" row
// catches that.
Expr DerivedPrim() {
  tvm_test::Any ty =
      tvm_test::Node("testhost.DerivedPrimType", {{"dtype", tvm_test::Any(DataType(kDLInt, 32))}});
  return tvm_test::VarOfType("ir.Var", ty).as<Expr>();
}

TEST(PrimitiveType, OnlyExactPrimitiveTypes) {
  struct Case {
    const char* name;
    Expr expr;
    std::string expected_error;
  };
  // An empty expected_error marks the row that must not throw. The second argument of
  // primitive_type is the subject of the message, which is why each refusal starts with "Select
  // condition".
  const Case cases[] = {
      {"int32", Prim("int32"), ""},
      {"pointer", Pointer(), "TypeError: Select condition must have a primitive type"},
      {"missing", Untyped(), "TypeError: Select condition must have a primitive type"},
      {"derived", DerivedPrim(), "TypeError: Select condition must have a primitive type"},
      {"string", tvm::ir::StringImm::new_("s"), "TypeError: Select condition must have a primitive type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = tvm_test::ErrorOf([&] {
      tvm::ir::PrimType ty = semantic::primitive_type(c.expr, "Select condition");
      EXPECT_TRUE(ty.same_as(c.expr->ty));
    });
    EXPECT_EQ(error, c.expected_error);
  }
}

TEST(MatchingBinaryType, OperandsMustBePrimitiveAndAgree) {
  struct Case {
    Expr lhs;
    Expr rhs;
    std::string expected_error;
  };
  // Equal width is not enough: float16 and bfloat16 are both 16 bits wide, int8 and uint8 both 8,
  // and both pairs are refused. The last row has two bad operands and expects the message about
  // the left one, which fixes the order of the checks.
  const Case cases[] = {
      {Prim("int32x4"), Prim("int32x4"), ""},
      {Prim("int32"), Prim("int32x4"), "TypeError: mismatched binary operand types: int32 vs. int32x4"},
      {Prim("float16"), Prim("bfloat16"),
       "TypeError: mismatched binary operand types: float16 vs. bfloat16"},
      {Prim("int8"), Prim("uint8"), "TypeError: mismatched binary operand types: int8 vs. uint8"},
      {Pointer(), Prim("int32"), "TypeError: left binary operand must have a primitive type"},
      {Prim("int32"), Untyped(), "TypeError: right binary operand must have a primitive type"},
      {Pointer(), Untyped(), "TypeError: left binary operand must have a primitive type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_error);
    std::string error = tvm_test::ErrorOf([&] {
      tvm::ir::PrimType ty = semantic::matching_binary_type(c.lhs, c.rhs);
      EXPECT_TRUE(ty.same_as(c.lhs->ty));  // the left operand's own type object
    });
    EXPECT_EQ(error, c.expected_error);
  }
}

TEST(LanesOrVscaleFactor, FixedAndScalableLanes) {
  struct Case {
    int16_t lanes;
    uint32_t expected;
  };
  // A negative count encodes scalable lanes, and its magnitude is the vscale factor: -4 gives 4.
  // For -32768 the result 32768 does not fit int16_t, so the result type has to be wider than the
  // lane field.
  const Case cases[] = {{1, 1}, {4, 4}, {-4, 4}, {-2, 2}, {32767, 32767}, {-32768, 32768}};
  for (const Case& c : cases) {
    EXPECT_EQ(semantic::lanes_or_vscale_factor(DataType(kDLInt, 32, c.lanes)), c.expected) << c.lanes;
  }
  // A factor of 1 has no scalable encoding: -1 is refused, not read as 1.
  EXPECT_EQ(tvm_test::ErrorOf([] { semantic::lanes_or_vscale_factor(DataType(kDLInt, 32, -1)); }),
            "TypeError: Invalid vector lane encoding");
}

}  // namespace
}  // namespace semantic_test
