// Tile element walking: generated and IR coordinates of a linear element
// number, buffer indices of a region element, the element and scope marker
// tables, and the site a load factory resolves to.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/tile/tile_common.h"
#include "host_values.h"

namespace emit_test {
namespace tile_common_test {
namespace {

namespace fe = frontend::emit;
namespace tc = frontend::emit::tile_common;
using frontend_test::FailureText;
using frontend_test::I32;

// A failed repr comes back as its failure text instead of throwing, so a broken node shows up as a
// readable mismatch in the comparison that uses it.
std::string Repr(const tvm_ffi::ObjectRef& node) {
  auto text = frontend::analyze::repr_text(node);
  return text.ok() ? text.value() : FailureText(text);
}

std::vector<std::string> Reprs(const std::vector<tvm::ir::PrimExpr>& exprs) {
  std::vector<std::string> out;
  for (const auto& e : exprs) out.push_back(Repr(e));
  return out;
}

class TileCommon : public EmitterTest {};

// Coordinates are row-major: axis k is the linear number divided by the product of the later
// extents, modulo its own extent. For extents {2, 3, 5} the strides are 15, 5 and 1, so L = 22
// gives 1, 1 and 2, and 1 * 15 + 1 * 5 + 2 is 22 again. An axis of extent 1 is written as a
// literal zero, and the innermost axis needs no division.
TEST_F(TileCommon, GeneratedCoordinatesOfALinearIndex) {
  struct Case {
    std::vector<int64_t> extents;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{4, 8}, {"let tile_coord_0_17: i64 = ((L / 8_i64) % 4_i64);", "let tile_coord_1_18: i64 = (L % 8_i64);"}},
      {{1, 8}, {"let tile_coord_0_17: i64 = 0_i64;", "let tile_coord_1_18: i64 = (L % 8_i64);"}},
      {{1}, {"let tile_coord_0_17: i64 = 0_i64;"}},
      {{}, {}},
      {{2, 3, 5}, {"let tile_coord_0_17: i64 = ((L / 15_i64) % 2_i64);", "let tile_coord_1_18: i64 = ((L / 5_i64) % 3_i64);",
                   "let tile_coord_2_19: i64 = (L % 5_i64);"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.extents));
    // The comparison below takes the emitter's whole output, so each case needs an emitter that
    // has written nothing yet.
    Emitter& e = Plain();
    // Starting at 17 shows that the name suffixes come from this counter. Each axis uses up one
    // number, even one that is a constant zero: {1, 8} takes 17 and 18 and leaves the counter at
    // 19.
    e.late = frontend::emit::LateNumbers(17);
    Any linear = tvm_test::Var("L", "int64");
    auto vars = fe::tile_coordinates(e, linear.as<tvm::ir::Expr>(), c.extents);
    ASSERT_EQ(FailureText(vars), "ok");
    std::vector<std::string> lines;
    // The first four characters are cut off so that the expected text can start at "let". substr
    // throws on a line shorter than that.
    for (std::string_view line : e.written_lines()) lines.emplace_back(line.substr(4));
    EXPECT_EQ(lines, c.lines);
    ASSERT_EQ(vars.value().size(), c.extents.size());
    EXPECT_EQ(e.late.counter(), 17 + static_cast<int64_t>(c.extents.size()));
    for (size_t k = 0; k < vars.value().size(); ++k) {
      const tvm::ir::Var& var = vars.value()[k];
      EXPECT_EQ(frontend::analyze::prim_dtype_text(var), "int64");
      // Each returned variable must already be bound to the Rust name just written, as a uniform
      // i64; otherwise expressions built over it could not be lowered.
      std::optional<RustValue> bound = e.lookup_variable(var);
      ASSERT_TRUE(bound);
      EXPECT_EQ(*bound, Uniform(var.get()->name.str(), "i64"));
    }
  }
  Emitter& e = Plain();
  // A literal is an expression but not a variable, and the refusal must come before any line is
  // written.
  auto refused = fe::tile_coordinates(e, I32(3).as<tvm::ir::Expr>(), std::vector<int64_t>{4});
  EXPECT_EQ(FailureText(refused), "Host ValueError: tile coordinate is not a TIR variable");
  EXPECT_TRUE(e.written_lines().empty());
}

TEST_F(TileCommon, IrCoordinatesAndRegionIndices) {
  Any linear = tvm_test::Var("L", "int64");
  // Here the coordinates are IR expressions and no emitter takes part. With extents {4, 1, 8} the
  // first axis has to mention its stride 8 and its extent 4, and the middle axis is an int64 zero.
  auto coordinates = tc::linear_coordinates(linear.as<tvm::ir::PrimExpr>(), std::vector<int64_t>{4, 1, 8});
  ASSERT_EQ(FailureText(coordinates), "ok");
  std::vector<std::string> texts = Reprs(coordinates.value());
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[0].find("8"), std::string::npos);
  EXPECT_NE(texts[0].find("4"), std::string::npos);
  EXPECT_EQ(texts[1], Repr(tvm_test::IntImm("int64", 0).as<tvm_ffi::ObjectRef>()));
  // An empty shape is a success with no coordinates, not a failure.
  auto none = tc::linear_coordinates(linear.as<tvm::ir::PrimExpr>(), std::vector<int64_t>{});
  ASSERT_EQ(FailureText(none), "ok");
  EXPECT_TRUE(none.value().empty());

