// The execution-context algebra: filters by binding and by axis, modulo and
// selector narrowing, and the split by scope, as tables of contexts and the
// narrowed context each gives (or "nothing").
#include "passes/tile/exec_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tile_fixtures.h"

namespace exec_context_test {
namespace {

using passes::tile::ActiveSet;
using passes::tile::AxisRange;
using passes::tile::ExecContext;
using namespace tile_test;  // NOLINT: the tile tests' vocabulary

// Prints each axis as name=(count,start,step) in the set's own order, so the expected strings also
// fix the order of the axes. For example, (4,1,2) stands for the values 1, 3, 5 and 7.
std::string Describe(const ActiveSet& axes) {
  std::string out;
  for (const auto& [name, range] : axes) {
    if (!out.empty()) out += " ";
    // A range with plain integers prints as bare numbers. Otherwise its three parts are printed as
    // expressions, which the selector test relies on because its start is known at run time alone.
    if (std::optional<AxisRange::Integers> v = range.integers()) {
      out += name + "=(" + std::to_string(v->count) + "," + std::to_string(v->start) + "," +
             std::to_string(v->step) + ")";
    } else {
      out += name + "=(" + Repr(Any(range.count)) + "," + Repr(Any(range.start)) + "," +
             Repr(Any(range.step)) + ")";
    }
  }
  return out;
}

// An empty result prints as "nothing", so a table can hold refusals and narrowed contexts as
// strings alike.
std::string Describe(const std::optional<ExecContext>& ctx) {
  return ctx ? Describe(ctx->axes()) : "nothing";
}

// lanes 32, `warps` warps, 8 CTAs as "cta_id".
ExecContext Entry(int64_t warps = 4) { return ExecContext::at_kernel_entry(32, warps, 8, {}); }

// Puts one axis into a chosen state before the call under test. The result of with is dereferenced
// directly, so the range must be one that it accepts.
ExecContext WithAxis(const ExecContext& ctx, std::string_view name, int64_t count, int64_t start,
                     int64_t step) {
  return *ctx.with(name, AxisRange::integer(count, start, step));
}

struct Case {
  const char* name;
  // Held as a function so that the narrowing runs inside ExpectCases, under the trace that names
  // the case.
  std::function<std::optional<ExecContext>()> narrow;
  std::string expected;
};

void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(c.narrow()), c.expected);
  }
}

class ExecContextTest : public TileDispatchTest {};

TEST_F(ExecContextTest, KernelEntry) {
  EXPECT_EQ(Describe(Entry()), "laneid=(32,0,1) warpid=(4,0,1) cta_id=(8,0,1)");
  // The extra axes bx and by, 2 times 3 for the 6 CTAs, appear in place of cta_id.
  EXPECT_EQ(Describe(ExecContext::at_kernel_entry(32, 2, 6, {{"bx", 2}, {"by", 3}})),
            "laneid=(32,0,1) warpid=(2,0,1) bx=(2,0,1) by=(3,0,1)");
}

