// Text utilities of the vocabulary.
#ifndef TALVEX_FRONTEND_ANALYZE_BASE_TEXT_H_
#define TALVEX_FRONTEND_ANALYZE_BASE_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

namespace frontend::analyze {

// The text with its first character replaced by its full Unicode upper-case
// mapping ("ß..." -> "SS..."); text that does not begin with a valid UTF-8
// character is returned unchanged.
std::string capitalize(std::string_view text);
inline std::string upper_first(std::string_view text) { return capitalize(text); }
// `text` without the Unicode white space (White_Space) at either end.
std::string_view trim_whitespace(std::string_view text);
// Ascending byte order, adjacent duplicates removed.
std::vector<std::string> sorted_unique(std::vector<std::string> texts);

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_BASE_TEXT_H_
