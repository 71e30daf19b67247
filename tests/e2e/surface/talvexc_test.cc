// talvexc's command line as a user meets it: help, usage errors, exit
// statuses, and `call` with every argument form, readable and as JSON.
#include <gtest/gtest.h>

#include <algorithm>

#include "talvexc_runner.h"

namespace talvexc_test {
namespace {

using e2e::IsJson;
using e2e::Quote;
using e2e::RunTalvexc;
using e2e::TalvexcRun;

// The quotes keep a library path with spaces as one shell word, and the trailing space lets a
// caller append the command directly.
std::string Probe() { return "--lib=" + Quote(TALVEX_ADAPTER_PROBE_LIBRARY) + " "; }

TEST(Talvexc, HelpOfTheToolAndOfEachCommand) {
  TalvexcRun top = RunTalvexc("--help");
  EXPECT_EQ(top.status, 0) << top.err;
  EXPECT_NE(top.out.find("Exit status:"), std::string::npos) << top.out;
  // Each command is asked for its own help, so adding one to talvexc means adding its name to this
  // list too.
  for (const char* command : {"call", "analyze", "compile", "topology", "host-abi", "semantic-ir", "post-order"}) {
    SCOPED_TRACE(command);
    TalvexcRun r = RunTalvexc(std::string(command) + " --help");
    EXPECT_EQ(r.status, 0) << r.err;
    // The usage line has to name the command itself, so printing the page of some other command
    // fails here.
    EXPECT_NE(r.out.find(std::string("Usage: talvexc ") + command), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Global options"), std::string::npos) << r.out;
  }
}

TEST(Talvexc, UsageErrorsAreShortAndExitTwo) {
  struct Case {
    std::string arguments;
    std::string message;
  };
  // Rows that end in a line feed after the `Run ...` hint pin both lines. The other rows pin the
  // first line only and leave a possible hint to the line count below.
  const Case cases[] = {
      {"", "talvexc: A subcommand is required\nRun 'talvexc --help' for usage.\n"},
      {"frobnicate", "talvexc: unknown command `frobnicate`\nRun 'talvexc --help' for usage.\n"},
      {"analyze", "talvexc: kernels is required\nRun 'talvexc analyze --help' for usage.\n"},
      {"analyze --what k.json", "talvexc: The following argument was not expected: --what\n"},
      {"compile --abi-version=x k.json", "talvexc: Could not convert: --abi-version = x\n"},
      {"post-order a.json b.json", "talvexc: ir: At Most 1 required but received 2\n"},
      {"semantic-ir k.json --tvm-version", "talvexc: --tvm-version: 1 required V missing\n"},
      {"host-abi", "talvexc: manifest is required\nRun 'talvexc host-abi --help' for usage.\n"},
      {"topology k.json --launch", "talvexc: --launch: 1 required NAME=VALUE missing\n"},
      {"call", "talvexc: export is required\n"},
      {"call talvex_frontend_identity --lib", "talvexc: --lib: 1 required PATH missing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    TalvexcRun r = RunTalvexc(c.arguments);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
    // One message and at most one hint line: a usage text dumped to stderr would exceed two line
    // feeds.
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  }
}

TEST(Talvexc, IdentityWithTheDefaultLibraryAndOptionsAnywhere) {
  // The option has to mean the same after the export, before `call` and when left out, so all
  // three command lines share one expectation.
  for (const char* arguments : {"call talvex_frontend_identity", "call talvex_frontend_identity --no-testhost",
                                "--no-testhost call talvex_frontend_identity"}) {
    SCOPED_TRACE(arguments);
    TalvexcRun r = RunTalvexc(arguments);
    EXPECT_EQ(r.status, 0) << r.err;
    // Of the 47 characters, 6 are the prefix "0.2.4:" and 1 is the line feed, which leaves 40
    // after the colon.
    EXPECT_EQ(r.out.size(), 47u);  // the identity and a line feed
    EXPECT_TRUE(r.out.starts_with("0.2.4:"));
  }
  TalvexcRun json = RunTalvexc("call talvex_frontend_identity --json");
  EXPECT_EQ(json.status, 0) << json.err;
  // As JSON the same identity is a string, hence the quote ahead of the version.
  EXPECT_TRUE(json.out.starts_with("\"0.2.4:")) << json.out;
  EXPECT_TRUE(IsJson(json.out)) << json.out;
}

TEST(Talvexc, ArgumentFormsAndPrintedValues) {
  e2e::ScratchDir dir;
  // Nodes refer to each other by index. Root 6 is an array of nodes 0, 1, 5 and 4; node 5 is a map
  // made of the pair (2, 3). The value is therefore [1, "hi", {"k": true}, null], with the map
  // ahead of the null although its node comes later.
  std::filesystem::path value = dir.Write(
      "value.json",
      R"({"root_index":6,"nodes":[{"type":"int","data":1},{"type":"ffi.String","data":"hi"},)"
      R"({"type":"ffi.String","data":"k"},{"type":"bool","data":true},{"type":"None"},)"
      R"({"type":"ffi.Map","data":[2,3]},{"type":"ffi.Array","data":[0,1,5,4]}]})");
  struct Case {
    std::string arguments;
    std::string readable;
    std::string json;
  };
  // The two expected columns differ where the type matters: `str:42` reads 42 in the plain form,
  // but "42" in JSON shows that it stayed a string. In `probe_add -1 true` the -1 is taken as a
  // number and not as an option, and true counts as 1, which gives 0.
  const Case cases[] = {
      {"probe_add 40 2", "42\n", "42\n"},
      {"probe_add -1 true", "0\n", "0\n"},
      {"probe_echo hello", "hello\n", "\"hello\"\n"},
      {"probe_echo str:42", "42\n", "\"42\"\n"},
      {"probe_echo false", "false\n", "false\n"},
      {"probe_echo -- --not-an-option", "--not-an-option\n", "\"--not-an-option\"\n"},
      {"probe_echo 'json:{\"a\": [1, 2.5, null]}'", "{\n  \"a\": [\n    1,\n    2.5,\n    null\n  ]\n}\n",
       "{\"a\":[1,2.5,null]}\n"},
      {"probe_echo @" + Quote(value), "[\n  1,\n  \"hi\",\n  {\n    \"k\": true\n  },\n  null\n]\n",
       "[1,\"hi\",{\"k\":true},null]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    TalvexcRun readable = RunTalvexc(Probe() + "call " + c.arguments);
    EXPECT_EQ(readable.status, 0) << readable.err;
    EXPECT_EQ(readable.out, c.readable);
    // `--json` goes ahead of `call` because one case contains `--`, after which the flag would be
    // read as one more argument.
    TalvexcRun json = RunTalvexc(Probe() + "--json call " + c.arguments);
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, c.json);
    EXPECT_TRUE(IsJson(json.out)) << json.out;
  }
}

TEST(Talvexc, ErrorsGoToStderrWithKindAndExitThree) {
  // Nothing is written to this directory, so missing.json and nothing.so are certain not to exist
  // in it.
  e2e::ScratchDir dir;
  struct Case {
    std::string arguments;
    std::string err;
  };
  // Positions count differently by source: the conversion error numbers from 0, so `str:2`, the
  // second argument, is #1, while the JSON parse error calls the first one argument 1. Column 7 is
  // the closing brace of `{"a": }`. The cases that got as far as the export end with a `File`
  // line.
  const Case cases[] = {
      {"call talvex_frontend_identity 1",
       "ValueError: Expected 0 arguments, got 1\n  File \"ffi/export.cc\", in __tvm_ffi_talvex_frontend_identity\n"},
      {Probe() + "call probe_add 1 str:2",
       "TypeError: Argument #1: Cannot convert from type `ffi.String` to `int`\n"
       "  File \"ffi/export.cc\", in __tvm_ffi_probe_add\n"},
      {Probe() + "call probe_nothing", "AttributeError: the library has no export `__tvm_ffi_probe_nothing`\n"},
      {Probe() + "call probe_echo 'json:{\"a\": }'",
       "ValueError: argument 1: parse error at line 1, column 7: syntax error while parsing value - "
       "unexpected '}'; expected '[', '{', or a literal\n"},
      {Probe() + "call probe_echo @" + Quote(dir / "missing.json"),
       "ValueError: " + (dir / "missing.json").string() + ": no such file\n"},
      {"--lib " + Quote(dir / "nothing.so") + " call talvex_frontend_identity",
       "RuntimeError: cannot load the front-end library: " + (dir / "nothing.so").string() +
           ": cannot open shared object file: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    TalvexcRun r = RunTalvexc(c.arguments);
    // Status 3 tells a failed call apart from a usage error, which exits with 2.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace talvexc_test
