// The test host's layout model, buffer functions and purity rule, called as
// the library calls them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "talvex_testhost/build.h"

namespace layout_model_test {
namespace {

using ffi_host::Any;
using ffi_host::CallGlobal;
namespace b = testhost::build;

// The empty string stands for "no error". The purity cases rely on this, where an empty expected
// text marks a pure function.
std::string ErrorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const ffi_host::Error& e) {
    return e.kind() + ": " + e.message();
  }
  return "";
}

// An unknown name gives None instead of an error, so a misspelt axis shows up later, where the
// iterator is used.
Any Axis(std::string_view name) { return CallGlobal("vura.AxisGet", {Any::Str(name)}); }

// One iterator of a layout: its coordinate times `stride` is what it adds to the position on
// `axis`. With stride 8, coordinate 3 adds 24.
Any Iter(Any extent, Any stride, std::string_view axis) {
  return b::Node("vura.Iter", {{"extent", extent}, {"stride", stride}, {"axis", Axis(axis)}});
}
// Builds int32 literals on purpose: the model answers in int64, so the tests also cover the
// widening.
Any Iter(int64_t extent, int64_t stride, std::string_view axis) {
  return Iter(b::IntImm("int32", extent), b::IntImm("int32", stride), axis);
}

// `shard` iterators split the elements, outermost first; `replica` iterators repeat them; `offset`
// maps an axis to its starting position. Parts of the wrong kind make this call throw.
Any Tile(std::vector<Any> shard, std::vector<Any> replica = {}, std::vector<std::pair<Any, Any>> offset = {}) {
  return CallGlobal("vura.TileLayout", {b::Array(std::move(shard)), b::Array(std::move(replica)), b::Map(std::move(offset))});
}

// Also checks that the answer is a 64-bit literal, whatever the width of the layout's own numbers.
// The checks do not stop the test.
int64_t Int(const Any& e) {
  EXPECT_EQ(b::KeyOf(e), "ir.IntImm");
  EXPECT_EQ(b::Field(b::Field(e, "ty"), "dtype").as_dtype().bits, 64);
  return b::Field(e, "value").as_int();
}

// A map of axis name to literal position.
std::map<std::string, int64_t> Positions(const Any& map) {
  // An ordered map makes comparisons independent of the order in which the host map yields its
  // items.
  std::map<std::string, int64_t> out;
  for (const auto& [k, v] : ffi_host::MapItems(map.as_obj())) out[std::string(k.as_str())] = Int(v);
  return out;
}

// A None axis asks about the layout as a whole, a string about one axis.
Any Size(const Any& layout, Any axis) { return CallGlobal("vura.LayoutGetSize", {layout, axis}); }
Any Span(const Any& layout, Any axis) { return CallGlobal("vura.LayoutGetSpan", {layout, axis}); }

