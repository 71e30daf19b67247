// talvexc: calls one export of libtalvex_frontend.so from the command line,
// loading the library as a TVM host does.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "loader.h"
#include "printer.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = R"(Usage: talvexc [options] EXPORT [ARGUMENT...]
       talvexc [options] COMMAND [COMMAND ARGUMENTS...]

Loads libtalvex_frontend.so as a TVM host does, calls its export
__tvm_ffi_EXPORT with the arguments and prints the result: a string as its
raw text, other values in a readable form (arrays and maps JSON-like).
An error is printed as "Kind: message" on stderr, with exit status 1.

Commands (kernels and IR are TVM FFI JSON graph files; a kernel file holds
one PrimFunc or an array of them):
  analyze KERNEL.json... [--schema SCHEMA]
                analyzes the kernels: manifest, node counts, host ABI facts
  compile KERNEL.json... [--schema SCHEMA] [--abi-version N]
          [--analysis-capable] [--checker NAME]
                the same, then renders the module (default split
                thresholds, ABI version 2)
  host-abi MANIFEST.json
                the host ABI facts of a module manifest
  semantic-ir IR.json [--tvm-version V]
                the IR's semantic JSON (no source spans)
  post-order IR.json
                the IR's expression and statement nodes, numbered op#N
SCHEMA is compile schema JSON text or @FILE (default: no PTX table names,
no vector dtypes). A failure the front end reports (unsupported,
unmodeled, not covered) is printed with its items, with exit status 1.

Arguments, one value each:
  42, -7        an integer
  true, false   a boolean
  @FILE.json    the value stored in a TVM FFI JSON graph file
  str:TEXT      the string TEXT (for text that would read as another kind)
  json:TEXT     the value of the JSON text TEXT (objects become maps, arrays
                arrays), e.g. a compile schema
  TEXT          any other text is a string

Options:
  --lib PATH       the front-end library (default: ../lib beside talvexc,
                   else build/lib under the current directory)
  --testhost PATH  the test host library to load first (default:
                   libtalvex_testhost.so beside the front-end library, if any)
  --no-testhost    load no test host
  --pretty         indent the JSON texts that commands print
  -h, --help       this text

Examples: talvexc talvex_frontend_identity
          talvexc talvex_split_thresholds
          talvexc talvex_registry 'json:{"ptx_table_names": [], "vector_dtype_abis": {}}'
          talvexc --pretty analyze examples/ptx_barrier_kernel.json
)";

constexpr const char* kLibraryName = "libtalvex_frontend.so";
constexpr const char* kTestHostName = "libtalvex_testhost.so";

struct Options {
  std::optional<std::string> library;
  std::optional<std::string> test_host;
  bool load_test_host = true;
  bool pretty = false;
  std::string export_name;
  std::vector<std::string> arguments;
};

fs::path SelfDirectory() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

std::string DefaultLibrary() {
  fs::path beside = SelfDirectory() / ".." / "lib" / kLibraryName;
  if (fs::exists(beside)) return beside.lexically_normal().string();
  return (fs::path("build") / "lib" / kLibraryName).string();
}

[[noreturn]] void UsageError(const std::string& message) {
  std::cerr << "talvexc: " << message << "\n\n" << kUsage;
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  int i = 1;
  auto value_of = [&](const std::string& flag) {
    if (i + 1 >= argc) UsageError(flag + " needs a value");
    return std::string(argv[++i]);
  };
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (a == "--lib") {
      o.library = value_of(a);
    } else if (a == "--testhost") {
      o.test_host = value_of(a);
    } else if (a == "--no-testhost") {
      o.load_test_host = false;
    } else if (a == "--pretty") {
      o.pretty = true;
    } else if (a.starts_with("--")) {
      UsageError("unknown option " + a);
    } else {
      break;
    }
  }
  if (i >= argc) UsageError("no export named");
  o.export_name = argv[i++];
  o.arguments.assign(argv + i, argv + argc);
  return o;
}

int Run(const Options& o) {
  std::string library = o.library.value_or(DefaultLibrary());
  if (o.load_test_host) {
    std::string test_host =
        o.test_host.value_or((fs::path(library).parent_path() / kTestHostName).string());
    if (o.test_host || fs::exists(test_host)) talvexc::LoadTestHost(test_host);
  }
  talvexc::FrontendLibrary frontend(library);
  if (talvexc::IsCommand(o.export_name)) {
    try {
      return talvexc::RunCommand(frontend, o.export_name, o.arguments, o.pretty);
    } catch (const ffi_host::Error& e) {
      if (e.kind() == "UsageError") UsageError(e.message());
      throw;
    }
  }
  std::vector<ffi_host::Any> args;
  for (const std::string& a : o.arguments) args.push_back(talvexc::ParseArgument(a));
  std::string text = talvexc::FormatResult(frontend.Call(o.export_name, args));
  std::cout << text;
  if (text.empty() || text.back() != '\n') std::cout << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);
  try {
    return Run(options);
  } catch (const ffi_host::Error& e) {
    std::cout.flush();
    std::cerr << e.text() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "RuntimeError: " << e.what() << "\n";
  }
  return 1;
}
