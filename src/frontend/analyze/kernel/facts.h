// Kernel facts, node by node: one source-map entry per node of the kernel's
// post-order list, the node kinds the schema does not know, and every other
// reason a node cannot be emitted. The position of a node in the list is
// its op id: the n of every "op#<n>:" reason and of its source-map entry.
#ifndef TALVEX_FRONTEND_ANALYZE_KERNEL_FACTS_H_
#define TALVEX_FRONTEND_ANALYZE_KERNEL_FACTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ffi/object.h"
#include "frontend/analyze/base/source_map.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/tile_forms/records.h"

namespace frontend::analyze {

struct KernelFacts {
  SourceMap source_map;
  std::vector<std::string> unsupported_kinds;  // "op#<n>:<kind>"
  std::vector<std::string> reasons;            // "op#<n>:<reason>", memory-plan messages
  // The resolved form of each recorded node that is a tile call.
  tile_forms::TileCalls tile_calls;
  bool uses_tmem_tiles = false;  // a resolved tile call touches tensor memory
  // The unsupported failure (message, messages) of the memory plan; set by
  // the kernel driver, never by record_node.
  std::optional<std::pair<std::string, std::vector<std::string>>> memory_failure;

  // Records the next node. Merely unsupported constructs become reasons; a
  // failure means the node cannot be described at all (and leaves the facts
  // partly filled).
  std::optional<Failure> record_node(const Ctx& ctx, const tvm_ffi::ObjectRef& node);
  // Records the next node of a kernel refused before its analysis: its
  // source map entry, with its type key for text (the host's printed form
  // of a shared node holds it once per occurrence), and nothing else.
  std::optional<Failure> record_refused_node(const tvm_ffi::ObjectRef& node);
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_KERNEL_FACTS_H_