  Any buffer = frontend_test::Buffer("A", "float32", {I32(16), I32(16)});
  Any i = tvm_test::Var("i", "int32");
  // The region starts at (i, 2) and spans [1, 8]. The unit axis takes no logical coordinate, so
  // the region has logical rank 1 and the single coordinate c belongs to the second axis, yet two
  // indices come back.
  frontend::analyze::tile_forms::TileRegion region{buffer.as<tvm::vura::BufferVar>(),
                                                   {i.as<tvm::ir::PrimExpr>(), I32(2).as<tvm::ir::PrimExpr>()},
                                                   {1, 8},
                                                   "float32",
                                                   "global"};
  const std::vector<tvm::ir::PrimExpr> one = {tvm_test::Var("c", "int64").as<tvm::ir::PrimExpr>()};
  auto indices = tc::tile_logical_region_indices(region, one);
  ASSERT_EQ(FailureText(indices), "ok");
  ASSERT_EQ(indices.value().size(), 2u);
  // Each index keeps the type of its minimum: the int64 coordinate is cast.
  for (const auto& index : indices.value()) EXPECT_EQ(frontend::analyze::prim_dtype_text(index), "int32");
  EXPECT_EQ(FailureText(tc::tile_logical_region_indices(region, {})),
            "Unsupported: Logical tile coordinate rank 0 does not match region rank 1");
  // With unit extents only, the logical rank is 0. The empty coordinate list refused above is now
  // the right one, and there is still one index for each buffer axis.
  region.extents = {1, 1};
  auto unit = tc::tile_logical_region_indices(region, {});
  ASSERT_EQ(FailureText(unit), "ok");
  EXPECT_EQ(unit.value().size(), 2u);
}

TEST_F(TileCommon, MarkerTablesMatchExactNames) {
  // The markers live in three namespaces (mem, reg and tile), so a marker cannot be built by
  // joining a fixed prefix to the dtype. A dtype outside the table gives nullopt rather than a
  // default.
  const std::pair<std::string, std::optional<std::string_view>> elements[] = {
      {"bool", "v2::mem::variant::Bool"},     {"int8", "v2::reg::variant::I8"},
      {"bfloat16", "v2::reg::variant::Bf16"}, {"float8_e4m3fn", "v2::tile::variant::E4m3"},
      {"float8_e8m0fnu", "v2::tile::variant::E8m0"}, {"float16x2", std::nullopt},
      {"float8_e5m2", std::nullopt},          {"handle", std::nullopt},
  };
  for (const auto& [dtype, marker] : elements) {
    SCOPED_TRACE(dtype);
    EXPECT_EQ(tc::v2_tile_element(dtype), marker);
  }
  // The lookup is case-sensitive: "thread" has a marker and "Thread" has none.
  const std::pair<std::string, std::optional<std::string_view>> scopes[] = {
      {"thread", "v2::tile::variant::Thread"}, {"warpgroup", "v2::tile::variant::Warpgroup<4>"},
      {"cta", "v2::tile::variant::Cta"},       {"cluster", std::nullopt},
      {"Thread", std::nullopt},
  };
  for (const auto& [scope, marker] : scopes) {
    SCOPED_TRACE(scope);
    EXPECT_EQ(tc::v2_tile_scope(scope), marker);
  }
}

TEST_F(TileCommon, FactoriesAndExplicitExpressions) {
  Emitter& e = Plain();
  using Kind = fe::NestedLoadSite::Kind;
  // A factory of none yields no site at all, while the current factory, on an emitter with no
  // nested site set, falls back to an expression site.
  EXPECT_FALSE(fe::LoadFactory::none().resolve(e));
  auto current = fe::LoadFactory::current().resolve(e);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->kind, Kind::kExpression);
  e.nested_load_site = fe::NestedLoadSite{Kind::kTileCall, 5, ""};
  current = fe::LoadFactory::current().resolve(e);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->kind, Kind::kTileCall);
  EXPECT_EQ(current->op_id, 5);
  // The tile call site set above is still in place, so this also shows that a rejecting factory
  // ignores the emitter's current site and carries its own text.
  auto rejected = fe::LoadFactory::rejected("no memory").resolve(e);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->kind, Kind::kRefused);
  EXPECT_EQ(rejected->text, "no memory");

  // A refusing site outside does not reach the explicit expression's loads.
  Any a = frontend_test::Buffer("A", "float32", {I32(8)});
  KernelPlan& plan = Plan(frontend_test::Func({a}, frontend_test::Nop()));
  Emitter& with_buffer = Make(plan);
  with_buffer.nested_load_site = fe::NestedLoadSite{Kind::kRefused, std::nullopt, "refused"};
  auto value = fe::tile_explicit_expression(with_buffer, frontend_test::Load(a, {I32(1)}).as<tvm::ir::Expr>());
  EXPECT_EQ(FailureText(value), "ok");
  // The outer site must be back once the call returns, or later loads would be handled under the
  // wrong one.
  ASSERT_TRUE(with_buffer.nested_load_site);
  EXPECT_EQ(with_buffer.nested_load_site->kind, Kind::kRefused);
}

}  // namespace
}  // namespace tile_common_test
}  // namespace emit_test
