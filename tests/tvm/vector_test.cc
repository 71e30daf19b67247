// Ramps, broadcasts and shuffles, with the lane-count and stride rules they
// share.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host_values.h"
#include "lib_values.h"
#include "tvm/ir/arrays.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/vector.h"
#include "tvm/prim/vector_semantic.h"

namespace vector_test {
namespace {

using namespace tvm_lib;
namespace prim = tvm::prim;
namespace semantic = tvm::prim::semantic;
using tvm::ir::PrimExpr;
using tvm::ir::PrimType;

// Each text is compared whole, kind prefix included, with what tvm_test::ErrorOf returns. An empty
// expected error in the tables below means that the call must succeed.
const std::string kLaneCount = "ValueError: Vector lane count must be greater than one";
const std::string kScalable = "ValueError: Scalable lanes must be vscale() times a factor in 2..32768";
const std::string kOpaque = "TypeError: PrimType cannot represent an opaque pointer; use a pointer type";

DataType D(const char* text) { return DataType::parse(text); }
// Narrows an Expr by way of AnyView, for parameters declared as PrimExpr, such as the vectors of a
// shuffle.
PrimExpr P(const Expr& e) { return tvm_ffi::AnyView(e).as<PrimExpr>(); }

// The operands are already in canonical order here, vscale() first.
Expr VscaleTimes(int64_t factor) {
  return prim::Mul::with_span(VscaleCall(), I("int32", factor), std::nullopt);
}
// The swapped operand order. The results must still have vscale() on the left, so this input shows
// that the lanes are rebuilt and not passed through.
Expr TimesVscale(int64_t factor) {
  return prim::Mul::with_span(I("int32", factor), VscaleCall(), std::nullopt);
}

// The canonical scalable lanes: vscale() (no arguments, attributes or span)
// times the int32 literal `factor`, without span.
void ExpectCanonicalProduct(const Expr& lanes, int64_t factor) {
  // The key checks are ASSERTs because the static_casts after them are unchecked: a wrong node
  // kind has to leave this function before it is read as a MulObj, CallObj or IntImmObj. ASSERT
  // leaves only this function, so the caller carries on.
  ASSERT_EQ(KeyOf(lanes), "prim.Mul");
  const auto& product = *static_cast<const prim::MulObj*>(lanes.get());
  EXPECT_FALSE(product.span.has_value());
  ASSERT_EQ(KeyOf(product.lhs), "ir.Call");
  const auto& call = *static_cast<const tvm::ir::CallObj*>(product.lhs.get());
  // Compares identity, not the operator's name: the call must hold the very object that Op::get
  // returns.
  EXPECT_TRUE(call.op.same_as(tvm::ir::Op::get("prim.vscale")));
  EXPECT_TRUE(call.args.empty());
  EXPECT_FALSE(call.attrs.defined());
  EXPECT_FALSE(call.span.has_value());
  EXPECT_EQ(DTypeOf(product.lhs), DataType(kDLInt, 32));
  ASSERT_EQ(KeyOf(product.rhs), "ir.IntImm");
  EXPECT_EQ(static_cast<const tvm::ir::IntImmObj*>(product.rhs.get())->value_i64(), factor);
  EXPECT_EQ(DTypeOf(product.rhs), DataType(kDLInt, 32));
}

// Runs vector_type_and_lanes on fixed and scalable counts and checks both results, the vector type
// and the normalised lanes expression.
TEST(VectorTypeAndLanes, LiteralAndScalableCounts) {
  struct Case {
    const char* name;
    DataType element;
    Expr lanes;
    std::string expected_error;
    // Signed like DataType lanes: 8 means eight fixed lanes, -4 means vscale() times 4. Zero marks
    // the rows that expect an error, where it is not compared.
    int16_t expected_lanes;
  };
  const DataType f16(kDLFloat, 16);
  const DataType handle(kDLOpaqueHandle, 64);
  // The two fixed opaque rows pin the order of the checks: with one lane the count error wins,
  // with four lanes the count passes and the opaque element is reported.
  const Case cases[] = {
      {"int64 literal", f16, I("int64", 8), "", 8},
      {"one", f16, I("int32", 1), kLaneCount, 0},
      {"zero", f16, I("int32", 0), kLaneCount, 0},
      {"negative", f16, I("int32", -3), kLaneCount, 0},
      {"widest", f16, I("int32", 32767), "", 32767},
      {"too wide", f16, I("int32", 32768), "ValueError: Vector lane count 32768 exceeds the maximum of 32767", 0},
      {"vscale * 4", f16, VscaleTimes(4), "", -4},
      {"4 * vscale", f16, TimesVscale(4), "", -4},
      {"factor 32767", f16, VscaleTimes(32767), "", -32767},
      {"factor 1", f16, VscaleTimes(1), kScalable, 0},
      {"factor 32768", f16, VscaleTimes(32768), kScalable, 0},
      {"sum", f16, prim::Add::with_span(VscaleCall(), I("int32", 4), std::nullopt), kScalable, 0},
      {"variable", f16, V("int32"), kScalable, 0},
      {"vscale * variable", f16, prim::Mul::with_span(VscaleCall(), V("int32"), std::nullopt), kScalable, 0},
      {"opaque, one lane", handle, I("int32", 1), kLaneCount, 0},
      {"opaque, four lanes", handle, I("int32", 4), kOpaque, 0},
      {"opaque, scalable", handle, VscaleTimes(4), kOpaque, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An ASSERT inside the lambda ends only the lambda, so the error comparison after it still
    // runs for the same row.
    std::string error = tvm_test::ErrorOf([&] {
      auto [ty, lanes] = semantic::vector_type_and_lanes(c.element, c.lanes);
      EXPECT_EQ(ty->dtype, DataType(c.element.code(), c.element.bits(), c.expected_lanes));
      // A row that expects an error has thrown by now, so the sign alone tells a fixed count from
      // a scalable one.
      if (c.expected_lanes > 0) {
        ASSERT_EQ(KeyOf(lanes), "ir.IntImm");
        EXPECT_EQ(static_cast<const tvm::ir::IntImmObj*>(lanes.get())->value_i64(), c.expected_lanes);
        // The count comes back as an int32 literal whatever its input type was; the int64 literal
        // 8 shows the change.
        EXPECT_EQ(lanes.dtype(), DataType(kDLInt, 32));
        EXPECT_FALSE(lanes->span.has_value());
      } else {
        // For "4 * vscale" the expected lanes are -4, so the product must hold the factor 4.
        ExpectCanonicalProduct(lanes, -c.expected_lanes);
      }
    });
    EXPECT_EQ(error, c.expected_error);
  }
}

// The operator is looked up for every non-literal count, before the count
// is examined; its error is passed on.
TEST(VectorTypeAndLanes, ScalableCountsNeedTheHostOperator) {
  // Makes the host's ir.GetOp answer with a string, which cannot become an ir.Op. The setting
  // lasts until it is switched back, so it would reach later tests if left on.
  tvm_test::SetWrongKind("ir.GetOp", true);
  // With a working host this variable count gives the scalable-lanes error, as in the table above.
  // The conversion error in its place shows that the lookup comes first.
  std::string scalable = tvm_test::ErrorOf([] {
    semantic::vector_type_and_lanes(DataType(kDLInt, 32), V("int32"));
  });
  std::string fixed = tvm_test::ErrorOf([] {
    semantic::vector_type_and_lanes(DataType(kDLInt, 32), I("int32", 4));
  });
  // Switched back before the expectations; ErrorOf has caught the errors by then, so this line is
  // reached even when the calls throw.
  tvm_test::SetWrongKind("ir.GetOp", false);
  EXPECT_EQ(scalable, "TypeError: Cannot convert from type `ffi.String` to `ir.Op`");
  EXPECT_EQ(fixed, "");
}

// A literal stride becomes a new literal of the target type, or an error if its value does not
// fit. The rows cover both directions, integer to float and float to integer, along with bool and
// a custom dtype.
TEST(CastRampStride, LiteralsAreRetypedOthersCast) {
  // One span object is shared by the literals of this test, so that the result can be checked for
  // holding that same object.
  tvm::ir::Span span = SpanAt(11);
  auto float_stride = [&](const char* dtype, double v) -> Expr {
    return tvm::ir::FloatImm::from_dtype_with_span(DataType::parse(dtype), span, v);
  };
  // Built with make_node so that the integer literal carries the span.
  auto int_stride = [&](const char* dtype, int64_t v) -> Expr {
    return tvm::ir::make_node<tvm::ir::IntImm>(tvm::ir::OptionalRef<tvm::ir::Span>(span),
                                               PrimType::new_(dtype), tvm_ffi::Any(v));
  };
  struct Case {
    const char* name;
    DataType target;
    Expr stride;
    std::string expected_error;
    std::string expected_key;
    // A double serves for both literal kinds; the integers expected here are small enough to be
    // exact.
    double expected_value;
  };
  const std::string int64_range = "ValueError: Stride literal is outside int64 range";
  const std::string uint64_range = "ValueError: Stride literal is outside uint64 range";
  // An integer target is checked in two stages, first against the 64-bit range of its signedness,
  // then against its own. So 300 passes int64 and fails int8, whose top is 127, while -1 for uint8
  // already fails the uint64 stage. Floats are truncated toward zero, -2.7 to -2, but -0.5 is
  // refused for uint8 although truncation would make it 0: the sign counts before the fraction is
  // dropped.
  const Case cases[] = {
      {"2.7 to int32", D("int32"), float_stride("float64", 2.7), "", "ir.IntImm", 2},
      {"-2.7 to int32", D("int32"), float_stride("float64", -2.7), "", "ir.IntImm", -2},
      {"1e19 to int64", D("int64"), float_stride("float64", 1e19), int64_range, "", 0},
      {"nan to int64", D("int64"), float_stride("float64", std::nan("")), int64_range, "", 0},
      {"300 to int8", D("int8"), int_stride("int32", 300), "ValueError: literal value 300 is outside the range of int8", "", 0},
      {"-1 to uint8", D("uint8"), int_stride("int32", -1), uint64_range, "", 0},
      {"-0.5 to uint8", D("uint8"), float_stride("float32", -0.5), uint64_range, "", 0},
      {"4.0 to uint64", D("uint64"), float_stride("float64", 4.0), "", "ir.IntImm", 4},
      {"3 to float16", D("float16"), int_stride("int32", 3), "", "ir.FloatImm", 3},
      {"2 to bool", D("bool"), int_stride("int32", 2), "ValueError: literal value 2 is outside the range of bool", "", 0},
      {"1 to bool", D("bool"), int_stride("int64", 1), "", "ir.IntImm", 1},
      {"custom", DataType(129, 32), int_stride("int32", 1), "TypeError: Cannot cast a stride literal to a custom dtype", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = tvm_test::ErrorOf([&] {
      PrimType target = PrimType::from_dtype(c.target);
      PrimExpr stride = semantic::cast_ramp_stride(target, c.stride);
      EXPECT_EQ(KeyOf(stride), c.expected_key);
      EXPECT_EQ(stride.dtype(), target->dtype);
      EXPECT_FALSE(stride->ty.same_as(target));  // a new type
      // Tests identity: the new literal refers to the original span object, not to an equal one.
      EXPECT_TRUE(stride->span.ref().same_as(span));
      // The key chosen by the row decides which node class is read.
      double value = c.expected_key == "ir.IntImm"
                         ? static_cast<double>(static_cast<const tvm::ir::IntImmObj*>(stride.get())->value_i64())
                         : static_cast<const tvm::ir::FloatImmObj*>(stride.get())->value;
      EXPECT_EQ(value, c.expected_value);
    });
    EXPECT_EQ(error, c.expected_error);
  }
}

TEST(CastRampStride, NonLiteralsAndHugeUnsignedValues) {
  // A variable has no value to convert, so the conversion is left in the IR as a Cast node.
  PrimExpr cast = semantic::cast_ramp_stride(PrimType::new_("int32"), V("int64"));
  EXPECT_EQ(KeyOf(cast), "prim.Cast");
  EXPECT_FALSE(cast->span.has_value());
  EXPECT_EQ(cast.dtype(), DataType(kDLInt, 32));

  // Only the host holds an unsigned literal of 2^63 or more; below that the
  // library builds the literal without asking.
  Expr huge = tvm::ir::FloatImm::from_dtype_with_span(DataType(kDLFloat, 64), SpanAt(12), 1.5e19);
  // 1.5e19 lies between 2^63 (about 9.2e18) and 2^64 (about 1.8e19): it fits uint64 but not int64.
  // With prim._cast answering a string, this value must fail and 4.0 must not.
  tvm_test::SetWrongKind("prim._cast", true);
  std::string host_error = tvm_test::ErrorOf([&] { semantic::cast_ramp_stride(PrimType::new_("uint64"), huge); });
  std::string small_error = tvm_test::ErrorOf([] {
    semantic::cast_ramp_stride(PrimType::new_("uint64"), F("float64", 4.0));
  });
  tvm_test::SetWrongKind("prim._cast", false);
  EXPECT_EQ(host_error, "TypeError: Cannot convert from type `ffi.String` to `TypedExpr<ir.PrimType>`");
  EXPECT_EQ(small_error, "");

  // With the host restored the same value folds to a uint64 literal that still has the line of the
  // float literal's span.
  PrimExpr folded = semantic::cast_ramp_stride(PrimType::new_("uint64"), huge);
  EXPECT_EQ(KeyOf(folded), "ir.IntImm");
  EXPECT_EQ(folded.dtype(), DataType(kDLUInt, 64));
  EXPECT_EQ(folded->span.get()->line, 12);
}

// Ramp takes its element type from the base, converts the stride to it and checks the lanes as
// vector_type_and_lanes does.
TEST(Ramp, BaseStrideAndLanes) {
  const std::string scalar = "TypeError: Ramp base and stride must be scalar";
  tvm::ir::Span stride_span = SpanAt(13);
  struct Case {
    const char* name;
    Expr base;
    Expr stride;
    Expr lanes;
    std::string expected_error;
    // The sign of its lanes also selects the check of the lanes expression below. Rows that expect
    // an error leave it empty.
    DataType expected_type;
    const char* expected_stride_key;
  };
  // The third row, "literal stride retyped", is used again by index after the loop, so a row added
  // before it would change what that last check builds. It gives an int32 stride 2 to an int64
  // base and must get an int64 literal; with a variable stride the same mismatch gives a Cast.
  const Case cases[] = {
      {"int32 x 4", I("int32", 0), I("int32", 1), I("int32", 4), "", DataType(kDLInt, 32, 4), "ir.IntImm"},
      {"int64 lane count", I("int32", 0), I("int32", 1), I("int64", 4), "", DataType(kDLInt, 32, 4), "ir.IntImm"},
      {"literal stride retyped", V("int64"),
       tvm::ir::make_node<tvm::ir::IntImm>(tvm::ir::OptionalRef<tvm::ir::Span>(stride_span),
                                           PrimType::new_("int32"), tvm_ffi::Any(int64_t{2})),
       I("int32", 4), "", DataType(kDLInt, 64, 4), "ir.IntImm"},
      {"variable stride cast", V("int64"), V("int32"), I("int32", 4), "", DataType(kDLInt, 64, 4), "prim.Cast"},
      {"scalable", V("float32"), F("float32", 0.5), VscaleTimes(8), "", DataType(kDLFloat, 32, -8), "ir.FloatImm"},
      {"vector base", V("int32x4"), V("int32x4"), I("int32", 4), scalar, {}, ""},
      {"vector stride", V("int32"), V("int32x4"), I("int32", 4), scalar, {}, ""},
      {"one lane", V("int32"), V("int32"), VscaleTimes(1), kScalable, {}, ""},
      {"literal one", V("int32"), V("int32"), I("int32", 1), kLaneCount, {}, ""},
      {"stride out of range", V("int8"), I("int32", 300), I("int32", 4),
       "ValueError: literal value 300 is outside the range of int8", {}, ""},
      {"pointer base", PointerTyped(), V("int32"), I("int32", 4),
       "TypeError: Cannot convert from type `ir.Var` to `TypedExpr<ir.PrimType>`", {}, ""},
      {"too many lanes", V("int32"), V("int32"), I("int32", 40000),
       "ValueError: Vector lane count 40000 exceeds the maximum of 32767", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = tvm_test::ErrorOf([&] {
      prim::Ramp ramp = prim::Ramp::with_span(c.base, c.stride, c.lanes, std::nullopt);
      EXPECT_EQ(DTypeOf(ramp), c.expected_type);
      // The base is stored as the node passed in, while the stride may be replaced.
      EXPECT_TRUE(ramp->base.same_as(c.base));
      EXPECT_EQ(KeyOf(ramp->stride), c.expected_stride_key);
      EXPECT_EQ(ramp->stride.dtype(), ramp->base.dtype());
      if (c.expected_type.lanes() > 0) {
        EXPECT_EQ(static_cast<const tvm::ir::IntImmObj*>(ramp->lanes.get())->value_i64(),
                  c.expected_type.lanes());
        EXPECT_EQ(ramp->lanes.dtype(), DataType(kDLInt, 32));
      } else {
        // For the scalable row the type has -8 lanes, so the product's factor must be 8.
        ExpectCanonicalProduct(ramp->lanes, -c.expected_type.lanes());
      }
    });
    EXPECT_EQ(error, c.expected_error);
  }
  // A retyped literal stride carries the stride's span.
  prim::Ramp ramp = prim::Ramp::with_span(V("int64"), cases[2].stride, I("int32", 4), std::nullopt);
  // The stride node is new, since its type went from int32 to int64, yet it points to the old
  // span.
  EXPECT_TRUE(ramp->stride->span.ref().same_as(stride_span));
}

// Broadcast shares the lane rules of Ramp but has no stride: the result type is the scalar's type
// with the lanes added.
TEST(Broadcast, ScalarValueAndLanes) {
  struct Case {
    const char* name;
    Expr value;
    Expr lanes;
    std::string expected_error;
    DataType expected_type;
  };
  // The last count, 2^20, has sixteen zero low bits. The error quotes 1048576 in full, so the
  // limit has to be tested before the count is narrowed to 16-bit lanes.
  const Case cases[] = {
      {"fixed", V("float16"), I("int32", 8), "", DataType(kDLFloat, 16, 8)},
      {"scalable", V("int8"), TimesVscale(8), "", DataType(kDLInt, 8, -8)},
      {"vector value", V("int32x4"), I("int32", 8), "TypeError: Broadcast value must be scalar", {}},
      {"one lane", V("int32"), I("int32", 1), kLaneCount, {}},
      {"too many lanes", V("int32"), I("int64", 1 << 20),
       "ValueError: Vector lane count 1048576 exceeds the maximum of 32767", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = tvm_test::ErrorOf([&] {
      prim::Broadcast broadcast = prim::Broadcast::with_span(c.value, c.lanes, SpanAt(1));
      EXPECT_EQ(DTypeOf(broadcast), c.expected_type);
      EXPECT_TRUE(broadcast->value.same_as(c.value));
      EXPECT_EQ(broadcast->span.get()->line, 1);
    });
    EXPECT_EQ(error, c.expected_error);
  }
}

// Keeps the order of the items; an empty list gives an empty array, which the "no vectors" cases
// need.
tvm_ffi::TypedArray<PrimExpr> Vectors(std::vector<Expr> items) {
  std::vector<PrimExpr> vectors;
  for (Expr& e : items) vectors.push_back(P(e));
  return tvm::ir::typed_array(std::move(vectors));
}

// Repeats one shared node, so even the arrays of 32768 entries hold a single literal. A count of
// zero gives an empty array.
tvm_ffi::TypedArray<Expr> Indices(int64_t count) {
  std::vector<Expr> indices;
  Expr index = I("int32", 7);  // not examined
  for (int64_t i = 0; i < count; ++i) indices.push_back(index);
  return tvm::ir::typed_array(std::move(indices));
}

// The result has the element type of the inputs and one lane for each index; a single index gives
// a scalar type.
TEST(Shuffle, VectorsAndIndices) {
  struct Case {
    const char* name;
    tvm_ffi::TypedArray<PrimExpr> vectors;
    tvm_ffi::TypedArray<Expr> indices;
    std::string expected_error;
    DataType expected_type;
  };
  // Inputs may differ in lanes but not in element type: int32x4 and int32x2 together allow up to
  // six indices, and int32x4 alone refuses five. Two int8x16384 vectors supply exactly 32768
  // lanes, so 32768 indices pass that comparison and reach the limit on the result's lanes, while
  // 32767 are accepted.
  const Case cases[] = {
      {"one index", Vectors({V("int32x4")}), Indices(1), "", DataType(kDLInt, 32)},
      {"two vectors", Vectors({V("int32x4"), V("int32x2")}), Indices(6), "", DataType(kDLInt, 32, 6)},
      {"no vectors", Vectors({}), Indices(1), "ValueError: Shuffle vectors and indices must be nonempty", {}},
      {"no indices", Vectors({V("int32x4")}), Indices(0), "ValueError: Shuffle vectors and indices must be nonempty", {}},
      {"element types", Vectors({V("int32x4"), V("int16x4")}), Indices(2), "TypeError: Shuffle element types must match", {}},
      {"scalable input", Vectors({Scalable(kDLInt, 32, 4)}), Indices(2), "TypeError: Shuffle requires fixed-length input vectors", {}},
      {"too many indices", Vectors({V("int32x4")}), Indices(5), "ValueError: Shuffle has more indices than input lanes", {}},
      {"too many lanes", Vectors({V("int8x16384"), V("int8x16384")}), Indices(32768),
       "ValueError: Vector lane count 32768 exceeds the maximum of 32767", {}},
      {"widest", Vectors({V("int8x16384"), V("int8x16384")}), Indices(32767), "", DataType(kDLInt, 8, 32767)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = tvm_test::ErrorOf([&] {
      prim::Shuffle shuffle = prim::Shuffle::with_span(c.vectors, c.indices, std::nullopt);
      EXPECT_EQ(DTypeOf(shuffle), c.expected_type);
      // Both arrays are held by reference, so the node shares them with the caller.
      EXPECT_TRUE(shuffle->vectors.same_as(c.vectors));
      EXPECT_TRUE(shuffle->indices.same_as(c.indices));
    });
    EXPECT_EQ(error, c.expected_error);
  }
}

TEST(Shuffle, ConcatAndExtract) {
  Expr only = V("int32x4");
  // A single vector needs no shuffle: concat returns the same node, and the span passed in is not
  // applied to it.
  EXPECT_TRUE(prim::Shuffle::concat(Vectors({only}), SpanAt(1)).same_as(only));

  PrimExpr joined = prim::Shuffle::concat(Vectors({V("int32x4"), V("int32x2")}), std::nullopt);
  ASSERT_EQ(KeyOf(joined), "prim.Shuffle");
  EXPECT_EQ(joined.dtype(), DataType(kDLInt, 32, 6));
  // The indices count through the inputs in order: 0 to 3 take the lanes of the first vector, 4
  // and 5 those of the second.
  const auto& indices = static_cast<const prim::ShuffleObj*>(joined.get())->indices;
  ASSERT_EQ(indices.size(), 6);
  for (int64_t i = 0; i < 6; ++i) {
    EXPECT_EQ(static_cast<const tvm::ir::IntImmObj*>(indices[i].get())->value_i64(), i);
  }
  // The scalable vector is second here, so the check has to look past the first input.
  EXPECT_EQ(tvm_test::ErrorOf([] { prim::Shuffle::concat(Vectors({V("int32x4"), Scalable(kDLInt, 32, 2)}), std::nullopt); }),
            "TypeError: Shuffle requires fixed-length input vectors");
  EXPECT_EQ(tvm_test::ErrorOf([] { prim::Shuffle::concat(Vectors({}), std::nullopt); }),
            "ValueError: Shuffle vectors and indices must be nonempty");

  for (int32_t index : {2, 9}) {  // the index is not compared with the lanes
    // Extraction is a shuffle of one vector with one int32 index, hence the scalar result type.
    // Index 9 lies beyond the four lanes and is still stored as given.
    PrimExpr lane = prim::Shuffle::extract_element(P(V("float32x4")), index, std::nullopt);
    EXPECT_EQ(lane.dtype(), DataType(kDLFloat, 32));
    const auto& single = static_cast<const prim::ShuffleObj*>(lane.get())->indices;
    // Must hold before single[0] is read.
    ASSERT_EQ(single.size(), 1);
    EXPECT_EQ(static_cast<const tvm::ir::IntImmObj*>(single[0].get())->value_i64(), index);
    EXPECT_EQ(DTypeOf(single[0]), DataType(kDLInt, 32));
  }
}

}  // namespace
}  // namespace vector_test
