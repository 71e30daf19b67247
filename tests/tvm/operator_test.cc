// Two-operand, logical and bitwise operators: every constructible kind runs
// the same tables of operand cases, and the logical rules their own.
#include <gtest/gtest.h>

#include <string>

#include "host_values.h"
#include "lib_values.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/logical.h"

namespace operator_test {
namespace {

using namespace tvm_lib;
using tvm::ir::OptionalRef;
using tvm::ir::Span;
namespace prim = tvm::prim;

using BinaryCtor = Expr (*)(Expr, Expr, const OptionalRef<Span>&);

// One row of the table that the operand tests loop over. `key` is what `KeyOf` must report for the
// built node, `make` reaches the constructor of that kind through one common signature, and
// `boolean_result` selects which type expectations apply: a fresh bool type, or the left operand's
// own type object.
struct BinaryKind {
  const char* key;
  BinaryCtor make;
  bool boolean_result;
};

// The key is stringized from the same token that names the class, so `Add` gives both "prim.Add"
// and `prim::Add`, and the two cannot drift apart. The lambda captures nothing, which is what lets
// it convert to the plain function pointer `BinaryCtor`. Its explicit `Expr` return type turns the
// kind's own handle into the common one.
#define TALVEX_TEST_KIND(Name, boolean)                                          \
  BinaryKind {                                                                   \
    "prim." #Name,                                                               \
        [](Expr a, Expr b, const OptionalRef<Span>& s) -> Expr {                 \
          return prim::Name::with_span(std::move(a), std::move(b), s);           \
        },                                                                       \
        boolean                                                                  \
  }

// Eight arithmetic kinds that take the left operand's type, then six comparisons that yield bool.
// A row added here runs through both the success and the error test. `And` does not fit, because
// it rejects the int32, float16 and uint8 operands used below; it has its own table.
const BinaryKind kKinds[] = {
    TALVEX_TEST_KIND(Add, false),     TALVEX_TEST_KIND(Sub, false), TALVEX_TEST_KIND(Mul, false),
    TALVEX_TEST_KIND(Div, false),     TALVEX_TEST_KIND(FloorDiv, false),
    TALVEX_TEST_KIND(FloorMod, false), TALVEX_TEST_KIND(Min, false), TALVEX_TEST_KIND(Max, false),
    TALVEX_TEST_KIND(EQ, true),       TALVEX_TEST_KIND(NE, true),   TALVEX_TEST_KIND(LT, true),
    TALVEX_TEST_KIND(LE, true),       TALVEX_TEST_KIND(GT, true),   TALVEX_TEST_KIND(GE, true),
};

// The cast is unchecked, so the caller must pass a node whose object really is a `BinaryOpObj`.
// The reference points into that object and is valid while some handle keeps the node alive.
const prim::BinaryOpObj& Binary(const Expr& node) {
  return *static_cast<const prim::BinaryOpObj*>(node.get());
}

TEST(BinaryOperators, NodeKeepsOperandsInOrderWithItsResultType) {
  for (const BinaryKind& kind : kKinds) {
    SCOPED_TRACE(kind.key);
    // The four types vary lanes, width and type code. The vector row shows lanes being carried
    // over, and the bool row shows that arithmetic kinds accept bool operands as well.
    for (const char* dtype : {"int32x4", "float16", "bool", "uint8"}) {
      Expr a = V(dtype, "a"), b = V(dtype, "b");
      Expr node = kind.make(a, b, std::nullopt);
      EXPECT_EQ(KeyOf(node), kind.key);
      EXPECT_TRUE(Binary(node).lhs.same_as(a));
      EXPECT_TRUE(Binary(node).rhs.same_as(b));
      EXPECT_FALSE(node->span.has_value());
      DataType operand = DTypeOf(a);
      if (kind.boolean_result) {
        // This compares object identity, not the described type. It therefore still says something
        // for bool operands, where a comparison yields bool again but must not reuse the operand's
        // type object.
        EXPECT_FALSE(node->ty.same_as(a->ty));
        // The result takes its code and 8-bit width from the comparison and its lanes from the
        // operand: int32x4 operands give bool with 4 lanes, float16 operands give bool with one.
        EXPECT_EQ(DTypeOf(node), DataType(kDLBool, 8, operand.lanes()));
        EXPECT_FALSE(node->ty->span.has_value());
      } else {
        EXPECT_TRUE(node->ty.same_as(a->ty));  // the left operand's own type object
      }
    }
  }
}

TEST(BinaryOperators, ErrorsInCheckOrder) {
  struct Case {
    const char* name;
    Expr lhs;
    Expr rhs;
    std::string expected_error;
  };
  // The "left before right" row has two bad operands and expects the message for the left one,
  // which pins the order of the checks. The type comparison comes after both. It looks at the code
  // as well as the width, since uint8 and int8 share 8 bits and still clash.
  const Case cases[] = {
      {"left pointer", PointerTyped(), V("int32"),
       "TypeError: left binary operand must have a primitive type"},
      {"left before right", PointerTyped(), Untyped(),
       "TypeError: left binary operand must have a primitive type"},
      {"right missing", V("int32"), Untyped(),
       "TypeError: right binary operand must have a primitive type"},
      {"widths", V("int32"), V("int64"), "TypeError: mismatched binary operand types: int32 vs. int64"},
      {"scalar and vector", V("int32"), V("int32x4"),
       "TypeError: mismatched binary operand types: int32 vs. int32x4"},
      {"signedness", I("uint8", 1), I("int8", 1),
       "TypeError: mismatched binary operand types: uint8 vs. int8"},
  };
  for (const BinaryKind& kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.key) + ": " + c.name);
      // The operands live in the table and are reused for every kind, so the counts are taken
      // afresh just before each attempt and compared with the counts right after it.
      uint32_t lhs_uses = Uses(c.lhs), rhs_uses = Uses(c.rhs);
      EXPECT_EQ(tvm_test::ErrorOf([&] { kind.make(c.lhs, c.rhs, std::nullopt); }), c.expected_error);
      // Nothing the failed call made keeps an operand alive.
      EXPECT_EQ(Uses(c.lhs), lhs_uses);
      EXPECT_EQ(Uses(c.rhs), rhs_uses);
    }
  }
}

