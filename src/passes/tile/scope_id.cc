// Scope-id verification, derivation and resolution. A definition binds
// variables to the index of an inner scope in an outer one; two definitions
// that meet at a scope compose (warp in CTA and thread in warp give thread in
// CTA), and two that share an end leave the other part as a quotient (thread
// in CTA over warp in CTA gives thread in warp).
#include "passes/tile/scope_id.h"

#include <deque>
#include <utility>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/tile/thread_hierarchy.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/call.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/narrow.h"
#include "tvm/prim/binary.h"
#include "tvm/transform/utils.h"

namespace passes::tile {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using ir::PrimExpr;
using tvm::analysis::Analyzer;
using vura::ScopeIdDef;

template <class Op>
PrimExpr binary(const PrimExpr& a, const PrimExpr& b) {
  return PrimExpr::unchecked(Op::with_span(a, b, std::nullopt));
}

// Larger scopes rank lower; "cta_pair" and unknown names rank last.
struct ScopeRank {
  std::string_view scope;
  int rank;
};
constexpr ScopeRank kScopeRanks[] = {
    {"kernel", -1},
    {"cluster", 2},
    {"cta", 3},
    {"warpgroup", 4},
    {"warp", 5},
    {"thread", 6},
};

int scope_rank(std::string_view scope) {
  for (const ScopeRank& row : kScopeRanks) {
    if (row.scope == scope) return row.rank;
  }
  return 7;
}

std::optional<int32_t> binding_from_parts(std::string_view outer, std::string_view inner) {
  for (int32_t code = 0; code < kBindingCount; ++code) {
    if (vura::ScopeBinding::name_pair(code) == std::pair(outer, inner)) return code;
  }
  return std::nullopt;
}

bool has_extents(const ScopeIdDef& def) { return def->extent_array().has_value(); }

template <class T>
std::vector<T> elements(const tvm_ffi::TypedArray<T>& items) {
  return passes::defaults::try_map_array(items, [](T item) { return item; });
}

std::vector<ir::PrimVar> variables(const ScopeIdDef& def) { return elements(def->vars); }

std::optional<std::vector<PrimExpr>> preferred_extents(const ScopeIdDef& def) {
  std::optional<tvm_ffi::TypedArray<PrimExpr>> preferred = def->preferred_extent_array();
  if (!preferred) return std::nullopt;
  return elements(*preferred);
}

// A definition of one new unnamed variable with one extent.
ScopeIdDef generated_definition(int32_t binding, const PrimExpr& extent) {
  auto var =
      ir::narrow<ir::PrimVar>(ir::Var::with_optional_type_and_span("", extent.ty(), std::nullopt));
  return ScopeIdDef::new_({std::move(var)}, std::vector<PrimExpr>{extent}, binding, std::nullopt);
}

}  // namespace

// The state of one verification: the set, the definitions whose
// consequences are still to be derived, and the analyzer of every proof.
class ScopeIdDeriver {
 public:
  ScopeIdSet set;

  void insert_or_upgrade(const ScopeIdDef& def) {
    auto found = set.defs_.find(def->binding);
    if (found == set.defs_.end()) {
      set.defs_.emplace(def->binding, def);
      if (has_extents(def)) queue_.push_back(def);
      return;
    }
    if (!has_extents(def)) return;
    const ScopeIdDef& held = found->second;
    if (has_extents(held)) {
      if (!analyzer_.can_prove_equal(held.fused_extent(), def.fused_extent())) {
        refuse("inconsistent ScopeIdDef extents");
      }
      return;
    }
    ScopeIdDef upgraded =
        ScopeIdDef::new_(variables(held), std::vector<PrimExpr>{def.fused_extent()}, held->binding,
                         preferred_extents(held));
    found->second = upgraded;
    queue_.push_back(std::move(upgraded));
  }

