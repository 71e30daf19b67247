// Shared-block factoring: never-inlined split helpers of one kernel that
// differ only in the names of their parameters and local bindings and in
// some literal values become one shared helper; the differing literals reach
// it through array parameters, and every call of a replaced helper (in the
// kernel body and in other helpers) is redirected to it with the replaced
// helper's own literals appended. Works on the generated text.
#ifndef TALVEX_FRONTEND_EMIT_RENDER_SHARED_BLOCKS_H_
#define TALVEX_FRONTEND_EMIT_RENDER_SHARED_BLOCKS_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/analyze/base/failure.h"
#include "frontend/emit/core/scaffold.h"
#include "support/held_texts.h"
#include "support/large_block.h"

namespace frontend::emit::shared_blocks {

// One helper definition of the output, rendered like the split helper
// `helper` (its flags and everything not overridden here).
struct HelperDefinition {
  size_t helper = 0;                // index into the kernel's split helpers
  std::optional<std::string> name;  // set for a shared helper
  // (name, type) pairs replacing the helper's arguments; set for a shared helper.
  std::optional<std::vector<std::pair<std::string, std::string>>> params;
  std::string body;  // the body lines, calls already redirected

  bool operator==(const HelperDefinition&) const = default;
};

struct SharedSplits {
  // The kept helpers in split order, then the shared helpers.
  std::vector<HelperDefinition> definitions;
  // The kernel body with its calls redirected; helper future calls are not
  // rewritten yet.
  support::LargeString body;
};

// Factors `helpers` (in split order) and redirects the calls in `body`.
// Fails only when a text that has to be rewritten has unbalanced
// parentheses; without anything to share no text is rewritten.
analyze::Result<SharedSplits> share_split_helpers(std::span<const SplitHelper> helpers,
                                                  support::LargeString body);

// The helper definitions of a numeric build's kernel, each rendered as its
// own module for `warp_engine_type` and joined by blank lines, and the
// finished kernel body: the shared helpers in place of the helpers they
// replace, and every awaited helper call through its future type. The
// bodies of the helpers that `held` holds are let go as they are written.
analyze::Result<std::pair<support::LargeString, support::LargeString>> render_shared_splits(
    std::span<SplitHelper> helpers, support::HeldTexts& held, support::LargeString body,
    const std::string& warp_engine_type);

}  // namespace frontend::emit::shared_blocks

#endif  // TALVEX_FRONTEND_EMIT_RENDER_SHARED_BLOCKS_H_
