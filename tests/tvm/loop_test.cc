// Loops and iteration variables: the typing of loop bounds as tables of
// cases, and iteration variables built by the host after the library's
// checks.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host_values.h"
#include "lib_values.h"
#include "tvm/vura/iter_var.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace loop_test {
namespace {

using namespace tvm_lib;
using tvm::ir::Range;
using tvm::vura::For;
using tvm::vura::IterVar;
using tvm::vura::IterVarType;
using tvm::vura::Stmt;

// Builds loops and iteration variables from the small values of tvm_lib and checks which
// combinations of types are accepted, and with what error otherwise. For::new_ and
// For::with_metadata check the bounds and bring literals to the loop variable's type, whereas
// For::copy_with takes its arguments as they are. Iteration variables are checked by the library
// and then created by the host function vura.IterVar, so those tests also record the host's
// arguments and swap its answer. Recording and the wrong-kind switch are host state, which a test
// must turn off again. The statement made here is a filler body for loops whose contents do not
// matter.
Stmt Body() { return tvm::vura::Evaluate::from_i64(1); }

// The three operands are plain expressions, so a row can hold a pointer variable, a float or a
// vector that the loop has to refuse.
struct LoopCase {
  const char* name;
  Expr loop_var;
  Expr min;
  Expr extent;
  std::string expected_error;
};

TEST(Loops, BoundsTakeTheLoopVariableType) {
  const std::string scalar = "TypeError: TIR For nodes require a scalar integer ";
  // Operands are examined in the order variable, min, extent, and the first offender is reported.
  // Only literals may change type: the int32 literal 300 is tried as uint8 and fails on range,
  // while an int32 variable as extent of an int64 loop is refused instead of widened. A boolean
  // does not count as a scalar integer here.
  const LoopCase cases[] = {
      {"same types", V("int32"), V("int32", "m"), V("int32", "n"), ""},
      {"unsigned", V("uint16"), I("uint16", 0), V("uint16", "n"), ""},
      {"wider extent", V("int32"), I("int32", 0), V("int64", "n"), "TypeError: loop variable dtype is narrower than extent"},
      {"narrower extent", V("int64"), I("int64", 0), V("int32", "n"),
       "TypeError: loop variable and extent must have the same dtype"},
      {"signedness", V("int32"), V("uint32", "m"), I("int32", 4), "TypeError: loop variable and min must have the same dtype"},
      {"literal too big", V("uint8"), I("int32", 300), I("uint8", 4),
       "ValueError: literal value 300 is outside the range of uint8"},
      {"literal negative", V("uint8"), I("int32", -1), I("uint8", 4),
       "ValueError: literal value -1 is outside the range of uint8"},
      {"boolean variable", V("bool"), I("int32", 0), I("int32", 4), scalar + "loop_var"},
      {"float min", V("int32"), F("float32", 0), I("int32", 4), scalar + "min"},
      {"vector extent", V("int32"), I("int32", 0), V("int32x4"), scalar + "extent"},
      {"pointer variable", PointerTyped(), I("int32", 0), I("int32", 4), "TypeError: loop_var must have a primitive type"},
      {"variable reported first", V("float32"), F("float32", 0), I("int32", 4), scalar + "loop_var"},
      {"min before extent", V("int32"), F("float32", 0), V("int32x4"), scalar + "min"},
      {"literal as variable", I("int32", 0), I("int32", 0), I("int32", 4),
       "TypeError: Cannot convert from type `ir.IntImm` to `TypedVar<ir.PrimType>`"},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop dies inside the lambda, so the count must return to this value whether construction
    // succeeded or failed halfway.
    uint32_t min_uses = Uses(c.min);
    std::string error = tvm_test::ErrorOf([&] {
      For loop = For::new_(c.loop_var, c.min, c.extent, Body());
      EXPECT_TRUE(loop->loop_var.same_as(c.loop_var));
      EXPECT_EQ(loop->min.dtype(), DTypeOf(c.loop_var));
      EXPECT_EQ(loop->extent.dtype(), DTypeOf(c.loop_var));
      EXPECT_EQ(loop->kind, tvm::vura::SERIAL);
      EXPECT_EQ(loop->annotations.size(), 0);
      EXPECT_FALSE(loop->thread_binding.has_value());
      EXPECT_FALSE(loop->step.has_value());
      EXPECT_FALSE(loop->span.has_value());
    });
    EXPECT_EQ(error, c.expected_error);
    EXPECT_EQ(Uses(c.min), min_uses);
  }
}

TEST(Loops, LiteralBoundsAreRetyped) {
  Expr zero = I("int32", 0);
  // Assembled field by field, since this literal needs a span as well as a type that differs from
  // the loop variable's.
  tvm::ir::IntImm extent = tvm::ir::make_node<tvm::ir::IntImm>(
      tvm::ir::OptionalRef<tvm::ir::Span>(SpanAt(3)), tvm::ir::PrimType::new_("int64"), tvm_ffi::Any(int64_t{128}));
  For loop = For::new_(V("int32", "i"), zero, extent, Body());
  EXPECT_TRUE(loop->min.same_as(zero));  // already the variable's type
  // Guards the static_cast below, which does not check the node's type.
  ASSERT_EQ(KeyOf(loop->extent), "ir.IntImm");
  // A literal of another type is replaced by a new node: the int64 128 becomes an int32 128, and
  // the span of the original is not carried over.
  EXPECT_FALSE(loop->extent.same_as(extent));
  EXPECT_EQ(loop->extent.dtype(), DataType(kDLInt, 32));
  EXPECT_EQ(static_cast<const tvm::ir::IntImmObj*>(loop->extent.get())->value_i64(), 128);
  EXPECT_FALSE(loop->extent->span.has_value());

  // 255 is the largest uint8 value, so the int32 literal is accepted and retyped.
  For unsigned_loop = For::new_(V("uint8", "i"), I("int32", 255), I("uint8", 1), Body());
  EXPECT_EQ(unsigned_loop->min.dtype(), DataType(kDLUInt, 8));
}

TEST(Loops, StepKindBindingAndCopies) {
  Expr same_step = V("int32", "s");
  For stepped = For::with_metadata(V("int32", "i"), I("int32", 0), I("int32", 8), 7, Body(), std::nullopt,
                                   tvm_ffi::Map(), same_step, SpanAt(5));
  EXPECT_EQ(stepped->kind, 7);  // stored without a range test
  // A step that already has the variable's type is kept as the same object.
  EXPECT_TRUE(stepped->step.ref().same_as(same_step));

  // A literal step is retyped like the bounds: the int64 literal 2 ends up as int32.
  For retyped = For::with_metadata(V("int32", "i"), I("int32", 0), I("int32", 8), tvm::vura::SERIAL, Body(),
                                   std::nullopt, tvm_ffi::Map(), I("int64", 2), std::nullopt);
  EXPECT_EQ(DTypeOf(*retyped->step.value()), DataType(kDLInt, 32));

  EXPECT_EQ(tvm_test::ErrorOf([] {
              For::with_metadata(V("int32", "i"), I("int32", 0), I("int32", 8), 0, Body(), std::nullopt,
                                 tvm_ffi::Map(), F("float32", 1), std::nullopt);
            }),
            "TypeError: TIR For nodes require a scalar integer step");

  tvm::ir::Var tx = V("int32", "tx");
  IterVar binding = IterVar::with_metadata(std::nullopt, tx, IterVarType{1}, "threadIdx.x", std::nullopt);
  tvm_ffi::Map annotations{{tvm_ffi::Any("pragma"), tvm_ffi::Any(int64_t{1})}};
  // Fills every optional field, so that the copy below can show that each one is carried over.
  For vectorized = For::with_metadata(V("int32", "i"), I("int32", 0), I("int32", 8), tvm::vura::VECTORIZED,
                                      Body(), binding, annotations, same_step, SpanAt(6));
  // copy_with takes operands already converted to primitive expressions, unlike the constructors
  // above.
  auto as_prim = [](const Expr& e) { return tvm_ffi::AnyView(e).as<tvm::ir::PrimExpr>(); };
  Stmt body = Body();
  // Mixes an int64 variable and min with an int32 extent, a combination For::new_ refuses. Only
  // variable, bounds and body are replaced; the rest must be the same objects as in the source.
  For copy = For::copy_with(vectorized, tvm_ffi::AnyView(V("int64", "j")).as<tvm::ir::PrimVar>(),
                            as_prim(I("int64", 0)), as_prim(V("int32", "n")), body);  // unchecked
  EXPECT_EQ(copy->kind, tvm::vura::VECTORIZED);
  EXPECT_TRUE(copy->thread_binding.ref().same_as(binding));
  EXPECT_TRUE(copy->annotations.same_as(annotations));
  EXPECT_TRUE(copy->step.ref().same_as(same_step));
  EXPECT_TRUE(copy->span.ref().same_as(vectorized->span.ref()));
  EXPECT_TRUE(copy->body.same_as(body));
}

// ------------------------------------------------------------ iteration variables

TEST(IterVars, VariableAndDomainRules) {
  const std::string mismatch = "TypeError: IterVar domain extent type must match its variable type";
  auto dom = [](Expr min, Expr extent) { return Range::from_min_extent_with_span(min, extent, std::nullopt); };
  struct Case {
    const char* name;
    std::optional<Range> dom;
    tvm::ir::Var var;
    std::string expected_error;
  };
  // Checks run in a fixed order: variable, signedness of the extent, then equality of extent and
  // variable types. So the buffer variable hides its unsigned extent, and the float32 variable
  // with a uint32 extent reports signedness and not the mismatch. The domain's minimum is not
  // compared, which is why 0.5 passes with an int32 variable. A float32 variable is fine as long
  // as there is no domain.
  const Case cases[] = {
      {"float without domain", std::nullopt, V("float32"), ""},
      {"float with domain", dom(I("int32", 0), I("int32", 4)), V("float32"), mismatch},
      {"int32 with int32 extent", dom(I("int32", 0), I("int32", 4)), V("int32"), ""},
      {"int32 with int64 extent", dom(I("int32", 0), I("int64", 4)), V("int32"), mismatch},
      {"vector extent", dom(I("int32", 0), V("int32x4")), V("int32"), mismatch},
      {"unsigned extent", dom(I("int32", 0), I("uint32", 4)), V("float32"),
       "TypeError: IterVar domain extent must have a signed integer type"},
      {"float minimum", dom(F("float32", 0.5), I("int32", 4)), V("int32"), ""},
      {"buffer variable first", dom(I("int32", 0), I("uint32", 4)), BufferVar(),
       "TypeError: IterVar variable must have a primitive type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = tvm_test::ErrorOf([&] {
      IterVar iv = IterVar::with_metadata(c.dom, c.var, IterVarType{1}, "blockIdx.x", SpanAt(2));
      EXPECT_TRUE(iv->var().same_as(c.var));
      EXPECT_EQ(iv->dom().has_value(), c.dom.has_value());
      EXPECT_EQ(iv->iter_type().code, 1);
      EXPECT_EQ(iv->thread_tag(), "blockIdx.x");
      EXPECT_EQ(iv->span()->get()->line, 2);
    });
    EXPECT_EQ(error, c.expected_error);
  }
  // The extent's own type must be primitive.
  Range untyped_extent = Range::from_complete_fields(
      tvm_ffi::AnyView(I("int32", 0)).as<tvm::ir::PrimExpr>(),
      tvm::ir::PrimExpr::unchecked(Untyped()), std::nullopt);
  // PrimExpr::unchecked lets an untyped variable stand as the extent, which gives the rule
  // something to refuse. Calling the validator directly keeps the host out of it.
  EXPECT_EQ(tvm_test::ErrorOf([&] { tvm::vura::validate_iter_var(untyped_extent, V("int32")); }),
            "TypeError: IterVar domain extent must have a primitive type");
}