TEST_F(ExecContextTest, FiltersByBinding) {
  const std::string fresh = "laneid=(32,0,1) warpid=(4,0,1) cta_id=(8,0,1)";
  // Eight warps form two warpgroups of four, warps 0 to 3 and 4 to 7. Several cases below start
  // from this one context, each narrowing it afresh.
  const ExecContext eight_warps = Entry(8);
  // Bounds are half open and are clipped to the axis, so CTAs [7, 9) of 8 leave CTA 7. Thread
  // numbers within a CTA run through 32 lanes per warp: [32, 96) is warps 1 and 2, and [40, 50) is
  // lanes 8 to 17 of warp 1. [16, 48) takes half of warp 0 and half of warp 1, which no single
  // lane range times warp range can express, so it gives nothing. Six warps are no whole number of
  // warpgroups, so that filter gives nothing too.
  ExpectCases({
      {"lanes [4, 8)", [] { return Entry().with_filter(kThreadInWarp, 4, 8); },
       "laneid=(4,4,1) warpid=(4,0,1) cta_id=(8,0,1)"},
      {"lanes [40, 50)", [] { return Entry().with_filter(kThreadInWarp, 40, 50); }, "nothing"},
      {"lanes open below",
       [] { return Entry().with_filter(kThreadInWarp, -(int64_t{1} << 61), 3); },
       "laneid=(3,0,1) warpid=(4,0,1) cta_id=(8,0,1)"},
      {"CTA [32, 96)", [] { return Entry().with_filter(kThreadInCta, 32, 96); },
       "laneid=(32,0,1) warpid=(2,1,1) cta_id=(8,0,1)"},
      {"CTA [40, 50)", [] { return Entry().with_filter(kThreadInCta, 40, 50); },
       "laneid=(10,8,1) warpid=(1,1,1) cta_id=(8,0,1)"},
      {"CTA [16, 48) cuts two warps", [] { return Entry().with_filter(kThreadInCta, 16, 48); },
       "nothing"},
      {"warpgroup, two groups, [0, 32)",
       [&] { return eight_warps.with_filter(kThreadInWarpgroup, 0, 32); }, "nothing"},
      {"warpgroup, two groups, [0, 128)",
       [&] { return eight_warps.with_filter(kThreadInWarpgroup, 0, 128); },
       "laneid=(32,0,1) warpid=(8,0,1) cta_id=(8,0,1)"},
      {"warpgroup, one group, [32, 64)",
       [] { return Entry().with_filter(kThreadInWarpgroup, 32, 64); },
       "laneid=(32,0,1) warpid=(1,1,1) cta_id=(8,0,1)"},
      {"warpgroup, the second group, [0, 32)",
       [&] {
         // Narrowing to warps 4 to 7 first leaves a single warpgroup. Threads [0, 32) then count
         // from the start of that group and select warp 4, whereas the same filter over both
         // groups gives nothing.
         return WithAxis(eight_warps, "warpid", 4, 4, 1).with_filter(kThreadInWarpgroup, 0, 32);
       },
       "laneid=(32,0,1) warpid=(1,4,1) cta_id=(8,0,1)"},
      {"warps [1, 3)", [] { return Entry().with_filter(kWarpInCta, 1, 3); },
       "laneid=(32,0,1) warpid=(2,1,1) cta_id=(8,0,1)"},
      {"warpgroups [1, 2) of two", [&] { return eight_warps.with_filter(kWarpgroupInCta, 1, 2); },
       "laneid=(32,0,1) warpid=(4,4,1) cta_id=(8,0,1)"},
      {"warpgroups of 6 warps", [] { return Entry(6).with_filter(kWarpgroupInCta, 0, 1); },
       "nothing"},
      {"warp in warpgroup [1, 3) of warps 4..7",
       [&] { return WithAxis(eight_warps, "warpid", 4, 4, 1).with_filter(kWarpInWarpgroup, 1, 3); },
       "laneid=(32,0,1) warpid=(2,5,1) cta_id=(8,0,1)"},
      {"warp in warpgroup across groups",
       [&] { return eight_warps.with_filter(kWarpInWarpgroup, 0, 1); }, "nothing"},
      {"CTAs [2, 5)", [] { return Entry().with_filter(kCtaInKernel, 2, 5); },
       "laneid=(32,0,1) warpid=(4,0,1) cta_id=(3,2,1)"},
      {"CTAs in cluster [7, 9)", [] { return Entry().with_filter(kCtaInCluster, 7, 9); },
       "laneid=(32,0,1) warpid=(4,0,1) cta_id=(1,7,1)"},
      {"cluster in kernel", [] { return Entry().with_filter(kClusterInKernel, 0, 1); }, "nothing"},
      {"CTA pair", [] { return Entry().with_filter(kCtaPairInCluster, 0, 1); }, "nothing"},
      {"unknown binding", [] { return Entry().with_filter(12, 0, 1); }, "nothing"},
      {"a range beyond 64 bits",
       [] {
         // The distance from this start to the lower bound 5 is 2^63 + 4, one that a signed 64-bit
         // integer cannot hold. The filter has to answer with nothing.
         return WithAxis(Entry(), "laneid", 2, INT64_MIN + 1, 1).with_filter(kThreadInWarp, 5, 9);
       },
       "nothing"},
  });
  EXPECT_EQ(Describe(Entry()), fresh);
}

