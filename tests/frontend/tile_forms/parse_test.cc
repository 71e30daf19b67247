// The checks every tile resolver shares: exec scope and workspace, config
// keys, operands as regions or typed scalars, logical shapes, broadcasting,
// float regions and elementwise storage.
#include <gtest/gtest.h>

#include "frontend/analyze/tile_forms/parse.h"
#include "host_values.h"
#include "tile_values.h"

namespace parse_test {
namespace {

using namespace frontend::analyze::tile_forms;
using namespace frontend::analyze::tile_forms::parse;
using frontend_test::FailureText;
using frontend_test::I32;
using tile_test::Any;
using tile_test::Buf;
using tile_test::Region;
using tile_test::TileCall;

// The helpers turn parse results into short strings, so that accepted operands and refusals can
// sit in one table and be compared in the same way.
class TileParse : public tile_test::TileContext, public ::testing::Test {
 protected:
  // The shared checks take a typed call while TileCall hands back an Any. The conversion goes
  // through unchecked, so pass only what TileCall built.
  tvm::vura::TilePrimitiveCall Call(const Any& call) {
    return tvm::vura::TilePrimitiveCall::unchecked(frontend_test::Obj(call));
  }
  // The operand's dtype and kind ("region [4, 8] shared float32" or "scalar
  // int32 IntImm"), or the failure.
  std::string Operand(const Any& value) {
    // The label "op.src" is what refusals print in parentheses, and the parser extends it for a
    // nested part, as in "op.src.extent[1]".
    auto parsed = operand(ctx_.analyzer, value, "op.src");
    if (!parsed.ok()) return FailureText(parsed.failure());
    // get_if gives null when the operand is a scalar, so the std::get further down is reached only
    // for the other alternative.
    if (auto* region = std::get_if<TileRegion>(&parsed.value())) {
      return "region " + int_list(region->extents) + " " + region->scope + " " + region->dtype;
    }
    const TileScalar& scalar = std::get<TileScalar>(parsed.value());
    // The node's type is read as well as its dtype, because a loop variable and a literal can both
    // be int32 and differ only as Var and IntImm.
    auto read = any_value(scalar.value);
    return "scalar " + scalar.dtype + " " + read.value().type_name();
  }
  // For regions the test expects to be valid: a refusal is not handled here, and a scalar makes
  // std::get throw. The region is returned by value, so it outlives the parse result.
  TileRegion Parsed(const Any& region) {
    return std::get<TileRegion>(operand(ctx_.analyzer, region, "r").value());
  }
};

TEST_F(TileParse, CommonChecksScopeThenWorkspaceThenCopiesConfig) {
  // The allowed scopes are supplied by the caller, so "thread" is refused here because of this
  // list.
  const std::string_view warp_only[] = {"warp"};
  Any a = Buf("A", "float32", {8});
  EXPECT_EQ(FailureText(check_common(Call(TileCall("copy", {}, {.scope = "thread"})), "copy", warp_only)),
            "Unsupported: TilePrimitiveCall(copy): exec scope \"thread\" is not implemented");
  // Both the scope and the workspace are wrong in this call. Getting the scope message shows that
  // the scope is checked first.
  EXPECT_EQ(FailureText(check_common(Call(TileCall("copy", {}, {.scope = "thread", .workspace = {a}})), "copy",
                                     warp_only)),
            "Unsupported: TilePrimitiveCall(copy): exec scope \"thread\" is not implemented");
  EXPECT_EQ(FailureText(check_common(Call(TileCall("copy", {}, {.workspace = {a}})), "copy", warp_only)),
            "Unsupported: TilePrimitiveCall(copy): non-empty workspace is not implemented");
  // The keys go in as b, a, so that the sorted order expected from keys() cannot come from
  // insertion order.
  auto facts = check_common(
      Call(TileCall("copy", {}, {.config = {{"b", Any(int64_t{1})}, {"a", Any(int64_t{2})}}})), "copy", warp_only);
  ASSERT_TRUE(facts.ok());
  EXPECT_EQ(facts.value().scope, "warp");
  EXPECT_EQ(facts.value().dispatch, std::nullopt);
  const std::string_view allowed[] = {"a"};
  EXPECT_EQ(facts.value().unknown_keys(allowed), (std::vector<std::string>{"b"}));
  EXPECT_EQ(facts.value().keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(facts.value().has("a"));
  // Each value stays with its own key after sorting: b still holds 1.
  EXPECT_EQ(facts.value().get("b")->as<int64_t>(), 1);
}

TEST_F(TileParse, OperandsBecomeRegionsOrTypedScalars) {
  // The scope "shared.dyn" is reported as plain "shared" once the region is parsed.
  Any dyn = Buf("S", "float16", {4, 8}, "shared.dyn");
  // Used in two roles: accepted as a scalar operand, and refused as a region extent because an
  // extent must be a static integer.
  Any loop = tvm_test::Var("i", "int32");
  // 2147483648 is 2^31, one past the largest int32, so the literal is typed int64 while 7 stays
  // int32. A raw string and None have no type to ask for and end as Host errors; StringImm gets
  // past that point and is refused as the wrong kind of node.
  const std::pair<Any, std::string> cases[] = {
      {Any(int64_t{7}), "scalar int32 IntImm"},
      {Any(int64_t{2147483648}), "scalar int64 IntImm"},
      {Any(0.5), "scalar float64 FloatImm"},
      {Any(true), "scalar bool IntImm"},
      {loop, "scalar int32 Var"},
      {Region(dyn, {4, 8}), "region [4, 8] shared float16"},
      {Region(Buf("L", "int8", {4}), {4}), "region [4] local int8"},
      {Region(dyn, {4, 0}), "Unsupported: TilePrimitiveCall(op.src): region extents must be positive, got [4, 0]"},
      {tile_test::RegionOf(dyn, {I32(0), I32(0)}, {I32(4), loop}),
       "Unsupported: TilePrimitiveCall(op.src.extent[1]): requires a static integer, got i"},
      {Any(std::string_view("x")), "Host ValueError: 'str' object has no attribute 'ty'"},
      {Any(), "Host ValueError: 'NoneType' object has no attribute 'ty'"},
      {tvm_test::StringImm("s"),
       "Unsupported: TilePrimitiveCall(op.src): expected a buffer region or typed scalar, got StringImm"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(Operand(value), expected);
  // An integer literal passes as an operand, but a destination has to be a buffer.
  EXPECT_EQ(FailureText(destination(ctx_.analyzer, Any(int64_t{1}), "copy")),
            "Unsupported: TilePrimitiveCall(copy): destination must be a buffer");
}

TEST_F(TileParse, ShapeBroadcastFloatAndStorageRules) {
  Any a = Buf("A", "float32", {64, 64});
  // The target shape for the broadcast rows is [8, 32].
  TileRegion dst = Parsed(Region(a, {8, 32}));
  struct Case {
    std::vector<int64_t> source;
    std::string expected;
  };
  // Shapes are aligned from the right, so {32} meets the destination's last axis, and each source
  // extent must be 1 or equal to its partner. {2, 8, 32} is refused for its rank alone, although
  // its last two extents match.
  const Case cases[] = {
      {{32}, "ok"},
      {{1, 32}, "ok"},
      {{8, 1}, "ok"},
      {{8, 16}, "Unsupported: TilePrimitiveCall(add): source shape [8, 16] cannot right-align broadcast to [8, 32]; "
                "source axis 1 has extent 16, expected 1 or 32"},
      {{2, 8, 32}, "Unsupported: TilePrimitiveCall(add): source rank 3 exceeds destination rank 2 for broadcast: "
                   "[2, 8, 32] -> [8, 32]"},
  };
  // A rank 3 source needs a buffer with three axes; the other rows take their regions from the 64
  // by 64 buffer.
  Any wide = Buf("W", "float32", {2, 64, 64});
  for (const Case& c : cases) {
    TileRegion source = Parsed(Region(c.source.size() == 3 ? wide : a, c.source));
    const TileRegion* sources[] = {&source};
    EXPECT_EQ(FailureText(require_broadcastable_to("add", dst, sources)), c.expected);
  }

  // A logical shape leaves out unit extents, so [1, 32] and [32] compare as equal, and the
  // mismatch below prints [32] for this region.
  TileRegion row = Parsed(Region(a, {1, 32}));
  TileRegion flat = Parsed(Region(Buf("F", "float32", {32}), {32}));
  const TileRegion* same[] = {&flat};
  EXPECT_EQ(FailureText(same_logical_shape("copy", row, same)), "ok");
  const TileRegion* other[] = {&dst};
  EXPECT_EQ(FailureText(same_logical_shape("copy", row, other)),
            "Unsupported: TilePrimitiveCall(copy): logical shape mismatch [32] != [8, 32]");

  // The shared and global regions also differ in dtype, which lets the float check at the end
  // reuse them.
  TileRegion shared = Parsed(Region(Buf("S", "float64", {4}, "shared"), {4}));
  TileRegion global = Parsed(Region(Buf("G", "int8", {4}, "global"), {4}));
  const TileRegion* locals[] = {&flat, &flat, &flat};
  const TileRegion* mixed[] = {&flat, &shared};
  const TileRegion* globals[] = {&global, &global, &global};
  EXPECT_EQ(validate_elementwise_storage("add", locals).value(), "local");
  EXPECT_EQ(FailureText(validate_elementwise_storage("add", mixed)),
            "Unsupported: TilePrimitiveCall(add): elementwise operands must all reside in local or all reside in "
            "shared memory, got [\"local\", \"shared\"]");
  // Agreeing on one scope is not enough, it must be local or shared. The message names each scope
  // once, although three operands are global.
  EXPECT_EQ(FailureText(validate_elementwise_storage("add", globals)),
            "Unsupported: TilePrimitiveCall(add): elementwise operands must all reside in local or all reside in "
            "shared memory, got [\"global\"]");
  // Here the refused dtypes are listed once per region, so the same int8 region passed twice
  // appears twice.
  const TileRegion* floats[] = {&flat, &shared, &global, &global};
  EXPECT_EQ(FailureText(require_float_regions("exp", floats)),
            "Unsupported: TilePrimitiveCall(exp): native tile numeric lowering requires float16/bfloat16/float32, "
            "got [\"int8\", \"int8\"]");
}

TEST_F(TileParse, UnmodeledFormsNameTheTileOp) {
  EXPECT_EQ(FailureText(unmodeled_tile_form("copy_async", "m")), "Unmodeled tile:vura.tile.copy_async: m");
}

}  // namespace
}  // namespace parse_test
