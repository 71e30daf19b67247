// The execution-context algebra: filters, modulo and selector narrowing and
// the split by scope, over constant progressions with exact 64-bit
// arithmetic (a value beyond 64 bits narrows nothing).
#include "passes/tile/exec_context.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "passes/tile/thread_hierarchy.h"
#include "support/checked_int.h"
#include "tvm/ir/literal.h"
#include "tvm/transform/utils.h"

namespace passes::tile {
namespace {

namespace checked = support::checked;
using Ints = AxisRange::Integers;
using tvm::ir::PrimExpr;
using MaybeContext = std::optional<ExecContext>;

// Every bound the context stores goes through here, so constant axes carry the same 64-bit type
// whatever the width of the value they came from.
PrimExpr int64_literal(int64_t value) {
  return PrimExpr::unchecked(tvm::ir::IntImm::from_dtype(tvm_ffi::DataType(kDLInt, 64), value));
}

// `body()`, or nothing when its arithmetic leaves 64 bits.
template <class F>
auto exactly(F&& body) -> decltype(body()) {
  // Only the overflow of checked arithmetic becomes an empty result; any other exception passes
  // through. The body must return an optional, since the empty result is converted to its return
  // type.
  try {
    return body();
  } catch (const checked::IntegerOverflow&) {
    return std::nullopt;
  }
}

// A missing axis and an axis with a symbolic bound give the same empty result, so the filters
// treat both as something they cannot narrow.
std::optional<Ints> constant_axis(const ExecContext& ctx, std::string_view name) {
  const AxisRange* range = ctx.find(name);
  if (range == nullptr) return std::nullopt;
  return range->integers();
}

// The values of `r` in [lo, hi); `r` needs a positive step.
std::optional<Ints> intersect(const Ints& r, int64_t lo, int64_t hi) {
  // Works on element numbers instead of values: `first` is the number of the first element at or
  // above lo, `end` the number after the last one below hi. For 1, 4, 7, 10, 13 and [4, 11), first
  // = ceil(3 / 3) = 1 and end = floor(9 / 3) + 1 = 4, which leaves start 4, count 3, step 3.
  const int64_t s = r.start, n = r.count, d = r.step;
  if (d <= 0) return std::nullopt;
  const int64_t first = s >= lo ? 0 : checked::ceil_div(checked::sub(lo, s), d);
  const int64_t end =
      s < hi ? std::min(
                   n, checked::add(checked::floor_div(checked::sub(checked::sub(hi, s), 1), d), 1))
             : std::min(
                   n, checked::sub(1, checked::floor_div(checked::add(checked::sub(s, hi), d), d)));
  // When the progression starts at or above hi, `end` is zero or negative, so that case ends here
  // too, as does an empty progression.
  if (first >= end) return std::nullopt;
  return Ints{checked::add(s, checked::mul(first, d)), end - first, d};
}

// Empty when the axis is missing or symbolic, its step is not positive, or no value lies in [lo,
// hi). The caller cannot tell an empty intersection from a range that could not be analysed.
MaybeContext narrow_axis(const ExecContext& ctx, std::string_view name, int64_t lo, int64_t hi) {
  std::optional<Ints> range = constant_axis(ctx, name);
  if (!range) return std::nullopt;
  std::optional<Ints> narrowed = intersect(*range, lo, hi);
  if (!narrowed) return std::nullopt;
  return ctx.with(name, AxisRange::integer(*narrowed));
}

// Outer and inner ranges of a flat index outer * 32 + inner.
struct FlatPair {
  Ints outer;
  Ints inner;
};

// The (outer, inner) ranges whose flat indices are those of (outer, inner)
// in [lo, hi), when they are a product again.
std::optional<FlatPair> narrow_flat_product(const Ints& outer, const Ints& inner, int64_t lo,
                                            int64_t hi) {
  if (outer.count <= 0 || outer.step <= 0 || inner.count <= 0 || inner.step <= 0)
    return std::nullopt;
  const int64_t ost = outer.start, on = outer.count, od = outer.step;
  const int64_t ist = inner.start, in = inner.count, id = inner.step;
  // The smallest and largest flat index of the product. Both steps are positive here, so the
  // extremes lie at the first and last elements.
  const int64_t lowest = checked::add(ist, checked::mul(kLanesPerWarp, ost));
  const int64_t highest = checked::add(
      checked::add(ist, checked::mul(kLanesPerWarp, checked::add(ost, checked::mul(od, on - 1)))),
      checked::mul(id, in - 1));
  // A filter that cuts nothing is accepted before the step test, so strided ranges survive it
  // unchanged.
  if (lowest >= lo && hi >= checked::add(highest, 1)) return FlatPair{outer, inner};
  if (od != 1 || id != 1) return std::nullopt;
  const int64_t iend = checked::add(ist, in);
  // The first outer value whose last flat index reaches lo, then the end of the outer values whose
  // first flat index is below hi. With outer 0..3, inner 0..31 and [32, 96), first = floor(0 / 32)
  // + 1 = 1 and last = ceil(96 / 32) = 3, so outer becomes 1..2.
  const int64_t first =
      std::max(ost, checked::add(checked::floor_div(checked::sub(lo, iend), kLanesPerWarp), 1));
  const int64_t last =
      std::min(checked::add(ost, on), checked::ceil_div(checked::sub(hi, ist), kLanesPerWarp));
  if (first >= last) return std::nullopt;
  // With one outer value left the inner range can be cut at both ends and the result is still a
  // product. With outer 0..3, inner 0..31 and [40, 50), only outer 1 remains, base is 32, and
  // inner becomes start 8, count 10.
  if (last == first + 1) {
    const int64_t base = checked::mul(kLanesPerWarp, first);
    const int64_t a = std::max(ist, checked::sub(lo, base));
    const int64_t b = std::min(checked::sub(hi, base), iend);
    if (a >= b) return std::nullopt;
    return FlatPair{Ints{first, 1, 1}, Ints{a, b - a, 1}};
  }
  // With several outer values left, each must keep the whole inner range. [40, 96) would cut only
  // outer 1 and leave outer 2 whole, which no pair of ranges can express, so it gives nothing.
  const bool whole_warps = checked::add(ist, checked::mul(kLanesPerWarp, first)) >= lo &&
                           hi >= checked::add(iend, checked::mul(kLanesPerWarp, last - 1));
  if (!whole_warps) return std::nullopt;
  return FlatPair{Ints{first, last - first, 1}, inner};
}

struct WarpFactors {
  Ints wid_in_wg;
  Ints wgid;
};

// "warpid" as warp-in-warpgroup times warpgroup, when it is such a product.
std::optional<WarpFactors> factor_warpid(const Ints& warp) {
  if (warp.step != 1) return std::nullopt;
  const int64_t s = warp.start, n = warp.count;
  // Whole warpgroups: every position within a group occurs in each group, so both factors are full
  // ranges and the divisions are exact.
  if (checked::floor_mod(s, kWarpsPerGroup) == 0 && checked::floor_mod(n, kWarpsPerGroup) == 0) {
    return WarpFactors{Ints{0, kWarpsPerGroup, 1}, Ints{s / kWarpsPerGroup, n / kWarpsPerGroup, 1}};
  }
  // Otherwise the warps must lie inside a single group. If groups had 4 warps, start 5 and count 2
  // would give positions 1..2 of group 1, while start 2 and count 4 would straddle two groups and
  // give nothing.
  const int64_t local = checked::floor_mod(s, kWarpsPerGroup);
  if (n > kWarpsPerGroup - local) return std::nullopt;
  return WarpFactors{Ints{local, n, 1}, Ints{checked::floor_div(s, kWarpsPerGroup), 1, 1}};
}

// Filters the flat thread index, which combines the lane and warp axes, so both must be constant.
// The index counts from the start of the CTA, or from the start of each warpgroup when
// `within_warpgroup` is set.
MaybeContext narrow_flat_thread_range(const ExecContext& ctx, int64_t lo, int64_t hi,
                                      bool within_warpgroup) {
  std::optional<Ints> lane = constant_axis(ctx, "laneid");
  std::optional<Ints> warp = constant_axis(ctx, "warpid");
  if (!lane || !warp) return std::nullopt;
  if (!within_warpgroup) {
    std::optional<FlatPair> flat = narrow_flat_product(*warp, *lane, lo, hi);
    if (!flat) return std::nullopt;
    // `with` is empty only for a missing axis, and both axes were found above, so its result can
    // be dereferenced.
    return ctx.with("laneid", AxisRange::integer(flat->inner))
        ->with("warpid", AxisRange::integer(flat->outer));
  }
  std::optional<WarpFactors> factors = factor_warpid(*warp);
  if (!factors) return std::nullopt;
  std::optional<FlatPair> flat = narrow_flat_product(factors->wid_in_wg, *lane, lo, hi);
  if (!flat) return std::nullopt;
  if (factors->wgid.count == 1) {
    // The narrowed outer range counts warps within the group; adding the group's first warp turns
    // it back into "warpid" values.
    const int64_t start =
        checked::add(checked::mul(kWarpsPerGroup, factors->wgid.start), flat->outer.start);
    return ctx.with("laneid", AxisRange::integer(flat->inner))
        ->with("warpid", AxisRange::integer(flat->outer.count, start, 1));
  }
  // Several warpgroups stay a product only when nothing is cut.
  if (flat->outer == factors->wid_in_wg && flat->inner == *lane) return ctx;
  return std::nullopt;
}

// ---------------------------------------------------------------- filters by binding
MaybeContext filter_cta(const ExecContext& ctx, int64_t lo, int64_t hi) {
  // Needs an axis named "cta_id"; a context that describes its CTAs by other axes is not narrowed.
  return narrow_axis(ctx, "cta_id", lo, hi);
}

MaybeContext filter_warpgroup_in_cta(const ExecContext& ctx, int64_t lo, int64_t hi) {
  std::optional<Ints> warp = constant_axis(ctx, "warpid");
  if (!warp || checked::floor_mod(warp->start, kWarpsPerGroup) != 0 ||
      checked::floor_mod(warp->count, kWarpsPerGroup) != 0) {
    return std::nullopt;
  }
  // The bounds count warpgroups, so the warp range is converted to groups, intersected, and scaled
  // back to warps.
  std::optional<Ints> groups =
      intersect(Ints{warp->start / kWarpsPerGroup, warp->count / kWarpsPerGroup, 1}, lo, hi);
  if (!groups) return std::nullopt;
  return ctx.with("warpid", AxisRange::integer(checked::mul(kWarpsPerGroup, groups->count),
                                               checked::mul(kWarpsPerGroup, groups->start), 1));
}

MaybeContext filter_warp_in_cta(const ExecContext& ctx, int64_t lo, int64_t hi) {
  return narrow_axis(ctx, "warpid", lo, hi);
}

MaybeContext filter_warp_in_warpgroup(const ExecContext& ctx, int64_t lo, int64_t hi) {
  std::optional<Ints> warp = constant_axis(ctx, "warpid");
  if (!warp) return std::nullopt;
  // The bounds are relative to the warpgroup, so they mean one contiguous cut only when the warps
  // stay inside one group; a range that crosses into the next group gives nothing.
  const int64_t local = checked::floor_mod(warp->start, kWarpsPerGroup);
  if (checked::add(local, warp->count) > kWarpsPerGroup) return std::nullopt;
  std::optional<Ints> narrowed = intersect(Ints{local, warp->count, 1}, lo, hi);
  if (!narrowed) return std::nullopt;
  const int64_t group_base =
      checked::mul(checked::floor_div(warp->start, kWarpsPerGroup), kWarpsPerGroup);
  return ctx.with(
      "warpid", AxisRange::integer(narrowed->count, checked::add(group_base, narrowed->start), 1));
}

MaybeContext filter_lane(const ExecContext& ctx, int64_t lo, int64_t hi) {
  return narrow_axis(ctx, "laneid", lo, hi);
}

MaybeContext filter_thread_in_cta(const ExecContext& ctx, int64_t lo, int64_t hi) {
  return narrow_flat_thread_range(ctx, lo, hi, /*within_warpgroup=*/false);
}

MaybeContext filter_thread_in_warpgroup(const ExecContext& ctx, int64_t lo, int64_t hi) {
  return narrow_flat_thread_range(ctx, lo, hi, /*within_warpgroup=*/true);
}

// Ties a binding to the function that narrows by it. The functions may throw on overflow, so they
// are called inside `exactly`.
struct FilterRow {
  int32_t binding;
  MaybeContext (*narrow)(const ExecContext& ctx, int64_t lo, int64_t hi);
};

// Bindings 0 (cluster in kernel) and 9 (CTA pair in cluster) narrow nothing.
constexpr FilterRow kFilterRows[] = {
    {kCtaInKernel, &filter_cta},
    {kCtaInCluster, &filter_cta},
    {kWarpgroupInCta, &filter_warpgroup_in_cta},
    {kWarpInCta, &filter_warp_in_cta},
    {kWarpInWarpgroup, &filter_warp_in_warpgroup},
    {kThreadInWarp, &filter_lane},
    {kThreadInCta, &filter_thread_in_cta},
    {kThreadInWarpgroup, &filter_thread_in_warpgroup},
};

// (g, x) with a * x + b * y = g for non-negative a and b.
std::pair<int64_t, int64_t> extended_gcd(int64_t a, int64_t b) {
  // The Euclidean loop keeps old_r = a * old_x + b * y for some y. The factor y is not tracked,
  // because the modular inverse needs only x.
  int64_t old_r = a, r = b, old_x = 1, x = 0;
  while (r != 0) {
    const int64_t q = old_r / r;
    old_r = std::exchange(r, old_r - q * r);
    old_x = std::exchange(x, old_x - q * x);
  }
  return {old_r, old_x};
}

// ---------------------------------------------------------------- split by scope
// Stands for the CTA axes in a split row.
constexpr std::string_view kCtaAxes = "<cta axes>";

// Which axes lie inside one instance of a scope (`intra`) and which tell instances apart
// (`inter`), in the order the split lists them.
struct SplitRow {
  int32_t scope_kind;
  std::array<std::string_view, 3> intra;  // empty names end a list
  std::array<std::string_view, 3> inter;
};

// Only the warpgroup row names "wid_in_wg" and "wgid", the two factors of "warpid"; `split`
// computes those factors for that scope alone.
constexpr SplitRow kSplitRows[] = {
    {kClusterScope, {"laneid", "warpid", kCtaAxes}, {}},
    {kCtaScope, {"laneid", "warpid"}, {kCtaAxes}},
    {kWarpgroupScope, {"laneid", "wid_in_wg"}, {"wgid", kCtaAxes}},
    {kWarpScope, {"laneid"}, {"warpid", kCtaAxes}},
    {kThreadScope, {}, {"laneid", "warpid", kCtaAxes}},
};

// "cta_id" when present, else every axis but the lane and the warp, in order.
ActiveSet cta_axes(const ActiveSet& axes) {
  ActiveSet out;
  for (const auto& axis : axes) {
    // "cta_id" replaces whatever was collected before it, so the result is either that single axis
    // or all the other CTA axes, never a mix.
    if (axis.first == "cta_id") return ActiveSet{axis};
    if (axis.first != "laneid" && axis.first != "warpid") out.push_back(axis);
  }
  return out;
}

}  // namespace

// The parameters run count, start, step, whereas `Integers` is initialised as start, count, step;
// take care when passing values from one to the other.
AxisRange AxisRange::integer(int64_t count, int64_t start, int64_t step) {
  return AxisRange{int64_literal(count), int64_literal(start), int64_literal(step)};
}

std::optional<AxisRange::Integers> AxisRange::integers() const {
  using tvm::transform::utils::int_value;
  // One symbolic component is enough to make the whole range non-constant.
  std::optional<int64_t> s = int_value(start), n = int_value(count), d = int_value(step);
  if (!s || !n || !d) return std::nullopt;
  return Integers{*s, *n, *d};
}

ExecContext ExecContext::at_kernel_entry(
    int64_t lanes, int64_t warps, int64_t ctas,
    const std::vector<std::pair<std::string, int64_t>>& extra) {
  ActiveSet axes{{"laneid", AxisRange::integer(lanes, 0, 1)},
                 {"warpid", AxisRange::integer(warps, 0, 1)}};
  for (const auto& [name, extent] : extra)
    axes.emplace_back(name, AxisRange::integer(extent, 0, 1));
  // `ctas` is used only when there are no extra axes; otherwise the extra axes describe the CTAs
  // and no "cta_id" is added here.
  if (extra.empty()) axes.emplace_back("cta_id", AxisRange::integer(ctas, 0, 1));
  return ExecContext(std::move(axes));
}

// The pointer refers into this context's own axes and must not outlive it.
const AxisRange* ExecContext::find(std::string_view name) const {
  for (const auto& axis : axes_) {
    if (axis.first == name) return &axis.second;
  }
  return nullptr;
}

std::optional<ExecContext> ExecContext::with(std::string_view name, AxisRange range) const {
  // Works on a copy, so this context is unchanged. An axis can be replaced but not added: an
  // unknown name gives an empty result.
  ActiveSet axes = axes_;
  for (auto& axis : axes) {
    if (axis.first == name) {
      axis.second = std::move(range);
      return ExecContext(std::move(axes));
    }
  }
  return std::nullopt;
}

std::optional<ExecContext> ExecContext::with_filter(int32_t binding, int64_t lo, int64_t hi) const {
  // An empty interval is rejected before any arithmetic, so the narrowing functions can rely on lo
  // < hi.
  if (lo >= hi) return std::nullopt;
  for (const FilterRow& row : kFilterRows) {
    if (row.binding == binding) return exactly([&] { return row.narrow(*this, lo, hi); });
  }
  return std::nullopt;
}

std::optional<ExecContext> ExecContext::with_axis_filter(std::string_view name, int64_t lo,
                                                         int64_t hi) const {
  if (lo >= hi) return std::nullopt;
  return exactly([&] { return narrow_axis(*this, name, lo, hi); });
}

std::optional<ExecContext> ExecContext::with_axis_modulo(std::string_view name, int64_t divisor,
                                                         int64_t residue) const {
  std::optional<Ints> range = constant_axis(*this, name);
  if (!range || divisor <= 0 || range->step <= 0) return std::nullopt;
  // Finds the element numbers k with s + d * k congruent to the residue modulo m. For 1, 3, ...,
  // 31 with divisor 6 and residue 3: g = 2, t = 2, reduced = 3, inverse = 1 and k0 = 1, which
  // gives start 3, step 6 and count floor(14 / 3) + 1 = 5, that is 3, 9, 15, 21, 27.
  return exactly([&]() -> MaybeContext {
    const int64_t s = range->start, n = range->count, d = range->step, m = divisor;
    const int64_t g = std::gcd(d, m);
    const int64_t t = checked::floor_mod(checked::sub(checked::floor_mod(residue, m), s), m);
    // d * k modulo m takes only multiples of g, so any other t has no solution.
    if (t % g != 0) return std::nullopt;
    const int64_t reduced = m / g;
    // Dividing by g makes d / g and `reduced` coprime, so the inverse exists; floor_mod brings a
    // negative coefficient into [0, reduced).
    const int64_t inverse = checked::floor_mod(extended_gcd(d / g, reduced).second, reduced);
    const int64_t k0 = checked::floor_mod(checked::mul(t / g, inverse), reduced);
    // k0 is the smallest solution, so if it lies past the last element no value matches.
    if (k0 >= n) return std::nullopt;
    return with(name,
                AxisRange::integer(checked::floor_div(n - k0 - 1, reduced) + 1,
                                   checked::add(s, checked::mul(d, k0)), checked::mul(d, reduced)));
  });
}

std::optional<ExecContext> ExecContext::with_selector(int32_t binding,
                                                      tvm::ir::PrimExpr selector) const {
  // The lane range becomes the single point `selector`, whatever it was before. Unless the
  // selector is a constant, later lane filters find no integers and narrow nothing.
  if (binding != kThreadInWarp) return std::nullopt;
  return with("laneid", AxisRange{int64_literal(1), std::move(selector), int64_literal(1)});
}

std::optional<ExecSplit> ExecContext::split(int32_t scope_kind) const {
  const AxisRange* lane = find("laneid");
  const AxisRange* warp = find("warpid");
  if (lane == nullptr || warp == nullptr) return std::nullopt;
  const SplitRow* row = nullptr;
  for (const SplitRow& candidate : kSplitRows) {
    if (candidate.scope_kind == scope_kind) row = &candidate;
  }
  if (row == nullptr) return std::nullopt;
  std::optional<WarpFactors> factors;
  if (scope_kind == kWarpgroupScope) {
    // Only this scope needs constant warps, because it must factor them; the other scopes copy the
    // lane and warp ranges as they are, symbolic or not.
    std::optional<Ints> warp_values = warp->integers();
    factors = warp_values ? exactly([&] { return factor_warpid(*warp_values); }) : std::nullopt;
    if (!factors) return std::nullopt;
  }
  const ActiveSet ctas = cta_axes(axes_);
  // The empty names that pad a row match no branch and add nothing. `factors` is read only for
  // names of the warpgroup row, for which it was set above.
  auto fill = [&](const std::array<std::string_view, 3>& names, ActiveSet& out) {
    for (std::string_view name : names) {
      if (name == kCtaAxes) {
        out.insert(out.end(), ctas.begin(), ctas.end());
      } else if (name == "laneid") {
        out.emplace_back(name, *lane);
      } else if (name == "warpid") {
        out.emplace_back(name, *warp);
      } else if (name == "wid_in_wg") {
        out.emplace_back(name, AxisRange::integer(factors->wid_in_wg));
      } else if (name == "wgid") {
        out.emplace_back(name, AxisRange::integer(factors->wgid));
      }
    }
  };
  ExecSplit split;
  fill(row->intra, split.intra_axes);
  fill(row->inter, split.inter_axes);
  return split;
}

}  // namespace passes::tile
