// The generated modules to type-check: every module the tests recorded
// (TALVEX_RECORD_RENDERS, tests/e2e/render_recorder.cc), and each recorded
// compile input and each example kernel compiled again in every build kind:
// numeric, synccheck, racecheck, and numeric with split thresholds forced
// low. Identical texts are kept once; modules over a line limit are left
// out, and they and the builds that render no module are named.
#ifndef TALVEX_TESTS_RUST_CHECK_RENDERED_MODULES_H_
#define TALVEX_TESTS_RUST_CHECK_RENDERED_MODULES_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace rust_check {

struct RenderedModule {
  std::string origin;  // the recording or example, and the build
  std::string source;
};

struct RenderedModules {
  std::vector<RenderedModule> modules;  // distinct texts
  size_t rendered = 0;                  // texts seen, repeats included
  size_t recorded_inputs = 0;           // compile inputs read back
  std::vector<std::string> left_out;      // "origin (N lines)": over the line limit
  std::vector<std::string> not_rendered;  // "origin (build): why": compiles that gave no module
};

inline constexpr size_t kMaxModuleLines = 20000;

RenderedModules CollectRenderedModules(const std::filesystem::path& recorded_dir,
                                       const std::filesystem::path& examples_dir, size_t max_lines = kMaxModuleLines);

// The generated source of `kernels_json` (a JSON graph of a PrimFunc or an
// array of them) in the build `build` ("numeric", "synccheck", "racecheck"
// or "numeric, splits forced"); empty when it renders none.
std::string CompileInBuild(const std::string& kernels_json, const std::string& build);

}  // namespace rust_check

#endif  // TALVEX_TESTS_RUST_CHECK_RENDERED_MODULES_H_
