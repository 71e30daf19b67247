// talvexc run as a user would: output, error text and exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Talvexc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together give each test a directory of its own, even when
    // several test processes run at once.
    dir_ = fs::temp_directory_path() /
           ("talvexc_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // `arguments` is inserted into the shell command unquoted, so callers quote what needs it. Each
  // call truncates the same two files, and both are read before returning, so a test may call this
  // several times.
  Outcome Talvex(const std::string& arguments) {
    std::string command = std::string("'") + TALVEXC_PATH + "' " + arguments + " >'" +
                          (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "'";
    int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(dir_ / "out"), Slurp(dir_ / "err")};
  }

  std::string Probe() { return std::string("--lib '") + TALVEX_ADAPTER_PROBE_LIBRARY + "' "; }

  fs::path dir_;
};

TEST_F(Talvexc, PrintsTheIdentityWithTheDefaultLibrary) {
  // The export's name comes first on the command line here, with no command word ahead of it.
  Outcome r = Talvex("talvex_frontend_identity");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), 47u);  // the identity and a line feed
  EXPECT_TRUE(r.out.starts_with("0.2.4:"));
}

TEST_F(Talvexc, ErrorsGoToStderrWithKindAndExitStatusOne) {
  Outcome r = Talvex("talvex_frontend_identity 1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The whole of stderr is compared, so a further line after the message would fail.
  EXPECT_EQ(r.err, "ValueError: Expected 0 arguments, got 1\n");
}

TEST_F(Talvexc, ArgumentFormsAndPrintedValues) {
  // Root 5 is an array of nodes 0, 1 and 4, and node 4 is a map made of the pair (2, 3), which
  // gives [1, "hi", {"k": true}]. The stream is a temporary and closes with the statement, before
  // talvexc opens the file.
  std::ofstream(dir_ / "value.json")
      << R"({"root_index":5,"nodes":[{"type":"int","data":1},{"type":"ffi.String","data":"hi"},)"
      << R"({"type":"ffi.String","data":"k"},{"type":"bool","data":true},)"
      << R"({"type":"ffi.Map","data":[2,3]},{"type":"ffi.Array","data":[0,1,4]}]})";
  struct Case {
    std::string arguments;
    std::string out;
  };
  // A string on its own prints bare, as hello does, but inside an array it is quoted. Containers
  // print on a single line.
  const Case cases[] = {
      {"probe_add 40 2", "42\n"},
      {"probe_add -1 true", "0\n"},
      {"probe_echo hello", "hello\n"},
      {"probe_echo str:42", "42\n"},
      {"probe_echo false", "false\n"},
      {"probe_echo @" + (dir_ / "value.json").string(), "[1, \"hi\", {\"k\": true}]\n"},
  };
  for (const Case& c : cases) {
    Outcome r = Talvex(Probe() + c.arguments);
    EXPECT_EQ(r.status, 0) << c.arguments << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.arguments;
  }
  // Arguments are numbered from 0 in this message, so #1 is the second one, `str:2`.
  Outcome typed = Talvex(Probe() + "probe_add 1 str:2");
  EXPECT_EQ(typed.status, 1);
  EXPECT_EQ(typed.err, "TypeError: Argument #1: Cannot convert from type `ffi.String` to `int`\n");
}

TEST_F(Talvexc, UsageErrors) {
  // With no arguments at all the usage text goes to stderr and the status is 2.
  Outcome none = Talvex("");
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("Usage: talvexc"), std::string::npos);
  Outcome missing = Talvex("--lib '" + (dir_ / "nothing.so").string() + "' talvex_frontend_identity");
  // A library that cannot be loaded counts as a failed run and not as a usage error, hence 1 and
  // not 2.
  EXPECT_EQ(missing.status, 1);
  // Only the start is compared, because the path of the scratch directory changes from run to run.
  EXPECT_TRUE(missing.err.starts_with("RuntimeError: cannot load the front-end library"));
}

}  // namespace
