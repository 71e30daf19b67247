/*
 * Reads the launch statements at the top of a kernel body into a table of named integer
 * constraints, then derives the cluster and warp counts from whichever of them were stated.
 * `extract_topology` drives it: a `Walk` evaluates extents with the values bound so far and
 * records them in `Constraints`, after which the fixed sizes, the cluster split and the warp count
 * are settled in that order. The constraint names join the two halves, so the strings in the tag
 * and binding tables must match those the later lookups use. Failures are returned as values, and
 * the first one ends the work.
 */
#include "frontend/analyze/kernel/topology.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "frontend/quote.h"
#include "support/stack_guard.h"
#include "tvm/vura/stmt_nodes.h"
#include "tvm/vura/tile_primitive.h"

namespace frontend::analyze {
namespace {

using tvm::ir::Kind;

constexpr int64_t kThreadsPerWarp = 32;
constexpr int64_t kWarpsPerWarpgroup = 4;
constexpr int64_t kThreadsPerWarpgroup = kThreadsPerWarp * kWarpsPerWarpgroup;

struct TagRow {
  std::string_view tag;
  std::string_view constraint;
};
// "global CTAs" and "threads per CTA" can also be set by scope bindings, so a kernel that states
// one of them both ways must give the same value twice.
constexpr TagRow kLaunchTags[] = {
    {"blockIdx.x", "global CTAs"},
    {"threadIdx.x", "threads per CTA"},
    {"clusterCtaIdx.x", "CTAs per cluster"},
};

// The constraint each scope binding sets, by the host's binding number;
// binding 9 (cta_pair in cluster) sets none: its extent must be 2.
constexpr std::string_view kScopeBindingConstraints[] = {
    "clusters",            // cluster in kernel
    "global CTAs",         // cta in kernel
    "CTAs per cluster",    // cta in cluster
    "warpgroups per CTA",  // warpgroup in cta
    "warps per CTA",       // warp in cta
    "warps per warpgroup", // warp in warpgroup
    "threads per warp",    // thread in warp
    "threads per CTA",     // thread in cta
    "threads per warpgroup",  // thread in warpgroup
};
// Equals the number of entries in the table above, whose indices run from 0 to 8; this binding
// must be ruled out before the table is indexed.
constexpr int32_t kCtaPairBinding = 9;

// The fixed sizes a recorded constraint must have, checked in this order.
struct FixedSize {
  // `constraint` is the lookup key and must match a recorded name; `what` is only the wording of
  // the failure.
  std::string_view constraint;
  std::string_view what;
  int64_t size;
};
constexpr FixedSize kFixedSizes[] = {
    {"threads per warp", "warp thread extent", kThreadsPerWarp},
    {"warps per warpgroup", "warpgroup warp extent", kWarpsPerWarpgroup},
    {"threads per warpgroup", "warpgroup thread extent", kThreadsPerWarpgroup},
};

// Holds at most one value per name, and each held value is at least 1.
class Constraints {
 public:
  // Returns nothing on success. Stating 8 twice for a name is accepted; 8 and then 16 fails with
  // both numbers in the message.
  std::optional<Failure> constrain(std::string_view name, int64_t value) {
    // Checked before anything is stored, which is why `clusters_of` can divide by recorded values
    // without testing for zero.
    if (value < 1) {
      return Failure::unsupported("launch constraint " + std::string(name) +
                                  " must be positive, got " + std::to_string(value));
    }
    if (std::optional<int64_t> earlier = get(name)) {
      if (*earlier == value) return std::nullopt;
      return Failure::unsupported("conflicting launch constraints for " + std::string(name) +
                                  ": " + std::to_string(*earlier) + " versus " +
                                  std::to_string(value));
    }
    entries_.emplace_back(name, value);
    return std::nullopt;
  }

  std::optional<int64_t> get(std::string_view name) const {
    for (const auto& [recorded, value] : entries_) {
      if (recorded == name) return value;
    }
    return std::nullopt;
  }