// Literals 1 and 2 are the natural candidates for folding into 3. The sum must stay an `Add` node
// that holds these very two objects, in this order.
TEST(BinaryOperators, NothingFoldedOrSwapped) {
  tvm::ir::IntImm one = I("int32", 1), two = I("int32", 2);
  prim::Add sum = prim::Add::with_span(one, two, std::nullopt);
  EXPECT_TRUE(sum->lhs.same_as(one));
  EXPECT_TRUE(sum->rhs.same_as(two));
  EXPECT_TRUE(sum->ty.same_as(one->ty));

  Expr a = V("float32"), b = V("float32");
  // `a > b` could be rewritten as `b < a`. The key and the left operand together show that it is
  // kept as written.
  prim::GT gt = prim::GT::with_span(a, b, std::nullopt);
  EXPECT_EQ(KeyOf(gt), "prim.GT");
  EXPECT_TRUE(gt->lhs.same_as(a));
}

TEST(BinaryOperators, ScalableLanesAndSpan) {
  // A lane factor of 4 is held as -4 lanes in the data type, the negative sign marking a scalable
  // vector. The comparison below has to carry the sign over along with the number.
  Expr a = Scalable(kDLInt, 32, 4), b = Scalable(kDLInt, 32, 4);
  Span span = SpanAt(3);
  uint32_t span_uses = Uses(span);
  prim::EQ eq = prim::EQ::with_span(a, b, span);
  EXPECT_EQ(DTypeOf(eq), DataType(kDLBool, 8, -4));
  EXPECT_TRUE(eq->span.ref().same_as(span));
  // The count was read before the node existed, so the difference is what `eq` itself holds: one
  // reference. A leaked temporary handle inside the constructor would show here as a larger
  // number.
  EXPECT_EQ(Uses(span), span_uses + 1);
}

TEST(BinaryOperators, CompleteFieldsAreStoredAsGiven) {
  tvm::ir::PrimExpr a = tvm_ffi::AnyView(V("int32")).as<tvm::ir::PrimExpr>();
  tvm::ir::PrimType other = tvm::ir::PrimType::new_("float64");
  // Nothing is derived or checked on this path. The node keeps float64 although both operands are
  // int32, so agreement between the type and the operands is up to the caller. The same operand
  // may also be given twice.
  prim::Add add = prim::Add::from_complete_fields(SpanAt(1), other, a, a);
  EXPECT_TRUE(add->ty.same_as(other));
  EXPECT_EQ(add->span.get()->line, 1);
}

// ------------------------------------------------------------ logical kinds