TEST(LayoutModel, Axes) {
  EXPECT_EQ(Axis("m").as_obj(), Axis("m").as_obj());
  EXPECT_TRUE(Axis("nowhere").is_none());
  struct Case {
    const char* name;
    bool thread, memory;
  };
  // Each of these axes is on exactly one side, thread or memory, and both predicates are asked so
  // that neither can be true for everything.
  const Case cases[] = {{"m", false, true}, {"TCol", false, true}, {"P", false, true}, {"laneid", true, false}, {"cta_id", true, false},
                        {"wid_in_wg", true, false}, {"tid_in_wg", true, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(CallGlobal("vura.AxisIsThreadAxis", {Axis(c.name)}).as_bool(), c.thread) << c.name;
    EXPECT_EQ(CallGlobal("vura.AxisIsMemoryAxis", {Axis(c.name)}).as_bool(), c.memory) << c.name;
  }
  // Axis objects of unknown names exist (a JSON graph may name one), but
  // the model cannot classify them.
  Any stray = CallGlobal("ffi.FromJSONGraphString",
                         {CallGlobal("ffi.ToJSONGraphString", {b::Node("vura.Axis", {{"name", Any::Str("q")}}), Any()})});
  EXPECT_EQ(ErrorOf([&] { CallGlobal("vura.AxisIsThreadAxis", {stray}); }), "ValueError: unknown axis `q`");
}

TEST(LayoutModel, SizesAndSpans) {
  // 4 x 8 elements, rows 8 apart, kept twice across warps, from element 16.
  Any layout = Tile({Iter(4, 8, "m"), Iter(8, 1, "m")}, {Iter(2, 1, "warpid")}, {{Axis("m"), b::IntImm("int32", 16)}});
  // The size counts distinct elements, 4 * 8 = 32. Replicas do not add to it, so `warpid`, which
  // has no shard iterator, has size 1 below.
  EXPECT_EQ(Int(Size(layout, Any())), 32);
  EXPECT_EQ(Int(Size(layout, Any::Str("m"))), 32);
  EXPECT_EQ(Int(Size(layout, Any::Str("warpid"))), 1);
  // The last element lies at 16 + 3 * 8 + 7 = 47, and the span is one more, 48. An offset thus
  // widens the span though it leaves the size alone.
  EXPECT_EQ(Int(Span(layout, Any::Str("m"))), 16 + 32);  // from position 0
  // Replicas do count here: two copies with stride 1 reach (2 - 1) * 1 + 1 = 2.
  EXPECT_EQ(Int(Span(layout, Any::Str("warpid"))), 2);
  EXPECT_EQ(Int(Span(layout, Any())), 48);  // memory axes only

  // Padded rows: 4 rows of 8 elements 10 apart span 38 elements.
  Any padded = Tile({Iter(4, 10, "TLane"), Iter(8, 1, "TCol")});
  // The two iterators lie on different axes, so each is measured alone: (4 - 1) * 10 + 1 = 31 for
  // `TLane` and 8 for `TCol`. The span of the whole layout is the product of the two.
  EXPECT_EQ(Int(Span(padded, Any::Str("TLane"))), 31);
  EXPECT_EQ(Int(Span(padded, Any())), 31 * 8);

  // Symbolic extents give expressions.
  Any n = b::Var("n", "int32");
  Any symbolic = Tile({Iter(n, b::IntImm("int32", 1), "m")});
  Any size = Size(symbolic, Any());
  // The answer is just the int32 extent cast to int64, around the same variable object, with no
  // multiplication by one.
  EXPECT_EQ(b::KeyOf(size), "prim.Cast");
  EXPECT_EQ(b::Field(size, "value").as_obj(), n.as_obj());
}

TEST(LayoutModel, Coordinates) {
  Any layout = Tile({Iter(4, 8, "m"), Iter(8, 1, "m")}, {Iter(2, 1, "warpid")}, {{Axis("m"), b::IntImm("int32", 16)}});
  using P = std::map<std::string, int64_t>;
  // One coordinate per shard iterator: 16 + 1 * 8 + 2 * 1 = 26. The replica axis takes no
  // coordinate and reports its first copy, 0.
  EXPECT_EQ(Positions(CallGlobal("vura.LayoutApply", {layout, b::Array({b::IntImm("int32", 1), b::IntImm("int32", 2)})})),
            (P{{"m", 26}, {"warpid", 0}}));
  // A single coordinate for two iterators is read as a linear index: 9 splits into 9 / 8 = 1 and 9
  // % 8 = 1, so the position is 16 + 8 + 1 = 25.
  EXPECT_EQ(Positions(CallGlobal("vura.LayoutApply", {layout, b::Array({b::IntImm("int64", 9)})})),
            (P{{"m", 25}, {"warpid", 0}}));
  // The last of the 32 elements splits into 3 and 7, giving 16 + 24 + 7 = 47, one less than the
  // span of 48.
  EXPECT_EQ(Positions(CallGlobal("vura.LayoutApplyLinear", {layout, b::IntImm("int64", 31)})),
            (P{{"m", 47}, {"warpid", 0}}));
  // The shape need not match the iterators, only their element count: 2 * 16 = 32. Coordinates (1,
  // 3) make the linear index 19, which splits into 2 and 3.
  Any shape = b::Array({b::IntImm("int32", 2), b::IntImm("int32", 16)});
  EXPECT_EQ(Positions(CallGlobal("vura.LayoutApplyWithShape",
                                 {layout, b::Array({b::IntImm("int32", 1), b::IntImm("int32", 3)}), shape})),
            (P{{"m", 16 + 2 * 8 + 3}, {"warpid", 0}}));

  EXPECT_EQ(ErrorOf([&] { CallGlobal("vura.LayoutApply", {layout, b::Array({})}); }),
            "ValueError: vura.LayoutApply takes 2 coordinates or one linear index, not 0");
  // 30 elements cannot index a layout of 32, and this is refused even though the coordinate 0
  // would be in range of both.
  EXPECT_EQ(ErrorOf([&] {
              CallGlobal("vura.LayoutApplyWithShape",
                         {layout, b::Array({b::IntImm("int32", 0)}), b::Array({b::IntImm("int32", 30)})});
            }),
            "ValueError: vura.LayoutApplyWithShape: a shape of 30 elements for a layout of 32");
  // The kind of the coordinate is checked although the layout would accept a single one as a
  // linear index.
  EXPECT_EQ(ErrorOf([&] { CallGlobal("vura.LayoutApply", {layout, b::Array({b::FloatImm("float32", 1.0)})}); }),
            "TypeError: layout coordinate must be a scalar integer expression");
  // The outermost coordinate takes what is left of the index, yet the
  // division by its extent is still checked.
  Any empty = Tile({Iter(0, 1, "m")});
  EXPECT_EQ(ErrorOf([&] { CallGlobal("vura.LayoutApplyLinear", {empty, b::IntImm("int64", 5)}); }),
            "ZeroDivisionError: layout index division by zero");
  // The zero extent is a literal, so the error comes while the expression is being built, even
  // with an unknown index.
  EXPECT_EQ(ErrorOf([&] { CallGlobal("vura.LayoutApplyLinear", {empty, b::Var("j", "int64")}); }),
            "ZeroDivisionError: layout index division by zero");

  // A symbolic index: m = 16 + (i // 8) * 8 + i % 8, in int64.
  Any i = b::Var("i", "int64");
  // The result is keyed by axis name as a string. The dereference relies on `m` being present,
  // which it is as the layout has iterators on it.
  Any m = *ffi_host::MapGet(CallGlobal("vura.LayoutApplyLinear", {layout, i}).as_obj(), Any::Str("m"));
  EXPECT_EQ(b::KeyOf(m), "prim.Add");
  EXPECT_EQ(b::KeyOf(b::Field(m, "rhs")), "prim.FloorMod");
  // `i` is int64 already, so it appears bare, with no cast around it.
  EXPECT_EQ(b::Field(b::Field(m, "rhs"), "lhs").as_obj(), i.as_obj());
}

// Symbolic answers are ordinary nodes: structurally what the generic
// constructor makes of the same expression.
TEST(LayoutModel, SymbolicAnswersAreOrdinaryNodes) {
  // An int32 index and an int64 extent, so both widths meet in one set of cases: the narrow one
  // has to appear under a cast to int64.
  Any i = b::Var("i", "int32");
  Any n = b::Var("n", "int64");
  auto i64 = [](int64_t v) { return b::IntImm("int64", v); };
  // Spells out the int64 result type of each node, as structural equality compares types along
  // with operands.
  auto node = [](const char* key, Any lhs, Any rhs) {
    return b::Node(key, {{"ty", b::PrimType("int64")}, {"lhs", lhs}, {"rhs", rhs}});
  };
  Any wide_i = b::Node("prim.Cast", {{"ty", b::PrimType("int64")}, {"value", i}});
  Any layout = Tile({Iter(4, 8, "m"), Iter(8, 1, "m")}, {}, {{Axis("m"), b::IntImm("int32", 16)}});
  Any symbolic = Tile({Iter(n, b::IntImm("int32", 2), "m")});
  struct Case {
    const char* label;
    Any answer;
    Any expected;
  };
  // The linear case shows what is left out: the outermost iterator divides without a remainder,
  // and the stride of 1 is not multiplied. In the second case 8 cannot be compared with the
  // symbolic `n`, so the shape is accepted; with one iterator and no offset, only the stride of 2
  // remains.
  const Case cases[] = {
      {"linear index", CallGlobal("vura.LayoutApplyLinear", {layout, wide_i}),
       node("prim.Add", node("prim.Add", i64(16), node("prim.Mul", node("prim.FloorDiv", wide_i, i64(8)), i64(8))),
            node("prim.FloorMod", wide_i, i64(8)))},
      {"shape of a symbolic extent",
       CallGlobal("vura.LayoutApplyWithShape", {symbolic, b::Array({i}), b::Array({b::IntImm("int32", 8)})}),
       node("prim.Mul", wide_i, i64(2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Any m = *ffi_host::MapGet(c.answer.as_obj(), Any::Str("m"));
    // Free variables are not mapped here, so both sides must hold the same variable objects.
    EXPECT_TRUE(CallGlobal("ffi.StructuralEqual", {m, c.expected, Any::Bool(false), Any::Bool(false)}).as_bool())
        << CallGlobal("ffi.ReprPrint", {m}).as_str();
  }
}

TEST(LayoutModel, CanonicalForm) {
  // Holds one instance of each simplification: a shard iterator and a replica of extent 1, two
  // iterators that join up, and a zero offset. The `laneid` parts must survive, as they lie on
  // another axis and have a nonzero offset.
  Any layout = Tile({Iter(1, 64, "m"), Iter(4, 8, "m"), Iter(8, 1, "m"), Iter(2, 1, "laneid")}, {Iter(1, 1, "warpid")},
                    {{Axis("m"), b::IntImm("int32", 0)}, {Axis("laneid"), b::IntImm("int32", 1)}});
  Any canonical = CallGlobal("vura.LayoutCanonicalize", {layout});
  // The iterators fuse because the outer stride 8 equals the inner extent times its stride, 8 * 1,
  // giving extent 32. The product is an int64 literal, while the stride keeps the inner iterator's
  // int32; the comparison is sensitive to both.
  Any expected = Tile({Iter(b::IntImm("int64", 32), b::IntImm("int32", 1), "m"), Iter(2, 1, "laneid")}, {},
                      {{Axis("laneid"), b::IntImm("int32", 1)}});
  EXPECT_TRUE(CallGlobal("ffi.StructuralEqual", {canonical, expected, Any::Bool(true), Any::Bool(false)}).as_bool());
  // Not contiguous: kept apart.
  Any gapped = Tile({Iter(4, 16, "m"), Iter(8, 1, "m")});
  // The outer stride is 16 while the inner iterator covers 8, so joining them would lose the gap.
  Any kept = CallGlobal("vura.LayoutCanonicalize", {gapped});
  EXPECT_EQ(ffi_host::ArraySize(b::Field(kept, "shard").as_obj()), 2);
}

TEST(LayoutModel, TrainiumLayouts) {
  struct Case {
    const char* name;
    Any layout;
    bool expected;
  };
  // The rule needs a partition iterator and tolerates free iterators and a bank offset, but not an
  // ordinary memory axis. An empty layout fails for lack of a partition.
  const Case cases[] = {
      {"partition and free", Tile({Iter(128, 1, "P"), Iter(512, 1, "F")}), true},
      {"with banks", Tile({Iter(128, 1, "P")}, {}, {{Axis("Bank"), b::IntImm("int32", 2)}}), true},
      {"no partition", Tile({Iter(512, 1, "F")}), false},
      {"plain memory too", Tile({Iter(128, 1, "P"), Iter(4, 1, "m")}), false},
      {"empty", Tile({}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CallGlobal("vura.TileLayoutIsTrainium", {c.layout}).as_bool(), c.expected) << c.name;
  }
}

// Wraps a tile layout with swizzle settings that stay fixed, so that two results differ only in
// their inner layout.
Any Compose(Any tile) {
  return b::Node("vura.ComposeLayout", {{"per_element", Any::Int(8)},
                                        {"swizzle_len", Any::Int(3)},
                                        {"atom_len", Any::Int(3)},
                                        {"swizzle_inner", Any::Bool(true)},
                                        {"inner_mask", Any::Int(7)},
                                        {"outer_mask", Any::Int(56)},
                                        {"tile_layout", tile}});
}

// Like Compose, but with the three swizzle numbers chosen by the caller and both masks at zero.
Any Swizzled(Any tile, int64_t per_element, int64_t swizzle_len, int64_t atom_len) {
  return b::Node("vura.ComposeLayout", {{"per_element", Any::Int(per_element)},
                                        {"swizzle_len", Any::Int(swizzle_len)},
                                        {"atom_len", Any::Int(atom_len)},
                                        {"swizzle_inner", Any::Bool(true)},
                                        {"inner_mask", Any::Int(0)},
                                        {"outer_mask", Any::Int(0)},
                                        {"tile_layout", tile}});
}

TEST(LayoutModel, ComposedAndBareLayouts) {
  Any composed = Compose(Tile({Iter(1, 1, "m"), Iter(64, 1, "m")}));
  EXPECT_EQ(Int(Size(composed, Any())), 64);
  // The 64 positions are not moved by this swizzle, so the span equals the size.
  EXPECT_EQ(Int(Span(composed, Any::Str("m"))), 64);  // below the first swizzled bit
  Any canonical = CallGlobal("vura.LayoutCanonicalize", {composed});
  // Canonicalizing reaches into the wrapped tile layout, where the extent 1 iterator disappears,
  // and keeps the swizzle fields as they were.
  EXPECT_TRUE(CallGlobal("ffi.StructuralEqual",
                         {canonical, Compose(Tile({Iter(64, 1, "m")})), Any::Bool(true), Any::Bool(false)})
                  .as_bool());

  Any bare = b::Node("vura.Layout", {});
  // A layout of the base type has nothing to simplify and comes back as the same object, whereas
  // measuring or applying it is an error.
  EXPECT_EQ(CallGlobal("vura.LayoutCanonicalize", {bare}).as_obj(), bare.as_obj());
  EXPECT_EQ(ErrorOf([&] { Size(bare, Any()); }), "ValueError: vura.LayoutGetSize does not measure a `vura.Layout`");
  EXPECT_EQ(ErrorOf([&] { CallGlobal("vura.LayoutApply", {bare, b::Array({b::IntImm("int32", 0)})}); }),
            "ValueError: vura.LayoutApply does not apply a `vura.Layout`");
}

TEST(LayoutModel, Swizzles) {
  // x ^ ((x >> 2) & 3): 4 <-> 5, 6 -> 7, 8 -> 10, ...
  Any seven = Swizzled(Tile({Iter(7, 1, "m")}), 0, 2, 2);
  using P = std::map<std::string, int64_t>;
  // 6 >> 2 is 1, and 6 ^ 1 is 7. The three ways of applying a layout all end in the same swizzle,
  // so each is tried once.
  EXPECT_EQ(Positions(CallGlobal("vura.LayoutApplyLinear", {seven, b::IntImm("int64", 6)})), (P{{"m", 7}}));
  // 4 >> 2 is 1, so 4 moves to 5.
  EXPECT_EQ(Positions(CallGlobal("vura.LayoutApply", {seven, b::Array({b::IntImm("int32", 4)})})), (P{{"m", 5}}));
  EXPECT_EQ(Positions(CallGlobal("vura.LayoutApplyWithShape",
                                 {seven, b::Array({b::IntImm("int32", 0)}), b::Array({b::IntImm("int32", 7)})})),
            (P{{"m", 0}}));
  // A swizzle moves elements without adding any, so the size stays 7 while the span grows to 8.
  EXPECT_EQ(Int(Size(seven, Any())), 7);
  EXPECT_EQ(Int(Span(seven, Any::Str("m"))), 8);  // 6 lands on 7
  EXPECT_EQ(Int(Span(seven, Any())), 8);
  // Positions 4 and 5 trade places, so the highest one in use is still 5 and the span stays 6.
  EXPECT_EQ(Int(Span(Swizzled(Tile({Iter(6, 1, "m")}), 0, 2, 2), Any())), 6);
  // Within each block of four the swizzle only permutes, for example 12 to 15 and 15 to 12, so 16
  // full positions keep a span of 16.
  EXPECT_EQ(Int(Span(Swizzled(Tile({Iter(16, 1, "m")}), 0, 2, 2), Any())), 16);

  // A symbolic position is swizzled by bitwise nodes.
  Any i = b::Var("i", "int64");
  Any m = *ffi_host::MapGet(CallGlobal("vura.LayoutApplyLinear", {seven, i}).as_obj(), Any::Str("m"));
  // The left operand is the plain position, so the xor is the outermost node and nothing is folded
  // into `i`.
  EXPECT_EQ(b::KeyOf(m), "prim.BitwiseXor");
  EXPECT_EQ(b::Field(m, "lhs").as_obj(), i.as_obj());

  Any symbolic = Swizzled(Tile({Iter(b::Var("n", "int32"), b::IntImm("int32", 1), "m")}), 0, 2, 2);
  // The highest swizzled position depends on the number of elements, as the spans of 6 and 7
  // elements above show, so no answer can be given for an unknown `n`.
  EXPECT_EQ(ErrorOf([&] { Span(symbolic, Any::Str("m")); }),
            "ValueError: vura.LayoutGetSpan cannot bound the swizzle of a symbolic span");
  EXPECT_EQ(ErrorOf([&] { Span(Swizzled(Tile({Iter(8, 1, "m")}), 20, 3, 3), Any()); }),
            "ValueError: composed layout swizzle (per_element=20, swizzle_len=3, atom_len=3) is outside the "
            "model's range");
}

TEST(LayoutModel, ZeroIndexOfAnyRank) {
  // An extent of 0 would make any division of an index fail, so this layout shows that a zero
  // index takes a path without division.
  Any layout = Tile({Iter(0, 1, "m")}, {}, {{Axis("m"), b::IntImm("int32", 3)}});
  Any zeros = b::Array({b::IntImm("int32", 0), b::IntImm("int32", 0)});
  // Two coordinates for one iterator are accepted because both are literal zeros: the answer is
  // the offset itself, 3.
  EXPECT_EQ(Positions(CallGlobal("vura.LayoutApply", {layout, zeros})), (std::map<std::string, int64_t>{{"m", 3}}));
  Any mixed = b::Array({b::IntImm("int32", 0), b::IntImm("int32", 1)});
  // One nonzero coordinate is enough to bring back the usual rule on the number of coordinates,
  // and it is reported before any division by the zero extent.
  EXPECT_EQ(ErrorOf([&] { CallGlobal("vura.LayoutApply", {layout, mixed}); }),
            "ValueError: vura.LayoutApply takes 1 coordinates or one linear index, not 2");
}

TEST(LayoutModel, TrivialTileLayouts) {
  struct Case {
    const char* name;
    Any layout;
    bool expected;
  };
  // Trivial means that the canonical form is at most one memory iterator of stride 1, with no
  // offset and no replica. The rows of 4 by 8 pass because they fuse into a run of 32; with a
  // stride of 16 they cannot.
  const Case cases[] = {
      {"one contiguous run", Tile({Iter(64, 1, "m")}), true},
      {"fuses into one run", Tile({Iter(4, 8, "m"), Iter(8, 1, "m")}), true},
      {"no iterators", Tile({}), true},
      {"strided", Tile({Iter(64, 2, "m")}), false},
      {"gapped rows", Tile({Iter(4, 16, "m"), Iter(8, 1, "m")}), false},
      {"offset", Tile({Iter(64, 1, "m")}, {}, {{Axis("m"), b::IntImm("int32", 1)}}), false},
      {"replicated", Tile({Iter(64, 1, "m")}, {Iter(2, 1, "warpid")}), false},
      {"on threads", Tile({Iter(32, 1, "laneid")}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CallGlobal("vura.TileLayoutIsTrivial", {c.layout}).as_bool(), c.expected) << c.name;
  }
}

TEST(LayoutModel, ConstructorChecksItsParts) {
  // The parts are checked as the layout is built, so the error comes from Tile itself and not from
  // a later query. The three checks cover an iterator, an offset key and an offset value.
  EXPECT_EQ(ErrorOf([] { Tile({b::IntImm("int32", 1)}); }),
            "TypeError: tile layout shard iterators must be `vura.Iter`, not `ir.IntImm`");
  EXPECT_EQ(ErrorOf([] { Tile({}, {}, {{Any::Str("m"), b::IntImm("int32", 0)}}); }),
            "TypeError: tile layout offsets must be keyed by `vura.Axis`, not `ffi.String`");
  EXPECT_EQ(ErrorOf([] { Tile({}, {}, {{Axis("m"), b::Node("ir.Type", {})}}); }),
            "TypeError: tile layout offset must be an expression, not `ir.Type`");
}

// A 4 by 8 buffer whose rows start 10 elements apart, beginning at element 5. Its type is built
// field by field so that strides and offset can differ from the row-major default.
Any StridedBuffer() {
  Any type = b::Node("vura.BufferType", {{"dtype", b::PrimType("float16")},
                                         {"scope", Any::Str("shared")},
                                         {"shape", b::Array({b::IntImm("int32", 4), b::IntImm("int32", 8)})},
                                         {"strides", b::Array({b::IntImm("int32", 10), b::IntImm("int32", 1)})},
                                         {"elem_offset", b::IntImm("int32", 5)},
                                         {"data_alignment", Any::Int(64)},
                                         {"offset_factor", Any::Int(1)},
                                         {"allocated_addr", b::Array({})}});
  return b::Node("ir.Var", {{"ty", type}, {"name", Any::Str("S")}});
}

TEST(BufferFunctions, FlatteningAndOffsets) {
  Any strided = StridedBuffer();
  Any flat = CallGlobal("vura.BufferGetFlattenedBuffer", {strided});
  EXPECT_NE(flat.as_obj(), strided.as_obj());
  Any flat_type = b::Field(flat, "ty");
  Any extent = ffi_host::Any::FromView(ffi_host::ArrayAt(b::Field(flat_type, "shape").as_obj(), 0));
  // The flat extent reaches from the first to the last element, padding included: 3 * 10 + 7 * 1
  // is the last position, and one more makes 38. The offset of 5 is not counted in, as the flat
  // type keeps it in its own field.
  EXPECT_EQ(b::Field(extent, "value").as_int(), 1 + 3 * 10 + 7);
  EXPECT_EQ(b::Field(flat_type, "elem_offset").as_obj(), b::Field(b::Field(strided, "ty"), "elem_offset").as_obj());
  EXPECT_EQ(b::Field(flat, "name").as_str(), "S");

  // Row 2 contributes 2 * 10 and column 3 contributes 3 * 1; these 23 elements are added to the
  // buffer's own offset of 5, giving 28.
  Any offsets = CallGlobal("vura.BufferOffsetOf", {strided, b::Array({b::IntImm("int32", 2), b::IntImm("int32", 3)})});
  // Stops the test when the count is wrong, since element 0 is read right after.
  ASSERT_EQ(ffi_host::ArraySize(offsets.as_obj()), 1);
  // The element offset 5, then 2 * 3 + 3 * 10 + ... of the strides.
  EXPECT_EQ(b::Field(Any::FromView(ffi_host::ArrayAt(offsets.as_obj(), 0)), "value").as_int(), 5 + 23);

  // Row-major without strides; an already flat buffer is its own flat form.
  Any row_major = b::BufferVar("R", "float32", {b::IntImm("int32", 3), b::IntImm("int32", 5)}, "global");
  Any r = CallGlobal("vura.BufferOffsetOf", {row_major, b::Array({b::IntImm("int32", 2), b::IntImm("int32", 4)})});
  // The stride of a row is the inner extent, so the offset is 2 * 5 + 4 = 14.
  EXPECT_EQ(b::Field(Any::FromView(ffi_host::ArrayAt(r.as_obj(), 0)), "value").as_int(), 14);
  Any line = b::BufferVar("L", "float32", {b::IntImm("int32", 7)}, "global");
  // Returning the same object matters to callers that compare buffers by identity.
  EXPECT_EQ(CallGlobal("vura.BufferGetFlattenedBuffer", {line}).as_obj(), line.as_obj());

  EXPECT_EQ(ErrorOf([] { CallGlobal("vura.BufferData", {b::Var("x", "int32")}); }),
            "TypeError: Mismatched type on argument #0: expected a buffer variable but got a variable of type `ir.PrimType`");
  Any data = CallGlobal("vura.BufferData", {strided});
  EXPECT_EQ(b::KeyOf(b::Field(data, "ty")), "ir.PointerType");
  // Free variables are mapped here, so the check holds even if each call makes a new data
  // variable.
  EXPECT_TRUE(CallGlobal("ffi.StructuralEqual", {data, CallGlobal("vura.BufferData", {strided}), Any::Bool(true), Any::Bool(false)})
                  .as_bool());
}

TEST(Purity, WritesAndOpaqueCallsAreImpure) {
  Any buf = b::BufferVar("A", "float32", {b::IntImm("int32", 4)}, "global");
  Any x = b::Var("x", "int32");
  // Both are operator calls without arguments; what sets them apart is the operator itself, so
  // purity must be looked up per operator.
  Any op_call = b::Call("prim.call_extern", {}, b::PrimType("int32"));
  Any pure_call = b::Call("prim.exp", {}, b::PrimType("float32"));
  struct Case {
    const char* name;
    Any body;
    std::string assert_error;
  };
  // Reading memory counts as pure, writing does not. The store sits inside a loop, so the walk has
  // to go below the top statement to find it.
  const Case cases[] = {
      {"evaluations", b::Seq({b::Evaluate(x), b::Evaluate(pure_call)}), ""},
      {"a load", b::Evaluate(b::TensorLoad(buf, {x})), ""},
      {"a store", b::For(x, b::IntImm("int32", 0), b::IntImm("int32", 4),
                          b::BufferStore(buf, b::FloatImm("float32", 0), {x})),
       "ValueError: function is impure: its body holds a vura.BufferStore"},
      {"an opaque call", b::Evaluate(op_call), "ValueError: function is impure: its body holds a call of prim.call_extern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Any func = b::PrimFunc({buf, x}, c.body);
    // With false as the second argument the answer is a plain boolean; with true an impure
    // function raises an error naming what was found, and a pure one raises nothing.
    EXPECT_EQ(CallGlobal("s_tir.analysis.is_pure_function", {func, Any::Bool(false)}).as_bool(), c.assert_error.empty());
    EXPECT_EQ(ErrorOf([&] { CallGlobal("s_tir.analysis.is_pure_function", {func, Any::Bool(true)}); }), c.assert_error);
  }
}

TEST(NativeTypes, BuildersHoldWhatTheyAreGiven) {
  Any shape = CallGlobal("relax.ShapeExpr", {b::Array({b::IntImm("int64", 4), b::IntImm("int64", 8)}), Any()});
  // The rank is derived from the number of values given, here two.
  EXPECT_EQ(b::Field(b::Field(shape, "ty"), "ndim").as_int(), 2);
  // An ndim of -1 is passed along with a shape, and the type ends up with the rank of that shape,
  // 2.
  Any tensor = CallGlobal("relax.TensorType", {shape, b::PrimType("bfloat16"), Any::Int(-1), Any(), Any()});
  EXPECT_EQ(b::Field(tensor, "ndim").as_int(), 2);
  EXPECT_EQ(b::Field(tensor, "shape").as_obj(), shape.as_obj());
  Any any_type = CallGlobal("relax.AnyType", {Any()});
  Any func = CallGlobal("relax.FuncType", {b::Array({tensor, any_type}), b::PrimType("int32"), Any::Bool(true), Any()});
  EXPECT_TRUE(b::Field(func, "purity").as_bool());
  EXPECT_EQ(ffi_host::ArraySize(b::Field(func, "params").as_obj()), 2);
  // A bare integer is not an expression node, so it is refused instead of being converted to a
  // literal.
  EXPECT_EQ(ErrorOf([] { CallGlobal("relax.ShapeExpr", {b::Array({Any::Int(4)}), Any()}); }),
            "TypeError: relax.ShapeExpr values must be expressions");
}

}  // namespace
}  // namespace layout_model_test
