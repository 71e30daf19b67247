// Scope-id verification (refusals, merging, derivation, deferred extents)
// and the index expressions of each binding over the launch variables.
#include "passes/tile/scope_id.h"

#include <gtest/gtest.h>

#include <string>

#include "tile_fixtures.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"

namespace scope_id_test {
namespace {

using passes::tile::LaunchParams;
using passes::tile::ScopeIdSet;
using tvm::vura::ScopeIdDef;
using namespace tile_test;  // NOLINT: the tile tests' vocabulary

class ScopeIdTest : public TileDispatchTest {};

// Leaving out the extents makes a deferred definition, whose extent has to be derived from the
// other definitions. Preferred extents are a separate optional list.
ScopeIdDef Def(int32_t binding, std::vector<Any> vars, std::optional<std::vector<Any>> extents,
               std::optional<std::vector<Any>> preferred = std::nullopt) {
  return ScopeDef(binding, std::move(vars), std::move(extents), std::move(preferred))
      .as<ScopeIdDef>();
}
// A one-variable definition with one extent.
ScopeIdDef Def(int32_t binding, int64_t extent) {
  // The inner braces make a list of one extent. Each call also creates a new variable, so two
  // definitions of one binding never share theirs and can be matched only by the binding.
  return Def(binding, {Var("v")}, {{I32(extent)}});
}

// The verification's error, or "fused extent of BINDING: E" for each asked.
std::string Verify(const std::vector<ScopeIdDef>& defs, std::vector<int32_t> asked = {}) {
  return ErrorOf([&] {
    ScopeIdSet set = ScopeIdSet::verify(defs);
    std::string out;
    for (int32_t binding : asked) {
      std::optional<ScopeIdDef> def = set.get(binding);
      // A binding that was neither given nor derived is written as "none" and does not end the
      // report.
      out += def ? Repr(Any(def->fused_extent())) : std::string("none");
      out += ";";
    }
    throw tvm_ffi::Error("Result", out);
  });
}

TEST_F(ScopeIdTest, VerificationRefusals) {
  struct Case {
    const char* name;
    std::vector<ScopeIdDef> defs;
    std::string error;
  };
  const Any p = Var("p");
  // Two of the cases turn on numbers: 128 and 96 are different extents for one binding, and 100
  // leaves a remainder of 4 when divided by 32, so no whole number of warps fits.
  const Case cases[] = {
      {"preferred extents of another count",
       {Def(kCtaInCluster, {Var("a"), Var("b")}, {{I32(2), I32(1)}}, {{I32(4)}})},
       "ValueError: preferred ScopeIdDef extents must match the extent dimensions"},
      {"preferred extents on a thread-in-warp definition",
       {Def(kThreadInWarp, {Var("l")}, {{I32(32)}}, {{I32(32)}})},
       "ValueError: preferred extents are only valid for cluster-to-cta scope"},
      {"preferred extents on a deferred definition",
       {Def(kCtaInCluster, {Var("c")}, std::nullopt, {{I32(2)}})},
       "ValueError: preferred extents cannot be attached to a deferred ScopeIdDef"},
      {"inconsistent extents",
       {Def(kThreadInCta, 128), Def(kThreadInCta, 96)},
       "ValueError: inconsistent ScopeIdDef extents"},
      {"a deferred definition alone",
       {Def(kThreadInWarp, {Var("l")}, std::nullopt)},
       "ValueError: cannot infer the extent of a deferred ScopeIdDef"},
      {"extents that do not divide",
       {Def(kThreadInCta, 100), Def(kThreadInWarp, 32)},
       "ValueError: ScopeIdDef extents are not divisible"},
      {"a CTA pair without cluster",
       {Def(kCtaPairInCluster, 2)},
       "ValueError: cta_id_in_pair requires a cluster-to-cta ScopeIdDef in the same kernel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verify(c.defs), c.error);
  }
}

TEST_F(ScopeIdTest, MergesAndDerives) {
  // The product 4 * 32 equals 128, so the two definitions agree by value though they are written
  // differently. The merged result prints the extent of the first one.
  const Any warps = Make<tvm::prim::Mul>(I32(4), I32(32));
  EXPECT_EQ(
      Verify({Def(kThreadInCta, 128), Def(kThreadInCta, {Var("t")}, {{warps}})}, {kThreadInCta}),
      "Result: 128;");
  // Warp in CTA and thread in warp compose to thread in CTA; thread in CTA
  // over warp in CTA leaves thread in warp.
  EXPECT_EQ(Verify({Def(kWarpInCta, 8), Def(kThreadInWarp, 32)}, {kThreadInCta}),
            "Result: 8 * 32;");
  EXPECT_EQ(Verify({Def(kThreadInCta, 256), Def(kWarpInCta, 8)}, {kThreadInWarp}),
            "Result: floordiv(256, 8);");
  EXPECT_EQ(Verify({Def(kThreadInCta, 256), Def(kThreadInWarp, 32)}, {kWarpInCta}),
            "Result: floordiv(256, 32);");
}

TEST_F(ScopeIdTest, DeferredDefinitionsTakeTheDerivedExtent) {
  ScopeIdDef lane = Def(kThreadInWarp, {Var("lane")}, std::nullopt);
  // The deferred definition is verified together with two that fix its extent: 256 threads over 8
  // warps leave 32 threads in each warp.
  ScopeIdSet set = ScopeIdSet::verify({Def(kThreadInCta, 256), Def(kWarpInCta, 8), lane});
  ScopeIdDef resolved = set.resolve_deferred(lane);
  // Resolving fills in the extent but keeps the variable object, so expressions that already use
  // it still refer to the definition.
  EXPECT_TRUE(resolved->vars[0].same_as(lane->vars[0]));
  EXPECT_EQ(Repr(Any(resolved.fused_extent())), "floordiv(256, 8)");
  EXPECT_EQ(ErrorOf([&] { ScopeIdSet::verify({}).resolve_deferred(lane); }),
            "ValueError: deferred ScopeIdDef was not resolved");
}

// The variable is named after its tag, so the index expressions in the tests below print the tags
// themselves.
tvm::vura::IterVar LaunchVar(std::string_view tag, int64_t extent) {
  auto dom = tvm::ir::Range::from_min_extent_with_span(
      tvm::ir::IntImm::new_("int32", 0), tvm::ir::IntImm::new_("int32", extent), std::nullopt);
  return tvm::vura::IterVar::with_metadata(dom, Var(tag).as<tvm::ir::Var>(),
                                           tvm::vura::IterVarType{1}, tag, std::nullopt);
}

LaunchParams Params(std::vector<std::pair<std::string, int64_t>> tags) {
  LaunchParams params;
  for (const auto& [tag, extent] : tags) params.emplace(tag, LaunchVar(tag, extent));
  return params;
}

// Returns the index expressions joined by "; ", or the error text alone if resolving fails. The
// vars argument is only a count, since the definition's own variables play no part in choosing the
// expressions.
std::string Resolve(int32_t binding, size_t vars, const LaunchParams& params,
                    std::string_view target = "cuda") {
  std::string out;
  std::string error = ErrorOf([&] {
    for (const tvm::ir::PrimExpr& expr :
         passes::tile::resolve_scope_id(binding, vars, target, params)) {
      out += (out.empty() ? "" : "; ") + Repr(Any(expr));
    }
  });
  return error.empty() ? out : error;
}

TEST_F(ScopeIdTest, IndexExpressionsByBinding) {
  // The y axes of blockIdx and clusterCtaIdx are left out on purpose. A missing blockIdx.y is
  // refused, while a missing clusterCtaIdx.y gives the index 0.
  const LaunchParams launch = Params({{"blockIdx.x", 8},
                                      {"threadIdx.x", 64},
                                      {"threadIdx.y", 2},
                                      {"threadIdx.z", 2},
                                      {"clusterCtaIdx.x", 2},
                                      {"warp_id_in_cta", 1}});
  struct Case {
    const char* name;
    int32_t binding;
    size_t vars;
    std::string expected;
  };
  // With warp_id_in_cta equal to 6, the warpgroup index is 6 / 4 = 1 and the warp within it is 6
  // mod 4 = 2. The cluster indices are read from registers, so that case needs no launch variable.
  // Asking for four dimensions has two different messages, depending on the binding.
  const Case cases[] = {
      {"thread in CTA", kThreadInCta, 3, "threadIdx.x; threadIdx.y; threadIdx.z"},
      {"CTA in kernel", kCtaInKernel, 1, "blockIdx.x"},
      {"CTA in kernel, y missing", kCtaInKernel, 2,
       "ValueError: cannot find thread variable blockIdx.y"},
      {"CTA in cluster, y missing", kCtaInCluster, 2, "clusterCtaIdx.x; 0"},
      {"cluster in kernel", kClusterInKernel, 2,
       R"(vura.cuda.mov_sreg(32, "clusterid.x"); vura.cuda.mov_sreg(32, "clusterid.y"))"},
      {"cluster in kernel, four", kClusterInKernel, 4,
       "ValueError: kernel-to-cluster scope supports at most 3 dimensions"},
      {"thread in CTA, four", kThreadInCta, 4, "ValueError: scope dimensions are limited to three"},
      {"warpgroup in CTA", kWarpgroupInCta, 1, "floordiv(warp_id_in_cta, 4)"},
      {"warp in CTA", kWarpInCta, 1, "warp_id_in_cta"},
      {"warp in warpgroup", kWarpInWarpgroup, 1, "floormod(warp_id_in_cta, 4)"},
      {"two warpgroup variables", kWarpgroupInCta, 2,
       "ValueError: this ScopeIdDef binding must be one-dimensional"},
      {"CTA pair", kCtaPairInCluster, 1, "floormod(clusterCtaIdx.x, 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Resolve(c.binding, c.vars, launch), c.expected);
  }
  // The one launch variable given here is not enough: a thread's index in its warp also requires
  // warp_id_in_cta, and its absence is reported by name.
  EXPECT_EQ(Resolve(kThreadInWarp, 1, Params({{"threadIdx.x", 64}})),
            "ValueError: cannot find thread variable warp_id_in_cta");
  // This request succeeds for the default target with the same launch variables, so the refusal is
  // due to the target alone.
  EXPECT_EQ(Resolve(kThreadInCta, 1, launch, "llvm"),
            "ValueError: ScopeIdDef resolution currently requires CUDA");
}

TEST_F(ScopeIdTest, WarpIdIsBroadcastFromLaneZero) {
  // The broadcast value is threadIdx.x divided by 32 and rounded down: threads 64 to 95 all
  // compute 2. Only threadIdx.x has to be among the launch parameters for this.
  EXPECT_EQ(Repr(Any(passes::tile::compute_warp_id_in_cta(Params({{"threadIdx.x", 128}})))),
            "vura.tvm_warp_shuffle(uint32(4294967295), floordiv(threadIdx.x, 32), 0, 32, 32)");
}

}  // namespace
}  // namespace scope_id_test