TEST(LogicalOperators, ConjunctionTable) {
  const std::string not_bool = "TypeError: logical conjunction operands must have bool type";
  // `expected_type` is compared when construction succeeds, so the rows that expect an error leave
  // it empty.
  struct Case {
    Expr lhs;
    Expr rhs;
    std::string expected_error;
    DataType expected_type;
  };
  const DataType bool1(kDLBool, 1);
  // The order of the rules can be read from the rows. Bool with int32 reports the mismatch shared
  // with the other binary kinds, so that check runs first; int32 with int32 passes it and then
  // fails the bool rule.
  const Case cases[] = {
      {V("boolx4"), V("boolx4"), "", DataType(kDLBool, 8, 4)},
      {V("int32"), V("int32"), not_bool, {}},
      {V("bool"), V("int32"), "TypeError: mismatched binary operand types: bool vs. int32", {}},
      {PointerTyped(), V("bool"), "TypeError: left binary operand must have a primitive type", {}},
      {Scalable(kDLBool, 8, 2), Scalable(kDLBool, 8, 2), "", DataType(kDLBool, 8, -2)},
      // Any width of the boolean code; the node's type has 8 bits.
      {Expr(tvm::ir::Var::with_optional_type_and_span("p", tvm::ir::PrimType::from_dtype(bool1), std::nullopt)),
       Expr(tvm::ir::Var::with_optional_type_and_span("q", tvm::ir::PrimType::from_dtype(bool1), std::nullopt)),
       "", DataType(kDLBool, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_error);
    // The expectations inside the lambda run after a successful construction, since a throw skips
    // them. `ErrorOf` then yields an empty string, so a row that should fail but does not is
    // caught by the comparison after the lambda.
    std::string error = tvm_test::ErrorOf([&] {
      prim::And node = prim::And::with_span(c.lhs, c.rhs, std::nullopt);
      EXPECT_EQ(DTypeOf(node), c.expected_type);
      // Even when both operands already have a bool type, the conjunction makes its own type
      // object. Negation differs: it shares the operand's.
      EXPECT_FALSE(node->ty.same_as(c.lhs->ty));
      EXPECT_TRUE(node->lhs.same_as(c.lhs));
    });
    EXPECT_EQ(error, c.expected_error);
  }
}

TEST(LogicalOperators, NegationTable) {
  struct Case {
    Expr operand;
    std::string expected_error;
  };
  // Negation has one operand and so its own wording, with no left or right. A pointer type and an
  // absent type give the same message, while int32 gets past that check and fails on the bool
  // rule.
  const Case cases[] = {
      {V("boolx8"), ""},
      {Scalable(kDLBool, 8, 4), ""},
      {V("int32"), "TypeError: logical negation operand must have bool type"},
      {PointerTyped(), "TypeError: logical negation operand must have a primitive type"},
      {Untyped(), "TypeError: logical negation operand must have a primitive type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_error);
    std::string error = tvm_test::ErrorOf([&] {
      prim::Not node = prim::Not::with_span(c.operand, std::nullopt);
      EXPECT_TRUE(node->ty.same_as(c.operand->ty));  // the operand's own type object
      EXPECT_TRUE(node->operand.same_as(c.operand));
    });
    EXPECT_EQ(error, c.expected_error);
  }
  // A double negation stays two nodes.
  prim::Not inner = prim::Not::with_span(V("bool"), std::nullopt);
  // Simplifying here would return the original bool variable. Instead the outer node must hold
  // `inner` itself as its operand.
  prim::Not outer = prim::Not::with_span(inner, std::nullopt);
  EXPECT_TRUE(outer->operand.same_as(inner));
  EXPECT_EQ(KeyOf(outer->operand), "prim.Not");
}

TEST(LogicalOperators, BitwiseNotFollowsItsNewOperand) {
  tvm_test::Any span = tvm_test::Span(9);
  // The old node is made by the host with an int32 operand and a span, so that each field of the
  // copy can be traced to one source.
  auto old = tvm_test::Node("prim.BitwiseNot", {{"span", span},
                                                {"ty", tvm_test::PrimType("int32")},
                                                {"operand", tvm_test::Var("x", "int32")}})
                 .as<prim::BitwiseNot>();
  tvm::ir::PrimExpr operand = tvm_ffi::AnyView(V("int64")).as<tvm::ir::PrimExpr>();
  // The span comes from `old`, while the type comes from the new operand. With an int32 node and
  // an int64 operand the result is int64; keeping the old type would leave the node at odds with
  // what it holds.
  prim::BitwiseNot rebuilt = prim::BitwiseNot::copy_with(old, operand);
  EXPECT_TRUE(rebuilt->span.ref().same_as(old->span.ref()));
  EXPECT_TRUE(rebuilt->ty.same_as(operand->ty));
  EXPECT_TRUE(rebuilt->operand.same_as(operand));
  EXPECT_EQ(DTypeOf(rebuilt), DataType(kDLInt, 64));
}

TEST(LogicalOperators, HostMadeKindsAreRead) {
  // These kinds are created by the host from named fields and read through the same `BinaryOpObj`
  // layout as the ones the library constructs.
  for (const char* key : {"prim.Or", "prim.BitwiseAnd", "prim.BitwiseOr", "prim.BitwiseXor",
                          "prim.LShift", "prim.RShift", "prim.Mod"}) {
    SCOPED_TRACE(key);
    tvm_test::Any lhs = tvm_test::Var("a", "int32"), rhs = tvm_test::Var("b", "int32");
    tvm_test::Any node = tvm_test::Node(key, {{"ty", tvm_test::PrimType("int32")}, {"lhs", lhs}, {"rhs", rhs}});
    const prim::BinaryOpObj& payload = Binary(node.as<Expr>());
    // Pointer equality shows that the native `lhs` and `rhs` members are the objects the host
    // stored under those names, not swapped and not copied. `node` outlives `payload`, which keeps
    // the reference valid.
    EXPECT_EQ(payload.lhs.get(), lhs.as<Expr>().get());
    EXPECT_EQ(payload.rhs.get(), rhs.as<Expr>().get());
  }
  // This goes the other way, from a host-made node to a typed native handle, where the conversion
  // reports failure through an empty optional.
  EXPECT_TRUE(tvm_test::Node("prim.Or", {{"ty", tvm_test::PrimType("bool")},
                                         {"lhs", tvm_test::Var("a", "bool")},
                                         {"rhs", tvm_test::Var("b", "bool")}})
                  .try_as<prim::Or>()
                  .has_value());
}

}  // namespace
}  // namespace operator_test
