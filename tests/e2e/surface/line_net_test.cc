// The net under the lowering through the compile export loaded with dlopen:
// an ordinary kernel whose lowering keeps declined captures in place, one
// inside another, is compiled whole, each line it writes counted once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "capped_child.h"
#include "frontend_host.h"
#include "module_values.h"
#include "ordinary_kernels.h"
#include "bracket_nesting.h"
#include "tile_kernels.h"
#include "talvex_testhost/build.h"

namespace line_net_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

// Each level of the nest declines its captures and keeps their lines in
// place, moving the lines below it once more; 1,334 levels is the least
// depth at which counting the moved lines again passed the call's
// allowance. The module has 55 lines a level, a fixed number around them
// and those of the nested helpers that keep it under the nesting bound
// (each call and head of a few lines a parameter), every level's two loops
// entered once, and ends as every module does.
TEST(LineNet, LinesKeptInPlaceLevelInsideLevelAreCountedOnce) {
  constexpr int64_t kDepth = 1334;
  constexpr e2e::ChildCaps kCaps{e2e::kSanitized ? 120u : 20u, e2e::kSanitized ? 150u : 60u,
                                 e2e::kSanitized ? 0 : rlim_t{4} << 30};
  struct Case {
    const char* name;
    bool analysis_capable;
    size_t lines_around;
  };
  const Case cases[] = {{"numeric", false, 461}, {"analysis-capable", true, 326}};
  constexpr size_t kMostLinesOfANestedHelper = 40;
  const Any kernels = e2e::ordinary_kernels::LoopNest(kDepth);
  const e2e::LoadedLibrary& frontend = e2e::FrontendWithTestHost();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = e2e::InACappedChild(kCaps, [&]() -> std::string {
      const Any flags =
          build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                      {Any::Str("split_thresholds"), frontend.Call("talvex_split_thresholds", {}).result},
                      {Any::Str("analysis_capable"), Any::Bool(c.analysis_capable)}});
      const e2e::Outcome out = frontend.Call("talvex_compile_module", {kernels, e2e::EmptySchema(), flags});
      if (out.rc != 0) return out.kind() + ": " + out.message();
      if (Any error = e2e::Entry(out.result, "error"); !error.is_none()) {
        return std::string(e2e::Entry(error, "message").as_str());
      }
      const Any value = e2e::Entry(out.result, "value");
      const nlohmann::json manifest = nlohmann::json::parse(e2e::Item(value, 0).as_str());
      if (!manifest["kernels"][0]["unsupported"].empty()) return manifest["kernels"][0]["unsupported"].dump();
      const Any source = e2e::Item(value, 3);
      if (!source.is_string()) return "no module";
      const std::string_view text = source.as_str();
      const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
      const size_t helpers = e2e::tile_kernels::Occurrences(text, "mod talvex_split_kernel_0_nested_");
      if (helpers == 0 || lines < 55 * kDepth + c.lines_around ||
          lines > 55 * kDepth + c.lines_around + kMostLinesOfANestedHelper * helpers) {
        return "a module of " + std::to_string(lines) + " lines and " + std::to_string(helpers) + " nested helpers";
      }
      if (const size_t loops = e2e::tile_kernels::Occurrences(text, "v2::control::for_enter("); loops != 2 * kDepth) {
        return "a module entering " + std::to_string(loops) + " loops";
      }
      if (const e2e::Nesting nesting = e2e::BracketNesting(text); nesting.depth > e2e::kMaxModuleNesting) {
        return "a module nesting " + std::to_string(nesting.depth) + " deep at line " + std::to_string(nesting.line);
      }
      if (!text.ends_with("\n    Ok(())\n}\n")) return "a module ending in " + std::string(text.substr(text.size() - 40));
      return "";
    });
    EXPECT_EQ(why, "");
  }
}

}  // namespace
}  // namespace line_net_test
