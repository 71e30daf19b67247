/*
 * Turns one lowered kernel into the texts and facts of its KernelItem. The parameter and memory
 * setup are written first, into a KernelSetup that gathers statics and lines; then the emitter's
 * lowering state is released and the split helpers and the body are rendered. The buffers struct
 * is described by one list of fields, from which both its declaration and its initializer are
 * made, so its names must be those of the locals the setup declares. The order matters: whatever
 * needs the lowering state has to run before the release, and the emitter's helpers are used up by
 * the rendering.
 */
#include "frontend/emit/render/render_kernel.h"

#include <utility>

#include "frontend/analyze/tile_forms/fixed_trace.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/render/kernel_setup.h"
#include "frontend/emit/render/shared_blocks.h"
#include "frontend/emit/render/split_modules.h"
#include "frontend/emit/sync/sync.h"

namespace frontend::emit {

namespace {

// (split helper modules, finished body).
struct RenderedSplits {
  support::LargeString helpers;
  support::LargeString body;
};

// An analysis build renders every helper as its own module, optimised for
// size; a numeric build first factors helpers that differ only in literals
// and names into shared helpers. Either way each helper's body is let go
// once its module is written.
Result<RenderedSplits> render_splits(Emitter& e, support::LargeString body, const std::string& engine) {
  if (!e.analysis_capable) {
    Result<std::pair<support::LargeString, support::LargeString>> shared =
        shared_blocks::render_shared_splits(e.split_helpers, e.helper_texts, std::move(body), engine);
    if (!shared.ok()) return std::move(shared).failure();
    return RenderedSplits{std::move(shared.value().first), std::move(shared.value().second)};
  }
  support::LargeString modules;  // joined by blank lines
  for (SplitHelper& helper : e.split_helpers) {
    // The address comparison finds the first helper, which gets no separator before it.
    if (&helper != &e.split_helpers.front()) modules += "\n\n";
    append_module(modules, helper, SplitModuleOptions{engine, std::nullopt, std::nullopt, std::nullopt, true});
    // The handle is emptied as it is passed on, so a helper's held text is let go once and the
    // helper no longer refers to it.
    if (helper.held) e.helper_texts.let_go(*std::exchange(helper.held, std::nullopt));
    (void)std::move(helper.lines).take_text();
  }
  // The calls in the body are rendered here only for an analysis build; in the numeric branch
  // render_shared_splits takes the body and returns it finished.
  return RenderedSplits{std::move(modules), render_split_future_calls(std::move(body))};
}

struct StructField {
  std::string name;
  std::string type;
};

// A field's name is also the local that the prepare function declares: a scalar "n" of type "i32"
// gives the field "n: i32" and is initialised from the local "n". A field added here without such
// a local would leave the generated Rust unable to compile.
std::vector<StructField> struct_fields(const Emitter& e) {
  std::vector<StructField> fields = {{"buffers", "Vec<RuntimeBuffer>"}};
  if (e.families.uses_raw_shared_pointer) fields.push_back({"raw_shared_candidates", "Vec<RuntimeBuffer>"});
  if (e.families.uses_raw_address_pointer) fields.push_back({"raw_generic_candidates", "Vec<RuntimeBuffer>"});
  for (const ScalarCode& c : e.scalar_codes) fields.push_back({c.code, c.rust_type});
  for (const PointerCode& c : e.pointer_codes) fields.push_back({c.code, "PhysicalPtr"});
  for (const ShapeVarCode& c : e.shape_var_codes) fields.push_back({c.code, "usize"});
  for (const raw_tma::TensorMapCode& c : e.families.tma.codes) fields.push_back({c.handle, "RuntimeTensorMap"});
  if (e.families.tma.registry_declared) fields.push_back({"tensor_map_registry", "RuntimeTensorMapRegistry"});
  if (e.plan.requires_implicit_tmem) fields.push_back({"implicit_tmem", "RuntimeBuffer"});
  for (const raw_tcgen::SharedDescriptorDomain& domain : e.families.tcgen.domains) {
    fields.push_back({domain.name, "v2::DescriptorDomain<v2::Shared>"});
  }
  return fields;
}

// Names the buffer lists concerned when the kernel has shared backing bytes, and none when it has
// zero. The two conditions repeat those in struct_fields, so a name given here is always a field
// of the struct.
std::vector<std::string> shared_handle_fields(const Emitter& e, int64_t shared_backing_bytes) {
  if (shared_backing_bytes == 0) return {};
  std::vector<std::string> fields = {"buffers"};
  if (e.families.uses_raw_shared_pointer) fields.push_back("raw_shared_candidates");
  if (e.families.uses_raw_address_pointer) fields.push_back("raw_generic_candidates");
  return fields;
}

// With a count of 1 the short name is free to use; otherwise the index keeps kernels apart: kernel
// 2 of 3 gets "kernel_2_warp_main", a lone kernel "warp_main".
std::string name_for(size_t count, const std::string& single, const std::string& multiple) {
  return count == 1 ? single : multiple;
}

}  // namespace

std::string warp_engine_type(const std::optional<std::string>& analysis_checker, bool analysis_capable) {
  if (analysis_checker && *analysis_checker == "racecheck") return "RaceCheckWarpEngine";
  return analysis_capable ? "SyncCheckWarpEngine" : "TalVexWarpEngine";
}

// Call it once per emitter: it takes the body, releases the lowering state and may empty the split
// helpers.
Result<KernelItem> render_kernel(Emitter& e, size_t index, size_t count, support::LargeString body,
                                 const CompileOptions& options) {
  const std::string k = std::to_string(index);
  // The same engine name goes into the helpers and into the item, so the helpers and the kernel
  // agree on their engine type.
  const std::string engine = warp_engine_type(options.analysis_checker, options.analysis_capable);
  KernelSetup setup;
  Done parameters = parameter_setup(e, setup);
  if (!parameters.ok()) return std::move(parameters).failure();
  Done memory = memory_setup(e, setup);
  if (!memory.ok()) return std::move(memory).failure();

  KernelItem item;
  item.index = index;
  item.name = e.plan.name;
  item.warp_engine_type = engine;
  item.warp_function = name_for(count, "warp_main", "kernel_" + k + "_warp_main");
  // In an analysis build both names are the same function; a numeric build gets a name of its own
  // that says analysis is unavailable.
  item.analysis_warp_function =
      options.analysis_capable
          ? item.warp_function
          : name_for(count, "warp_main_analysis_unavailable", "kernel_" + k + "_warp_main_analysis_unavailable");
  item.execute_function = name_for(count, "execute_kernel", "execute_kernel_" + k);
  item.prepare_function = "prepare_kernel_" + k + "_buffers";

  // Decided before the op ids are released; reported after the helpers,
  // whose failures come first.
  std::optional<Result<bool>> unknown_call;
  if (options.analysis_capable) {
    unknown_call = analyze::tile_forms::fixed_trace_has_unknown_call(e.ctx, e.source_entries, e.plan.tile_calls);
  }
  // What is read from the emitter below, such as the plan, the families, the code lists and the
  // split helpers, has to outlive this release.
  e.release_lowering_state();
  Result<RenderedSplits> splits = render_splits(e, std::move(body), engine);
  if (!splits.ok()) return std::move(splits).failure();
  item.split_helpers_text = std::move(splits.value().helpers);
  item.body = std::move(splits.value().body);

  std::vector<StructField> fields = struct_fields(e);
  std::vector<std::string> field_lines, initializers;
  for (const StructField& field : fields) {
    field_lines.push_back("    " + field.name + ": " + field.type + ",");
    // The "buffers" field is the exception to the shorthand, as its value is the local
    // "persistent_buffers".
    initializers.push_back(field.name == "buffers" ? "buffers: persistent_buffers" : field.name);
  }
  item.buffer_fields = join(field_lines, "\n");
  item.initializers = join(initializers, ", ");
  item.local_shared_handles = shared_handle_fields(e, setup.shared_backing_bytes);
  item.racecheck_write_seed = memory_support::racecheck_write_seed(e);
  item.preamble = join(setup.statics, "\n");
  item.setup = join(setup.lines, "\n");

  // The count is optional: an empty result is no failure and passes on to the item as no count.
  Result<std::optional<int64_t>> registers =
      sync::calling_initial_count(e.families.sync, e.plan.topology.warps_per_cta, e.plan.min_blocks_per_sm);
  if (!registers.ok()) return std::move(registers).failure();
  item.setmaxnreg_count = registers.value();
  // Empty in a numeric build, where fixed_trace keeps its default. Otherwise the answer is
  // negated: an unknown call means the trace is not fixed.
  if (unknown_call) {
    if (!unknown_call->ok()) return std::move(*unknown_call).failure();
    item.fixed_trace = !unknown_call->value();
  }
  item.tmem_columns = setup.tmem_columns;
  item.clusters = e.plan.topology.clusters;
  item.ctas_per_cluster = e.plan.topology.ctas_per_cluster;
  item.warps_per_cta = e.plan.topology.warps_per_cta;
  item.readonly_proxy = e.plan.uses_readonly_proxy;
  item.global_memory_model = true;
  return item;
}

}  // namespace frontend::emit
