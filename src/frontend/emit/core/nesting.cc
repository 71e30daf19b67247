#include "frontend/emit/core/nesting.h"

#include <algorithm>

namespace frontend::emit {

size_t bracket_nesting(std::string_view text, MarkReader marks) {
  size_t depth = 0;
  size_t deepest = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '(':
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        break;
      case ')':
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case '"':
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      default:
        if ((static_cast<unsigned char>(c) & 0x80) != 0 && marks.at != nullptr) {
          const MarkReader::Mark mark = marks.at(marks.context, text, i);
          if (mark.size > 0) {
            deepest = std::max(deepest, depth + mark.nesting);
            i += mark.size - 1;
          }
        }
        break;
    }
  }
  return deepest;
}

}  // namespace frontend::emit