TEST_F(ExecContextTest, AnEmptyIntervalNarrowsNothing) {
  for (int32_t binding = 0; binding <= 9; ++binding) {
    SCOPED_TRACE(binding);
    // Both an empty interval (4, 4) and a reversed one (5, 4) must be refused, whatever the
    // binding.
    EXPECT_FALSE(Entry().with_filter(binding, 4, 4));
    EXPECT_FALSE(Entry().with_filter(binding, 5, 4));
  }
  for (const char* axis : {"laneid", "warpid", "cta_id"}) {
    SCOPED_TRACE(axis);
    EXPECT_FALSE(Entry().with_axis_filter(axis, 3, 3));
  }
  EXPECT_FALSE(Entry().with_axis_filter("bx", 0, 1)) << "a missing axis";
}

TEST_F(ExecContextTest, ModuloNarrowing) {
  const ExecContext base = ExecContext::at_kernel_entry(32, 4, 1, {{"bx", 8}, {"by", 2}});
  // The result is the part of the axis progression that has the wanted residue. (5,3,3) is 3, 6,
  // 9, 12, 15, and 9 alone is 1 modulo 4; the new step 12 is the least common multiple of 3 and 4.
  // (4,0,2) holds even values, so residue 1 leaves nothing. Residues are first brought into range:
  // -2 and 7 both mean 1 modulo 3, which keeps 1, 4 and 7.
  ExpectCases({
      {"(8,0,1) mod 2 = 1", [&] { return base.with_axis_modulo("bx", 2, 1); },
       "laneid=(32,0,1) warpid=(4,0,1) bx=(4,1,2) by=(2,0,1)"},
      {"(4,0,2) mod 2 = 1",
       [&] { return WithAxis(base, "bx", 4, 0, 2).with_axis_modulo("bx", 2, 1); }, "nothing"},
      {"(5,3,3) mod 4 = 1",
       [&] { return WithAxis(base, "bx", 5, 3, 3).with_axis_modulo("bx", 4, 1); },
       "laneid=(32,0,1) warpid=(4,0,1) bx=(1,9,12) by=(2,0,1)"},
      {"a negative residue", [&] { return base.with_axis_modulo("bx", 3, -2); },
       "laneid=(32,0,1) warpid=(4,0,1) bx=(3,1,3) by=(2,0,1)"},
      {"a residue past the divisor", [&] { return base.with_axis_modulo("bx", 3, 7); },
       "laneid=(32,0,1) warpid=(4,0,1) bx=(3,1,3) by=(2,0,1)"},
      {"no value left", [&] { return WithAxis(base, "bx", 2, 0, 1).with_axis_modulo("bx", 4, 3); },
       "nothing"},
      {"divisor 0", [&] { return base.with_axis_modulo("bx", 0, 0); }, "nothing"},
      {"a missing axis", [&] { return base.with_axis_modulo("cta_id", 2, 0); }, "nothing"},
  });
}

TEST_F(ExecContextTest, SelectorMakesTheLaneOneChosenAtRunTime) {
  Any lane = Var("lane");
  Any chosen = CallOp("vura.selector", {lane, I32(1)});
  // The lane axis shrinks to count 1 with the selector expression as its start, while the other
  // axes keep their integer ranges.
  EXPECT_EQ(Describe(Entry().with_selector(kThreadInWarp, chosen.as<tvm::ir::PrimExpr>())),
            "laneid=(int64(1),vura.selector(lane, 1),int64(1)) warpid=(4,0,1) cta_id=(8,0,1)");
  // The same expression is refused for the warp binding.
  EXPECT_FALSE(Entry().with_selector(kWarpInCta, chosen.as<tvm::ir::PrimExpr>()));
}

