// Kind tests and conversions of node handles and typed handles on values the
// test host makes, including its test-only derived kinds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host_values.h"
#include "tvm/analysis/kinds.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/type_index.h"
#include "tvm/ir/typed.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/stmt.h"

namespace kind_test {
namespace {

using tvm::ir::Kind;
using tvm_test::Any;
using tvm_test::Node;
using tvm_test::PrimType;

// The int32 type matters as well as the kind: it is what lets this variable convert to PrimVar
// further down.
Any DerivedVar() { return tvm_test::VarOfType("testhost.DerivedVar", PrimType("int32")); }
Any DerivedCall() {
  return Node("testhost.DerivedCall", {{"ty", PrimType("int32")},
                                       {"op", tvm_test::CallGlobal("ir.GetOp", {Any("prim.vscale")})},
                                       {"args", tvm_test::Array({})},
                                       {"type_list", tvm_test::Array({})}});
}
// Holds a plain int32 dtype, yet must not pass for ir.PrimType, which is matched exactly; it still
// counts as an ir.Type.
Any DerivedPrimType() {
  return Node("testhost.DerivedPrimType", {{"dtype", Any(tvm_ffi::DataType(kDLInt, 32))}});
}
// Has the position fields of a span plus a list of child spans, and is expected to count as both
// Span and SequentialSpan.
Any SequentialSpan() {
  return Node("ir.SequentialSpan", {{"line", Any(1)},
                                    {"column", Any(1)},
                                    {"end_line", Any(1)},
                                    {"end_column", Any(2)},
                                    {"spans", tvm_test::Array({tvm_test::Span(1)})}});
}
Any Evaluate() { return tvm_test::Evaluate(tvm_test::IntImm("int32", 0)); }

struct KindCase {
  const char* value_name;
  // A factory instead of a value, so that the host is called inside the loop, under the trace that
  // names the row.
  std::function<Any()> make;
  Kind kind;
  bool expected;
};

TEST(KindTest, SubtypeAndExactTestsOnHostKinds) {
  const KindCase cases[] = {
      {"DerivedVar", DerivedVar, Kind::Var, true},
      {"DerivedVar", DerivedVar, Kind::Expr, true},
      {"DerivedVar", DerivedVar, Kind::Call, false},
      {"DerivedVar", DerivedVar, Kind::IntImm, false},
      {"DerivedVar", DerivedVar, Kind::Type, false},
      {"DerivedCall", DerivedCall, Kind::Call, false},  // ir.Call is final
      {"DerivedCall", DerivedCall, Kind::Expr, true},
      {"DerivedPrimType", DerivedPrimType, Kind::PrimType, false},
      {"DerivedPrimType", DerivedPrimType, Kind::Type, true},
      {"EarlyObject", [] { return Node("testhost.EarlyObject", {}); }, Kind::Expr, false},
      {"OpaqueExpr", [] { return tvm_test::ExprOfType("ir.OpaqueExpr", PrimType("int8")); },
       Kind::Var, false},
      {"OpaqueExpr", [] { return tvm_test::ExprOfType("ir.OpaqueExpr", PrimType("int8")); },
       Kind::OpaqueExpr, true},
      {"missing type", tvm_test::MissingType, Kind::Type, true},
      {"missing type", tvm_test::MissingType, Kind::PrimType, false},
      {"SequentialSpan", SequentialSpan, Kind::Span, true},
      {"SequentialSpan", SequentialSpan, Kind::SequentialSpan, true},
      {"Span", [] { return tvm_test::Span(3); }, Kind::SequentialSpan, false},
      {"Var", [] { return tvm_test::Var("x", "int32"); }, Kind::Var, true},
      {"Var", [] { return tvm_test::Var("x", "int32"); }, Kind::Stmt, false},
      {"Evaluate", Evaluate,
       Kind::Stmt, true},
      {"int", [] { return Any(3); }, Kind::IntImm, false},
      {"None", [] { return Any(); }, Kind::Expr, false},
      {"small string", [] { return Any("x"); }, Kind::StringImm, false},
      {"string object", [] { return Any("a longer text"); }, Kind::Expr, false},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(std::string(c.value_name) + " as " + std::string(tvm::ir::kind_key(c.kind)));
    // Only the type index goes into the test, so the temporary may die at the end of the
    // statement. Plain values such as 3 and None have an index too, which is why they can be rows
    // here.
    EXPECT_EQ(tvm::ir::is_kind(c.make().type_index(), c.kind), c.expected);
  }
}

TEST(KindTest, IndexWithoutTypeInformationIsOfNoKind) {
  constexpr int32_t kUnregistered = 0x7ff00000;
  // The premise of the test: if the host ever registered this index, the three checks below would
  // no longer be about an unknown type, so the test stops here.
  ASSERT_EQ(TVMFFIGetTypeInfo(kUnregistered), nullptr);
  EXPECT_FALSE(tvm::ir::is_kind(kUnregistered, Kind::Expr));
  EXPECT_FALSE(tvm::ir::is_kind(kUnregistered, Kind::Var));
  EXPECT_FALSE(tvm::ir::is_kind(kUnregistered, Kind::IntImm));
}

TEST(KindTest, CellsHoldTheHostsIndices) {
  // Relies on the enumerators of Kind running from 0 to kKindCount - 1 without gaps, since each
  // index is cast straight to a Kind.
  for (size_t i = 0; i < tvm::ir::kKindCount; ++i) {
    auto kind = static_cast<Kind>(i);
    SCOPED_TRACE(std::string(tvm::ir::kind_key(kind)));
    EXPECT_EQ(tvm::ir::type_index(kind), tvm_test::HostIndexOf(tvm::ir::kind_key(kind)));
    const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(tvm::ir::type_index(kind));
    // An exactly matched kind carries the kFinal mark in place of a depth, so there is nothing to
    // compare. For the others the library's depth must equal the one in the host's type table.
    if (tvm::ir::kind_depth(kind) != tvm::ir::kFinal) {
      EXPECT_EQ(info->type_depth, tvm::ir::kind_depth(kind));
    }
  }
  EXPECT_EQ(tvm::ir::VarObj::kTypeKey, "ir.Var");
  EXPECT_EQ(tvm::ir::VarObj::kDepth, 2);
  // The object struct has its own way to the index, and it must lead to the same number as the
  // host's lookup by key.
  EXPECT_EQ(tvm::vura::BufferTypeObj::type_index(), tvm_test::HostIndexOf("vura.BufferType"));
}

// ------------------------------------------------------------ conversions

struct ConversionCase {
  const char* value_name;
  std::function<Any()> make;
  // Converts, returning "" or the error text.
  std::function<std::string(const Any&)> convert;
  // Empty when the conversion must succeed. It is also part of the trace, since several rows share
  // a value name.
  std::string expected_error;
};

// Each instantiation has the same signature, so the target handle type can be chosen per row while
// the table stores plain functions. The converted handle is dropped at once; only the error text
// counts.
template <class H>
std::string ConvertTo(const Any& value) {
  return tvm_test::ErrorOf([&] { (void)value.as<H>(); });
}

Any HostBufferVar() { return tvm_test::BufferVar("A", "float32", "global"); }
// The node is a proper ir.Var and only its type is not primitive, so a typed handle can refuse it
// on the type alone.
Any PointerVar() { return tvm_test::VarOfType("ir.Var", tvm_test::PointerType("float32", "global")); }
Any CallOfPrimType() { return tvm_test::CallOf("prim.vscale", PrimType("int32")); }

using tvm::ir::PrimExpr;
using tvm::ir::PrimVar;
using tvm::vura::BufferVar;

// A typed handle checks two things, the kind of the node and the kind of its type. Either can
// fail, but the message names the node's kind in both cases: a pointer variable is refused as
// `ir.Var`, although its pointer type is the reason. The variable of a derived prim type is
// refused too, because ir.PrimType is matched exactly.
TEST(Conversion, NodeAndTypedHandles) {
  const ConversionCase cases[] = {
      {"buffer var", HostBufferVar, ConvertTo<BufferVar>, ""},
      {"buffer var", HostBufferVar, ConvertTo<PrimVar>,
       "TypeError: Cannot convert from type `ir.Var` to `TypedVar<ir.PrimType>`"},
      {"buffer var", HostBufferVar, ConvertTo<PrimExpr>,
       "TypeError: Cannot convert from type `ir.Var` to `TypedExpr<ir.PrimType>`"},
      {"buffer var", HostBufferVar, ConvertTo<tvm::ir::Var>, ""},
      {"call", CallOfPrimType, ConvertTo<PrimExpr>, ""},
      {"call", CallOfPrimType, ConvertTo<PrimVar>,
       "TypeError: Cannot convert from type `ir.Call` to `TypedVar<ir.PrimType>`"},
      {"call", CallOfPrimType, ConvertTo<BufferVar>,
       "TypeError: Cannot convert from type `ir.Call` to `TypedVar<vura.BufferType>`"},
      {"pointer var", PointerVar, ConvertTo<PrimExpr>,
       "TypeError: Cannot convert from type `ir.Var` to `TypedExpr<ir.PrimType>`"},
      {"derived var", DerivedVar, ConvertTo<tvm::ir::Var>, ""},
      {"derived var", DerivedVar, ConvertTo<PrimVar>, ""},
      {"derived var", DerivedVar, ConvertTo<tvm::ir::IntImm>,
       "TypeError: Cannot convert from type `testhost.DerivedVar` to `ir.IntImm`"},
      {"var of derived prim type", [] { return tvm_test::VarOfType("ir.Var", DerivedPrimType()); },
       ConvertTo<PrimExpr>,
       "TypeError: Cannot convert from type `ir.Var` to `TypedExpr<ir.PrimType>`"},
      {"int 3", [] { return Any(3); }, ConvertTo<tvm::ir::IntImm>,
       "TypeError: Cannot convert from type `int` to `ir.IntImm`"},
      {"int 3", [] { return Any(3); }, ConvertTo<PrimExpr>,
       "TypeError: Cannot convert from type `int` to `TypedExpr<ir.PrimType>`"},
      {"None", [] { return Any(); }, ConvertTo<tvm::ir::Expr>,
       "TypeError: Cannot convert from type `None` to `ir.Expr`"},
      {"text", [] { return Any("hello"); }, ConvertTo<tvm::ir::StringImm>,
       "TypeError: Cannot convert from type `ffi.String` to `ir.StringImm`"},
      {"sequential span", SequentialSpan, ConvertTo<tvm::ir::Span>, ""},
      {"missing type", tvm_test::MissingType, ConvertTo<tvm::ir::PrimType>,
       "TypeError: Cannot convert from type `ir.Type` to `ir.PrimType`"},
      {"evaluate", Evaluate,
       ConvertTo<tvm::vura::Stmt>, ""},
      {"evaluate", Evaluate,
       ConvertTo<tvm::ir::Expr>, "TypeError: Cannot convert from type `vura.Evaluate` to `ir.Expr`"},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(std::string(c.value_name) + " / " + c.expected_error);
    EXPECT_EQ(c.convert(c.make()), c.expected_error);
  }
}

TEST(Conversion, TypeStringsOfTypedHandles) {
  EXPECT_EQ(tvm_ffi::TypeTraits<PrimExpr>::type_str(), "TypedExpr<ir.PrimType>");
  EXPECT_EQ(tvm_ffi::TypeTraits<PrimVar>::type_str(), "TypedVar<ir.PrimType>");
  std::string buffer_var = tvm_ffi::TypeTraits<BufferVar>::type_str();
  EXPECT_EQ(buffer_var, "TypedVar<vura.BufferType>");
  // 9 characters for `TypedVar<`, 15 for `vura.BufferType` and 1 for the closing bracket.
  EXPECT_EQ(buffer_var.size(), 25u);
}

TEST(Conversion, CopyTakesAReferenceAndSharesTheObject) {
  Any value = tvm_test::IntImm("int8", -5);
  // The low 32 bits hold the strong count and the high ones the weak count, so the mask gives a
  // number that can be compared with use_count().
  uint32_t before = value.object()->combined_ref_count & 0xffffffffu;
  PrimExpr expr = value.as<PrimExpr>();
  // Compares addresses only: the handle must point at the very object that the Any holds.
  EXPECT_EQ(expr.get(), reinterpret_cast<const tvm::ir::ExprObj*>(value.object()));
  // The Any keeps its reference and the handle adds one. This has to be checked before `untyped`
  // and `imm` are made, as they take references of their own.
  EXPECT_EQ(expr.use_count(), before + 1);
  EXPECT_EQ(expr.dtype(), tvm_ffi::DataType(kDLInt, 8));
  EXPECT_EQ(expr.ty().get(), expr->ty.get());
  tvm::ir::Expr untyped = expr;  // back to the untyped handle, same object
  EXPECT_TRUE(untyped.same_as(expr));
  auto imm = value.as<tvm::ir::IntImm>();
  EXPECT_EQ(imm->value_i64(), -5);
}

TEST(TypedHandle, BufferVariableReadsItsTypeInPlace) {
  // The Any from the host dies at the end of this statement, so from here on the handle keeps the
  // node alive.
  BufferVar buffer = HostBufferVar().as<BufferVar>();
  // A reference into the type node, not a handle: it owns nothing and is valid only while `buffer`
  // keeps that node alive.
  const tvm::vura::BufferTypeObj& ty = buffer.ty_in_place();
  EXPECT_EQ(ty.scope, "global");
  EXPECT_EQ(ty.dtype->dtype, tvm_ffi::DataType(kDLFloat, 32));
  // Must stop the test on failure, because the next line reads element 0.
  ASSERT_EQ(ty.shape.size(), 1);
  EXPECT_EQ(ty.shape[0].dtype(), tvm_ffi::DataType(kDLInt, 32));
  // Both readers must lead to the same type object; ty() wraps it in a handle and ty_in_place()
  // does not.
  EXPECT_EQ(buffer.ty().get(), &ty);
  // The conversion from Any checks for a PrimVar, which then becomes a PrimExpr implicitly.
  PrimExpr as_expr = tvm_test::Var("i", "int32").as<PrimVar>();
  EXPECT_EQ(as_expr.dtype(), tvm_ffi::DataType(kDLInt, 32));
}

// Handles made unchecked over the wrong node: the readers refuse with their
// fixed messages instead of reading a foreign layout.
TEST(TypedHandle, BrokenInvariantsAreRuntimeErrors) {
  Any pointer_var = PointerVar();
  // The cases capture this handle by reference, and it keeps the variable alive for all of them.
  // Since unchecked() does not look at the type, the error has to come from the reader called
  // after it.
  tvm_ffi::ObjectRef ref = pointer_var.as<tvm_ffi::ObjectRef>();
  struct Case {
    std::function<void()> read;
    // Without the kind, which is the same for each row and is put in front in the loop.
    const char* message;
  };
  const Case cases[] = {
      {[&] { (void)PrimExpr::unchecked(ref).dtype(); }, "PrimExpr type invariant was violated"},
      {[&] { (void)PrimVar::unchecked(ref).dtype(); }, "PrimVar type invariant was violated"},
      {[&] { (void)PrimExpr::unchecked(ref).ty(); }, "TypedExpr type invariant was violated"},
      {[&] { (void)PrimVar::unchecked(ref).ty(); }, "TypedVar type invariant was violated"},
      {[&] { (void)BufferVar::unchecked(ref).ty_in_place(); },
       "BufferVar type invariant was violated"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tvm_test::ErrorOf(c.read), std::string("RuntimeError: ") + c.message);
  }
}

TEST(TypedHandle, RequirePrimitiveExpr) {
  struct Case {
    std::function<Any()> make;
    // Becomes the start of the error message, so the caller can say which operand was wrong.
    const char* context;
    std::string expected_error;
  };
  const Case cases[] = {
      {PointerVar, "Range minimum", "TypeError: Range minimum must have a primitive type"},
      {[] { return tvm_test::VarOfType("ir.Var", tvm_test::MissingType()); }, "Range extent",
       "TypeError: Range extent must have a primitive type"},
      {CallOfPrimType, "Range extent", ""},
  };
  for (const Case& c : cases) {
    auto expr = c.make().as<tvm::ir::Expr>();
    // A second owner, so that the object outlives `expr` and its count can still be read after the
    // call has taken `expr`.
    tvm_ffi::ObjectRef watch = expr;
    // Counts both `expr` and `watch`. If they are the only owners this is 2: it stays 2 while
    // `prim` holds the reference taken from `expr`, and drops to 1 once `prim` is gone.
    uint32_t before = watch.use_count();
    std::string error = tvm_test::ErrorOf([&] {
      // Throws for the rows with an error text, so the two checks after it run only for the row
      // that succeeds.
      PrimExpr prim = tvm::ir::require_primitive_expr(std::move(expr), c.context);
      EXPECT_TRUE(prim.same_as(watch));
      EXPECT_EQ(watch.use_count(), before);  // handed on, not copied
    });
    EXPECT_EQ(error, c.expected_error);
    EXPECT_EQ(watch.use_count(), before - 1);  // consumed either way
  }
}

TEST(ServiceKinds, ResultsAreReadAtTheirOffsets) {
  // The fields are set by name in the host and read back as members of a C++ struct, so a wrong
  // struct layout would show up as wrong numbers. The two values differ, so swapped members would
  // be noticed as well.
  auto bound = Node("sym.ConstIntBound", {{"lower_bound", Any(-4)}, {"upper_bound", Any(9)}})
                   .as<tvm::analysis::ConstIntBound>();
  EXPECT_EQ(bound->lower_bound, -4);
  EXPECT_EQ(bound->upper_bound, 9);
  // The member names differ from the host's: `coeff` is read as coefficient and `base` as
  // remainder.
  auto modular = Node("sym.ModularSet", {{"coeff", Any(8)}, {"base", Any(3)}})
                     .as<tvm::analysis::ModularSet>();
  EXPECT_EQ(modular->coefficient, 8);
  EXPECT_EQ(modular->remainder, 3);
}

}  // namespace
}  // namespace kind_test