  // Until nothing new follows; a definition enters the queue only when its
  // binding gains an extent, so this ends after at most ten rounds.
  void derive() {
    while (!queue_.empty()) {
      ScopeIdDef front = std::move(queue_.front());
      queue_.pop_front();
      std::vector<ScopeIdDef> snapshot;
      for (const auto& entry : set.defs_) snapshot.push_back(entry.second);
      for (const ScopeIdDef& other : snapshot) {
        if (!has_extents(other)) continue;
        for (std::optional<ScopeIdDef> derived :
             {compose(front, other), compose(other, front), complement(front, other),
              complement(other, front)}) {
          if (derived) insert_or_upgrade(*derived);
        }
      }
    }
  }

 private:
  static bool derivable(const ScopeIdDef& a, const ScopeIdDef& b) {
    return has_extents(a) && has_extents(b) && a->binding != kCtaPairInCluster &&
           b->binding != kCtaPairInCluster;
  }

  // A's inner scope is B's outer one: outer of A to inner of B.
  std::optional<ScopeIdDef> compose(const ScopeIdDef& a, const ScopeIdDef& b) {
    if (!derivable(a, b)) return std::nullopt;
    auto [outer_a, inner_a] = vura::ScopeBinding::name_pair(a->binding);
    auto [outer_b, inner_b] = vura::ScopeBinding::name_pair(b->binding);
    if (inner_a != outer_b) return std::nullopt;
    std::optional<int32_t> binding = binding_from_parts(outer_a, inner_b);
    if (!binding) return std::nullopt;
    return generated_definition(*binding,
                                binary<tvm::prim::Mul>(a.fused_extent(), b.fused_extent()));
  }

  // B shares an end with A and spans less of it: what lies between, with
  // A's extent over B's.
  std::optional<ScopeIdDef> complement(const ScopeIdDef& a, const ScopeIdDef& b) {
    if (!derivable(a, b)) return std::nullopt;
    const PrimExpr fused_b = b.fused_extent();
    if (analyzer_.can_prove_equal(fused_b, i32(0))) return std::nullopt;
    auto [outer_a, inner_a] = vura::ScopeBinding::name_pair(a->binding);
    auto [outer_b, inner_b] = vura::ScopeBinding::name_pair(b->binding);
    std::optional<int32_t> binding;
    if (outer_a == outer_b && scope_rank(inner_b) < scope_rank(inner_a)) {
      binding = binding_from_parts(inner_b, inner_a);
    } else if (inner_a == inner_b && scope_rank(outer_a) < scope_rank(outer_b)) {
      binding = binding_from_parts(outer_a, outer_b);
    }
    if (!binding) return std::nullopt;
    const PrimExpr fused_a = a.fused_extent();
    const PrimExpr rest = binary<tvm::prim::FloorMod>(fused_a, fused_b);
    const PrimExpr zero = PrimExpr::unchecked(ir::IntImm::from_dtype(rest.dtype(), 0));
    if (analyzer_.can_prove_equal(rest, zero)) {
      return generated_definition(*binding, binary<tvm::prim::FloorDiv>(fused_a, fused_b));
    }
    if (analyzer_.can_prove(binary<tvm::prim::NE>(rest, zero))) {
      refuse("ScopeIdDef extents are not divisible");
    }
    return std::nullopt;
  }

  Analyzer analyzer_ = Analyzer::new_();
  std::deque<ScopeIdDef> queue_;
};

