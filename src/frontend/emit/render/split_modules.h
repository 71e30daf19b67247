// Split helpers as text: each helper becomes a small module of its own,
// nested in the generated module, so that it can declare its own future
// wrapper and is built as a separate, never-inlined unit; the lines that
// await a helper are rewritten to use that helper's future type.
#ifndef TALVEX_FRONTEND_EMIT_RENDER_SPLIT_MODULES_H_
#define TALVEX_FRONTEND_EMIT_RENDER_SPLIT_MODULES_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/emit/core/scaffold.h"
#include "support/large_block.h"

namespace frontend::emit {

struct SplitModuleOptions {
  std::string warp_engine_type;
  std::optional<std::string> name;  // replaces the helper's name
  // (name, type) pairs replacing the parameters derived from the arguments.
  std::optional<std::vector<std::pair<std::string, std::string>>> parameters;
  std::optional<std::string_view> body;  // replaces the helper's body
  bool optimize_size = false;
};

// "mod talvex_split_<name> { ... }" holding the helper function, followed
// by the `use` lines that reach it (and its future type, when async) by
// plain name.
std::string render_module(const SplitHelper& helper, SplitModuleOptions options);
// The same module written at the end of `out`.
void append_module(support::LargeString& out, const SplitHelper& helper, SplitModuleOptions options);

// "TalVexFuture_" + name.
std::string split_future_type(std::string_view helper_name);

// Each line "ctx = TalVexModuleFuture(<helper>(..." (after its indentation)
// becomes "ctx = TalVexFuture_<helper>(<helper>(..."; other lines stay. A
// final line break of `text` is dropped. A text without such a call is
// returned in place.
support::LargeString render_split_future_calls(support::LargeString text);
// The same text written at the end of `out`.
void append_split_future_calls(std::string_view text, support::LargeString& out);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_RENDER_SPLIT_MODULES_H_
