// The analysis of one kernel into its plan: the statement and node lists,
// buffer bindings, memory plan, per-node facts, the scans the emitter
// families answer, parameter entries, name, hash, launch topology and tensor
// maps, then diagnostic collection (left to rendering in a compile that
// lowers once), whose findings join the facts' "unsupported" list.
// Unsupported constructs become texts of that list; a returned failure means
// the kernel has no plan.
#include <algorithm>
#include <unordered_set>

#include "frontend/analyze/base/text.h"
#include "frontend/analyze/kernel/facts.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/emit/core/diagnostics.h"
#include "frontend/emit/cuda_helpers/cuda_helper.h"
#include "frontend/emit/render/kernel_scans.h"
#include "frontend/emit/tma/raw_tma.h"
#include "frontend/emit/tma/tensor_map_entries.h"
#include "frontend/ir_queries.h"
#include "frontend/json.h"
#include "frontend/quote.h"
#include "support/address_set.h"
#include "tvm/transform/prim_func_rebuild.h"

namespace frontend::analyze {
namespace {

using MemoryFailure = std::pair<std::string, std::vector<std::string>>;

// The memory plan, then the Bind definitions. An unsupported failure of
// either leaves the plan without both and comes back as the memory failure;
// any other failure is returned.
Result<std::optional<MemoryFailure>> plan_memory(const Ctx& ctx, KernelPlan& plan) {
  // The plan reads the shape context the Bind definitions carry: it is
  // built once, for both.
  std::optional<ShapeExpressionContext> shapes;
  Result<MemoryPlan> memory =
      build_memory_plan(ctx, plan.func, plan.statements, plan.nodes, plan.buffer_bindings, &shapes);
  std::optional<Failure> failure;
  if (memory.ok()) {
    // A plan made has read the shape context.
    Result<ExpressionBindings> expressions = ExpressionBindings::build(plan.statements, *std::move(shapes));
    if (expressions.ok()) {
      plan.memory = std::move(memory).value();
      plan.expressions = std::move(expressions).value();
      return std::optional<MemoryFailure>();
    }
    failure = std::move(expressions).failure();
  } else {
    failure = std::move(memory).failure();
  }
  Failure::Unsupported* unsupported = failure->get_if<Failure::Unsupported>();
  if (unsupported == nullptr) return std::move(*failure);
  return std::optional<MemoryFailure>(
      MemoryFailure{std::move(unsupported->message), std::move(unsupported->unsupported)});
}

// A kernel that uses tensor memory (through a tile call or a tcgen05
// operation) without a tensor-memory view of its own gets one implicitly.
bool requires_implicit_tmem(const KernelPlan& plan, bool uses_tmem_tiles,
                            const emit::TmemRequirements& tmem) {
  if (!plan.memory || !(uses_tmem_tiles || tmem.uses_tcgen05)) return false;
  const auto& backings = plan.memory->backings;
  return std::none_of(backings.begin(), backings.end(),
                      [](const BackingPlan& b) { return b.space == MemorySpace::kTmem; });
}

// What the emitter families report of the kernel's nodes as a whole.
struct KernelScans {
  std::vector<uint64_t> tensor_map_positions;
  bool requires_tensor_map_registry = false;
  bool external_grid_dependency = false;
  emit::TmemRequirements tmem;
};

Result<KernelScans> scan_kernel(const Ctx& ctx, const tvm_ffi::Array& nodes,
                                std::span<const tvm::ir::Var> params) {
  KernelScans scans;
  Result<emit::raw_tma::TensorMapScan> maps = emit::raw_tma::scan_tensor_maps(ctx, nodes, params);
  if (!maps.ok()) return std::move(maps).failure();
  scans.tensor_map_positions = std::move(maps.value().positions);
  scans.requires_tensor_map_registry = maps.value().needs_registry;
  if (!scans.requires_tensor_map_registry) {
    Result<bool> helpers = emit::cuda_helper::requires_tensor_map_registry(nodes);
    if (!helpers.ok()) return std::move(helpers).failure();
    scans.requires_tensor_map_registry = helpers.value();
  }
  Result<bool> grid = emit::external_grid_dependency(ctx, nodes);
  if (!grid.ok()) return std::move(grid).failure();
  scans.external_grid_dependency = grid.value();
  Result<emit::TmemRequirements> tmem = emit::scan_tmem_requirements(nodes);
  if (!tmem.ok()) return std::move(tmem).failure();
  scans.tmem = tmem.value();
  return scans;
}

nlohmann::json semantic_requirements(const KernelScans& scans) {
  std::vector<std::string> requirements;
  if (scans.requires_tensor_map_registry) requirements.emplace_back("raw_tensor_map_registry");
  if (scans.external_grid_dependency) requirements.emplace_back("external_grid_dependency_satisfied");
  return sorted_unique(std::move(requirements));
}

// Appends the diagnostic texts not already listed, in their order.
void merge_diagnostics(nlohmann::json& unsupported, std::vector<std::string> texts) {
  std::unordered_set<std::string> listed;
  for (const nlohmann::json& text : unsupported) listed.insert(text.get<std::string>());
  for (std::string& text : texts) {
    if (listed.insert(text).second) unsupported.push_back(std::move(text));
  }
}

// The facts' strings that are not valid UTF-8, each kept with U+FFFD in
// place of its invalid bytes and named in `reasons` by its place in the
// facts. The reasons already listed under "unsupported" are only mended.
void mend_invalid_facts(nlohmann::json& value, const std::string& place, std::vector<std::string>& reasons) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (json::is_valid_utf8(text)) return;
    if (place.starts_with("unsupported[")) {
      value = json::with_valid_utf8(text);
      return;
    }
    reasons.push_back("kernel fact " + place + " is not valid UTF-8: " + frontend::quoted(text));
    value = json::with_valid_utf8(text);
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      mend_invalid_facts(value[i], place + "[" + std::to_string(i) + "]", reasons);
    }
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      mend_invalid_facts(member, place.empty() ? key : place + "." + key, reasons);
    }
  }
}

