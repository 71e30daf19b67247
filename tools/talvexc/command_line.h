// talvexc's command line: the commands, their options and the exit statuses.
#ifndef TALVEXC_COMMAND_LINE_H_
#define TALVEXC_COMMAND_LINE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvexc {

// Exit statuses, as documented in --help and the README.
enum ExitStatus : int {
  kExitOk = 0,
  // The front end answered with a failure: a failure payload, an unsupported
  // kernel, a module it did not render, host ABI facts in their error form.
  kExitFailure = 1,
  kExitUsage = 2,
  // An error: a raised TVM FFI error, an input file that cannot be read or
  // parsed, a library that cannot be loaded.
  kExitError = 3,
};

// One parsed command line. Each command reads the fields it declares.
struct Invocation {
  std::string command;
  // Global options.
  std::optional<std::string> library;
  std::optional<std::string> test_host;
  bool no_test_host = false;
  bool json = false;
  // Command operands and options.
  std::vector<std::string> inputs;
  std::optional<std::string> schema;  // JSON text or @FILE
  std::optional<std::string> output;
  std::optional<std::string> manifest_output;
  int64_t abi_version = 2;
  bool analysis_capable = false;
  std::optional<std::string> checker;
  std::string tvm_version;
  std::vector<std::string> launch;  // NAME=VALUE
  std::string export_name;
  std::vector<std::string> arguments;
};

// Parses argv. Returns nullopt after printing the help (exit 0) or a short
// usage error (exit 2); `exit_status` then says which.
std::optional<Invocation> ParseCommandLine(int argc, char** argv, int* exit_status);

}  // namespace talvexc

#endif  // TALVEXC_COMMAND_LINE_H_
