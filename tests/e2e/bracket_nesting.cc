/*
 * Makes one pass over the text with a running depth and line number, stepping over line comments,
 * strings and character literals so that a bracket inside them leaves the depth alone.
 */
#include "bracket_nesting.h"

namespace e2e {

Nesting BracketNesting(std::string_view source) {
  Nesting deepest;
  size_t depth = 0;
  size_t line = 1;
  const size_t n = source.size();
  auto at = [&](size_t i) { return i < n ? source[i] : '\0'; };
  for (size_t i = 0; i < n; ++i) {
    const char c = source[i];
    if (c == '\n') {
      ++line;
    } else if (c == '/' && at(i + 1) == '/') {
      while (i + 1 < n && source[i + 1] != '\n') ++i;
    } else if (c == '"') {
      for (++i; i < n && source[i] != '"'; ++i) {
        if (source[i] == '\\') ++i;
        else if (source[i] == '\n') ++line;
      }
    } else if (c == '\'') {
      // A character literal ('x', '\n', '\u{..}'); a lifetime ('a) has no
      // closing quote right after its name.
      if (at(i + 1) == '\\') {
        size_t end = i + 2;
        while (end < n && source[end] != '\'') ++end;
        i = end;
      } else if (at(i + 2) == '\'') {
        i += 2;
      }
    } else if (c == '(' || c == '[' || c == '{') {
      if (++depth > deepest.depth) deepest = {depth, line};
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      // Closers aren't matched by kind; a surplus one is ignored, since the unsigned depth would
      // wrap below 0.
      --depth;
    }
  }
  return deepest;
}

}  // namespace e2e