TEST(IterVars, HostCallArgumentsAndResult) {
  // Only the named function is recorded, so the two constructions below give exactly two entries.
  tvm_test::CallGlobal("testhost.StartRecording", {tvm_test::Array({tvm_test::Any("vura.IterVar")})});
  IterVar::with_metadata(std::nullopt, V("int32"), IterVarType{-5}, "", std::nullopt);
  IterVar::with_metadata(Range::from_min_extent_with_span(I("int32", 0), I("int32", 32), std::nullopt), V("int32"),
                         IterVarType{1}, "threadIdx.x", std::nullopt);
  auto calls = tvm_test::CallGlobal("testhost.RecordedCalls").as<tvm_ffi::Array>();
  tvm_test::CallGlobal("testhost.StopRecording");
  // The entries are indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(calls.size(), 2);
  // Element 1 of a recorded call is its argument array, in the order domain, variable, iteration
  // type, thread tag, span.
  auto args_of = [&](int64_t i) { return calls[i].as<tvm_ffi::Array>()[1].as<tvm_ffi::Array>(); };
  tvm_ffi::Array first = args_of(0), second = args_of(1);
  ASSERT_EQ(first.size(), 5);
  EXPECT_TRUE(first[0].is_none());
  // The iteration type travels as a plain integer, and a negative code arrives unchanged.
  EXPECT_EQ(first[2].type_index(), kTVMFFIInt);
  EXPECT_EQ(first[2].as<int64_t>(), -5);
  EXPECT_EQ(first[3].type_index(), kTVMFFISmallStr);
  EXPECT_TRUE(first[4].is_none());
  EXPECT_EQ(second[0].type_name(), "ir.Range");
  // threadIdx.x has 11 characters, more than the seven that fit inline, so it arrives as a string
  // object.
  EXPECT_EQ(second[3].type_index(), kTVMFFIStr);

  tvm_test::SetWrongKind("vura.IterVar", true);
  std::string error = tvm_test::ErrorOf([] {
    IterVar::with_metadata(std::nullopt, V("int32"), IterVarType{0}, "", std::nullopt);
  });
  // Switched back before the comparison, so later tests get real iteration variables whatever the
  // outcome.
  tvm_test::SetWrongKind("vura.IterVar", false);
  EXPECT_EQ(error, "TypeError: Cannot convert from type `ffi.String` to `vura.IterVar`");
}

