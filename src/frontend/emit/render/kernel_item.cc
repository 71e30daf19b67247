/*
 * Renders one kernel's item as Rust text by filling templates with named pairs. The function texts
 * go through a single fill object that holds the derived strings and the pairs, and is used both
 * to compute the size and to write, so the two agree. Pairs look into the item instead of copying
 * it, hence the item has to stay in place until its texts are written. Two of the writers also
 * consume the item, freeing its large texts; one of them builds the result inside the helpers' own
 * buffer.
 */
#include "frontend/emit/render/kernel_item.h"

#include "frontend/emit/render/module_templates.h"
#include "frontend/quote.h"

namespace frontend::emit {

namespace {

// Declares the map that the select text below reads. Both texts are emitted under the same
// condition, a kernel with local shared handles, so the generated code has either both or neither.
constexpr std::string_view kClusterBuffersSetup = "let mut cluster_buffers = std::collections::BTreeMap::new();";
// The first warp of a cluster creates that cluster's localised buffers; later warps with the same
// cluster id clone the same Arc and so share them.
constexpr std::string_view kClusterBuffersSelect =
    "let buffers = cluster_buffers"
    "\n            .entry(artifact_warp_context(&warp).cluster_id())"
    "\n            .or_insert_with(|| Arc::new(buffers.with_local_shared_handles()))"
    "\n            .clone();";

std::string cluster_setup(const KernelItem& item) {
  return item.local_shared_handles.empty() ? "" : std::string(kClusterBuffersSetup);
}
std::string cluster_select(const KernelItem& item) {
  return item.local_shared_handles.empty() ? "" : std::string(kClusterBuffersSelect);
}
// Tests presence, not value: a count of 128 gives "Some(128_u32)", a count of 0 still gives
// "Some(0_u32)", and no count gives "None".
std::string setmaxnreg_policy(const KernelItem& item) {
  return item.setmaxnreg_count ? "Some(" + std::to_string(*item.setmaxnreg_count) + "_u32)" : "None";
}
std::string rust_bool(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string local_shared_handles_method(const KernelItem& item) {
  if (item.local_shared_handles.empty()) return "";
  std::string chain;
  // Starts at 1 because the first handle opens the iterator itself: handles a and b give
  // "local.a.iter_mut().chain(local.b.iter_mut())".
  for (size_t i = 1; i < item.local_shared_handles.size(); ++i) {
    chain += ".chain(local." + item.local_shared_handles[i] + ".iter_mut())";
  }
  return "impl Kernel" + std::to_string(item.index) +
         "Buffers {\n    fn with_local_shared_handles(&self) -> Self {\n        let mut local = self.clone();\n"
         "        localize_shared_buffer_handles(local." +
         item.local_shared_handles.front() + ".iter_mut()" + chain + ");\n        local\n    }\n}";
}

std::string kernel_struct_text(const KernelItem& item) {
  std::vector<std::string> parts;
  if (!item.preamble.empty()) parts.push_back(item.preamble);
  parts.push_back("#[derive(Clone)]\nstruct Kernel" + std::to_string(item.index) + "Buffers {\n" +
                  item.buffer_fields + "\n}");
  // Empty parts are left out before joining, so no stray blank lines appear between the remaining
  // ones.
  std::string method = local_shared_handles_method(item);
  if (!method.empty()) parts.push_back(std::move(method));
  return join(parts, "\n\n");
}

namespace {

constexpr std::string_view kFunctionSeparator = "\n\n";

// The fill pairs of a kernel's prepare, warp and execute functions and the
// texts they point into. Built in place: the pairs view its own members.
struct KernelFunctionsFill {
  // The derived strings are initialised before the body builds the pairs that view them. The item
  // is viewed as well, so it must outlive this object.
  KernelFunctionsFill(const KernelItem& item, bool analysis_capable)
      : index(std::to_string(item.index)),
        readonly_proxy(rust_bool(item.readonly_proxy)),
        setmaxnreg(setmaxnreg_policy(item)),
        cluster_buffers_setup(cluster_setup(item)),
        cluster_buffers_select(cluster_select(item)),
        analysis_capable(analysis_capable) {
    prepare = {{"split_helpers", item.split_helpers_text},
               {"split_separator", item.split_helpers_text.empty() ? "" : kFunctionSeparator},
               {"prepare_function", item.prepare_function},
               {"index", index},
               {"setup", item.setup},
               {"readonly_proxy", readonly_proxy},
               {"initializers", item.initializers}};
    warp = {{"warp_optimization", analysis_capable ? "#[optimize(size)]" : ""},
            {"warp_function", item.warp_function},
            {"warp_engine_type", item.warp_engine_type},
            {"index", index},
            {"body", item.body}};
    execute = {{"execute_function", item.execute_function},
               {"index", index},
               {"setmaxnreg_policy", setmaxnreg},
               {"cluster_buffers_setup", cluster_buffers_setup},
               {"cluster_buffers_select", cluster_buffers_select},
               {"warp_function", item.warp_function}};
  }
  // A copy's pairs would still view the strings of the object it was copied from.
  KernelFunctionsFill(const KernelFunctionsFill&) = delete;
  KernelFunctionsFill& operator=(const KernelFunctionsFill&) = delete;

  // Has to mirror what `write` emits: two functions and one separator for an analysis build, three
  // functions and two separators otherwise. A piece added to one must be added to the other, or
  // the reserved size no longer fits.
  size_t size() const {
    return filled_size(templates::kPrepareFunction, prepare) + kFunctionSeparator.size() +
           filled_size(templates::kWarpFunction, warp) +
           (analysis_capable ? 0 : kFunctionSeparator.size() + filled_size(templates::kExecuteFunction, execute));
  }

  // Appends the functions to `out`, releasing the item's split helpers once
  // written when `release` is set (the pairs then no longer read them).
  template <class Text>
  void write(Text& out, KernelItem* release) const {
    fill_into(out, templates::kPrepareFunction, prepare);
    // Swapping with an empty temporary hands the storage back, which clearing would not
    // necessarily do. The body stays, since the warp function still has to read it.
    if (release != nullptr) support::LargeString().swap(release->split_helpers_text);
    write_after_prepare(out);
  }

  // The functions after the prepare function.
  template <class Text>
  void write_after_prepare(Text& out) const {
    out += kFunctionSeparator;
    fill_into(out, templates::kWarpFunction, warp);
    if (!analysis_capable) {
      out += kFunctionSeparator;
      fill_into(out, templates::kExecuteFunction, execute);
    }
  }

  // These strings are the targets of the pairs below and must not change once the pairs are built.
  std::string index;
  std::string readonly_proxy;
  std::string setmaxnreg;
  std::string cluster_buffers_setup;
  std::string cluster_buffers_select;
  bool analysis_capable;
  FillPairs prepare;
  FillPairs warp;
  FillPairs execute;
};

}  // namespace

// The functions joined by empty lines, written into one text of the exact
// size: the body goes into it once, without copies on the way.
std::string kernel_functions_text(const KernelItem& item, bool analysis_capable) {
  const KernelFunctionsFill fill(item, analysis_capable);
  std::string text;
  text.reserve(fill.size());
  fill.write(text, nullptr);
  return text;
}

size_t kernel_functions_size(const KernelItem& item, bool analysis_capable) {
  return KernelFunctionsFill(item, analysis_capable).size();
}

void write_kernel_functions(support::LargeString& out, KernelItem& item, bool analysis_capable) {
  {
    // The inner scope ends the fill object before the remaining texts are released, so no pair
    // outlives what it views.
    const KernelFunctionsFill fill(item, analysis_capable);
    fill.write(out, &item);
  }
  support::LargeString().swap(item.split_helpers_text);
  support::LargeString().swap(item.body);
}

bool begin_in_split_helpers(support::LargeString& text, std::string_view prefix, KernelItem& item, bool analysis_capable,
                            size_t room) {
  const std::string_view prepare_template = templates::kPrepareFunction;
  const std::string helpers_placeholder = placeholder_of("split_helpers");
  const size_t cut = prepare_template.find(helpers_placeholder);
  // Every refusal comes before the first change, so after false the item is intact and can still
  // be written the ordinary way. For the insertion and appends to stay within the buffer, `room`
  // has to cover the whole result, prefix included.
  if (item.split_helpers_text.empty() || cut == std::string_view::npos || item.split_helpers_text.capacity() < room) {
    return false;
  }
  // The pairs are read before the helpers text moves; the part of the
  // template after the helpers does not name them.
  const KernelFunctionsFill fill(item, analysis_capable);
  std::string head(prefix);
  fill_into(head, prepare_template.substr(0, cut), fill.prepare);
  // The move carries the helpers' buffer over with its spare capacity, and whatever `text` held
  // before is dropped. The separator pair was chosen while the helpers were still in the item, so
  // emptying them does not alter it.
  text = std::move(item.split_helpers_text);
  item.split_helpers_text = support::LargeString();
  text.insert(0, head);  // within the capacity: moved up in place
  // Resumes just past the placeholder: if it began at 40 and were 17 characters long, the head
  // would be the first 40 characters and this part would start at 57.
  fill_into(text, prepare_template.substr(cut + helpers_placeholder.size()), fill.prepare);
  fill.write_after_prepare(text);
  // Released only now because the warp function, written just before, reads the body through its
  // pair.
  support::LargeString().swap(item.body);
  return true;
}

std::string phase_block(std::string_view phase_template, const KernelItem& item, size_t kernel_count) {
  // The temporaries made for these pairs live until the full expression ends, so they are still
  // valid while the template is filled. The kernel name goes in as a quoted Rust literal, whereas
  // function names are inserted as bare identifiers.
  return fill(phase_template, {{"index", std::to_string(item.index)},
                               {"clusters", std::to_string(item.clusters)},
                               {"ctas_per_cluster", std::to_string(item.ctas_per_cluster)},
                               {"warps_per_cta", std::to_string(item.warps_per_cta)},
                               {"kernel_count", std::to_string(kernel_count)},
                               {"prepare_function", item.prepare_function},
                               {"execute_function", item.execute_function},
                               {"analysis_warp_function", item.analysis_warp_function},
                               {"tmem_columns", std::to_string(item.tmem_columns)},
                               {"name", rust_string_literal(item.name)},
                               {"fixed_trace", rust_bool(item.fixed_trace)},
                               {"global_memory_model", rust_bool(item.global_memory_model)},
                               {"setmaxnreg_policy", setmaxnreg_policy(item)},
                               {"racecheck_write_seed", item.racecheck_write_seed},
                               {"cluster_buffers_setup", cluster_setup(item)},
                               {"cluster_buffers_select", cluster_select(item)}});
}

}  // namespace frontend::emit
