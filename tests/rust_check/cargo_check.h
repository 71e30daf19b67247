// Type-checks a generated module with `cargo check --offline` against the
// stand-in engine crate and PyO3 shim of tests/rust_check, where a cargo
// with a new enough rustc is installed.
#ifndef TALVEX_TESTS_RUST_CHECK_CARGO_CHECK_H_
#define TALVEX_TESTS_RUST_CHECK_CARGO_CHECK_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rust_check {

struct Toolchain {
  std::filesystem::path cargo;
  std::string rustc_version;  // "1.95.0"
};

// A cargo whose rustc is at least kMinimumRustc: $TALVEX_CARGO, `cargo` on
// PATH, $CARGO_HOME/bin, ~/.cargo/bin, in this order. Without one,
// `reason` says what was found.
struct ToolchainSearch {
  std::optional<Toolchain> found;
  std::string reason;
};
inline constexpr const char* kMinimumRustc = "1.75.0";
ToolchainSearch FindToolchain();

// The cores this process may run on (at least 1): as many modules are
// compiled, and as many crates checked, at once.
size_t UsableCores();

// Where a module failed to type-check: the first error's line of the module
// (0 when cargo failed before checking it) and message, and cargo's output.
struct CheckFailure {
  int line = 0;
  std::string message;
  std::string output;
};

// A cargo workspace in `dir` over the stand-ins in `stand_ins`, its modules
// spread over one crate per core, whose build output goes to `target_dir`
// (shared, so the stand-ins compile once).
class CheckCrate {
 public:
  CheckCrate(Toolchain toolchain, std::filesystem::path dir, std::filesystem::path stand_ins,
             std::filesystem::path target_dir);
  // Nothing when `module_source` type-checks. The host's module-name
  // placeholder is filled first.
  std::optional<CheckFailure> Check(const std::string& module_source);
  // The same for several modules in one cargo run, which checks their
  // crates side by side; one result per module, in order (each failure
  // read from the errors in its own module's file).
  std::vector<std::optional<CheckFailure>> CheckAll(const std::vector<std::string>& module_sources);

 private:
  Toolchain toolchain_;
  std::filesystem::path dir_;
  std::filesystem::path stand_ins_;
  std::filesystem::path target_dir_;
  int checks_ = 0;
};

}  // namespace rust_check

#endif  // TALVEX_TESTS_RUST_CHECK_CARGO_CHECK_H_