 private:
  // Names are kept as views, not copies, so they must outlive the table; the callers here pass
  // literals or entries of the constant tables.
  std::vector<std::pair<std::string_view, int64_t>> entries_;
};

// A launch value as 64 bits, saturated toward its own sign so that a huge
// negative value still reads as negative.
int64_t saturate(__int128 value) {
  if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// The 64-bit form of `static_launch_int`: an extent of 2^70 comes back as the largest int64_t, and
// a failure is passed on unchanged.
Result<int64_t> launch_value(const Ctx& ctx, const tvm_ffi::ObjectRef& expr,
                             const StaticValues& values) {
  Result<__int128> value = static_launch_int(ctx, expr, values);
  if (!value.ok()) return std::move(value).failure();
  return saturate(value.value());
}

// Visits statements in program order, because an extent may use a variable that an earlier Bind
// made known. It gathers constraints as it goes, and they are complete only when `visit` returned
// no failure.
class Walk {
 public:
  Walk(const Ctx& ctx, StaticValues values, bool shared_once)
      : ctx_(ctx), values_(std::move(values)), shared_once_(shared_once) {}

  std::optional<Failure> visit(const tvm_ffi::ObjectRef& stmt) {
    // Nested sequences and attributes recurse once per level, so every level enters through the
    // guard.
    return support::guard_recursion([&] { return visit_level(stmt); });
  }

  const Constraints& constraints() const { return constraints_; }

 private:
  // A sequence or attribute the graph shares is walked again only when a
  // binding changed since it was walked: the same values give the same
  // answers. Other statements are not entered further, so are not kept.
  // Walked once per path, a sequence that rebinds a variable on each path
  // would cost as many walks as paths: a body past its sharing allowance
  // walks each sequence and attribute once.
  std::optional<Failure> visit_level(const tvm_ffi::ObjectRef& stmt) {
    if (!stmt) return std::nullopt;
    const int32_t index = stmt.type_index();
    if (index != tvm::ir::type_index(Kind::SeqStmt) && index != tvm::ir::type_index(Kind::AttrStmt)) {
      return visit_statement(stmt);
    }
    // A statement walked when the counter stood at 3 is skipped while it is still 3 and walked
    // again once it is 4; with `shared_once_` any earlier walk is enough.
    if (const uint64_t* walked = walked_.get(stmt);
        walked != nullptr && (shared_once_ || *walked == bindings_changed_)) {
      return std::nullopt;
    }
    // Taken before the walk, since the statement may itself bind. If it starts at 3 and a Bind
    // inside raises the counter to 4, then 3 is stored and the next occurrence is walked again
    // with the new values; if that walk changes nothing, 4 is stored and a third occurrence is
    // skipped.
    const uint64_t changed = bindings_changed_;
    std::optional<Failure> failure = visit_statement(stmt);
    if (!failure) walked_.set(stmt, changed);
    return failure;
  }

  std::optional<Failure> visit_statement(const tvm_ffi::ObjectRef& stmt) {
    int32_t index = stmt.type_index();
    if (index == tvm::ir::type_index(Kind::SeqStmt)) {
      const auto& stmts = tvm::vura::SeqStmt::unchecked(stmt)->stmts;
      for (int64_t i = 0; i < stmts.size(); ++i) {
        if (std::optional<Failure> failure = visit(stmts[i])) return failure;
      }
      return std::nullopt;
    }
    if (index == tvm::ir::type_index(Kind::AttrStmt)) {
      return attribute(*tvm::vura::AttrStmt::unchecked(stmt).get());
    }
    if (index == tvm::ir::type_index(Kind::Bind)) {
      return bind(*tvm::vura::Bind::unchecked(stmt).get());
    }
    if (index == tvm::ir::type_index(Kind::ScopeIdDefStmt)) {
      return scope_id(*tvm::vura::ScopeIdDefStmt::unchecked(stmt)->def.get());
    }
    // Other statement kinds end the descent without a failure and add no constraint.
    return std::nullopt;
  }

  // The attribute's own value is evaluated before its body, so a Bind in the body cannot affect
  // it. An attribute with another key adds nothing, but its body is still walked.
  std::optional<Failure> attribute(const tvm::vura::AttrStmtObj& attr) {
    std::string_view key = attr.attr_key.view();
    if (key == "thread_extent") {
      if (std::optional<Failure> failure = thread_extent(attr)) return failure;
    } else if (key == "vura.launch_bounds_min_blocks_per_sm") {
      Result<int64_t> value = launch_value(ctx_, attr.value, values_);
      if (!value.ok()) return std::move(value).failure();
      if (auto failure = constraints_.constrain("min blocks per sm", value.value())) return failure;
    }
    return visit(attr.body);
  }

  // The tag is read first but decides only after the extent evaluated.
  std::optional<Failure> thread_extent(const tvm::vura::AttrStmtObj& attr) {
    std::string tag;
    if (std::optional<tvm::vura::IterVar> iter_var = iter_var_of(attr.node)) {
      // A tag that cannot be read fails here, ahead of the extent.
      Result<std::string> read = catch_host([&] { return (*iter_var)->thread_tag().str(); });
      if (!read.ok()) return std::move(read).failure();
      tag = std::move(read).value();
    }
    // An extent that is not static is therefore reported even when the tag is unsupported as well.
    Result<int64_t> value = launch_value(ctx_, attr.value, values_);
    if (!value.ok()) return std::move(value).failure();
    std::optional<std::string_view> constraint = thread_tag_constraint(tag);
    if (!constraint) {
      return Failure::unsupported("TalVex does not support direct launch thread tag " +
                                  frontend::quoted(tag));
    }
    return constraints_.constrain(*constraint, value.value());
  }

  // A value that is not static leaves the variable unknown.
  std::optional<Failure> bind(const tvm::vura::BindObj& bind) {
    Result<StaticValue> value = static_value(ctx_, bind.value, values_);
    if (value.ok()) {
      const StaticValue* known = values_.get(bind.var);
      // Binding an equal value again leaves the counter alone, so statements already walked stay
      // skipped. Values of different kinds, such as true and the integer 1, count as different,
      // and a NaN differs even from itself.
      if (known == nullptr || !(*known == value.value())) {
        values_.set(bind.var, value.value());
        ++bindings_changed_;
      }
      return std::nullopt;
    }
    // Only Unsupported is absorbed; other failures, such as the NotCovered of a division by zero,
    // end the walk.
    if (value.failure().get_if<Failure::Unsupported>()) return std::nullopt;
    return std::move(value).failure();
  }

  // Every extent must be positive on its own (two negative extents would
  // otherwise pass as a positive product).
  std::optional<Failure> scope_id(const tvm::vura::ScopeIdDefObj& def) {
    // Also the bounds check for `kScopeBindingConstraints`, which is indexed below and in
    // `extent_failure`.
    if (def.binding < 0 || def.binding > kCtaPairBinding) {
      return Failure::unsupported("unsupported launch scope id " + std::to_string(def.binding));
    }
    std::optional<tvm_ffi::TypedArray<tvm::ir::PrimExpr>> extents = def.extent_array();
    // A definition without extents constrains nothing, though its binding number has been checked
    // by now.
    if (!extents) return std::nullopt;
    // The extents of all axes multiply into one count: 2 and 3 record 6, and an empty array
    // records 1.
    int64_t product = 1;
    for (int64_t i = 0; i < extents->size(); ++i) {
      Result<int64_t> value = launch_value(ctx_, (*extents)[i], values_);
      if (!value.ok()) return std::move(value).failure();
      if (value.value() < 1) return extent_failure(def.binding, value.value());
      // On overflow the builtin leaves a wrapped number in `product`, so it is replaced by the
      // maximum. Later factors are at least 1 and keep it there.
      if (__builtin_mul_overflow(product, value.value(), &product)) {
        product = std::numeric_limits<int64_t>::max();
      }
    }
    if (def.binding != kCtaPairBinding) {
      return constraints_.constrain(kScopeBindingConstraints[def.binding], product);
    }
    // Only the product counts for a CTA pair: extents 2, or 1 and 2, pass, while 4 fails.
    if (product != 2) return extent_failure(def.binding, product);
    return std::nullopt;
  }

  // Words a non-positive extent as `Constraints::constrain` does, but with the single offending
  // extent instead of the product. `binding` must already be in range.
  static Failure extent_failure(int32_t binding, int64_t extent) {
    if (binding == kCtaPairBinding) {
      return Failure::unsupported("cluster CTA-pair result extent must be 2, got " +
                                  std::to_string(extent));
    }
    return Failure::unsupported("launch constraint " +
                                std::string(kScopeBindingConstraints[binding]) +
                                " must be positive, got " + std::to_string(extent));
  }

  // Held by reference, so the context must outlive the walk.
  const Ctx& ctx_;
  StaticValues values_;
  bool shared_once_;
  // Raised each time a variable becomes known or takes a different value; `visit_level` compares
  // against it to tell whether an earlier walk still holds.
  uint64_t bindings_changed_ = 0;
  IdMap<uint64_t> walked_;  // statement -> `bindings_changed_` when it was walked
  Constraints constraints_;
};

struct Clusters {
  int64_t clusters;
  int64_t ctas_per_cluster;
};

// Any two of the three counts fix the third: 12 global CTAs with 4 per cluster give 3 clusters,
// and 12 global CTAs with 3 clusters give 4 per cluster. With all three stated, the product must
// match.
Result<Clusters> clusters_of(const Constraints& constraints) {
  std::optional<int64_t> c = constraints.get("clusters");
  std::optional<int64_t> g = constraints.get("global CTAs");
  std::optional<int64_t> p = constraints.get("CTAs per cluster");
  auto text = [](int64_t v) { return std::to_string(v); };
  if (p && c) {
    // Each factor can be as large as the int64_t maximum, so the product is taken in 128 bits.
    if (g && static_cast<__int128>(*g) != static_cast<__int128>(*c) * *p) {
      return Failure::unsupported("global CTA count " + text(*g) + " disagrees with clusters " +
                                  text(*c) + " * CTAs per cluster " + text(*p));
    }
    return Clusters{*c, *p};
  }
  if (p) {
    if (!g) return Clusters{1, *p};
    if (*g % *p != 0) {
      return Failure::unsupported("global CTA count " + text(*g) +
                                  " is not divisible by cluster size " + text(*p));
    }
    return Clusters{*g / *p, *p};
  }
  if (c) {
    if (!g) return Clusters{*c, 1};
    if (*g % *c != 0) {
      return Failure::unsupported("global CTA count " + text(*g) +
                                  " is not divisible by cluster count " + text(*c));
    }
    return Clusters{*c, *g / *c};
  }
  // With no cluster statement every CTA is a cluster of its own: 8 global CTAs give 8 clusters of
  // 1, and nothing stated gives 1 of 1.
  return Clusters{g.value_or(1), 1};
}

struct WarpCandidate {
  std::string_view source;
  int64_t warps;
};

// Collects the warp count implied by each stated CTA extent and requires them to agree: 4 warps,
// 128 threads and 1 warpgroup all imply 4.
Result<int64_t> warps_per_cta(const Constraints& constraints) {
  std::vector<WarpCandidate> candidates;
  if (std::optional<int64_t> warps = constraints.get("warps per CTA")) {
    candidates.push_back({"CTA warp extent", *warps});
  }
  if (std::optional<int64_t> threads = constraints.get("threads per CTA")) {
    // A CTA of 48 threads is refused here, not rounded to 1 or 2 warps.
    if (*threads % kThreadsPerWarp != 0) {
      return Failure::unsupported("CTA thread extent " + std::to_string(*threads) +
                                  " is not a whole number of warps");
    }
    candidates.push_back({"CTA thread extent", *threads / kThreadsPerWarp});
  }
  if (std::optional<int64_t> warpgroups = constraints.get("warpgroups per CTA")) {
    int64_t warps;
    if (__builtin_mul_overflow(*warpgroups, kWarpsPerWarpgroup, &warps)) {
      warps = std::numeric_limits<int64_t>::max();
    }
    candidates.push_back({"warpgroup extent", warps});
  }
  if (candidates.empty()) {
    // No CTA extent was stated, but an extent inside a warpgroup implies that a warpgroup exists,
    // so the CTA gets one whole warpgroup of 4 warps. Otherwise it is a single warp.
    bool warpgroup_stated =
        constraints.get("warps per warpgroup") || constraints.get("threads per warpgroup");
    return warpgroup_stated ? kWarpsPerWarpgroup : int64_t{1};
  }
  const WarpCandidate& first = candidates.front();
  // The first candidate is compared with itself too, which always matches, so a single candidate
  // passes.
  for (const WarpCandidate& other : candidates) {
    if (other.warps == first.warps) continue;
    return Failure::unsupported(std::string(first.source) + " implies " +
                                std::to_string(first.warps) + " warps per CTA, but " +
                                std::string(other.source) + " implies " +
                                std::to_string(other.warps));
  }
  return first.warps;
}

}  // namespace

nlohmann::json LaunchTopology::json() const {
  return {{"clusters", clusters},
          {"ctas_per_cluster", ctas_per_cluster},
          {"warps_per_cta", warps_per_cta},
          {"warps_per_warpgroup", warps_per_warpgroup}};
}

Result<KernelLaunch> extract_topology(const Ctx& ctx, const tvm::vura::Stmt& body,
                                      StaticValues values, bool shared_once) {
  Walk walk(ctx, std::move(values), shared_once);
  if (std::optional<Failure> failure = walk.visit(body)) return std::move(*failure);
  const Constraints& constraints = walk.constraints();
  // Runs before the derivations, so a wrong fixed size is reported ahead of any disagreement
  // between counts. Sizes the kernel does not state are skipped.
  for (const FixedSize& fixed : kFixedSizes) {
    std::optional<int64_t> value = constraints.get(fixed.constraint);
    if (value && *value != fixed.size) {
      return Failure::unsupported(std::string(fixed.what) + " must be " +
                                  std::to_string(fixed.size) + ", got " + std::to_string(*value));
    }
  }
  Result<Clusters> clusters = clusters_of(constraints);
  if (!clusters.ok()) return std::move(clusters).failure();
  Result<int64_t> warps = warps_per_cta(constraints);
  if (!warps.ok()) return std::move(warps).failure();
  // The warps per warpgroup come from the constant; a kernel that stated another number has
  // already failed the check above.
  LaunchTopology topology{clusters.value().clusters, clusters.value().ctas_per_cluster,
                          warps.value(), kWarpsPerWarpgroup};
  return KernelLaunch{topology, constraints.get("min blocks per sm").value_or(1)};
}

std::optional<tvm::vura::IterVar> iter_var_of(const tvm_ffi::Any& node) {
  // The type test is what permits the unchecked cast below.
  if (node.type_index() != tvm::ir::type_index(Kind::IterVar)) return std::nullopt;
  return tvm::vura::IterVar::unchecked(node.as<tvm_ffi::ObjectRef>());
}

// The returned view points into a constant table, so it can be stored for the length of the walk.
std::optional<std::string_view> thread_tag_constraint(std::string_view tag) {
  for (const TagRow& row : kLaunchTags) {
    if (row.tag == tag) return row.constraint;
  }
  return std::nullopt;
}

}  // namespace frontend::analyze
