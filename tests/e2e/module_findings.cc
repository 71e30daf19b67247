// Reading the analyze export's findings in end-to-end tests (the checks
// report through GoogleTest, so benchmarks that build kernels with
// module_values.cc leave this file out).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "module_values.h"
#include "talvex_testhost/build.h"

namespace e2e {

using ffi_host::Any;
namespace build = testhost::build;

Any Value(const Outcome& out) {
  EXPECT_EQ(out.rc, 0) << out.kind() << ": " << out.message();
  // A call that raised has no result to read (the failure is reported).
  if (out.rc != 0 || !out.result.is_object()) return Any();
  EXPECT_TRUE(Entry(out.result, "error").is_none());
  return Entry(out.result, "value");
}

std::vector<std::string> Findings(const Any& kernel) {
  Any value = Value(FrontendWithTestHost().Call("talvex_analyze_module", {build::Array({kernel}), EmptySchema()}));
  const nlohmann::json manifest = nlohmann::json::parse(Item(value, 0).as_str());
  return manifest["kernels"][0]["unsupported"].get<std::vector<std::string>>();
}

}  // namespace e2e