TEST_F(ExecContextTest, SplitsByScope) {
  const ExecContext ctx = Entry();
  struct SplitCase {
    int32_t scope;
    std::string inter, intra;
  };
  // The inter axes tell the instances of a scope apart and the intra axes lie within one instance,
  // so each axis moves from one side to the other as the scope gets smaller. The warpgroup scope
  // cuts through warpid itself and replaces it by wgid and wid_in_wg; four warps give the single
  // group 0 with members 0 to 3.
  const SplitCase cases[] = {
      {kClusterScope, "", "laneid=(32,0,1) warpid=(4,0,1) cta_id=(8,0,1)"},
      {kCtaScope, "cta_id=(8,0,1)", "laneid=(32,0,1) warpid=(4,0,1)"},
      {kWarpgroupScope, "wgid=(1,0,1) cta_id=(8,0,1)", "laneid=(32,0,1) wid_in_wg=(4,0,1)"},
      {kWarpScope, "warpid=(4,0,1) cta_id=(8,0,1)", "laneid=(32,0,1)"},
      {kThreadScope, "laneid=(32,0,1) warpid=(4,0,1) cta_id=(8,0,1)", ""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.scope);
    std::optional<passes::tile::ExecSplit> split = ctx.split(c.scope);
    // Stops the test here on an empty split, since the next lines dereference it.
    ASSERT_TRUE(split);
    EXPECT_EQ(Describe(split->inter_axes), c.inter);
    EXPECT_EQ(Describe(split->intra_axes), c.intra);
  }
  EXPECT_FALSE(ctx.split(7));
  // Warps 2 to 7 are half of group 0 and all of group 1. The two groups would need different
  // wid_in_wg ranges, so there is no split.
  EXPECT_FALSE(WithAxis(ctx, "warpid", 6, 2, 1).split(kWarpgroupScope))
      << "warps of two warpgroups in part";
  // Warps 5 and 6 both lie in group 1, at places 1 and 2 of it, which gives wgid=(1,1,1) and
  // wid_in_wg=(2,1,1). A part of one group can therefore be split.
  std::optional<passes::tile::ExecSplit> within =
      WithAxis(ctx, "warpid", 2, 5, 1).split(kWarpgroupScope);
  ASSERT_TRUE(within);
  EXPECT_EQ(Describe(within->inter_axes), "wgid=(1,1,1) cta_id=(8,0,1)");
  EXPECT_EQ(Describe(within->intra_axes), "laneid=(32,0,1) wid_in_wg=(2,1,1)");
}

TEST_F(ExecContextTest, ExtraCtaAxesReplaceTheFlatOne) {
  const ExecContext ctx = ExecContext::at_kernel_entry(32, 4, 6, {{"cbx", 2}, {"cby", 3}});
  // With cbx and cby given there is no cta_id axis, so filters on the flat CTA number have nothing
  // to narrow and are refused.
  EXPECT_FALSE(ctx.with_filter(kCtaInKernel, 0, 1));
  EXPECT_FALSE(ctx.with_filter(kCtaInCluster, 0, 1));
  std::optional<passes::tile::ExecSplit> split = ctx.split(kCtaScope);
  ASSERT_TRUE(split);
  EXPECT_EQ(Describe(split->inter_axes), "cbx=(2,0,1) cby=(3,0,1)");
  // A named axis can still be filtered on its own: [1, 2) keeps cby at 1 and leaves cbx whole.
  EXPECT_EQ(Describe(*ctx.with_axis_filter("cby", 1, 2)),
            "laneid=(32,0,1) warpid=(4,0,1) cbx=(2,0,1) cby=(1,1,1)");
}

}  // namespace
}  // namespace exec_context_test
