// Layouts, axes and iterators: what reaches the host, what comes back, and
// the early stop of the thread-axis search.
#include <gtest/gtest.h>

#include <string>

#include "ir_values.h"
#include "tvm/ir/narrow.h"

namespace layout_test {
namespace {

using namespace tvm_lib;
using tvm::vura::Axis;
using tvm::vura::ComposeLayout;
using tvm::vura::Layout;
using tvm::vura::TileLayout;

// The cast is unchecked, so the argument must be an integer literal. The tests below therefore
// depend on the host folding its results, for example 16 + 32 into the single literal 48.
int64_t Value(const Expr& e) { return static_cast<const tvm::ir::IntImmObj*>(e.get())->value_i64(); }

TEST(Axes, LookupByName) {
  Axis m = Axis::get("m");
  // Asking twice for one name must give the same object, which is what lets axes be compared with
  // same_as.
  EXPECT_TRUE(m.same_as(Axis::get("m")));
  EXPECT_EQ(m.name(), "m");
  EXPECT_TRUE(m.is_memory_axis());
  EXPECT_FALSE(m.is_thread_axis());
  EXPECT_TRUE(Axis::get("laneid").is_thread_axis());
  EXPECT_EQ(tvm_test::ErrorOf([] { Axis::get("no_such_axis"); }),
            "TypeError: Cannot convert from type `None` to `vura.Axis`");

  // Names of up to 7 bytes go inline, longer ones as string objects.
  tvm_test::Recording rec({"vura.AxisGet"});
  Axis::get("TLane");
  // The call reaches the host and is recorded before its None answer fails to convert, so the
  // count below is 2. ErrorOf is here only to swallow that error.
  tvm_test::ErrorOf([] { Axis::get("no_such_axis"); });
  ASSERT_EQ(rec.count(), 2);
  EXPECT_EQ(rec.args(0)[0].type_index(), kTVMFFISmallStr);
  EXPECT_EQ(rec.args(1)[0].type_index(), kTVMFFIStr);
}

TEST(Iterators, ExtentAndStrideMustBePrimitive) {
  struct Case {
    const char* name;
    Expr extent, stride;
    std::string expected_error;
  };
  // In the pointer row both operands are wrong and the message names the extent, so this also
  // fixes the order of the checks.
  const Case cases[] = {
      {"integers", I("int32", 4), I("int64", 2), ""},
      {"float stride", V("int32", "n"), F("float32", 0.5), ""},
      {"pointer extent", PointerTyped(), PointerTyped(), "TypeError: layout iterator extent must have a primitive type"},
      {"untyped stride", I("int32", 4), Untyped(), "TypeError: layout iterator stride must have a primitive type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = tvm_test::ErrorOf([&] {
      tvm::vura::Iter it = tvm::vura::Iter::new_(c.extent, c.stride, Axis::get("m"));
      EXPECT_TRUE(it->extent.same_as(c.extent));
      EXPECT_TRUE(it->stride.same_as(c.stride));
    });
    EXPECT_EQ(error, c.expected_error);
  }
}

TEST(TileLayouts, BuiltByTheHostAndReadByName) {
  // On `m`, the iterator of extent 8 and stride 1 covers 0 to 7, and the one of extent 4 and
  // stride 8 repeats that four times, giving 32 places side by side. The offset of 16 adds to the
  // span but not to the size.
  TileLayout layout = Tile({Iter(4, 8, "m"), Iter(8, 1, "m")}, {Iter(2, 1, "warpid")}, {{"m", I("int32", 16)}});
  EXPECT_EQ(layout.shard().size(), 2);
  EXPECT_TRUE(layout.shard()[0]->axis.same_as(Axis::get("m")));
  EXPECT_EQ(layout.replica().size(), 1);
  EXPECT_EQ(layout.offset().size(), 1);
  EXPECT_EQ(Value(layout.get_size(std::nullopt)), 32);
  EXPECT_EQ(Value(layout.get_span("m")), 16 + 32);

  auto at = layout.apply_linear(tvm_ffi::AnyView(I("int64", 9)).as<tvm::ir::PrimExpr>());
  // Index 9 splits into 1 on the outer iterator and 1 on the inner one, so 1 * 8 + 1 * 1 = 9, and
  // the offset makes it 25.
  EXPECT_EQ(Value(*at.get(tvm_ffi::String("m"))), 16 + 9);

  Layout canonical = layout.canonicalize();
  EXPECT_EQ(canonical.type_key(), "vura.TileLayout");
  // The outer stride, 8, equals the inner extent, so both can become one iterator of extent 32 and
  // stride 1.
  EXPECT_EQ(tvm::ir::narrow<TileLayout>(canonical).shard().size(), 1);  // the two fused

  EXPECT_EQ(tvm_test::ErrorWithWrongKind("vura.TileLayout", [] { Tile({}); }),
            "TypeError: Cannot convert from type `ffi.String` to `vura.TileLayout`");
}

TEST(TileLayouts, AxisNameArgument) {
  TileLayout layout = Tile({Iter(4, 1, "m")});
  tvm_test::Recording rec({"vura.LayoutGetSize", "vura.LayoutGetSpan"});
  layout.get_size(std::nullopt);
  layout.get_span("m");
  ASSERT_EQ(rec.count(), 2);
  // Argument 1 is the axis name; no name travels as None, not as an empty string.
  EXPECT_TRUE(rec.args(0)[1].is_none());
  EXPECT_EQ(rec.args(1)[1].type_index(), kTVMFFISmallStr);
  EXPECT_EQ(rec.args(1)[1].as<tvm_ffi::String>(), "m");
}

TEST(TileLayouts, ThreadAxisSearchStopsAtTheFirst) {
  struct Case {
    const char* name;
    TileLayout layout;
    bool expected;
    // How many axes are asked about before the search ends. It goes through shard, replica and
    // then offset: in the offset row, `m` is asked about once in each and `tx` is the fourth and
    // last. A layout without a thread axis costs one call for each entry.
    int64_t host_calls;
  };
  const Case cases[] = {
      {"empty", Tile({}), false, 0},
      {"first shard iterator", Tile({Iter(32, 1, "laneid"), Iter(4, 1, "m")}, {Iter(2, 1, "m")}, {{"warpid", I("int32", 0)}}), true, 1},
      {"replica", Tile({Iter(4, 1, "m"), Iter(4, 4, "m")}, {Iter(4, 1, "wgid"), Iter(2, 1, "m")}), true, 3},
      {"only in the offset", Tile({Iter(4, 1, "m")}, {Iter(2, 1, "m")}, {{"m", I("int32", 0)}, {"tx", I("int32", 0)}}), true, 4},
      {"memory only", Tile({Iter(4, 1, "m")}, {}, {{"m", I("int32", 0)}}), false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recording for each row, so that the count covers a single search.
    tvm_test::Recording rec({"vura.AxisIsThreadAxis"});
    EXPECT_EQ(c.layout.has_thread_axis(), c.expected);
    EXPECT_EQ(rec.count(), c.host_calls);
  }
  EXPECT_TRUE(Tile({Iter(128, 1, "P"), Iter(512, 1, "F")}).is_trainium());
  EXPECT_FALSE(Tile({Iter(128, 1, "m")}).is_trainium());
}

TEST(ComposeLayouts, IntegerFieldsNarrowTo32Bits) {
  // The host takes these fields as 64-bit integers, so a value too wide for the library can still
  // be stored in a node.
  auto compose = [](int64_t swizzle_len) {
    return tvm_test::Node("vura.ComposeLayout", {{"per_element", tvm_test::Any(int64_t{8})},
                                                 {"swizzle_len", tvm_test::Any(swizzle_len)},
                                                 {"atom_len", tvm_test::Any(int64_t{3})},
                                                 {"swizzle_inner", tvm_test::Any(true)},
                                                 {"inner_mask", tvm_test::Any(int64_t{7})},
                                                 {"outer_mask", tvm_test::Any(int64_t{-1})},
                                                 {"tile_layout", tvm_test::Any(Tile({Iter(64, 1, "m")}))}})
        .as<ComposeLayout>();
  };
  struct Case {
    int64_t value;
    std::string expected_error;
  };
  // The two ends of the signed 32-bit range, then the first value beyond each.
  const Case cases[] = {
      {2147483647LL, ""},
      {-2147483648LL, ""},
      {2147483648LL, "TypeError: ComposeLayout.swizzle_len does not fit the native int width"},
      {-2147483649LL, "TypeError: ComposeLayout.swizzle_len does not fit the native int width"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Outside ErrorOf on purpose: building must succeed even for 2147483648, and the error may
    // come only when the field is read.
    ComposeLayout layout = compose(c.value);
    // For a value that does not fit, the reader throws before the inner comparison takes place.
    EXPECT_EQ(tvm_test::ErrorOf([&] { EXPECT_EQ(layout.swizzle_len(), c.value); }), c.expected_error);
  }
  ComposeLayout layout = compose(3);
  EXPECT_EQ(layout.per_element(), 8);
  EXPECT_EQ(layout.outer_mask(), -1);
  EXPECT_TRUE(layout.swizzle_inner());
  EXPECT_EQ(layout.tile_layout().shard().size(), 1);
  // A composed layout is a layout: measured through its tile layout.
  EXPECT_EQ(Value(static_cast<const Layout&>(layout).get_span(std::nullopt)), 64);
  EXPECT_EQ(tvm_test::ErrorOf([&] { layout.integer_field("no_such_field"); }),
            "TypeError: Cannot find reflected field `no_such_field` in type `vura.ComposeLayout`");
}

TEST(Layouts, CanonicalFormMustBeALayout) {
  // Only the canonicalize function is switched to the wrong kind, so building the layout inside
  // the lambda still works and the error belongs to the second call.
  EXPECT_EQ(tvm_test::ErrorWithWrongKind("vura.LayoutCanonicalize", [] { Tile({Iter(4, 1, "m")}).canonicalize(); }),
            "TypeError: Cannot convert from type `ffi.String` to `vura.Layout`");
}

}  // namespace
}  // namespace layout_test