ScopeIdSet ScopeIdSet::verify(const std::vector<ScopeIdDef>& defs) {
  ScopeIdDeriver deriver;
  for (const ScopeIdDef& def : defs) {
    if (std::optional<tvm_ffi::TypedArray<PrimExpr>> preferred = def->preferred_extent_array()) {
      std::optional<tvm_ffi::TypedArray<PrimExpr>> extents = def->extent_array();
      if (def->binding != kCtaInCluster)
        refuse("preferred extents are only valid for cluster-to-cta scope");
      if (!extents) refuse("preferred extents cannot be attached to a deferred ScopeIdDef");
      if (preferred->size() != extents->size()) {
        refuse("preferred ScopeIdDef extents must match the extent dimensions");
      }
    }
    deriver.insert_or_upgrade(def);
  }
  if (deriver.set.defs_.contains(kCtaPairInCluster) && !deriver.set.defs_.contains(kCtaInCluster)) {
    refuse("cta_id_in_pair requires a cluster-to-cta ScopeIdDef in the same kernel");
  }
  deriver.derive();
  for (const ScopeIdDef& def : defs) {
    if (has_extents(def)) continue;
    std::optional<ScopeIdDef> known = deriver.set.get(def->binding);
    if (!known || !has_extents(*known)) refuse("cannot infer the extent of a deferred ScopeIdDef");
  }
  return std::move(deriver.set);
}

std::optional<ScopeIdDef> ScopeIdSet::get(int32_t binding) const {
  auto found = defs_.find(binding);
  if (found == defs_.end()) return std::nullopt;
  return found->second;
}

ScopeIdDef ScopeIdSet::resolve_deferred(const ScopeIdDef& def) const {
  if (has_extents(def)) return def;
  std::optional<ScopeIdDef> known = get(def->binding);
  if (!known) refuse("deferred ScopeIdDef was not resolved");
  return ScopeIdDef::new_(variables(def), std::vector<PrimExpr>{known->fused_extent()},
                          def->binding, preferred_extents(def));
}

// ---------------------------------------------------------------- resolution
namespace {

struct LaunchVariable {
  PrimExpr var;
  PrimExpr extent;
};

// The launch variable of `tag` and its extent; a missing optional one is
// the constant 0 of extent 1.
LaunchVariable get_thread(const LaunchParams& params, const std::string& tag, bool optional) {
  auto found = params.find(tag);
  if (found != params.end()) {
    std::optional<ir::Range> dom = found->second->dom();
    if (!dom) refuse("launch parameter has no domain");
    return {found->second->var(), (*dom)->extent};
  }
  if (!optional) refuse("cannot find thread variable " + tag);
  return {i32(0), i32(1)};
}

PrimExpr simplified(const PrimExpr& expr) { return Analyzer::new_().simplify(expr); }

// x + y * ex + z * (ex * ey) over the three launch variables of `prefix`.
PrimExpr linear_index(const LaunchParams& params, const std::string& prefix) {
  LaunchVariable x = get_thread(params, prefix + "x", true);
  LaunchVariable y = get_thread(params, prefix + "y", true);
  LaunchVariable z = get_thread(params, prefix + "z", true);
  PrimExpr sum = binary<tvm::prim::Add>(x.var, binary<tvm::prim::Mul>(y.var, x.extent));
  return binary<tvm::prim::Add>(
      sum, binary<tvm::prim::Mul>(z.var, binary<tvm::prim::Mul>(x.extent, y.extent)));
}

PrimExpr linear_thread_index(const LaunchParams& params) {
  return simplified(linear_index(params, "threadIdx."));
}

// Whether the threads of a CTA are launched over more than threadIdx.x: a
// launch variable of y or z whose extent is not the constant 1.
bool spans_several_thread_dimensions(const LaunchParams& params) {
  for (size_t dim = 1; dim < 3; ++dim) {
    auto found = params.find(axis_tag("threadIdx.", dim));
    if (found == params.end()) continue;
    if (tvm::transform::utils::int_value(get_thread(params, found->first, false).extent) != 1) return true;
  }
  return false;
}

// Bindings resolved one dimension at a time from a launch variable.
struct DimensionRow {
  int32_t binding;
  std::string_view prefix;
  bool optional;
};
constexpr DimensionRow kDimensionRows[] = {
    {kCtaInKernel, "blockIdx.", false},
    {kCtaInCluster, "clusterCtaIdx.", true},
    {kThreadInCta, "threadIdx.", false},
};

// Bindings of one variable, from the warp index w and the linear thread
// index t.
struct FlatRow {
  int32_t binding;
  PrimExpr (*index)(const PrimExpr& w, const PrimExpr& t, const LaunchParams& params);
};
constexpr FlatRow kFlatRows[] = {
    {kWarpgroupInCta, [](const PrimExpr& w, const PrimExpr&,
                         const LaunchParams&) { return binary<tvm::prim::FloorDiv>(w, i32(4)); }},
    {kWarpInCta, [](const PrimExpr& w, const PrimExpr&, const LaunchParams&) { return w; }},
    {kWarpInWarpgroup, [](const PrimExpr& w, const PrimExpr&,
                          const LaunchParams&) { return binary<tvm::prim::FloorMod>(w, i32(4)); }},
    {kThreadInWarp, [](const PrimExpr&, const PrimExpr& t,
                       const LaunchParams&) { return binary<tvm::prim::FloorMod>(t, i32(32)); }},
    {kThreadInWarpgroup,
     [](const PrimExpr&, const PrimExpr& t, const LaunchParams&) {
       return binary<tvm::prim::FloorMod>(t, i32(128));
     }},
    {kCtaPairInCluster,
     [](const PrimExpr&, const PrimExpr&, const LaunchParams& params) {
       return binary<tvm::prim::FloorMod>(linear_index(params, "clusterCtaIdx."), i32(2));
     }},
};

PrimExpr cluster_id(size_t dim) {
  std::vector<ir::Expr> args{i32(32), ir::StringImm::new_(axis_tag("clusterid.", dim))};
  return PrimExpr::unchecked(ir::Call::with_metadata(ir::PrimType::new_("int32"),
                                                     ir::Op::get("vura.cuda.mov_sreg"),
                                                     std::move(args), {}, {}, std::nullopt));
}

}  // namespace

