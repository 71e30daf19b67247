// Text operations of module assembly: filling placeholders of the fixed
// templates, cutting marked regions out of them, and joining texts. A
// kernel body may be hundreds of megabytes, so each operation writes its
// result in one allocation of the exact size and leaves a text it may take
// over unchanged in place.
#ifndef TALVEX_FRONTEND_EMIT_CORE_MODULE_TEXT_H_
#define TALVEX_FRONTEND_EMIT_CORE_MODULE_TEXT_H_

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "support/large_block.h"

namespace frontend::emit {

// (key, value) pairs; the values are read while the fill runs.
using FillPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// Replaces each placeholder "__TALVEX_" + KEY + "__" of `text` by the value
// of the first pair whose key, upper-cased (ASCII letters), is KEY. A key
// ends at the first "__" after the prefix; unknown placeholders and an
// unterminated tail stay as written; values are never scanned again.
std::string fill(std::string_view text, const FillPairs& pairs);
// The placeholder of `key` in a template: "__TALVEX_" + KEY + "__".
std::string placeholder_of(std::string_view key);
// The size of `fill(text, pairs)`.
size_t filled_size(std::string_view text, const FillPairs& pairs);
// `fill(text, pairs)` appended to `out`.
void fill_into(std::string& out, std::string_view text, const FillPairs& pairs);
void fill_into(support::LargeString& out, std::string_view text, const FillPairs& pairs);

// `text` without the region from the line "// <name>:begin" to the end of
// "// <name>:end" (the line break after the end marker stays). A missing
// marker is a broken template: RuntimeError "region begin" / "region end".
std::string remove_marked_region(std::string text, std::string_view name);
support::LargeString remove_marked_region(support::LargeString text, std::string_view name);

// Every occurrence of `from` replaced by `to`, scanning left to right; in
// place when `to` is no longer than `from` or `text` has the capacity for
// the longer result.
std::string replace_all(std::string text, std::string_view from, std::string_view to);
support::LargeString replace_all(support::LargeString text, std::string_view from, std::string_view to);

std::string join(std::span<const std::string> parts, std::string_view separator);
// The same, each part released once it is copied.
std::string join(std::vector<std::string>&& parts, std::string_view separator);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_CORE_MODULE_TEXT_H_
