// Kernel entries: an attribute "vura.device_entry" whose body declares its
// thread hierarchy with scope-id definitions. Its launch variables come from
// the definitions of the cluster, the grid and the CTA; its execution
// context is the whole launch when the thread and CTA counts are known
// constants. After the body is lowered, every scope-id variable is bound to
// its index expression, the body is wrapped in "thread_extent" attributes in
// a fixed order, and the statements the body's tile calls queued are placed
// around it. A kernel nested in another keeps its attribute and leaves its
// queued statements, and the enclosing kernel's launch facts, to the outer
// one.
#include <span>
#include <utility>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/walk_once.h"
#include "passes/tile/thread_hierarchy.h"
#include "passes/tile/tile_dispatcher.h"
#include "support/checked_int.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/narrow.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/transform/utils.h"

namespace passes::tile {
namespace {

using ir::PrimExpr;
using ir::PrimVar;
using tvm::transform::utils::int_value;
using vura::Stmt;

constexpr std::string_view kDeviceEntry = "vura.device_entry";
constexpr std::string_view kClusterPrefix = "clusterCtaIdx.";
constexpr std::string_view kPreferredClusterPrefix = "preferredClusterCtaIdx.";
constexpr std::string_view kGridPrefix = "blockIdx.";
constexpr std::string_view kThreadPrefix = "threadIdx.";
constexpr std::string_view kWarpIdTag = "warp_id_in_cta";

// Outermost attribute first; tags without a launch variable are skipped.
constexpr std::string_view kClusterLaunchOrder[] = {
    "clusterCtaIdx.x",
    "blockIdx.z",
    "clusterCtaIdx.y",
    "clusterCtaIdx.z",
    "preferredClusterCtaIdx.x",
    "preferredClusterCtaIdx.y",
    "preferredClusterCtaIdx.z",
    "blockIdx.x",
    "threadIdx.x",
    "blockIdx.y",
    "threadIdx.y",
    "threadIdx.z",
};
constexpr std::string_view kLaunchOrder[] = {
    "blockIdx.x", "threadIdx.x", "blockIdx.y", "blockIdx.z", "threadIdx.y", "threadIdx.z",
};

ir::Range domain_of(const vura::IterVar& iter_var) {
  std::optional<ir::Range> dom = iter_var->dom();
  if (!dom) refuse("launch parameter has no domain");
  return *std::move(dom);
}

PrimVar named_var(std::string_view name, const PrimExpr& typed_like) {
  return ir::narrow<PrimVar>(
      ir::Var::with_optional_type_and_span(name, typed_like.ty(), std::nullopt));
}

// A thread-index variable named like its tag, over [0, extent).
vura::IterVar launch_iter_var(std::string_view tag, const PrimExpr& extent) {
  ir::Range dom = ir::Range::from_min_extent_with_span(i32(0), extent, std::nullopt);
  return vura::IterVar::with_metadata(std::move(dom), named_var(tag, extent),
                                      vura::IterVarType{kThreadIndexKind}, tag, std::nullopt);
}

std::vector<vura::IterVar> launch_attribute_order(const LaunchParams& params) {
  std::span<const std::string_view> order = kLaunchOrder;
  if (params.contains("clusterCtaIdx.x")) order = kClusterLaunchOrder;
  std::vector<vura::IterVar> ordered;
  for (std::string_view tag : order) {
    if (auto found = params.find(tag); found != params.end()) ordered.push_back(found->second);
  }
  return ordered;
}

// The definition of the CTA's threads that shapes their launch: the one of
// the most dimensions, so that the threads of every definition (all of one
// count) are found among the launch variables; the set's own when none has
// more dimensions than it.
std::optional<vura::ScopeIdDef> thread_launch_definition(const std::vector<vura::ScopeIdDef>& defs,
                                                         const ScopeIdSet& set) {
  auto dimensions = [](const vura::ScopeIdDef& def) {
    std::optional<tvm_ffi::TypedArray<PrimExpr>> extents = def->extent_array();
    return extents ? extents->size() : 0;
  };
  std::optional<vura::ScopeIdDef> chosen = set.get(kThreadInCta);
  for (const vura::ScopeIdDef& def : defs) {
    if (def->binding != kThreadInCta) continue;
    if (!chosen || dimensions(def) > dimensions(*chosen)) chosen = def;
  }
  return chosen;
}

// `items` followed by `body`, as one statement.
Stmt preceded_by(std::vector<Stmt> items, Stmt body) {
  items.push_back(std::move(body));
  return Stmt::sequence_with_span(std::move(items), std::nullopt);
}

// Makes scope-id statements no-ops (which the sequences holding them drop),
// leaving nested kernels as they are.
struct ScopeDefinitionRemover : frame::Mutator {
  ScopeDefinitionRemover() : Mutator(kType) {}
  static const frame::MutatorType kType;

