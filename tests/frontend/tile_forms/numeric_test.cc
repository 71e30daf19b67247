// The unary and nullary elementwise ops, the elementwise arithmetic ops and
// the reductions: accepted forms with their records, and the refusals in
// the order the checks run.
#include <gtest/gtest.h>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/tile_forms/numeric.h"
#include "frontend/analyze/tile_forms/values.h"
#include "host_values.h"
#include "tile_values.h"

namespace numeric_test {
namespace {

using namespace frontend::analyze::tile_forms;
using frontend_test::I32;
using tile_test::Any;
using tile_test::Buf;
using tile_test::F32;
using tile_test::LaneLayout;
using tile_test::Region;
using tile_test::TileCall;
using Case = tile_test::ResolveCase;

// GoogleTest builds a fresh fixture object for each TEST_F, so whatever state the TileContext base
// holds starts anew and nothing resolved in one test can leak into the next.
class TileNumeric : public tile_test::TileContext, public ::testing::Test {};

// The same shape goes to the buffer and to the region, so the region spans its whole buffer. Each
// call makes another buffer named "B": two R operands in one row are separate buffers even though
// their names match. Tests that need a layout, or extents that differ from the buffer, build the
// region by hand instead.
Any R(std::string_view dtype, std::vector<int64_t> shape = {16}, std::string_view scope = "local") {
  return Region(Buf("B", dtype, shape, scope), shape);
}
Any Str(std::string_view text) { return Any(text); }
// Axes go in exactly as given, with duplicates, negative values and order kept, so that any
// normalising seen in a result was done by the resolver and not by this helper.
Any Axes(std::vector<int64_t> axes) {
  std::vector<Any> items;
  for (int64_t a : axes) items.emplace_back(a);
  return Any(tvm_ffi::Array::from(std::move(items)));
}

// Each row holds a label, a call and the expected text. An accepted call reads "scope | operands |
// attributes", where R marks a region and S a scalar, each with its dtype; the destination is not
// among the operands. A refusal starts with its kind, Unsupported, Unmodeled or Host, so a row
// fixes the kind as well as the message.
TEST_F(TileNumeric, UnaryAndNullaryForms) {
  // An empty Any is None. It marks an optional argument as absent but still counts as an argument:
  // sqrt with one of them has 3 arguments and is refused, with two it has 4 and resolves with
  // has_scale and has_bias both false.
  Any none;
  // In the exp rows the third argument is the bias and the fourth the scale, while the record
  // lists source, scale, bias. The compute dtype is the widest of the regions, and on equal widths
  // the first: bfloat16 into which float16 is read gives bfloat16, so a float16 scale is refused.
  // A float32 scalar bias widens it, but a float32 scale over float16 regions does not. A filled
  // scalar is recorded in the destination's dtype, hence S:float32 for 1.5. The source of zero has
  // its dtype checked and is then dropped.
  const Case cases[] = {
      {"fill converts a float literal", TileCall("fill", {R("float32"), Any(1.5)}),
       "warp | S:float32 | storage_scope=local,rounding_mode=rn"},
      {"fill of float8_e4m3fn", TileCall("fill", {R("float8_e4m3fn"), F32(1.0)}),
       "warp | S:float8_e4m3fn | storage_scope=local,rounding_mode=rn"},
      {"fill with a region", TileCall("fill", {R("float32"), R("float32")}),
       "Unsupported: TilePrimitiveCall(fill): value must be a typed scalar"},
      {"fill with an int64 literal", TileCall("fill", {R("int8"), Any(int64_t{1} << 40)}),
       "warp | S:int8 | storage_scope=local,rounding_mode=rn"},
      {"zero of float8_e4m3fn", TileCall("zero", {R("float8_e4m3fn"), R("float32")}),
       "Unmodeled tile:vura.tile.zero: TilePrimitiveCall(zero): destination dtype float8_e4m3fn is not implemented"},
      {"zero source dtype", TileCall("zero", {R("float32"), R("float8_e4m3fn")}),
       "Unmodeled tile:vura.tile.zero: TilePrimitiveCall(zero): source dtype float8_e4m3fn is not implemented"},
      {"zero keeps no operand", TileCall("zero", {R("float32"), R("int8")}),
       "warp |  | storage_scope=local,rounding_mode=rn"},
      {"sqrt with three arguments", TileCall("sqrt", {R("float32"), R("float32"), none}),
       "Unsupported: TilePrimitiveCall(sqrt): expected 4 args, got 3"},
      {"sqrt without scale and bias", TileCall("sqrt", {R("float32"), R("float32"), none, none}),
       "warp | R:float32 | storage_scope=local,rounding_mode=rn,has_scale=false,has_bias=false"},
      {"exp scale wider than the compute dtype", TileCall("exp", {R("float16"), R("float16"), none, F32(2.0)}),
       "Unsupported: TilePrimitiveCall(exp): scale dtype float32 does not match compute dtype float16"},
      {"exp computes in the widest dtype", TileCall("exp", {R("float16"), R("float32"), none, F32(2.0)}),
       "warp | R:float32,S:float32 | storage_scope=local,rounding_mode=rn,has_scale=true,has_bias=false"},
      {"exp of equal widths computes in the first", TileCall("exp", {R("bfloat16"), R("float16"), none,
                                                                      tvm_test::FloatImm("float16", 2.0)}),
       "Unsupported: TilePrimitiveCall(exp): scale dtype float16 does not match compute dtype bfloat16"},
      {"exp with a float scalar bias widens the compute dtype", TileCall("exp", {R("bfloat16"), R("float16"), F32(1.0), none}),
       "warp | R:float16,S:float32 | storage_scope=local,rounding_mode=rn,has_scale=false,has_bias=true"},
      {"exp2 with an integer scale", TileCall("exp2", {R("float32"), R("float32"), none, Any(int64_t{2})}),
       "Unsupported: TilePrimitiveCall(exp2): scale must be a static FloatImm"},
      {"exp2 with a buffer as bias", TileCall("exp2", {R("float32"), R("float32"), Buf("V", "float32", {16}), none}),
       "Unsupported: TilePrimitiveCall(exp2): bias must be a buffer region or static FloatImm"},
      {"exp with scale and a broadcast region bias",
       TileCall("exp", {R("float32"), R("float32"), R("float32", {1}), F32(0.5)}),
       "warp | R:float32,S:float32,R:float32 | storage_scope=local,rounding_mode=rn,has_scale=true,has_bias=true"},
      {"exp region bias in shared memory",
       TileCall("exp", {R("float32"), R("float32"), R("float32", {1}, "shared"), none}),
       "Unsupported: TilePrimitiveCall(exp): elementwise operands must all reside in local or all reside in "
       "shared memory, got [\"local\", \"shared\"]"},
      {"log2 of an integer source", TileCall("log2", {R("float32"), R("int32"), none, none}),
       "Unsupported: TilePrimitiveCall(log2): native tile numeric lowering requires float16/bfloat16/float32, "
       "got [\"int32\"]"},
      {"silu has no scale or bias", TileCall("silu", {R("float16"), R("float16")}, {.scope = "thread"}),
       "thread | R:float16 | storage_scope=local,rounding_mode=rn,has_scale=false,has_bias=false"},
      {"reciprocal refuses config", TileCall("reciprocal", {R("float16"), R("float16")}, {.config = {{"b", none}, {"a", none}}}),
       "Unsupported: TilePrimitiveCall(reciprocal): unsupported config keys [\"a\", \"b\"]"},
  };
  Check(cases);
}

// A fill value that already has the destination's dtype must stay the very same node, while one of
// another dtype is wrapped in a cast. The summary text used in the tables shows only the dtype, so
// this difference has to be checked on the operand itself.
TEST_F(TileNumeric, FillConvertsOnlyAcrossDtypes) {
  // Held in a variable so that the operand in the record can later be compared with the object
  // that was passed in.
  Any value = F32(2.0);
  auto same = Resolve(TileCall("fill", {R("float32"), value}));
  // A refused call has no record to read, so the test has to stop here before value() is used.
  ASSERT_TRUE(same.ok());
  // Index 0 is the fill value, because the destination is kept apart from the operands. std::get
  // throws if the operand turns out to be a region, which fails the test.
  const TileScalar& kept = std::get<TileScalar>(same.value().operands[0]);
  // The function needs its full qualification, since the local variable named same hides it in
  // this scope.
  EXPECT_TRUE(frontend::analyze::same(kept.value.as<tvm_ffi::ObjectRef>(), value.as<tvm_ffi::ObjectRef>()));
  auto converted = Resolve(TileCall("fill", {R("float32"), Any(1.5)}));
  ASSERT_TRUE(converted.ok());
  const TileScalar& cast = std::get<TileScalar>(converted.value().operands[0]);
  EXPECT_EQ(cast.dtype, "float32");
  // A bare C++ double becomes a float64 literal, and the conversion is a cast around it. It is not
  // folded into a float32 literal, so the text shows both dtypes.
  EXPECT_EQ(frontend::analyze::repr_text(cast.value.as<tvm_ffi::ObjectRef>()).value(), "cast(float32, float64(1.5))");
}

// These rows pin down which operand kinds, dtypes and rounding modes each op takes. Where a row
// breaks more than one rule, the expected message also shows which check runs first.
TEST_F(TileNumeric, ElementwiseArithmetic) {
  // With the default parts a call resolves at warp scope with rounding mode rn, so only rows about
  // config need to pass them.
  auto call = [](std::string_view op, std::vector<Any> args, tile_test::CallParts parts = {}) {
    return TileCall(op, std::move(args), parts);
  };
  // The literal 1 << 40 does not fit int32 and is typed int64, which clashes with the int32
  // regions; a literal 2 is int32 and fdiv refuses it. Scalars depend on the op: add takes one on
  // the left, sub does not, add refuses two, and fma accepts three. The vec_len row passes None
  // for every operand, yet the message names the config key, so keys are checked before operands.
  // The float refusal lists just the failing dtypes, one entry per region: maximum shows
  // float8_e4m3fn twice and leaves out float32.
  const Case cases[] = {
      {"int32 add", call("add", {R("int32"), R("int32"), R("int32")}), "warp | R:int32,R:int32 | storage_scope=local,rounding_mode=rn"},
      {"int32 and int64 scalar", call("add", {R("int32"), R("int32"), Any(int64_t{1} << 40)}),
       "Unmodeled tile:vura.tile.add: TilePrimitiveCall(add): integer operands and destination must have one dtype, "
       "got [\"int32\", \"int64\"]"},
      {"float and int regions", call("add", {R("float32"), R("float32"), R("int32")}),
       "Unmodeled tile:vura.tile.add: TilePrimitiveCall(add): mixed integer/float arithmetic is not implemented"},
      {"a bool source", call("mul", {R("int8"), R("bool"), R("int8")}),
       "Unmodeled tile:vura.tile.mul: TilePrimitiveCall(mul): arithmetic dtype is not implemented, got [\"bool\"]"},
      {"sub with a scalar left operand", call("sub", {R("float32"), F32(1.0), R("float32")}),
       "Unsupported: TilePrimitiveCall(sub): the left operand must be a buffer region"},
      {"add with a scalar left operand", call("add", {R("float32"), F32(1.0), R("float32")}),
       "warp | S:float32,R:float32 | storage_scope=local,rounding_mode=rn"},
      {"two scalars", call("add", {R("float32"), F32(1.0), F32(2.0)}),
       "Unsupported: TilePrimitiveCall(add): both source operands cannot be scalars"},
      {"fma of three scalars", call("fma", {R("float32"), F32(1.0), F32(2.0), F32(3.0)}),
       "warp | S:float32,S:float32,S:float32 | storage_scope=local,rounding_mode=rn"},
      {"maximum over float8", call("maximum", {R("float8_e4m3fn"), R("float8_e4m3fn"), R("float32")}),
       "Unmodeled tile:vura.tile.maximum: TilePrimitiveCall(maximum): native tile numeric lowering requires "
       "float16/bfloat16/float32/float64, got [\"float8_e4m3fn\", \"float8_e4m3fn\"]"},
      {"maximum over int32", call("maximum", {R("int32"), R("int32"), R("int32")}),
       "Unsupported: TilePrimitiveCall(maximum): native tile numeric lowering requires float16/bfloat16/float32, "
       "got [\"int32\", \"int32\", \"int32\"]"},
      {"fdiv rz over float32", call("fdiv", {R("float32"), R("float32"), R("float32")}, {.config = {{"rounding_mode", Str("rz")}}}),
       "warp | R:float32,R:float32 | storage_scope=local,rounding_mode=rz"},
      {"fdiv rz over float64", call("fdiv", {R("float64"), R("float64"), R("float64")}, {.config = {{"rounding_mode", Str("rz")}}}),
       "Unmodeled tile:vura.tile.fdiv: TilePrimitiveCall(fdiv): directed float64 rounding is not implemented"},
      {"rounding mode rna", call("fdiv", {R("float32"), R("float32"), R("float32")}, {.config = {{"rounding_mode", Str("rna")}}}),
       "Unsupported: TilePrimitiveCall(fdiv): unsupported rounding mode \"rna\""},
      {"vec_len before the operands", call("add", {Any(), Any(), Any()}, {.config = {{"vec_len", Any(int64_t{4})}}}),
       "Unsupported: TilePrimitiveCall(add): unsupported config keys [\"vec_len\"]"},
      {"fdiv with an integer scalar", call("fdiv", {R("float32"), R("float32"), Any(int64_t{2})}),
       "Unsupported: TilePrimitiveCall(fdiv): scalar dtype int32 is not implemented"},
      {"directed mode on integers", call("add", {R("int16"), R("int16"), R("int16")}, {.config = {{"rounding_mode", Str("rm")}}}),
       "warp | R:int16,R:int16 | storage_scope=local,rounding_mode=rm"},
  };
  Check(cases);
}

// Reductions take destination, source, axes and accum. The rows cover plain reductions inside a
// tile, collectives across lanes, which depend on the layouts of both buffers, and thread_reduce,
// which is accepted for local buffers at warp scope.
TEST_F(TileNumeric, ReductionShapesScopesAndCollectives) {
  // The accum argument shared by the rows below. It has to be a static bool: the row that passes
  // the integer 1 in its place is refused.
  Any f = Any(false);
  // Covers sum with accum off. The last two rows call TileCall directly because they need another
  // op name together with an accum or an axes value of the wrong type.
  auto sum = [&](Any dst, Any src, std::vector<int64_t> axes, tile_test::CallParts parts = {}) {
    return TileCall("sum", {dst, src, Axes(std::move(axes)), f}, parts);
  };
  // The layout spans 32 lanes, the span that a local warp collective demands of its source. The
  // rows for a width of three and for a missing destination layout use it too, so the source is
  // not what makes them fail.
  Any src_lanes = Buf("S", "float32", {32}, "local", LaneLayout(32));
  // The first number given to IterOf comes out as collective_width, here 8. The buffer has one
  // element because reducing axis 0 of the 32-element source leaves the shape [1].
  Any dst_replicated = Buf("D", "float32", {1}, "local", frontend_test::TileOf({}, {frontend_test::IterOf(8, 4, "laneid")}));
  // Differs from dst_replicated in the width alone: 3 is not one of 1/2/4/8/16/32, so the width
  // check is the one that refuses.
  Any dst_odd = Buf("D", "float32", {1}, "local", frontend_test::TileOf({}, {frontend_test::IterOf(3, 4, "laneid")}));
  // Spans 16 lanes instead of 32. It is paired with the accepted dst_replicated, so the refusal
  // can come from the source span alone.
  Any src_half = Buf("H", "float32", {16}, "local", LaneLayout(16));
  // Output replication is what the destination has beyond the reduced shape. Reducing [4, 32] over
  // axis 1 leaves [4]; a destination of [4, 8] starts with that 4 and gives a replication of 8,
  // while [8, 4] does not and is refused. Reducing every axis matches [1, 1], whose unit extents
  // do not count. A dtype mismatch is Unsupported, but bool on both sides is Unmodeled. In the row
  // that keeps its owners, both sides have the same lane layout and no axis is reduced, so
  // collective stays false although layouts are present.
  const Case cases[] = {
      {"rows of a local tile", sum(R("float32", {4}), R("float32", {4, 32}), {1}),
       "warp | R:float32 | storage_scope=local,collective=false,collective_width=32,thread_reduce=false,"
       "output_replication=1"},
      {"axis out of range", sum(R("float32", {4}), R("float32", {4, 32}), {2}),
       "Unsupported: TilePrimitiveCall(sum): axis 2 is outside rank 2"},
      {"negative axis out of range", sum(R("float32", {4}), R("float32", {4, 32}), {-3}),
       "Unsupported: TilePrimitiveCall(sum): axis -3 is outside rank 2"},
      {"replicated destination", sum(R("float32", {4, 8}), R("float32", {4, 32}), {1}),
       "warp | R:float32 | storage_scope=local,collective=false,collective_width=32,thread_reduce=false,"
       "output_replication=8"},
      {"destination of another shape", sum(R("float32", {8, 4}), R("float32", {4, 32}), {1}),
       "Unsupported: TilePrimitiveCall(sum): destination logical shape [8, 4] does not match reduced shape [4]"},
      {"every axis", sum(R("float32", {1, 1}), R("float32", {4, 32}), {0, 1}),
       "warp | R:float32 | storage_scope=local,collective=false,collective_width=32,thread_reduce=false,"
       "output_replication=1"},
      {"dtypes differ", sum(R("float16", {4}), R("float32", {4, 32}), {1}),
       "Unsupported: TilePrimitiveCall(sum): source/destination must have the same supported numeric dtype, got "
       "float32/float16"},
      {"bool", sum(R("bool", {4}), R("bool", {4, 32}), {1}),
       "Unmodeled tile:vura.tile.sum: TilePrimitiveCall(sum): source/destination must have the same supported "
       "numeric dtype, got bool/bool"},
      {"shared into local", sum(R("float32", {4}), R("float32", {4, 32}, "shared"), {1}),
       "Unsupported: TilePrimitiveCall(sum): reduction source/destination scopes must match, got [\"local\", \"shared\"]"},
      {"thread_reduce on shared", sum(R("float32", {4}, "shared"), R("float32", {4, 32}, "shared"), {1},
                                     {.config = {{"thread_reduce", Any(true)}}}),
       "Unsupported: TilePrimitiveCall(sum): thread_reduce=True requires warp-scope local buffers"},
      {"thread_reduce at warpgroup scope", sum(R("float32", {4}), R("float32", {4, 32}), {1},
                                              {.scope = "warpgroup", .config = {{"thread_reduce", Any(true)}}}),
       "Unsupported: TilePrimitiveCall(sum): thread_reduce=True requires warp-scope local buffers"},
      {"thread_reduce at warp scope", sum(R("float32", {4}), R("float32", {4, 32}), {1},
                                         {.config = {{"thread_reduce", Any(true)}}}),
       "warp | R:float32 | storage_scope=local,collective=true,collective_width=32,thread_reduce=true,"
       "output_replication=1"},
      {"local at cta scope", sum(R("float32", {4}), R("float32", {4, 32}), {1}, {.scope = "cta"}),
       "Unsupported: TilePrimitiveCall(sum): local reduction does not support CTA scope"},
      {"global", sum(R("float32", {4}, "global"), R("float32", {4, 32}, "global"), {1}),
       "Unsupported: TilePrimitiveCall(sum): unsupported storage scope \"global\""},
      {"lane shard to lane replicas", sum(Region(dst_replicated, {1}), Region(src_lanes, {32}), {0}),
       "warp | R:float32 | storage_scope=local,collective=true,collective_width=8,thread_reduce=false,"
       "output_replication=1"},
      {"half the lanes", sum(Region(dst_replicated, {1}), Region(src_half, {16}), {0}),
       "Unsupported: TilePrimitiveCall(sum): local warp collective source lane span must be 32, got 16"},
      {"a width of three", sum(Region(dst_odd, {1}), Region(src_lanes, {32}), {0}),
       "Unsupported: TilePrimitiveCall(sum): local warp collective width must be one of 1/2/4/8/16/32, got 3"},
      {"destination without a layout", sum(R("float32", {1}), Region(src_lanes, {32}), {0}),
       "Unsupported: TilePrimitiveCall(sum): warp collective requires TileLayout operands"},
      {"owners kept", sum(Region(src_lanes, {32}), Region(Buf("T", "float32", {32}, "local", LaneLayout(32)), {32}), {}),
       "warp | R:float32 | storage_scope=local,collective=false,collective_width=32,thread_reduce=false,"
       "output_replication=1"},
      {"accum not static", TileCall("max", {R("float32", {4}), R("float32", {4, 32}), Axes({1}), Any(int64_t{1})}),
       "Unsupported: TilePrimitiveCall(max.accum): expected a static bool, got 1"},
      {"axes not an array", TileCall("min", {R("float32", {4}), R("float32", {4, 32}), Any(int64_t{1}), f}),
       "Host TypeError: Cannot convert from type `int` to `Array<Any>`"},
  };
  Check(cases);
}

// Over rank 2 the axis -1 becomes -1 + 2 = 1, so {1, 1, -1} names one axis three times and must be
// stored as {1}. The accum flag has its own field in the record and is not read from the attribute
// rows.
TEST_F(TileNumeric, ReductionAxesNormaliseAndRecordAccum) {
  auto parsed = Resolve(TileCall("sum", {R("float32", {4}), R("float32", {4, 32}), Axes({1, 1, -1}), Any(true)}));
  // The failure text is streamed because a bare false would not tell which check refused the call.
  ASSERT_TRUE(parsed.ok()) << frontend_test::FailureText(parsed.failure());
  EXPECT_EQ(parsed.value().reduce_axes, (std::vector<int64_t>{1}));
  EXPECT_TRUE(parsed.value().accum);
  // The reduced shape [4] equals the destination's, so nothing is replicated.
  EXPECT_EQ(parsed.value().attr_int("output_replication"), 1);
}

// Multiplying extents must not overflow int64_t, since signed overflow is undefined in C++ and
// could let a wrong shape through. The resolver has to refuse the call instead.
TEST_F(TileNumeric, ReductionProductsRefuseOverflow) {
  // One such extent fits in 64 bits, but the product of two is 2^80, far above the limit of 2^63 -
  // 1.
  const int64_t huge = int64_t{1} << 40;
  // The large extents are int64 immediates because 2^40 does not fit in 32 bits. Axis 2, of extent
  // 2, is the one reduced, so both large axes remain in the result and their product is needed.
  // The region has three axes over a buffer of one, and the overflow is still what gets reported.
  Any big = tile_test::RegionOf(Buf("B", "float32", {4}), {I32(0), I32(0), I32(0)},
                                {tvm_test::IntImm("int64", huge), tvm_test::IntImm("int64", huge), I32(2)});
  EXPECT_EQ(Summary(TileCall("sum", {R("float32", {4}), big, Axes({2}), Any(false)})),
            "Unsupported: TilePrimitiveCall(sum): tile extents exceed the signed 64-bit range");
}

// A plain TEST is enough here, because the predicate works on the dtype name alone and needs no
// fixture.
TEST(ArithmeticDtypes, IntegersAndNativeFloatsOnly) {
  for (const char* dtype : {"bfloat16", "float16", "float32", "float64", "int8", "uint64"}) {
    // The dtype is streamed since every pass of the loop fails on the same source line.
    EXPECT_TRUE(numeric::is_arithmetic_dtype(dtype)) << dtype;
  }
  // Several of these are near misses: int128 has a known prefix with a width that is not accepted,
  // and float32x4 is an accepted scalar dtype with lanes added. A test on the prefix alone would
  // let both through.
  for (const char* dtype : {"bool", "float8_e4m3fn", "int128", "float32x4", ""}) {
    EXPECT_FALSE(numeric::is_arithmetic_dtype(dtype)) << dtype;
  }
}

}  // namespace
}  // namespace numeric_test
