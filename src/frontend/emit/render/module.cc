// The generated module of one compile call: every kernel rendered into its
// item, the items placed into the kernel and phase templates, the module
// template filled and cut to the build's entry points, and the engine named
// only through the one import block.
#include "frontend/emit/render/module.h"

#include <algorithm>

#include "ffi/error.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/core/module_text.h"
#include "frontend/emit/render/kernel_item.h"
#include "frontend/emit/render/module_templates.h"
#include "frontend/emit/render/render_kernel.h"
#include "frontend/quote.h"

namespace frontend::emit {

namespace {

constexpr std::string_view kImportsBegin = "// talvex-engine-imports:begin";
constexpr std::string_view kImportsEnd = "// talvex-engine-imports:end";

// In kernel order; the first failure ends rendering. Each emitter is
// dropped before the next one is built.
Result<std::vector<KernelItem>> render_items(const analyze::Ctx& ctx, std::span<const analyze::KernelPlan> plans,
                                             const CompileOptions& options) {
  const EmitOptions emit_options{options.split_thresholds, false, options.analysis_capable};
  std::vector<KernelItem> items;
  items.reserve(plans.size());
  for (size_t i = 0; i < plans.size(); ++i) {
    Result<std::unique_ptr<Emitter>> emitter = Emitter::new_(ctx, plans[i], i, plans.size(), emit_options);
    if (!emitter.ok()) return std::move(emitter).failure();
    Result<std::string> body = emitter.value()->emit();
    if (!body.ok()) return std::move(body).failure();
    Result<KernelItem> item = render_kernel(*emitter.value(), i, plans.size(), std::move(body).value(), options);
    if (!item.ok()) return std::move(item).failure();
    items.push_back(std::move(item).value());
  }
  return items;
}

std::string phase_blocks(std::string_view phase_template, const std::vector<KernelItem>& items) {
  std::vector<std::string> blocks;
  for (const KernelItem& item : items) blocks.push_back(phase_block(phase_template, item, items.size()));
  return join(blocks, "\n");
}

std::string exports(const CompileOptions& options) {
  std::vector<std::string> names;
  if (!options.analysis_capable) {
    names = {"metadata", "run", "advance_phase"};
  } else if (options.analysis_checker == "racecheck") {
    names = {"metadata", "native_racecheck_phase"};
  } else {
    names = {"metadata", "native_synccheck_phase"};
  }
  std::vector<std::string> lines;
  for (const std::string& name : names) {
    lines.push_back("    module.add_function(wrap_pyfunction!(" + name + ", module)?)?;");
  }
  return join(lines, "\n");
}

size_t count_of(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The engine may be named only through the canonical import block.
void check_engine_imports(std::string_view text) {
  if (count_of(text, kImportsBegin) != 1 || count_of(text, kImportsEnd) != 1) {
    throw tvm_ffi::Error("ValueError", "generated Rust must contain exactly one engine import block");
  }
  const size_t begin = text.find(kImportsBegin);
  const size_t end = text.find(kImportsEnd);
  if (end < begin || text.substr(begin, end + kImportsEnd.size() - begin) != templates::kEngineImports) {
    throw tvm_ffi::Error("ValueError", "generated Rust engine import block is not canonical");
  }
  // The text around the block, as if the block were cut out: searched in
  // place, with the few characters on either side of the cut searched
  // together.
  constexpr std::string_view kEngine = "talvex_engine::";
  const std::string_view before = text.substr(0, begin);
  const std::string_view after = text.substr(end + kImportsEnd.size());
  std::string seam(before.substr(before.size() - std::min(before.size(), kEngine.size() - 1)));
  seam.append(after.substr(0, kEngine.size() - 1));
  if (before.find(kEngine) != std::string_view::npos || after.find(kEngine) != std::string_view::npos ||
      seam.find(kEngine) != std::string::npos) {
    throw tvm_ffi::Error("ValueError", "generated Rust references the engine outside its public ABI import");
  }
}

}  // namespace

// Each kernel body is released once its functions are written, and each
// text once it is part of the next, so that no more than two copies of a
// large body are held at any time.
std::string assemble_module(std::vector<KernelItem> items, const CompileOptions& options) {
  std::vector<std::string> structs, names, dimensions;
  std::string functions;
  for (KernelItem& item : items) {
    structs.push_back(kernel_struct_text(item));
    std::string item_functions = kernel_functions_text(item, options.analysis_capable);
    std::string().swap(item.body);
    std::string().swap(item.split_helpers_text);
    if (&item == &items.front()) {
      functions = std::move(item_functions);
    } else {
      functions += "\n\n";
      functions += item_functions;
    }
    names.push_back(rust_string_literal(item.name));
    dimensions.push_back("(" + std::to_string(item.clusters) + "_usize, " + std::to_string(item.ctas_per_cluster) +
                         "_usize, " + std::to_string(item.warps_per_cta) + "_usize)");
  }
  std::string text = fill(
      templates::kModule,
      {{"engine_abi_imports", templates::kEngineImports},
       {"exports", exports(options)},
       {"abi_version", std::to_string(options.abi_version)},
       {"memory_helpers", options.analysis_capable ? std::string() : memory_support::local_memory_helpers()},
       {"kernel_structs", join(structs, "\n\n")},
       {"kernel_functions", functions},
       {"kernel_names", join(names, ", ")},
       {"topology_dimensions", join(dimensions, ", ")},
       {"kernel_count", std::to_string(items.size())},
       {"run_phases", phase_blocks(templates::kRunPhase, items)},
       {"native_sync_check_phases", phase_blocks(templates::kSynccheckPhase, items)},
       {"native_race_check_phases", phase_blocks(templates::kRacecheckPhase, items)}});
  std::string().swap(functions);
  if (options.analysis_capable) {
    text = remove_marked_region(std::move(text), "talvex-numeric-entrypoints");
    text = replace_all(std::move(text), "ctx.with_active_mask(ctx.active_mask())", "ctx");
    text = remove_marked_region(std::move(text), options.analysis_checker == "racecheck"
                                                     ? "talvex-synccheck-entrypoint"
                                                     : "talvex-racecheck-entrypoint");
  } else {
    text = remove_marked_region(std::move(text), "talvex-analysis-entrypoints");
  }
  text = replace_all(std::move(text), "WarpValue::from_fn(", "WarpValue::from_fn_copy(");
  check_engine_imports(text);
  return text;
}

Result<std::string> emit_rust_module(const analyze::Ctx& ctx, std::span<const analyze::KernelPlan> plans,
                                     const CompileOptions& options) {
  Result<std::vector<KernelItem>> items = render_items(ctx, plans, options);
  if (!items.ok()) return std::move(items).failure();
  return assemble_module(std::move(items).value(), options);
}

}  // namespace frontend::emit
