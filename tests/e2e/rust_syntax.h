// Whether generated Rust parses: `rustfmt --check --edition 2021` on the
// text, where rustfmt is installed. Formatting differences are not faults
// (the generator does not promise rustfmt's layout); parse errors are.
#ifndef TALVEX_TESTS_E2E_RUST_SYNTAX_H_
#define TALVEX_TESTS_E2E_RUST_SYNTAX_H_

#include <optional>
#include <string>

namespace e2e {

bool HaveRustfmt();
// None when the text parses, else rustfmt's error output.
std::optional<std::string> RustParseErrors(const std::string& source);

}  // namespace e2e

#endif  // TALVEX_TESTS_E2E_RUST_SYNTAX_H_
