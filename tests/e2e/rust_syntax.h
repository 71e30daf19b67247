// Whether generated Rust parses: `rustfmt --check --edition 2021` on the
// text, where rustfmt is installed. Formatting differences are not faults
// (the generator does not promise rustfmt's layout); parse errors are. And
// how deep its brackets nest, which rustc's stack bounds.
#ifndef TALVEX_TESTS_E2E_RUST_SYNTAX_H_
#define TALVEX_TESTS_E2E_RUST_SYNTAX_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace e2e {

bool HaveRustfmt();
// None when the text parses, else rustfmt's error output.
std::optional<std::string> RustParseErrors(const std::string& source);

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

#endif  // TALVEX_TESTS_E2E_RUST_SYNTAX_H_