std::vector<PrimExpr> resolve_scope_id(int32_t binding, size_t num_vars,
                                       std::string_view target_kind, const LaunchParams& params) {
  if (target_kind != "cuda") refuse("ScopeIdDef resolution currently requires CUDA");
  std::vector<PrimExpr> exprs;
  if (binding == kClusterInKernel) {
    if (num_vars > 3) refuse("kernel-to-cluster scope supports at most 3 dimensions");
    for (size_t dim = 0; dim < num_vars; ++dim) exprs.push_back(cluster_id(dim));
    return exprs;
  }
  // One variable over the threads of a CTA launched in several dimensions
  // runs over all of them, not over threadIdx.x alone.
  if (binding == kThreadInCta && num_vars == 1 && spans_several_thread_dimensions(params)) {
    return {linear_thread_index(params)};
  }
  for (const DimensionRow& row : kDimensionRows) {
    if (row.binding != binding) continue;
    if (num_vars > 3) refuse("scope dimensions are limited to three");
    for (size_t dim = 0; dim < num_vars; ++dim) {
      exprs.push_back(get_thread(params, axis_tag(row.prefix, dim), row.optional).var);
    }
    return exprs;
  }
  if (num_vars != 1) refuse("this ScopeIdDef binding must be one-dimensional");
  const PrimExpr w = get_thread(params, "warp_id_in_cta", false).var;
  const PrimExpr t = linear_thread_index(params);
  for (const FlatRow& row : kFlatRows) {
    if (row.binding == binding) return {simplified(row.index(w, t, params))};
  }
  refuse("unknown ScopeIdDef binding");
}

PrimExpr compute_warp_id_in_cta(const LaunchParams& params) {
  const PrimExpr w = binary<tvm::prim::FloorDiv>(linear_thread_index(params), i32(32));
  std::vector<ir::Expr> args{ir::IntImm::new_("uint32", 4294967295), w, i32(0), i32(32), i32(32)};
  return PrimExpr::unchecked(ir::Call::with_metadata(w.ty(), ir::Op::get("vura.tvm_warp_shuffle"),
                                                     std::move(args), {}, {}, std::nullopt));
}

}  // namespace passes::tile
