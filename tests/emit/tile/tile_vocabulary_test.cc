// The tile writers' vocabulary and descriptors: scalar types, literals,
// identities and rounding markers of dtypes, the owner-expression
// predicates over IR built through the test host, and the descriptor of
// every tile op kind with the writer it goes to.
#include <gtest/gtest.h>

#include "frontend/emit/tile/tile_descriptor.h"
#include "frontend/emit/tile/tile_vocabulary.h"
#include "decode_values.h"
#include "host_values.h"
#include "kernel_values.h"
#include "schema_values.h"

namespace tile_vocabulary_test {

namespace tile = frontend::emit::tile;
using frontend::analyze::Result;
using frontend::analyze::tile_forms::TileOpKind;
using frontend_test::I32;
using tvm_ffi::Any;

// The value, or the failure's text.
std::string Text(const Result<std::string>& result) {
  return result.ok() ? result.value() : frontend_test::FailureText(result);
}

TEST(TileVocabulary, ScalarTypesAndZeroLiterals) {
  // An empty string here means that the dtype has no Rust scalar. The narrow float types that are
  // accepted are held as f32, but not all are accepted: float8_e5m2 has none. A vector dtype such
  // as float32x4 has none either.
  const std::pair<std::string, std::string> types[] = {
      {"bool", "bool"},          {"int8", "i8"},           {"uint64", "u64"}, {"float16", "f32"},
      {"bfloat16", "f32"},       {"float8_e8m0fnu", "f32"}, {"float4_e2m1fn", "f32"}, {"float64", "f64"},
      {"int4", ""},              {"float8_e5m2", ""},       {"handle", ""},    {"float32x4", ""},
  };
  for (const auto& [dtype, expected] : types) {
    SCOPED_TRACE(dtype);
    // value_or turns a missing entry into the empty string, so present and absent types go through
    // one comparison.
    EXPECT_EQ(std::string(tile::rust_scalar_by_dtype(dtype).value_or("")), expected);
  }
  // Keyed by the Rust type name and not by the dtype: "i16", not "int16". Vector types have no
  // zero literal and give a host error.
  const std::pair<std::string, std::string> zeros[] = {
      {"bool", "false"}, {"i16", "0_i16"}, {"u8", "0_u8"}, {"f64", "0.0_f64"},
      {"F32x4", "Host ValueError: no tile zero literal for Rust type F32x4"},
  };
  for (const auto& [type, expected] : zeros) {
    SCOPED_TRACE(type);
    EXPECT_EQ(Text(tile::zero_literal_by_rust_type(type)), expected);
  }
}

TEST(TileVocabulary, ReductionIdentities) {
  struct Case {
    // As the cases show, 0 starts from zero or false, 1 from the lowest value and 2 from the
    // highest. Kind 1 therefore suits a maximum: max(i8::MIN, x) is x for each int8 x.
    uint8_t kind;
    std::string dtype;
    std::string expected;
  };
  // float16 and bfloat16 are computed in f32, yet their identities are the limits of the narrow
  // type: -65504 for float16, not the lowest f32. A dtype without an entry fails with a host error
  // that quotes the dtype, even for kind 0.
  const Case cases[] = {
      {1, "int8", "i8::MIN"},
      {2, "uint32", "u32::MAX"},
      {0, "bool", "false"},
      {0, "float32", "0.0_f32"},
      {1, "float16", "-(65504.0_f32)"},
      {1, "bfloat16", "-(f32::from_bits(0x7f7f_0000_u32))"},
      {2, "float32", "f32::MAX"},
      {2, "float64", "f64::MAX"},
      {1, "float8_e4m3fn", "Host ValueError: KeyError: \"float8_e4m3fn\""},
      {0, "int4", "Host ValueError: KeyError: \"int4\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype + " kind " + std::to_string(c.kind));
    EXPECT_EQ(Text(tile::reduction_identity(c.kind, c.dtype)), c.expected);
  }
}

TEST(TileVocabulary, RoundingMarkersAndNarrowAtoms) {
  // The flag chooses how subnormals are treated: false gives PreserveSubnormal, true gives Ftz.
  // Saturation stays NoSat in both cases, and an unknown rounding mode is refused instead of
  // falling back to a default.
  EXPECT_EQ(Text(tile::f32_arithmetic_variant("rz", false)),
            "v2::reg::variant::F32Arithmetic<v2::reg::variant::Rz, v2::reg::variant::PreserveSubnormal, "
            "v2::reg::variant::NoSat>");
  EXPECT_EQ(Text(tile::f32_arithmetic_variant("rp", true)),
            "v2::reg::variant::F32Arithmetic<v2::reg::variant::Rp, v2::reg::variant::Ftz, v2::reg::variant::NoSat>");
  EXPECT_EQ(Text(tile::f32_arithmetic_variant("rna", false)), "Unsupported: Unknown normalized rounding mode rna");
  // The parentheses around the first operand make the method apply to the whole of it: with `x +
  // y` as operand, an unwrapped call would apply to `y` alone.
  EXPECT_EQ(Text(tile::narrow_integer_reduction_atom("wrapping_add", "uint8", "a[lane]", "b[lane]")),
            "(a[lane]).wrapping_add(b[lane])");
  // A 16-bit type is refused even for an operation as plain as max, so a caller has to check the
  // width before coming here.
  EXPECT_EQ(Text(tile::narrow_integer_reduction_atom("max", "int16", "a", "b")),
            "Host ValueError: only widened 8-bit reductions use a native Rust atom");
  // Sorted as strings and joined without quotes, so the text does not depend on the order in which
  // the axes were collected.
  EXPECT_EQ(tile::py_str_sorted_list({"tid_in_wg", "laneid", "m"}), "[laneid, m, tid_in_wg]");
  EXPECT_EQ(tile::py_str_sorted_list({}), "[]");
  // Filters and does not sort: `wid_in_wg` stays ahead of `laneid` as in the input, while `m` and
  // `TLane` are dropped.
  EXPECT_EQ(tile::distributed_owner_axes({"m", "wid_in_wg", "TLane", "laneid"}),
            (std::vector<std::string>{"wid_in_wg", "laneid"}));
}

// KernelContext provides `schema_`, which both predicates need to read the nodes; a plain TEST
// would not have it.
class OwnerExpressions : public frontend_test::KernelContext, public ::testing::Test {};

TEST_F(OwnerExpressions, IntegerArithmeticOverVariablesAndRegisterLoads) {
  Any i = tvm_test::Var("i", "int32");
  Any f = tvm_test::Var("f", "float32");
  // The two buffers differ in name and memory scope alone, so the differing answers for their
  // loads below come from the scope.
  Any scalar = frontend_test::Buffer("s", "int32", {I32(1)}, "local_scalar");
  Any shared = frontend_test::Buffer("t", "int32", {I32(1)}, "shared");
  struct Case {
    std::string name;
    Any expr;
    // The stricter of the two predicates: it refuses every load tried here.
    bool region_min;
    // Agrees with the region predicate on arithmetic and casts, but also accepts a load from a
    // register scalar. A load from shared memory is refused by both.
    bool register_copy_min;
  };
  // The float product has the same shape as the integer one, so its refusal comes from the dtype.
  // The select is refused although its condition and arms are built from int32 values that pass on
  // their own elsewhere.
  const Case cases[] = {
      {"int32 product", frontend_test::Bin("Mul", i, I32(8)), true, true},
      {"float32 product", frontend_test::Bin("Mul", f, tvm_test::FloatImm("float32", 8.0)), false, false},
      {"select", frontend_test::SelectOf(frontend_test::Bin("LT", i, I32(4)), i, I32(0)), false, false},
      {"cast of a variable", frontend_test::CastTo("int64", i), true, true},
      {"load of a register scalar", frontend_test::Bin("Add", i, frontend_test::Load(scalar, {I32(0)})), false, true},
      {"load of shared memory", frontend_test::Bin("Add", i, frontend_test::Load(shared, {I32(0)})), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tvm_ffi::ObjectRef expr = c.expr.as<tvm_ffi::ObjectRef>();
    Result<bool> region = tile::is_owner_region_min_expression(schema_, expr);
    Result<bool> copy = tile::is_owner_register_copy_min_expression(schema_, expr);
    // Both predicates return a Result, and a refusal is a successful false. A failure here would
    // mean that the expression could not be examined at all.
    ASSERT_TRUE(region.ok() && copy.ok());
    EXPECT_EQ(region.value(), c.region_min);
    EXPECT_EQ(copy.value(), c.register_copy_min);
  }
}

TEST(TileDescriptors, EachKindHasItsRowAndWriter) {
  using V = tile::TileOpVariant;
  using G = tile::TileDispatchGroup;
  struct Case {
    TileOpKind kind;
    V variant;
    G group;
    // Cannot be derived from the variant: kMaximum and kFdiv are both kNativeFloat, yet kFdiv
    // alone is owner driven.
    bool owner_driven;
    // Tells apart the kinds that share a variant, as "add" and "mul" do under kArithmetic. It is
    // empty where the variant already settles the operation, as for kFma.
    std::string op;
  };
  const Case cases[] = {
      {TileOpKind::kCopy, V::kCopy, G::kCopy, false, ""},
      {TileOpKind::kCopyAsync, V::kCopyAsync, G::kCopyAsync, false, ""},
      {TileOpKind::kZero, V::kZero, G::kElementwise, false, ""},
      {TileOpKind::kFill, V::kFill, G::kElementwise, false, ""},
      {TileOpKind::kAdd, V::kArithmetic, G::kElementwise, true, "add"},
      {TileOpKind::kMul, V::kArithmetic, G::kElementwise, true, "mul"},
      {TileOpKind::kMaximum, V::kNativeFloat, G::kElementwise, false, "max"},
      {TileOpKind::kFdiv, V::kNativeFloat, G::kElementwise, true, "div"},
      {TileOpKind::kFma, V::kFma, G::kElementwise, true, ""},
      {TileOpKind::kSqrt, V::kUnary, G::kElementwise, false, ""},
      {TileOpKind::kReciprocal, V::kReciprocal, G::kElementwise, false, ""},
      {TileOpKind::kSilu, V::kSilu, G::kElementwise, false, ""},
      {TileOpKind::kSum, V::kReduction, G::kReduction, false, "add"},
      {TileOpKind::kMin, V::kReduction, G::kReduction, false, "min"},
      {TileOpKind::kGemm, V::kGemm, G::kGemm, false, ""},
      {TileOpKind::kGemmAsync, V::kGemmAsync, G::kGemmAsync, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(frontend::analyze::tile_forms::tile_op_value(c.kind)));
    std::optional<tile::TileOpDescriptor> d = tile::tile_op_descriptor(c.kind);
    // Stops this case before the optional is dereferenced; a kind without a row would come back
    // empty.
    ASSERT_TRUE(d);
    EXPECT_EQ(d->variant, c.variant);
    // The group is computed from the descriptor and not stored next to the kind, so a changed
    // variant can also change the writer.
    EXPECT_EQ(tile::dispatch_group(*d), c.group);
    EXPECT_EQ(d->owner_driven, c.owner_driven);
    EXPECT_EQ(d->op, c.op);
  }
  // kNone stands for no operation and has no row, so callers have to handle an empty result.
  EXPECT_FALSE(tile::tile_op_descriptor(TileOpKind::kNone));
  const auto copy = *tile::tile_op_descriptor(TileOpKind::kCopy);
  const auto permute = *tile::tile_op_descriptor(TileOpKind::kPermuteLayout);
  const auto cast = *tile::tile_op_descriptor(TileOpKind::kCast);
  // A layout permutation counts as a plain copy, while a cast does not, and the two flags are
  // never set together in these three rows.
  EXPECT_TRUE(copy.plain_copy && permute.plain_copy && !copy.cast && !permute.cast);
  EXPECT_TRUE(cast.cast && !cast.plain_copy);
  const auto log2 = *tile::tile_op_descriptor(TileOpKind::kLog2);
  const auto exp = *tile::tile_op_descriptor(TileOpKind::kExp);
  // The native spelling can differ from the public name, "lg2" against "log2". An empty native_op,
  // as for exp, means that the row names no native operation.
  EXPECT_EQ(log2.native_op, "lg2");
  EXPECT_EQ(log2.name, "log2");
  EXPECT_EQ(exp.native_op, "");
  const auto max = *tile::tile_op_descriptor(TileOpKind::kMax);
  // Negative infinity, unlike the finite limits that reduction_identity gives for floats, such as
  // f32::MAX for kind 2. The two sources are therefore not interchangeable.
  EXPECT_EQ(max.f32_identity, "f32::NEG_INFINITY");
  // The same numbering that reduction_identity takes, where kind 1 starts int8 from i8::MIN.
  EXPECT_EQ(max.reduce_kind, 1);
  // A maximum returns one of its operands unchanged, so no rounding mode applies; a sum can be
  // inexact and is marked as rounded.
  EXPECT_FALSE(max.rounded);
  EXPECT_TRUE(tile::tile_op_descriptor(TileOpKind::kSum)->rounded);
  EXPECT_EQ(tile::tile_op_descriptor(TileOpKind::kFdiv)->requirement,
            "Native fdiv tile lowering requires uniform f32 or f64 values");
}

}  // namespace tile_vocabulary_test
