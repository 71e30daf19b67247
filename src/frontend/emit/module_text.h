// Text operations of module assembly: filling placeholders of the fixed
// templates, cutting marked regions out of them, and joining texts.
#ifndef TALVEX_FRONTEND_EMIT_MODULE_TEXT_H_
#define TALVEX_FRONTEND_EMIT_MODULE_TEXT_H_

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace frontend::emit {

using FillPairs = std::vector<std::pair<std::string_view, std::string>>;

// Replaces each placeholder "__TALVEX_" + KEY + "__" of `text` by the value
// of the first pair whose key, upper-cased (ASCII letters), is KEY. A key
// ends at the first "__" after the prefix; unknown placeholders and an
// unterminated tail stay as written; values are never scanned again.
std::string fill(std::string_view text, const FillPairs& pairs);

// `text` without the region from the line "// <name>:begin" to the end of
// "// <name>:end" (the line break after the end marker stays). A missing
// marker is a broken template: RuntimeError "region begin" / "region end".
std::string remove_marked_region(std::string_view text, std::string_view name);

// Every occurrence of `from` replaced by `to`, scanning left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

std::string join(std::span<const std::string> parts, std::string_view separator);

}  // namespace frontend::emit

#endif  // TALVEX_FRONTEND_EMIT_MODULE_TEXT_H_
