/*
 * Measures bracket depth in one left-to-right pass, either over a whole text or over the glue
 * around parts whose depths are already known. Both functions keep a running depth and its
 * maximum, and skip string literals.
 */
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
        // A closing bracket with nothing open is ignored, so the unsigned depth cannot wrap: ")("
        // gives 1.
        if (depth > 0) --depth;
        break;
      case '"':
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          // The byte after a backslash is skipped, so an escaped quote does not end the literal.
          if (text[i] == '\\') ++i;
        }
        break;
      default:
        if ((static_cast<unsigned char>(c) & 0x80) != 0 && marks.at != nullptr) {
          const MarkReader::Mark mark = marks.at(marks.context, text, i);
          if (mark.size > 0) {
            deepest = std::max(deepest, depth + mark.nesting);
            // The loop's own increment steps over the mark's last byte.
            i += mark.size - 1;
          }
        }
        break;
    }
  }
  return deepest;
}

uint32_t nesting_around(std::string_view glue, std::span<const uint32_t> parts) {
  size_t depth = 0;
  size_t deepest = 0;
  for (size_t i = 0; i < glue.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(glue[i]);
    if (c == '(' || c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (c == '"') {
      for (++i; i < glue.size() && glue[i] != '"'; ++i) {
        if (glue[i] == '\\') ++i;
      }
    } else if (c >= 1 && c <= parts.size()) {
      // A part of nesting 3 inside two open brackets counts as 5.
      deepest = std::max(deepest, depth + parts[c - 1]);
    }
  }
  return static_cast<uint32_t>(deepest);
}

}  // namespace frontend::emit
