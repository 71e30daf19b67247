// The generated module of one compile call: every kernel rendered into its
// item, the items placed into the kernel and phase templates, the module
// template filled and cut to the build's entry points, and the engine named
// only through the one import block.
#include "frontend/emit/render/module.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ffi/error.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/core/module_text.h"
#include "frontend/emit/render/kernel_item.h"
#include "frontend/emit/render/kept_capture_check.h"
#include "frontend/emit/render/module_templates.h"
#include "frontend/emit/render/render_kernel.h"
#include "frontend/quote.h"

namespace frontend::emit {

// Checks nothing: the checking library's definition (kept_capture_check.cc)
// replaces this one.
[[gnu::weak]] void check_kept_captures(const analyze::Ctx&, const analyze::KernelPlan&, size_t, size_t,
                                       const EmitOptions&, const analyze::CallBudget::Spent&, const Emitter&,
                                       std::string_view) {}

namespace {

constexpr std::string_view kImportsBegin = "// talvex-engine-imports:begin";
constexpr std::string_view kImportsEnd = "// talvex-engine-imports:end";


// In kernel order; the first failure ends rendering. Each emitter is
// dropped before the next one is built.
Result<std::vector<KernelItem>> render_items(const analyze::Ctx& ctx, std::span<const analyze::KernelPlan> plans,
                                             const CompileOptions& options, analyze::IdMap<uint64_t>* lowering_counts) {
  EmitOptions emit_options{options.split_thresholds, false, options.analysis_capable};
  emit_options.lowering_counts = lowering_counts;
  std::vector<KernelItem> items;
  items.reserve(plans.size());
  // The analysis admitted the kernels' work; lowering them again (and again
  // where a body is split) is part of what its weights cost. Where the
  // analysis did not lower them, this lowering spends what that one would
  // have, kernel by kernel.
  if (!ctx.lowers_once) ctx.budget.waive();
  for (size_t i = 0; i < plans.size(); ++i) {
    std::optional<Result<KernelItem>> item;  // rendered while the emitter lives
    {
      if (ctx.lowers_once) ctx.budget.next_kernel();
      const analyze::CallBudget::Spent spent_before = ctx.budget.spent();
      Result<std::unique_ptr<Emitter>> emitter = Emitter::new_(ctx, plans[i], i, plans.size(), emit_options);
      if (!emitter.ok()) return std::move(emitter).failure();
      Result<support::LargeString> body = emitter.value()->emit();
      if (!body.ok()) return std::move(body).failure();
      check_kept_captures(ctx, plans[i], i, plans.size(), emit_options, spent_before, *emitter.value(),
                          body.value());
      item.emplace(render_kernel(*emitter.value(), i, plans.size(), std::move(body).value(), options));
    }
    if (!item->ok()) return std::move(*item).failure();
    if (ctx.lowers_once) {
      if (std::optional<std::string> refused = ctx.budget.take_refusal()) {
        return Failure::unsupported(*std::move(refused));
      }
    }
    // The emitter's memory stays with the allocator: the next kernel and the
    // module text, written around the split helpers in place, need no more.
    items.push_back(std::move(*item).value());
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

// The module text is written once, into a text reserved for all of it: the
// kernels' functions go straight into it (each kernel's split helpers and
// body released once written), and the edits after the fill work in place.
// When the first kernel's split helpers text has the room, it becomes the
// module text, so that the largest part is never copied.
support::LargeString assemble_module(std::vector<KernelItem> items, const CompileOptions& options) {
  std::vector<std::string> structs, names, dimensions;
  size_t functions_size = 0;
  for (const KernelItem& item : items) {
    structs.push_back(kernel_struct_text(item));
    if (&item != &items.front()) functions_size += 2;
    functions_size += kernel_functions_size(item, options.analysis_capable);
    names.push_back(rust_string_literal(item.name));
    dimensions.push_back("(" + std::to_string(item.clusters) + "_usize, " + std::to_string(item.ctas_per_cluster) +
                         "_usize, " + std::to_string(item.warps_per_cta) + "_usize)");
  }
  const std::string exported = exports(options);
  const std::string abi_version = std::to_string(options.abi_version);
  const std::string memory_helpers = options.analysis_capable ? std::string() : memory_support::local_memory_helpers();
  const std::string kernel_structs = join(structs, "\n\n");
  const std::string kernel_names = join(names, ", ");
  const std::string topology_dimensions = join(dimensions, ", ");
  const std::string kernel_count = std::to_string(items.size());
  const std::string run_phases = phase_blocks(templates::kRunPhase, items);
  const std::string sync_check_phases = phase_blocks(templates::kSynccheckPhase, items);
  const std::string race_check_phases = phase_blocks(templates::kRacecheckPhase, items);
  const FillPairs pairs = {{"engine_abi_imports", templates::kEngineImports},
                           {"exports", exported},
                           {"abi_version", abi_version},
                           {"memory_helpers", memory_helpers},
                           {"kernel_structs", kernel_structs},
                           {"kernel_names", kernel_names},
                           {"topology_dimensions", topology_dimensions},
                           {"kernel_count", kernel_count},
                           {"run_phases", run_phases},
                           {"native_sync_check_phases", sync_check_phases},
                           {"native_race_check_phases", race_check_phases}};
  // The template around its one kernel-functions placeholder.
  const std::string_view module_template = templates::kModule;
  const std::string functions_placeholder = placeholder_of("kernel_functions");
  const size_t cut = module_template.find(functions_placeholder);
  if (cut == std::string_view::npos) throw tvm_ffi::Error("RuntimeError", "module template has no kernel functions");
  const std::string_view before = module_template.substr(0, cut);
  const std::string_view after = module_template.substr(cut + functions_placeholder.size());
  const size_t size = filled_size(before, pairs) + functions_size + filled_size(after, pairs);
  // Room for the replacements below to grow the text in place; pages never
  // written are never resident, so the room costs address space only.
  const size_t room = size + size / 4 + 4096;
  const std::string head = fill(before, pairs);
  support::LargeString text;
  if (items.empty() || !begin_in_split_helpers(text, head, items.front(), options.analysis_capable, room)) {
    text.reserve(room);
    text += head;
    if (!items.empty()) write_kernel_functions(text, items.front(), options.analysis_capable);
  }
  for (size_t i = 1; i < items.size(); ++i) {
    text += "\n\n";
    write_kernel_functions(text, items[i], options.analysis_capable);
  }
  fill_into(text, after, pairs);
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

Result<support::LargeString> emit_rust_module(const analyze::Ctx& ctx, std::span<const analyze::KernelPlan> plans,
                                     const CompileOptions& options, analyze::IdMap<uint64_t>* lowering_counts) {
  Result<std::vector<KernelItem>> items = render_items(ctx, plans, options, lowering_counts);
  if (!items.ok()) return std::move(items).failure();
  return assemble_module(std::move(items).value(), options);
}

}  // namespace frontend::emit
