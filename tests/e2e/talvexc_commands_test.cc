// talvexc's commands on the example kernels: what a user sees and the exit
// status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Result {
  int status;
  std::string out;  // stdout and stderr
};

// `arguments` goes to the shell as it stands, so callers quote their own paths. A status of -1
// means that the pipe could not be opened or that the shell did not exit normally.
Result Talvexc(const std::string& arguments) {
  std::string command = std::string("'") + TALVEXC_PATH + "' " + arguments + " 2>&1";
  Result r{-1, ""};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), pipe)) r.out.append(buf, n);
  // Called once the output has been read to its end, since closing the pipe earlier could stop a
  // child that is still writing.
  int raw = pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

std::string Example(const std::string& name) {
  return std::string("'") + TALVEX_EXAMPLES_DIR + "/" + name + "'";
}

TEST(TalvexcCommands, AnalyzeListsWhatEachKernelCannotDo) {
  // Both commands open with the manifest, so the same expectations serve for each.
  for (const char* command : {"analyze", "compile --analysis-capable --checker racecheck"}) {
    Result r = Talvexc(std::string(command) + " " + Example("ptx_barrier_kernel.json"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.starts_with("manifest:\n")) << r.out;
    EXPECT_NE(r.out.find(R"("name":"barrier_kernel")"), std::string::npos) << r.out;
    // The quote after the bracket asks for at least one reason, as an empty list would print `[]`.
    EXPECT_NE(r.out.find(R"("unsupported":[")"), std::string::npos) << r.out;
  }
}

TEST(TalvexcCommands, PostOrderNumbersTheNodes) {
  Result r = Talvexc("post-order " + Example("ptx_barrier_kernel.json"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("op#0 ir.Var: n\n")) << r.out;
  // The line feeds at both ends make this match one whole line, number included.
  EXPECT_NE(r.out.find("\nop#13 ir.Call: vura.ptx.bar_sync(uint32(0))\n"), std::string::npos) << r.out;
}

TEST(TalvexcCommands, SemanticIrAndHostAbiPrettyOnRequest) {
  Result ir = Talvexc("semantic-ir --tvm-version 0.21 " + Example("ptx_barrier_kernel.json"));
  EXPECT_EQ(ir.status, 0) << ir.out;
  EXPECT_NE(ir.out.find(R"("metadata":{"tvm_version":"0.21"})"), std::string::npos) << ir.out;

  // The process id keeps test processes that run at the same time off each other's file.
  std::filesystem::path manifest =
      std::filesystem::temp_directory_path() / ("talvexc_manifest_" + std::to_string(::getpid()) + ".json");
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // talvexc reads it.
  std::ofstream(manifest) << R"({"kernels":[{"buffers":[{"name":"A","dtype":"float32"}]}]})";
  Result facts = Talvexc("host-abi '" + manifest.string() + "'");
  Result pretty = Talvexc("--pretty host-abi '" + manifest.string() + "'");
  std::filesystem::remove(manifest);
  EXPECT_EQ(facts.status, 0) << facts.out;
  // Buffer A is given no alias in the manifest and comes out as its own only target.
  EXPECT_TRUE(facts.out.starts_with(R"({"alias_targets":{"A":["A"]},"implicit_tensor_maps":[],)")) << facts.out;
  EXPECT_TRUE(pretty.out.starts_with("{\n  \"alias_targets\": {\n")) << pretty.out;
}

TEST(TalvexcCommands, UsageFaults) {
  for (const char* arguments : {"analyze", "compile --abi-version x k.json", "post-order", "analyze --what k.json"}) {
    Result r = Talvexc(arguments);
    EXPECT_EQ(r.status, 2) << arguments << ": " << r.out;
    // Only the prefix is checked here, on stdout and stderr together.
    EXPECT_TRUE(r.out.starts_with("talvexc: ")) << r.out;
  }
}

}  // namespace
