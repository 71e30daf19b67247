// Tile-primitive argument values, ranges, optional expression arrays,
// buffer regions and the identity test of arrays.
#include <string>
#include <vector>

#include "defaults_fixtures.h"
#include "lib_values.h"

namespace defaults_test {
namespace value_defaults_test {
namespace {

namespace ir = tvm::ir;
using tvm_ffi::Array;

using ValueDefaults = NoLeaks;

// Runs one value per row through mutate_tile_value and checks three things: whether it reports a
// change, which object comes back, and what was offered to the mutator on the way. Results are
// compared by identity, so an equal copy of an unchanged value would fail.
TEST_F(ValueDefaults, TileValuesGoToTheMutatorByTheirKind) {
  const Any buffer = tvm_test::BufferVar("A", "int32", "global");
  const Any region = Region(buffer, {Range(Int(1), Int(2))});
  const Any scalar = tvm_test::Var("x", "int32");
  const Any pointer = tvm_test::Node("ir.Var", {{"ty", tvm_test::PointerType("int32", "global")}, {"name", Any("p")}});
  const Any stmt = Eval(1);
  const Any literal = Int(7);
  const Any map = Config({{Any("k"), literal}});
  struct Case {
    const char* label;
    Any value;
    Any to;  // what the mutator answers for `value`, when set
    // What the mutator must have been shown, in order: the type key for most nodes, the number
    // itself for an integer literal, as in "7".
    std::vector<std::string> offered;
    // The expected error text; empty when the call must succeed.
    std::string error = "";
  };
  // The first five rows expect no offer at all, so those values pass straight through. A replaced
  // buffer variable is held to two conditions with different errors: a constant is refused for not
  // being a Var, and a scalar variable for being a Var whose type is not a buffer type. The rows
  // with errors still list an offer, because the answer can be judged only after the mutator has
  // given it.
  const Case cases[] = {
      {"an integer", Any(int64_t{5}), Any(), {}},
      {"a small string", Any("s"), Any(), {}},
      {"a map, its values not visited", map, Any(), {}},
      {"a pointer variable", pointer, Any(), {}},
      {"a string literal (not primitive)", Str("s"), Any(), {}},
      {"a primitive variable", scalar, Int(3), {"ir.Var"}},
      {"a region", region, Region(buffer, {}), {"ir.TensorRegion"}},
      {"a buffer variable", buffer, tvm_test::BufferVar("B", "int32", "global"), {"ir.Var"}},
      {"a statement", stmt, Eval(2), {"vura.Evaluate"}},
      {"a region to an expression", region, Int(3), {"ir.TensorRegion"},
       "ValueError: mutating a TensorRegion must return a TensorRegion"},
      {"a buffer variable to a constant", buffer, Int(3), {"ir.Var"},
       "ValueError: mutating a buffer variable must return a Var"},
      {"a buffer variable to a scalar", buffer, scalar, {"ir.Var"},
       "TypeError: Cannot convert from type `ir.Var` to `TypedVar<vura.BufferType>`"},
      {"a primitive expression to a statement", literal, Eval(2), {"7"},
       "TypeError: Cannot convert from type `vura.Evaluate` to `TypedExpr<ir.PrimType>`"},
      {"a statement to an expression", stmt, Int(2), {"vura.Evaluate"},
       "TypeError: Cannot convert from type `ir.IntImm` to `vura.Stmt`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Swapper swapper;
    // Rows with no replacement leave the swapper empty, so the value must come back as the same
    // object with `changed` false.
    if (!c.to.is_none()) swapper.swap(c.value, c.to);
    std::string error = ErrorOf([&] {
      swapper.run_inside([&](uint32_t kind) {
        defaults::Rewritten<Any> out = defaults::mutate_tile_value(swapper, c.value.view(), kind);
        // Reached only when the call returns. In the rows with an error it throws first, and the
        // message and the offers are checked below instead.
        EXPECT_EQ(out.changed, !c.to.is_none());
        EXPECT_TRUE(Same(out.value, c.to.is_none() ? c.value : c.to));
      });
    });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(Offered(swapper), c.offered);
  }
}

TEST_F(ValueDefaults, ArraysOfTileValuesAreRebuiltOnlyAlongAChange) {
  const Any deep = Int(3);
  const Any inner = tvm_test::Array({Int(2), deep});
  const Any untouched = tvm_test::Array({Int(4)});
  // The tree is [1, [2, 3], [4], "s"] and only the 3 is swapped, for 30. The change must therefore
  // rebuild the inner array holding it and the outer array, while 1, [4] and "s" are carried over
  // as they were.
  const Any outer = tvm_test::Array({Int(1), inner, untouched, Any("s")});
  Swapper swapper;
  swapper.swap(deep, Int(30));
  swapper.run_inside([&](uint32_t kind) {
    defaults::Rewritten<Array> out = defaults::mutate_tile_values(swapper, outer.as<Array>(), kind);
    ASSERT_TRUE(out.changed);
    Any new_outer(out.value);
    EXPECT_FALSE(Same(new_outer, outer));
    EXPECT_TRUE(Same(ElementOf(new_outer, 0), ElementOf(outer, 0)));
    EXPECT_FALSE(Same(ElementOf(new_outer, 1), inner));
    EXPECT_TRUE(Same(ElementOf(new_outer, 2), untouched));
    EXPECT_TRUE(Same(ElementOf(new_outer, 3), ElementOf(outer, 3)));
    EXPECT_EQ(Describe(ElementOf(ElementOf(new_outer, 1), 1).view()), "30");

    // The swapper still has its swap, but [4] does not contain the swapped literal, so the very
    // same array must come back.
    defaults::Rewritten<Array> same = defaults::mutate_tile_values(swapper, untouched.as<Array>(), kind);
    EXPECT_FALSE(same.changed);
    EXPECT_TRUE(Same(same.value, untouched));
  });

  // The third of five fails: the fourth and fifth are never offered.
  const Any third = Int(13);
  Swapper failing;
  // A statement cannot stand where a primitive expression is wanted, so the third element is
  // offered and its answer is then refused.
  failing.swap(third, Eval(0));
  const Any five = tvm_test::Array({Int(11), Int(12), third, Int(14), Int(15)});
  EXPECT_EQ(ErrorOf([&] {
              failing.run_inside([&](uint32_t kind) { defaults::mutate_tile_values(failing, five.as<Array>(), kind); });
            }),
            "TypeError: Cannot convert from type `vura.Evaluate` to `TypedExpr<ir.PrimType>`");
  EXPECT_EQ(Offered(failing), (std::vector<std::string>{"11", "12", "13"}));
}

TEST_F(ValueDefaults, RangesAndRegionsAreRebuiltOnlyWhenAPartChanged) {
  const Any min = Int(1), extent = Int(2);
  const Any range = Range(min, extent);
  const Any buffer = tvm_test::BufferVar("A", "int32", "global");
  const Any other_buffer = tvm_test::BufferVar("B", "int32", "global");
  const Any region = Region(buffer, {range});
  Swapper swapper;
  swapper.run_inside([&](uint32_t kind) {
    // With no swaps set, both the range and the region must come back as the objects that went in,
    // not as equal copies.
    const auto as_range = range.as<ir::Range>();
    EXPECT_TRUE(Same(defaults::mutate_range(swapper, as_range, kind), range));
    EXPECT_TRUE(Same(defaults::mutate_buffer_region_with_buffer(swapper, region.as<ir::TensorRegion>(),
                                                                buffer.as<tvm::vura::BufferVar>(), kind),
                     region));
    // Another buffer, the same ranges: a new region holding the same range.
    ir::TensorRegion moved = defaults::mutate_buffer_region_with_buffer(
        swapper, region.as<ir::TensorRegion>(), other_buffer.as<tvm::vura::BufferVar>(), kind);
    EXPECT_FALSE(Same(moved, region));
    EXPECT_TRUE(Same(moved->buffer, other_buffer));
    // The new region takes over the old one's type object, even though its buffer is a different
    // variable.
    EXPECT_TRUE(Same(moved->ty, FieldOf(region, "ty")));
    EXPECT_TRUE(Same(moved->region[0], range));
  });

  // Only the extent changes, from 2 to 5. The new range keeps the old minimum by identity and
  // carries no span.
  Swapper extent_only;
  extent_only.swap(extent, Int(5));
  extent_only.run_inside([&](uint32_t kind) {
    ir::Range out = defaults::mutate_range(extent_only, range.as<ir::Range>(), kind);
    EXPECT_TRUE(Same(out->min, min));
    EXPECT_EQ(Describe(AnyView(out->extent)), "5");
    EXPECT_FALSE(out->span.has_value());
  });

  // The replacement is a variable, but one with a buffer type, so it does not qualify as a
  // primitive expression. The minimum is handled first, and its failure ends the rebuild.
  Swapper min_to_buffer;
  min_to_buffer.swap(min, buffer);
  EXPECT_EQ(ErrorOf([&] {
              min_to_buffer.run_inside(
                  [&](uint32_t kind) { defaults::mutate_range(min_to_buffer, range.as<ir::Range>(), kind); });
            }),
            "TypeError: Cannot convert from type `ir.Var` to `TypedExpr<ir.PrimType>`");
  EXPECT_EQ(Offered(min_to_buffer), std::vector<std::string>{"1"});  // the extent never offered

  // A region whose own variable is no buffer variable: refused once its
  // ranges have been through the mutator.
  const Any scalar_region = Region(tvm_test::Var("x", "int32"), {range});
  // The buffer passed in is a proper one; the refusal comes from the region's own variable `x`.
  // The offers "1" and "2" are the range's minimum and extent, which shows that the ranges were
  // processed before the check.
  Swapper strict;
  EXPECT_EQ(ErrorOf([&] {
              strict.run_inside([&](uint32_t kind) {
                defaults::mutate_buffer_region_with_buffer(strict, scalar_region.as<ir::TensorRegion>(),
                                                           buffer.as<tvm::vura::BufferVar>(), kind);
              });
            }),
            "TypeError: Cannot convert from type `ir.Var` to `TypedVar<vura.BufferType>`");
  EXPECT_EQ(Offered(strict), (std::vector<std::string>{"1", "2"}));
}

TEST_F(ValueDefaults, OptionalExpressionArraysGoToTheMutatorAsOneValue) {
  const Any extents = tvm_test::Array({Int(1)});
  using Exprs = tvm_ffi::TypedArray<ir::PrimExpr>;
  Swapper swapper;
  swapper.run_inside([&](uint32_t kind) {
    // An absent array stays absent and the mutator is not consulted, so the offer list is still
    // empty.
    EXPECT_FALSE(defaults::mutate_optional_prim_exprs(swapper, std::nullopt, kind).has_value());
    EXPECT_TRUE(swapper.offered.empty());
    auto same = defaults::mutate_optional_prim_exprs(swapper, extents.as<Exprs>(), kind);
    EXPECT_TRUE(Same(*same, extents));
  });
  // The array is offered first as a whole and its element afterwards. Only the second call
  // contributes, since the absent array offered nothing.
  EXPECT_EQ(Offered(swapper), (std::vector<std::string>{"ffi.Array", "1"}));

  Swapper to_literal;
  // Since the array goes to the mutator as one value, it can be swapped as a whole. The answer
  // must still be an array of primitive expressions, so a lone literal is refused.
  to_literal.swap(extents, Int(1));
  EXPECT_EQ(ErrorOf([&] {
              to_literal.run_inside(
                  [&](uint32_t kind) { defaults::mutate_optional_prim_exprs(to_literal, extents.as<Exprs>(), kind); });
            }),
            "TypeError: Cannot convert from type `ir.IntImm` to `Array<TypedExpr<ir.PrimType>>`");
}

TEST_F(ValueDefaults, ArraysAreTheSameWhenTheyHoldTheSameObjects) {
  const Any a = Int(1), b = Int(2);
  struct Case {
    const char* label;
    Array lhs, rhs;
    bool same;
  };
  // Objects count as the same only by identity: two separate literals of 1 differ, while the
  // second row's two arrays match because they hold the same `a` and `b`. Plain integers and short
  // strings have no identity and are compared by value. In the row [a, b] against [a, a] the first
  // elements match, so the difference is found only at the second.
  const Case cases[] = {
      {"two empty arrays", Array(), Array(), true},
      {"one array with itself", Array{a, b}, Array{a, b}, true},
      {"empty and not", Array(), Array{a}, false},
      {"equal but distinct elements", Array{Int(1)}, Array{Int(1)}, false},
      {"the last element differs", Array{a, b}, Array{a, a}, false},
      {"plain values compared by value", Array{Any(int64_t{3}), Any("s")}, Array{Any(int64_t{3}), Any("s")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(defaults::array_same_as(c.lhs, c.rhs), c.same);
  }
}

}  // namespace
}  // namespace value_defaults_test
}  // namespace defaults_test
