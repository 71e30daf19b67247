// How deep the brackets of generated Rust nest: rustc recurses at every
// level, and its stack bounds how deep a module it builds.
#ifndef TALVEX_TESTS_E2E_BRACKET_NESTING_H_
#define TALVEX_TESTS_E2E_BRACKET_NESTING_H_

#include <cstddef>
#include <string_view>

namespace e2e {

// The deepest nesting the library writes into a module, whatever the
// input's depth (its table of bounds: kMaxGeneratedNesting).
inline constexpr size_t kMaxModuleNesting = 256;

// The deepest nesting of "(", "[" and "{" together in Rust text (rustc's
// parser recurses at each), outside comments and string and character
// literals, and the line (from 1) where it is first reached.
struct Nesting {
  size_t depth = 0;
  size_t line = 0;
};
Nesting BracketNesting(std::string_view source);

}  // namespace e2e

#endif  // TALVEX_TESTS_E2E_BRACKET_NESTING_H_
