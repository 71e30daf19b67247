// The rendered texts of one kernel, and the texts module assembly makes of
// them: the kernel's buffers struct, its prepare, warp and execute
// functions, and its entries in the phase blocks.
#ifndef TALVEX_FRONTEND_EMIT_RENDER_KERNEL_ITEM_H_
#define TALVEX_FRONTEND_EMIT_RENDER_KERNEL_ITEM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frontend/emit/core/module_text.h"
#include "support/large_block.h"

namespace frontend::emit {

struct KernelItem {
  std::optional<int64_t> setmaxnreg_count;  // initial registers when the kernel uses setmaxnreg
  std::string name;
  std::string warp_function;
  std::string analysis_warp_function;
  std::string execute_function;
  std::string prepare_function;
  support::LargeString body;
  std::string warp_engine_type;
  support::LargeString split_helpers_text;  // the kernel's split helper modules; may be empty
  std::string preamble;            // the kernel's static tables; may be empty
  std::string buffer_fields;       // "    <field>: <type>," lines
  std::vector<std::string> local_shared_handles;
  std::string setup;
  std::string initializers;
  std::string racecheck_write_seed;
  size_t index = 0;
  int64_t tmem_columns = 512;
  int64_t clusters = 1;
  int64_t ctas_per_cluster = 1;
  int64_t warps_per_cta = 1;
  bool readonly_proxy = false;
  bool fixed_trace = true;
  bool global_memory_model = true;
};

// The impl that makes the shared handles cluster-local; empty without any.
std::string local_shared_handles_method(const KernelItem& item);
// The static tables, the buffers struct and its impl.
std::string kernel_struct_text(const KernelItem& item);
// The prepare and warp functions, and the execute function of a numeric
// build.
std::string kernel_functions_text(const KernelItem& item, bool analysis_capable);
// The size of `kernel_functions_text(item, analysis_capable)`.
size_t kernel_functions_size(const KernelItem& item, bool analysis_capable);
// `kernel_functions_text(item, analysis_capable)` appended to `out`; the
// item's split helpers and body are released, each once it is written.
void write_kernel_functions(support::LargeString& out, KernelItem& item, bool analysis_capable);
// Begins `text` as `prefix` followed by `kernel_functions_text(item,
// analysis_capable)`, written around the item's split helpers text in its
// own buffer: `prefix` and what precedes the helpers are put in front of them
// in place, so that the helpers, most of a large kernel's module, are neither
// copied nor held twice. Only when that buffer has a capacity of at least
// `room`; otherwise returns false and changes nothing. The item's split
// helpers and body are released.
bool begin_in_split_helpers(support::LargeString& text, std::string_view prefix, KernelItem& item, bool analysis_capable,
                            size_t room);
// The kernel's block of a phase: `phase_template` filled for it.
std::string phase_block(std::string_view phase_template, const KernelItem& item, size_t kernel_count);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_RENDER_KERNEL_ITEM_H_