TEST(IterVars, IterTypeCodesAreCheckedOnRead) {
  struct Case {
    int64_t code;
    std::string expected_error;
  };
  // The field holds 64 bits but is read as 32. Both int32 limits pass and one below the minimum
  // fails. 4294967296 is 2^32, whose low 32 bits are zero, so plain truncation would return 0
  // without an error.
  const Case cases[] = {
      {2147483647, ""},
      {-2147483648LL, ""},
      {4294967296LL, "ValueError: IterVarType value 4294967296 does not fit i32"},
      {-2147483649LL, "ValueError: IterVarType value -2147483649 does not fit i32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Built by the host, because a code this wide has to get into the field without passing
    // through IterVarType. Domain and span are left out.
    IterVar iv = tvm_test::Node("vura.IterVar", {{"var", tvm_test::Var("v", "int32")},
                                                 {"iter_type", tvm_test::Any(c.code)},
                                                 {"thread_tag", tvm_test::Any("")}})
                     .as<IterVar>();
    // Only reading the code fails; the node exists and its other fields stay readable.
    std::string error = tvm_test::ErrorOf([&] { EXPECT_EQ(iv->iter_type().code, c.code); });
    EXPECT_EQ(error, c.expected_error);
    EXPECT_FALSE(iv->dom().has_value());  // absent, not an error
    EXPECT_FALSE(iv->span().has_value());
  }
}

}  // namespace
}  // namespace loop_test
