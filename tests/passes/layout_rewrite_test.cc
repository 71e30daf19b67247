// Tile-layout rewriting through a mutator: iterators rebuilt only when a
// value comes back as another object, the host constructor called only then,
// errors stopping the walk, and the two ways of rewriting a value.
#include <string>
#include <vector>

#include "ffi/error.h"
#include "frame_fixtures.h"
#include "ir_values.h"
#include "lib_values.h"
#include "passes/frame/layout_rewrite.h"
#include "tvm/ir/literal.h"

namespace frame_test {
namespace layout_rewrite_test {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm_ffi::ObjectRef;

// Drives the tile layout rewrite through a Probe that records every expression offered to it and
// answers through on_expr. Object identity shows what was rebuilt, a Recording counts the calls to
// the host constructor, and the offered values show the order of the walk and where it stopped.
// Most tests go through InRun, which supplies the active run; this variant keeps the probe's
// overrides but rewrites values in nested runs, so it can be used without one.
const frame::MutatorType kNestedProbe{Probe::kType.overrides, nullptr, frame::ValueRewrite::kNestedRun};

// The literal `value` offered to the probe is answered by `to(value)`.
std::function<ObjectRef(const ir::Expr&)> Replace(int64_t value, std::function<ObjectRef()> to) {
  // Anything but an integer literal gives an empty optional, which never equals the value, so it
  // is returned as the same object and counts as unchanged. The captures are copies because the
  // returned function outlives this call.
  return [value, to](const ir::Expr& e) -> ObjectRef {
    std::optional<int64_t> v = e.type_index() == ir::IntImmObj::type_index()
                                   ? std::optional(static_cast<const ir::IntImmObj*>(e.get())->value_i64())
                                   : std::nullopt;
    if (v == value) return to();
    return e;
  };
}

// The cast is unchecked, so this may be used only where each offered expression is an integer
// literal, as the extents and strides in these layouts are.
std::vector<int64_t> OfferedValues(const Probe& probe) {
  std::vector<int64_t> out;
  for (const ObjectRef& e : probe.offered) {
    out.push_back(reinterpret_cast<const ir::IntImmObj*>(e.get())->value_i64());
  }
  return out;
}

// A layout rewritten inside a run of `probe`.
ObjectRef InRun(Probe& probe, const ObjectRef& layout) {
  ObjectRef out;
  // The kind that mutate_layout needs is handed out only inside the run, so the result is carried
  // out through a captured variable.
  probe.run_inside([&](Probe& p, uint32_t kind) { out = frame::mutate_layout(p, layout, kind); });
  return out;
}

using LayoutRewrite = NoLeaks;

TEST_F(LayoutRewrite, UnchangedLayoutsAndOtherKindsComeBackAsThemselves) {
  vura::TileLayout tile = tvm_lib::Tile({tvm_lib::Iter(4, 1, "m"), tvm_lib::Iter(8, 4, "m")},
                                        {tvm_lib::Iter(2, 0, "laneid")});
  ObjectRef compose = tvm_test::Node("vura.ComposeLayout", {{"per_element", Any(int64_t{1})},
                                                            {"swizzle_len", Any(int64_t{3})},
                                                            {"atom_len", Any(int64_t{3})},
                                                            {"swizzle_inner", Any(true)},
                                                            {"inner_mask", Any(int64_t{0})},
                                                            {"outer_mask", Any(int64_t{0})},
                                                            {"tile_layout", Any(tile)}})
                          .as<ObjectRef>();
  struct Case {
    const char* label;
    ObjectRef layout;
    std::vector<int64_t> offered;
  };
  // The compose layout holds the tile layout, yet nothing is offered for it: the rewrite does not
  // descend into that kind. For the tile, (4, 1) and (8, 4) from shard come before (2, 0) from
  // replica.
  const Case cases[] = {
      {"absent", ObjectRef(), {}},
      {"compose layout", compose, {}},
      {"empty tile layout", tvm_lib::Tile({}, {}), {}},
      {"tile layout", tile, {4, 1, 8, 4, 2, 0}},  // extent before stride, shard before replica
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Probe probe;
    // Started after the layouts are built, so that it counts only constructor calls made by the
    // rewrite.
    tvm_test::Recording recording({"vura.TileLayout"});
    ObjectRef out = InRun(probe, c.layout);
    EXPECT_TRUE(out.same_as(c.layout));
    EXPECT_EQ(OfferedValues(probe), c.offered);
    EXPECT_EQ(recording.count(), 0);
  }
}

TEST_F(LayoutRewrite, OnlyTheChangedIteratorIsNew) {
  // The value 5 occurs once, as the stride of r1, so the replacement below touches exactly one
  // field of one iterator.
  vura::Iter s0 = tvm_lib::Iter(4, 1, "m"), r0 = tvm_lib::Iter(2, 0, "laneid"),
             r1 = tvm_lib::Iter(8, 5, "warpid");
  vura::TileLayout tile = tvm_lib::Tile({s0}, {r0, r1}, {{"m", tvm_lib::I("int32", 1)}});
  Probe probe;
  probe.on_expr = Replace(5, [] { return tvm_lib::I("int32", 5); });  // equal, but another object
  tvm_test::Recording recording({"vura.TileLayout"});
  ObjectRef out = InRun(probe, tile);
  ASSERT_FALSE(out.same_as(tile));
  ASSERT_EQ(recording.count(), 1);
  // The constructor receives shard, replica and offset in that order. Iterators that did not
  // change must arrive as the original objects.
  tvm_ffi::Array args = recording.args(0);
  tvm_ffi::Array shard = args[0].as<tvm_ffi::Array>(), replica = args[1].as<tvm_ffi::Array>();
  ASSERT_EQ(shard.size(), 1);
  ASSERT_EQ(replica.size(), 2);
  EXPECT_TRUE(Same(s0, Any(shard[0])));
  EXPECT_TRUE(Same(r0, Any(replica[0])));
  vura::Iter changed = replica[1].as<vura::Iter>();
  EXPECT_FALSE(changed.same_as(r1));
  // Within the rebuilt iterator only the stride is new; extent and axis are still the old objects.
  EXPECT_TRUE(changed->extent.same_as(r1->extent));
  EXPECT_FALSE(changed->stride.same_as(r1->stride));
  EXPECT_TRUE(changed->axis.same_as(r1->axis));
  EXPECT_TRUE(Same(tile.offset(), Any(args[2])));
}

TEST_F(LayoutRewrite, TheFirstErrorStopsTheWalkAndBuildsNothing) {
  // The second iterator is there to show the stop: its 8 and 4 must never be offered once the
  // first iterator has failed.
  vura::TileLayout tile = tvm_lib::Tile({tvm_lib::Iter(4, 3, "m"), tvm_lib::Iter(8, 4, "m")});
  // A null function means that the value is left unchanged.
  struct Case {
    const char* label;
    std::function<ObjectRef()> extent_4;
    std::function<ObjectRef()> stride_3;
    std::string error;
    std::vector<int64_t> offered;
  };
  // A failing extent leaves only 4 offered, since its stride is never reached. A bad stride is
  // noticed after 4 and 3. The last case answers with a real expression, a buffer variable, which
  // is still refused because its type is not primitive.
  const Case cases[] = {
      {"extent fails", [] () -> ObjectRef { throw tvm_ffi::Error("ValueError", "no extent"); }, nullptr,
       "ValueError: no extent", {4}},
      {"stride is no expression", nullptr, [] { return tvm_lib::PointerTyped()->ty; },
       "TypeError: Cannot convert from type `ir.PointerType` to `TypedExpr<ir.PrimType>`", {4, 3}},
      {"stride is not primitive", nullptr, [] { return ObjectRef(tvm_lib::BufferVar()); },
       "TypeError: Cannot convert from type `ir.Var` to `TypedExpr<ir.PrimType>`", {4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Probe probe;
    probe.on_expr = [&](const ir::Expr& e) -> ObjectRef {
      auto value = static_cast<const ir::IntImmObj*>(e.get())->value_i64();
      if (value == 4 && c.extent_4) return c.extent_4();
      if (value == 3 && c.stride_3) return c.stride_3();
      return e;
    };
    tvm_test::Recording recording({"vura.TileLayout"});
    EXPECT_EQ(tvm_test::ErrorOf([&] { InRun(probe, tile); }), c.error);
    EXPECT_EQ(OfferedValues(probe), c.offered);
    EXPECT_EQ(recording.count(), 0);
  }
}

TEST_F(LayoutRewrite, TheHostConstructorsRefusalIsTheAnswer) {
  vura::TileLayout tile = tvm_lib::Tile({tvm_lib::Iter(4, 1, "m")});
  Probe probe;
  // The extent has to change from 4 to 6, because an unchanged layout never reaches the
  // constructor and its wrong answer would go unseen.
  probe.on_expr = Replace(4, [] { return tvm_lib::I("int32", 6); });
  EXPECT_EQ(tvm_test::ErrorWithWrongKind("vura.TileLayout", [&] { InRun(probe, tile); }),
            "TypeError: Cannot convert from type `ffi.String` to `vura.TileLayout`");
}

TEST_F(LayoutRewrite, NestedRunsNeedNoActiveRunAndSeeNoOuterRecords) {
  vura::Iter iter = tvm_lib::Iter(4, 1, "m");
  Probe nested(kNestedProbe);
  nested.on_expr = Replace(4, [] { return tvm_lib::I("int32", 16); });
  // The result is a new iterator with extent 16 in place of 4, while the untouched stride stays
  // the same object.
  vura::Iter out = frame::mutate_layout_iter(nested, 0, iter);  // no run active
  EXPECT_EQ(static_cast<const ir::IntImmObj*>(out->extent.get())->value_i64(), 16);
  EXPECT_TRUE(out->stride.same_as(iter->stride));

  // The in-run form needs the active run.
  Probe in_run;
  // The default probe rewrites values within the current run, so the same call with no run active
  // throws.
  EXPECT_EQ(tvm_test::ErrorOf([&] { frame::mutate_layout_iter(in_run, 0, iter); }),
            "RuntimeError: structural mutator helper called outside structural_mutate");
}

}  // namespace
}  // namespace layout_rewrite_test
}  // namespace frame_test