// The manifest is a JSON document, so the text it holds must be UTF-8: a
// kernel whose facts or source map hold text that is not is unsupported,
// each reason naming where that text is and what it holds (the first
// source-map entry stands for the nodes whose printed form repeats a name),
// and the manifest holds the text with U+FFFD in place of each invalid byte.
void refuse_invalid_text(KernelPlan& plan) {
  std::vector<std::string> reasons;
  mend_invalid_facts(plan.facts, "", reasons);
  if (plan.source_map) {
    if (const std::optional<SourceMap::InvalidEntry>& entry = plan.source_map->first_invalid()) {
      reasons.push_back("op#" + std::to_string(entry->op_id) +
                        ":source map text is not valid UTF-8: " + frontend::quoted(entry->text));
    }
  }
  if (reasons.empty()) return;
  for (std::string& reason : reasons) plan.facts["unsupported"].push_back(std::move(reason));
  plan.supported = false;
}

}  // namespace

Result<KernelPlan> analyze_primfunc(const Ctx& ctx, const tvm::vura::stmt::PrimFunc& func,
                                    std::optional<std::string> refused) {
  if (!func->body) return Failure::host(tvm::transform::utils::missing_body_error());
  const tvm::vura::Stmt body = *func->body.value();
  ctx.budget.next_kernel();
  KernelPlan plan(func);
  // A kernel refused for what sharing adds is planned from its body alone:
  // its statements, walked once per occurrence, are neither listed nor
  // planned, and its nodes are not listed (the body of a long array of
  // kernels that share it would be listed once for each).
  if (!refused) {
    Result<tvm_ffi::Array> statements = catch_host([&] { return walk_statements(body); });
    if (!statements.ok()) return std::move(statements).failure();
    plan.statements = std::move(statements).value();
    Result<tvm_ffi::Array> nodes = catch_host([&] { return post_order_nodes(body); });
    if (!nodes.ok()) return std::move(nodes).failure();
    plan.nodes = std::move(nodes).value();
  } else {
    plan.nodes = tvm_ffi::Array::from(std::vector<tvm_ffi::Any>{tvm_ffi::Any(body)});
  }
  plan.buffer_bindings = BufferBindings::build(plan.statements);
  std::vector<tvm::ir::Var> params;
  for (int64_t i = 0; i < func->params.size(); ++i) params.push_back(func->params[i]);

  KernelFacts facts;
  Result<std::optional<MemoryFailure>> memory = refused ? std::optional<MemoryFailure>() : plan_memory(ctx, plan);
  if (!memory.ok()) return std::move(memory).failure();
  // A layout the budget refused refuses the kernel, even where the plan
  // did without it.
  std::optional<std::string> refused_layout = ctx.budget.take_refusal();
  if (refused_layout && !memory.value()) facts.reasons.push_back(*std::move(refused_layout));
  if (memory.value()) {
    MemoryFailure& failure = *memory.value();
    if (failure.second.empty()) {
      facts.reasons.push_back(failure.first);
    } else {
      facts.reasons = failure.second;
    }
    plan.memory_failure = failure;
    facts.memory_failure = std::move(failure);
  }
  facts.source_map.expect(static_cast<size_t>(plan.nodes.size()));
  for (const tvm_ffi::AnyView node : plan.nodes) {
    const tvm_ffi::ObjectRef object = tvm_ffi::ObjectRef::borrow(node.object());
    if (auto failure = refused ? facts.record_refused_node(object) : facts.record_node(ctx, object)) {
      return std::move(*failure);
    }
  }
  Result<KernelScans> scans = scan_kernel(ctx, plan.nodes, params);
  if (!scans.ok()) return std::move(scans).failure();
  plan.requires_tensor_map_registry = scans.value().requires_tensor_map_registry;
  plan.uses_dynamic_tmem_lifecycle = scans.value().tmem.allocates_tmem;
  plan.requires_implicit_tmem = requires_implicit_tmem(plan, facts.uses_tmem_tiles, scans.value().tmem);
  plan.tile_calls = std::move(facts.tile_calls);

  std::vector<std::string> unsupported = std::move(facts.unsupported_kinds);
  unsupported.insert(unsupported.end(), facts.reasons.begin(), facts.reasons.end());
  Result<BufferEntries> buffers = buffer_entries(ctx, func, unsupported);
  if (!buffers.ok()) return std::move(buffers).failure();
  Result<ScalarAndPointerEntries> scalars = scalar_and_pointer_entries(ctx, func->params, unsupported);
  if (!scalars.ok()) return std::move(scalars).failure();
  plan.buffer_names = std::move(buffers.value().names);
  plan.scalar_params = std::move(scalars.value().scalar_params);
  plan.pointer_params = std::move(scalars.value().pointer_params);

  Result<bool> readonly = emit::uses_readonly_proxy(plan.nodes);
  if (!readonly.ok()) return std::move(readonly).failure();
  plan.uses_readonly_proxy = readonly.value();
  plan.name = kernel_name(func);
  Result<uint64_t> hash = structural_hash(func);
  if (!hash.ok()) return std::move(hash).failure();
  Result<KernelLaunch> launch = extract_topology(ctx, body, StaticValues(), refused.has_value());
  if (!launch.ok()) return std::move(launch).failure();
  plan.topology = launch.value().topology;
  plan.min_blocks_per_sm = launch.value().min_blocks_per_sm;
  Result<std::vector<nlohmann::json>> implicit = emit::raw_tma::implicit_tensor_map_metadata(func);
  if (!implicit.ok()) return std::move(implicit).failure();
  plan.implicit_tensor_maps = std::move(implicit).value();
  emit::raw_tma::TensorMapSpecs maps = emit::raw_tma::tensor_map_entries(
      plan.implicit_tensor_maps, params, std::move(scans.value().tensor_map_positions));
  plan.tensor_map_params = std::move(maps.parameters);

  plan.facts = nlohmann::json::object();
  plan.facts["buffers"] = std::move(buffers.value().entries);
  plan.facts["name"] = plan.name;
  plan.facts["pointers"] = std::move(scalars.value().pointers);
  plan.facts["requires_implicit_tmem"] = plan.requires_implicit_tmem;
  plan.facts["scalars"] = std::move(scalars.value().scalars);
  plan.facts["semantic_requirements"] = semantic_requirements(scans.value());
  plan.facts["structural_hash"] = std::to_string(hash.value());
  plan.facts["tensor_maps"] = std::move(maps.entries);
  plan.facts["topology"] = plan.topology.json();
  plan.facts["unsupported"] = std::move(unsupported);
  plan.facts["uses_dynamic_tmem_lifecycle"] = plan.uses_dynamic_tmem_lifecycle;
  plan.source_map = std::move(facts.source_map);
  plan.supported = plan.facts["unsupported"].empty();

  // The walks over the whole kernel are done; the lowering below, and the
  // rendering after the analysis, need no table of their size.
  support::release_kept_address_table();
  if (refused) {
    // Named at the kernel's body, the last of its nodes.
    merge_diagnostics(plan.facts["unsupported"],
                      {"op#" + std::to_string(plan.nodes.size() - 1) + ":" + *std::move(refused)});
  } else if (!plan.memory_failure && !ctx.lowers_once) {
    Result<std::vector<std::string>> diagnostics = emit::diagnostics::collect(ctx, plan);
    if (!diagnostics.ok()) return std::move(diagnostics).failure();
    merge_diagnostics(plan.facts["unsupported"], std::move(diagnostics).value());
  }
  if (std::optional<std::string> refused = ctx.budget.take_refusal()) {
    merge_diagnostics(plan.facts["unsupported"], {*std::move(refused)});
  }
  plan.supported = plan.facts["unsupported"].empty();
  refuse_invalid_text(plan);
  return plan;
}

Result<KernelPlan> analyze_primfunc_as(const Ctx& ctx, const tvm::vura::stmt::PrimFunc& func,
                                       const KernelPlan& planned) {
  ctx.budget.next_kernel();
  KernelPlan plan = planned;
  plan.func = func;
  // The node list is the kernel's own value in the call's answer.
  plan.nodes = tvm_ffi::Array::from(std::vector<tvm_ffi::Any>(planned.nodes.begin(), planned.nodes.end()));
  plan.name = kernel_name(func);
  Result<uint64_t> hash = structural_hash(func);
  if (!hash.ok()) return std::move(hash).failure();
  plan.facts["name"] = plan.name;
  plan.facts["structural_hash"] = std::to_string(hash.value());
  plan.supported = plan.facts["unsupported"].empty();
  refuse_invalid_text(plan);
  return plan;
}

}  // namespace frontend::analyze