  Stmt keep_nested_kernel(vura::AttrStmt attr, uint32_t kind) {
    if (is_kernel_entry(tvm_ffi::AnyView(attr))) return attr;
    return defaults::mutate_stmt_default(*this, std::move(attr), kind);
  }
  Stmt remove(vura::ScopeIdDefStmt /*def*/) { return vura::Evaluate::from_i64(0); }
};

constexpr frame::Override kScopeDefinitionRemoverOverrides[] = {
    frame::exact<&ScopeDefinitionRemover::keep_nested_kernel>,  // "vura.AttrStmt"
    frame::exact<&ScopeDefinitionRemover::remove>,              // "vura.ScopeIdDefStmt"
};
// Its answer for a node depends on the node alone: a shared one, a type or
// an array as well, is rewritten once.
const frame::MutatorType ScopeDefinitionRemover::kType{
    kScopeDefinitionRemoverOverrides, &defaults::mutate_stmt_expr_default,
    frame::ValueRewrite::kInRun, frame::kStateFree};

}  // namespace

bool is_kernel_entry(const tvm_ffi::AnyView& value) {
  return value.type_index() == vura::AttrStmtObj::type_index() &&
         reinterpret_cast<const vura::AttrStmtObj*>(value.object())->attr_key == kDeviceEntry;
}

std::vector<vura::ScopeIdDef> gather_scope_defs(const Stmt& stmt) {
  std::vector<vura::ScopeIdDef> defs;
  defaults::walk_once(tvm_ffi::AnyView(stmt), [&defs](tvm_ffi::AnyView value) {
    if (value.type_index() == vura::ScopeIdDefStmtObj::type_index()) {
      defs.push_back(reinterpret_cast<const vura::ScopeIdDefStmtObj*>(value.object())->def);
      return false;
    }
    return !is_kernel_entry(value);
  });
  return defs;
}

Stmt remove_scope_definitions(const Stmt& stmt) {
  ScopeDefinitionRemover remover;
  return tvm_ffi::convert<Stmt>(frame::run(remover, tvm_ffi::Any(stmt)).view());
}

Stmt TileDispatcher::mutate_attribute(vura::AttrStmt node, uint32_t kind) {
  if (node->attr_key != kDeviceEntry)
    return defaults::mutate_stmt_default(*this, std::move(node), kind);
  const uint64_t depth = kernel_depth++;
  state_changed();
  LaunchParams enclosing_params = depth > 0 ? launch_params : LaunchParams{};
  auto enclosing_cluster_axes = cluster_axes;
  launch_params.clear();

  const std::vector<vura::ScopeIdDef> entry_defs = gather_scope_defs(node->body);
  const ScopeIdSet defined = ScopeIdSet::verify(entry_defs);
  std::optional<vura::ScopeIdDef> cluster = defined.get(kCtaInCluster);
  add_launch_parameters(cluster, kClusterPrefix);
  if (cluster) add_preferred_cluster_parameters(*cluster);
  add_launch_parameters(defined.get(kCtaInKernel), kGridPrefix);
  add_launch_parameters(thread_launch_definition(entry_defs, defined), kThreadPrefix);
  const bool has_threads = launch_params.contains(axis_tag(kThreadPrefix, 0));
  if (!defined.empty() && !has_threads) {
    refuse("a kernel with ScopeIdDefs must declare thread launch parameters");
  }
  std::vector<std::pair<PrimVar, PrimExpr>> binds;
  if (has_threads) {
    PrimExpr warp_id = compute_warp_id_in_cta(launch_params);
    PrimVar var = named_var(kWarpIdTag, warp_id);
    ir::Range dom = ir::Range::from_min_extent_with_span(i32(0), i32(1), std::nullopt);
    launch_params.insert_or_assign(
        std::string(kWarpIdTag),
        vura::IterVar::with_metadata(std::move(dom), var, vura::IterVarType{kThreadIndexKind},
                                     kWarpIdTag, std::nullopt));
    binds.emplace_back(std::move(var), std::move(warp_id));
  }
  launch_param_cache_.reset();
  const bool entered = enter_kernel_context();

  scope_def_stack.emplace_back();
  Stmt body = frame::mutate_to<Stmt>(*this, tvm_ffi::AnyView(node->body), kind);
  scope_def_stack.pop_back();

  // Definitions that implementations introduced are bound as well.
  const std::vector<vura::ScopeIdDef> defs = gather_scope_defs(body);
  const ScopeIdSet resolved = ScopeIdSet::verify(defs);
  std::vector<PrimVar> unnamed;
  for (const vura::ScopeIdDef& def : defs) {
    const vura::ScopeIdDef complete = resolved.resolve_deferred(def);
    const int64_t count = complete->vars.size();
    std::vector<PrimExpr> exprs =
        resolve_scope_id(complete->binding, static_cast<size_t>(count), kind_name, launch_params);
    for (int64_t i = 0; i < count && static_cast<size_t>(i) < exprs.size(); ++i) {
      PrimVar var = complete->vars[i];
      PrimExpr expr = std::move(exprs[static_cast<size_t>(i)]);
      if (expr.dtype() != var.dtype()) {
        expr = PrimExpr::unchecked(tvm::prim::Cast::with_span(var.ty(), expr, std::nullopt));
      }
      if (var->name.view().empty()) unnamed.push_back(var);
      binds.emplace_back(std::move(var), std::move(expr));
    }
  }

  // A nested kernel keeps its entry attribute; its bindings are not placed.
  Stmt lowered = depth == 0 ? finish_outermost_kernel(std::move(body), binds, unnamed)
                 : body.same_as(node->body)
                     ? static_cast<Stmt>(node)
                     : static_cast<Stmt>(vura::AttrStmt::copy_with(node, node->node, node->attr_key,
                                                                   node->value, body));
  if (entered) exec_stack.pop_back();
  if (depth > 0) {
    launch_params = std::move(enclosing_params);
    cluster_axes = std::move(enclosing_cluster_axes);
    launch_param_cache_.reset();
  }
  --kernel_depth;
  state_changed();
  return lowered;
}

Stmt TileDispatcher::finish_outermost_kernel(Stmt body,
                                             const std::vector<std::pair<PrimVar, PrimExpr>>& binds,
                                             const std::vector<PrimVar>& unnamed) {
  std::vector<Stmt> device_templates = std::exchange(device_init_stmts, {});
  for (auto it = device_templates.rbegin(); it != device_templates.rend(); ++it) {
    body = replace_kernel_point(*it, body);
  }
  if (!private_allocs.empty()) {
    std::vector<Stmt> allocations;
    for (const vura::BufferVar& buffer : std::exchange(private_allocs, {})) {
      allocations.push_back(vura::AllocBuffer::new_(buffer));
    }
    body = preceded_by(std::move(allocations), std::move(body));
  }
  if (!unnamed.empty()) {
    std::vector<Stmt> evaluations;
    for (const PrimVar& var : unnamed) evaluations.push_back(vura::Evaluate::new_(var));
    body = preceded_by(std::move(evaluations), std::move(body));
  }
  std::vector<Stmt> bindings;
  for (const auto& [var, value] : binds)
    bindings.push_back(vura::Bind::with_span(var, value, std::nullopt));
  body = preceded_by(std::move(bindings), remove_scope_definitions(body));
  std::vector<vura::IterVar> launch = launch_attribute_order(launch_params);
  for (auto it = launch.rbegin(); it != launch.rend(); ++it) {
    body = vura::AttrStmt::with_span(tvm_ffi::Any(*it), "thread_extent", domain_of(*it)->extent,
                                     std::move(body), std::nullopt);
  }
  for (const Stmt& templ : std::exchange(host_init_stmts, {})) {
    body = replace_kernel_point(resolve_storage_roots(templ, storage_roots), body);
  }
  return body;
}

void TileDispatcher::add_launch_parameters(const std::optional<vura::ScopeIdDef>& def,
                                           std::string_view prefix) {
  if (!def) return;
  std::optional<tvm_ffi::TypedArray<PrimExpr>> extents = (*def)->extent_array();
  if (!extents) refuse("launch parameter cannot use a deferred extent");
  if (extents->size() > 3) refuse("launch parameters support at most three dimensions");
  for (int64_t i = 0; i < extents->size(); ++i) {
    std::string tag = axis_tag(prefix, static_cast<size_t>(i));
    vura::IterVar iter_var = launch_iter_var(tag, (*extents)[i]);
    launch_params.insert_or_assign(std::move(tag), std::move(iter_var));
  }
}

void TileDispatcher::add_preferred_cluster_parameters(const vura::ScopeIdDef& cluster) {
  std::optional<tvm_ffi::TypedArray<PrimExpr>> preferred = cluster->preferred_extent_array();
  if (!preferred) return;
  for (int64_t i = 0; i < preferred->size(); ++i) {
    std::string tag = axis_tag(kPreferredClusterPrefix, static_cast<size_t>(i));
    vura::IterVar iter_var = launch_iter_var(tag, (*preferred)[i]);
    launch_params.insert_or_assign(std::move(tag), std::move(iter_var));
  }
}

// Nothing when an extent present under `prefix` is not a constant.
std::optional<std::vector<std::pair<std::string, int64_t>>> TileDispatcher::constant_axes(
    std::string_view prefix) const {
  static constexpr std::string_view kClusterNames[] = {"cbx", "cby", "cbz"};
  static constexpr std::string_view kGridNames[] = {"bx", "by", "bz"};
  const auto& names = prefix == kClusterPrefix ? kClusterNames : kGridNames;
  std::vector<std::pair<std::string, int64_t>> axes;
  for (size_t dim = 0; dim < 3; ++dim) {
    auto found = launch_params.find(axis_tag(prefix, dim));
    if (found == launch_params.end()) continue;
    std::optional<int64_t> extent = int_value(domain_of(found->second)->extent);
    if (!extent) return std::nullopt;
    axes.emplace_back(names[dim], *extent);
  }
  return axes;
}

// Pushes the context of the whole launch when its thread, cluster and grid
// extents are constants; answers whether it did.
bool TileDispatcher::enter_kernel_context() {
  namespace checked = support::checked;
  try {
    int64_t threads = 1;
    if (!launch_params.empty()) {
      for (size_t dim = 0; dim < 3; ++dim) {
        auto found = launch_params.find(axis_tag(kThreadPrefix, dim));
        if (found == launch_params.end()) continue;
        std::optional<int64_t> extent = int_value(domain_of(found->second)->extent);
        if (!extent) return false;
        threads = checked::mul(threads, *extent);
      }
    }
    if (threads < 1) return false;
    auto cluster = constant_axes(kClusterPrefix);
    if (!cluster) return false;
    auto axes = cluster->empty() ? constant_axes(kGridPrefix) : cluster;
    if (!axes) return false;
    int64_t ctas = 1;
    for (const auto& axis : *axes) ctas = checked::mul(ctas, axis.second);
    cluster_axes = *std::move(cluster);
    if (axes->size() < 2) axes->clear();
    exec_stack.push_back(
        ExecContext::at_kernel_entry(kLanesPerWarp, threads / kLanesPerWarp, ctas, *axes));
    return true;
  } catch (const checked::IntegerOverflow&) {
    return false;
  }
}

}  // namespace passes::tile
