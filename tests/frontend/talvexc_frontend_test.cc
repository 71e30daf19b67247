// The README's talvexc examples of the service exports.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// status is what pclose reports, not a plain exit code; zero means a normal exit with code 0, and
// -1 stands for a pipe that did not open.
struct Outcome {
  int status;
  std::string out;
};

Outcome Talvexc(const std::string& arguments) {
  // Only the program path is quoted here. The arguments reach the shell as written, so callers
  // quote their own JSON. Standard error is merged in because the failure text is compared too.
  std::string command = std::string("'") + TALVEXC_PATH + "' " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  Outcome r{-1, ""};
  if (pipe == nullptr) return r;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), pipe)) r.out.append(buf, n);
  r.status = pclose(pipe);
  return r;
}

TEST(TalvexcFrontend, SplitThresholds) {
  Outcome r = Talvexc("talvex_split_thresholds");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with(R"({"_ROOT_UNIFORM_IF_SPLIT_MIN_LINES": 1024, )")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\"_ANALYSIS_INNER_ASYNC_SPLIT_TARGET_LINES\": 64}\n")) << r.out;
}

TEST(TalvexcFrontend, RegistryReportAndSchemaError) {
  Outcome r = Talvexc(R"(talvex_registry 'json:{"ptx_table_names": ["vura.ptx.bar_sync"], "vector_dtype_abis": {}}')");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with(R"({"value": "{\"contextual_op_paths\":[{\"name\":\"tensor_map\")"))
      << r.out.substr(0, 200);
  EXPECT_TRUE(r.out.ends_with("\"error\": None}\n")) << r.out.substr(r.out.size() - 200);

  Outcome bad = Talvexc(R"(talvex_registry 'json:{"vector_dtype_abis": {}}')");
  EXPECT_NE(bad.status, 0);
  // Full equality: the message must be the whole output of both streams.
  EXPECT_EQ(bad.out, "ValueError: compile schema is missing \"ptx_table_names\"\n");
}

}  // namespace
