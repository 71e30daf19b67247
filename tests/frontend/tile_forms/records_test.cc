// Tile call records: op names by kind, logical shapes, attribute lookups
// (the first row of a key decides) and the facts of a gemm_async record.
#include <gtest/gtest.h>

#include "frontend/analyze/tile_forms/records.h"
#include "tile_values.h"

namespace records_test {
namespace {

using namespace frontend::analyze::tile_forms;

// Kinds are compared by number: 0 to 22 are the tile ops, and 23, one past the last, is the answer
// for a name that is not a tile op. Adding a kind or changing their order means updating these
// numbers.
TEST(TileOpKind, FromOpNameIsExactOnPrefixAndShortName) {
  struct Case {
    const char* name;
    int expected;
  };
  // "max" and "maximum" map to different kinds, so a short name must match in full. The other rows
  // cover a bare prefix, another case, a trailing space, a different namespace and a name shorter
  // than the prefix.
  const Case cases[] = {
      {"vura.tile.copy", 0},      {"vura.tile.copy_async", 1}, {"vura.tile.max", 18},
      {"vura.tile.maximum", 9},   {"vura.tile.permute_layout", 22}, {"vura.tile.gemm_async", 21},
      {"vura.tile.", 23},         {"vura.tile.Copy", 23},      {"vura.tile.copy ", 23},
      {"vura.cuda.copy", 23},     {"vura.til", 23},            {"", 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(tile_op_from_name(c.name)), c.expected);
  }
  // Goes through all 23 kinds and back, which catches a kind whose text and lookup disagree even
  // if the table above does not list it.
  for (int kind = 0; kind < 23; ++kind) {
    const std::string name = "vura.tile." + std::string(tile_op_value(static_cast<TileOpKind>(kind)));
    EXPECT_EQ(static_cast<int>(tile_op_from_name(name)), kind) << name;
  }
}

TEST(TileRegion, LogicalShapeDropsUnitExtents) {
  // A shape made only of unit extents becomes {1} and not an empty list, so a logical shape keeps
  // at least one axis.
  const std::pair<std::vector<int64_t>, std::vector<int64_t>> cases[] = {
      {{4, 1, 8}, {4, 8}}, {{1, 1}, {1}}, {{1}, {1}}, {{16}, {16}}, {{1, 64}, {64}},
  };
  for (const auto& [extents, shape] : cases) {
    // The buffer handle is null, which is enough because the logical shape depends on the extents
    // alone. Do not read the buffer of such a region.
    TileRegion region{tvm::vura::BufferVar::unchecked(tvm_ffi::ObjectRef()), {}, extents, "float32", "local"};
    EXPECT_EQ(region.logical_shape(), shape);
  }
}

// Builds the smallest record around the given rows and keeps their order, on which the lookups
// depend. Its destination has a null buffer.
ParsedTileCall Record(std::vector<TileAttrRow> rows) {
  TileRegion region{tvm::vura::BufferVar::unchecked(tvm_ffi::ObjectRef()), {}, {1}, "float32", "local"};
  return ParsedTileCall(TileOpKind::kCopy, "warp", std::move(region), {}, std::move(rows));
}

TEST(ParsedTileCall, LookupsTakeTheFirstRowOfAKey) {
  // The key "k" appears twice with different types, so that a lookup that skipped the first row to
  // find a fitting type would be noticed.
  ParsedTileCall call = Record({{"k", std::string("a")},
                                {"k", int64_t{3}},
                                {"neg", int64_t{-1}},
                                {"zero", int64_t{0}},
                                {"flag", true},
                                {"text", std::string("x")}});
  // The first "k" row holds a string, so the integer lookup yields nothing and does not go on to
  // the later row with 3.
  EXPECT_EQ(call.attr_int("k"), std::nullopt);
  EXPECT_EQ(call.attr_str("k"), "a");
  // As a bool, a nonzero integer is true even when negative, while a string is false whatever its
  // text.
  EXPECT_TRUE(call.attr_bool("neg"));
  EXPECT_FALSE(call.attr_bool("zero"));
  EXPECT_FALSE(call.attr_bool("text"));
  EXPECT_FALSE(call.attr_bool("missing"));
  // A bool can be read as an integer, true giving 1, but not as a string.
  EXPECT_EQ(call.attr_int("flag"), 1);
  EXPECT_EQ(call.attr_int("neg"), -1);
  EXPECT_EQ(call.attr_str("flag"), std::nullopt);
  EXPECT_EQ(call.attribute("missing"), nullptr);
}

TEST(ParsedTileCall, NewRecordDefaultsAndGemmAsyncFactsReplaced) {
  ParsedTileCall call = Record({});
  EXPECT_TRUE(call.reduce_axes.empty());
  EXPECT_FALSE(call.accum);
  EXPECT_EQ(call.gemm_async, nullptr);
  // The mma_k value tells one set of facts from another; the operands are mere placeholders.
  auto facts = [](int64_t mma_k) {
    TileRegion none{tvm::vura::BufferVar::unchecked(tvm_ffi::ObjectRef()), {}, {1}, "float16", "shared"};
    GemmAsyncFacts f{none, none, TileScalar{"bool", tvm_ffi::Any(true)}};
    f.mma_k = mma_k;
    return f;
  };
  call = std::move(call).with_gemm_async(facts(16));
  ASSERT_NE(call.gemm_async, nullptr);
  // Attaching facts a second time must replace the first set, so 32 is expected below and not 16.
  call = std::move(call).with_gemm_async(facts(32));
  ASSERT_NE(call.gemm_async, nullptr);
  EXPECT_EQ(call.gemm_async->mma_k, 32);
}

// The dtype fields carry labels instead of real dtypes, so the order of the operands can be read
// back as text.
TEST(ParsedTileCall, GemmAsyncOperandOrder) {
  auto region = [](std::string dtype) {
    return TileRegion{tvm::vura::BufferVar::unchecked(tvm_ffi::ObjectRef()), {}, {1}, std::move(dtype), "shared"};
  };
  auto scalar = [](std::string dtype) { return TileScalar{std::move(dtype), tvm_ffi::Any(int64_t{1})}; };
  GemmAsyncFacts facts{region("A"), region("B"), scalar("accum")};
  // Captures facts by reference, so the second call sees the optional parts that were set in
  // between.
  auto order = [&] {
    std::string text;
    for (const TileOperand& o : facts.operands()) {
      text += (text.empty() ? "" : ",") +
              (o.index() == 0 ? std::get<TileRegion>(o).dtype : std::get<TileScalar>(o).dtype);
    }
    return text;
  };
  // Parts that are not set are left out and leave no gap in the list.
  EXPECT_EQ(order(), "A,B,accum");
  facts.scale_factors = GemmAsyncScaleFactors{region("SFA"), region("SFB"), {}};
  facts.desc_i = scalar("descI");
  facts.pred = scalar("pred");
  // Scale factors come between B and accum, and descI and pred follow it: the position is fixed by
  // the operand's role and not by when it was set.
  EXPECT_EQ(order(), "A,B,SFA,SFB,accum,descI,pred");
}

// Only resolved calls are kept, each under its node's op id; a node
// recorded but not resolved, or not recorded at all, has none.
TEST(TileCalls, KeepsResolvedCallsByOpId) {
  TileCalls calls;
  calls.append_node();
  calls.append_node();
  // resolve_last acts on the newest node, which is op id 1 here, so node 0 stays without a call.
  calls.resolve_last(Record({{"first", int64_t{1}}}));
  calls.resolve_last(Record({{"second", int64_t{2}}}));  // replaces the first
  calls.append_node();
  calls.append_node();
  calls.resolve_last(Record({{"third", int64_t{3}}}));
  // The size counts recorded nodes, resolved or not. Ids 0 and 2 are unresolved and 4 is one past
  // the end, and find gives null for all three.
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls.find(0), nullptr);
  EXPECT_EQ(calls.find(2), nullptr);
  EXPECT_EQ(calls.find(4), nullptr);
  ASSERT_NE(calls.find(1), nullptr);
  EXPECT_EQ(calls.find(1)->attr_int("second"), 2);
  // The second record replaces the first as a whole, so no attribute of the first is left.
  EXPECT_EQ(calls.find(1)->attribute("first"), nullptr);
  ASSERT_NE(calls.find(3), nullptr);
  EXPECT_EQ(calls.find(3)->attr_int("third"), 3);
  std::vector<size_t> ids;
  // Iteration skips unresolved nodes and yields ids in ascending order.
  for (const auto& [op_id, call] : calls) ids.push_back(op_id);
  EXPECT_EQ(ids, (std::vector<size_t>{1, 3}));
}

}  // namespace
}  // namespace records_test
