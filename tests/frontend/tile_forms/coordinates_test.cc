// Symbolic layout coordinates: floor semantics of the integer operators,
// checked folding, host expressions for symbolic operands, equality proofs
// and the physical coordinates of a region's layout at a logical point.
#include <gtest/gtest.h>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/tile_forms/coordinates.h"
#include "frontend/analyze/tile_forms/parse.h"
#include "host_values.h"
#include "tile_values.h"

namespace coordinates_test {
namespace {

using namespace frontend::analyze::tile_forms;
using namespace frontend::analyze::tile_forms::coordinates;
using frontend_test::FailureText;
using frontend_test::I32;
using tile_test::Any;

class TileCoordinates : public tile_test::TileContext, public ::testing::Test {
 protected:
  // Both value() and std::get expect success, so this helper suits regions that parse as a
  // TileRegion and not the failure cases.
  TileRegion Parsed(const Any& region) {
    return std::get<TileRegion>(parse::operand(ctx_.analyzer, region, "r").value());
  }
  static std::string Show(const frontend::analyze::Result<Val>& v) {
    if (!v.ok()) return FailureText(v.failure());
    return v.value().text().value();
  }
  // Axes are joined in the order they are stored, so the expected text also checks that order.
  static std::string Show(const frontend::analyze::Result<PhysicalCoordinates>& c) {
    if (!c.ok()) return FailureText(c.failure());
    std::string text;
    for (const auto& [axis, value] : c.value()) {
      text += (text.empty() ? "" : ",") + axis + "=" + frontend::analyze::repr_text(value).value();
    }
    return text;
  }
};

TEST_F(TileCoordinates, IntegerOperatorsFoldWithFloorSemantics) {
  struct Case {
    const char* op;
    int64_t a;
    int64_t b;
    std::string expected;
  };
  // Quotients round down and the remainder takes the sign of the divisor: 6 / -4 is -1.5, so the
  // quotient is -2 and the remainder 6 - (-4 * -2) = -2. Results outside int64 are refused, not
  // wrapped: 2^40 * 2^40 is 2^80, and INT64_MIN / -1 is 2^63, one past the maximum.
  const Case cases[] = {
      {"_OpFloorDiv", -7, 2, "-4"},
      {"_OpFloorMod", -7, 2, "1"},
      {"_OpFloorDiv", 7, -2, "-4"},
      {"_OpFloorMod", 7, -2, "-1"},
      {"_OpFloorDiv", 6, -4, "-2"},
      {"_OpFloorMod", 6, -4, "-2"},
      {"_OpFloorDiv", -8, 2, "-4"},
      {"_OpAdd", 3, 4, "7"},
      {"_OpSub", 3, 4, "-1"},
      {"_OpMul", -3, 4, "-12"},
      {"_OpFloorDiv", 1, 0, "Unsupported: _OpFloorDiv of 1 and 0 has no signed 64-bit result"},
      {"_OpFloorMod", 1, 0, "Unsupported: _OpFloorMod of 1 and 0 has no signed 64-bit result"},
      {"_OpMul", int64_t{1} << 40, int64_t{1} << 40,
       "Unsupported: _OpMul of 1099511627776 and 1099511627776 has no signed 64-bit result"},
      {"_OpFloorDiv", INT64_MIN, -1,
       "Unsupported: _OpFloorDiv of -9223372036854775808 and -1 has no signed 64-bit result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.a) + " " + std::to_string(c.b));
    EXPECT_EQ(Show(val_op(c.op, Val{c.a}, Val{c.b})), c.expected);
  }
  // The plain integer helpers must round in the same way as the operators above.
  EXPECT_EQ(py_floordiv(-7, 2), -4);
  EXPECT_EQ(py_floormod(7, -2), -1);
}

TEST_F(TileCoordinates, SymbolicOperandsGoToTheHost) {
  auto lane = int32_var("lane_0");
  ASSERT_TRUE(lane.ok());
  auto sum = val_op("_OpAdd", Val{lane.value()}, Val{int64_t{8}});
  ASSERT_TRUE(sum.ok());
  // One symbolic operand is enough to leave integer folding: the result holds an expression, even
  // though 8 is a plain integer.
  EXPECT_TRUE(std::holds_alternative<tvm::ir::PrimExpr>(sum.value().value));
  EXPECT_EQ(Show(sum), "lane_0 + 8");
  auto analyzer = tvm::analysis::Analyzer::new_();
  // This is lane_0 - lane_0, which equals zero; the 4 is added on the next line. The sum therefore
  // equals 4 only once the analyzer cancels the variable, which is what the proof below has to do.
  auto four = val_op("_OpSub", Val{lane.value()}, Val{lane.value()});
  auto shifted = val_op("_OpAdd", four.value(), Val{int64_t{4}});
  EXPECT_TRUE(prove_equal(analyzer, Val{int64_t{4}}, shifted.value()).value());
  // An equality that cannot be shown comes back as false, not as a failure, since value() is still
  // read.
  EXPECT_FALSE(prove_equal(analyzer, Val{int64_t{4}}, Val{lane.value()}).value());
  EXPECT_TRUE(prove_equal(analyzer, Val{int64_t{4}}, Val{int64_t{4}}).value());
  EXPECT_EQ(frontend::analyze::repr_text(simplify_val(analyzer, shifted.value()).value()).value(), "4");
  EXPECT_EQ(frontend::analyze::repr_text(int_expr(7).value()).value(), "7");
}

TEST_F(TileCoordinates, PhysicalCoordinatesOfARegionLayout) {
  // The two iterators split the 64 elements into an outer part of extent 2 and scale 32 and an
  // inner part of extent 32.
  Any lanes = tile_test::Buf("L", "float32", {1, 64}, "local",
                             frontend_test::TileOf({frontend_test::IterOf(2, 32, "m"), frontend_test::IterOf(32, 1, "laneid")}));
  // The leading dimension of size 1 is dropped, so the region has rank 1 and takes a single
  // coordinate. For 33 the outer axis is floor(33 / 32) * 32 = 32, already scaled, and the inner
  // axis is 33 mod 32 = 1.
  TileRegion row = Parsed(tile_test::Region(lanes, {1, 64}));
  EXPECT_EQ(Show(physical_layout_coordinates_at(row, {Val{int64_t{33}}}, "gemm")), "m=floordiv(cast(int64, 0 + 33), int64(32)) * int64(32),laneid=floormod(cast(int64, 0 + 33), int64(32))");
  EXPECT_EQ(Show(physical_layout_coordinates(row, Val{int64_t{0}}, Val{int64_t{0}}, "gemm")),
            "Unsupported: Tile logical coordinate rank 2 does not match region rank 1");
  // With both dimensions of size 1 the rank is 0, so an empty coordinate list is correct and both
  // axes are zero.
  TileRegion point = Parsed(tile_test::Region(lanes, {1, 1}));
  EXPECT_EQ(Show(physical_layout_coordinates_at(point, {}, "gemm")), "m=int64(0),laneid=int64(0)");
  // A buffer without a layout. Its rank of 2 matches the two coordinates, so the call gets past
  // the rank check and fails on the layout itself.
  TileRegion bare = Parsed(tile_test::Region(tile_test::Buf("B", "float32", {8, 8}), {8, 8}));
  EXPECT_EQ(Show(physical_layout_coordinates(bare, Val{int64_t{0}}, Val{int64_t{0}}, "gemm")),
            "Unsupported: TilePrimitiveCall(gemm): cannot apply physical layout at logical (0, 0): 'NoneType' "
            "object has no attribute 'canonicalize'");
}

TEST_F(TileCoordinates, AxisSetsCompareSorted) {
  auto e = int_expr(0).value();
  // The names are stored out of alphabetical order on purpose for the checks below; both share one
  // expression because only names are compared.
  PhysicalCoordinates tmem = {{"TLane", e}, {"TCol", e}};
  // Order and repeats in the requested list do not matter, but the sets must be equal: a subset is
  // refused on the next line.
  EXPECT_TRUE(axes_are(tmem, {"TCol", "TLane", "TLane"}));
  EXPECT_FALSE(axes_are(tmem, {"TLane"}));
  EXPECT_EQ(physical_axes(tmem), (std::vector<std::string>{"TCol", "TLane"}));
  EXPECT_TRUE(physical_get(tmem, "TCol").has_value());
  EXPECT_FALSE(physical_get(tmem, "m").has_value());
}

}  // namespace
}  // namespace coordinates_test
