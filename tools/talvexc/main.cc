// talvexc: runs the front end of libtalvex_frontend.so from the command
// line, loading the library as a TVM host does.
#include <filesystem>
#include <iostream>

#include "command_line.h"
#include "commands.h"
#include "loader.h"
#include "output.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kLibraryName = "libtalvex_frontend.so";
constexpr const char* kTestHostName = "libtalvex_testhost.so";

fs::path SelfDirectory() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

// The library in the library directory beside talvexc (installed, then
// build-tree layout), else build/lib under the current directory.
std::string DefaultLibrary() {
  for (const char* relative : {TALVEXC_LIBDIR_FROM_BINDIR, "../lib"}) {
    fs::path beside = SelfDirectory() / relative / kLibraryName;
    if (fs::exists(beside)) return beside.lexically_normal().string();
  }
  return (fs::path("build") / "lib" / kLibraryName).string();
}

int Run(const talvexc::Invocation& inv) {
  std::string library = inv.library.value_or(DefaultLibrary());
  if (!inv.no_test_host) {
    std::string test_host = inv.test_host.value_or((fs::path(library).parent_path() / kTestHostName).string());
    if (inv.test_host || fs::exists(test_host)) talvexc::LoadTestHost(test_host);
  }
  talvexc::FrontendLibrary frontend(library);
  return talvexc::RunCommand(frontend, inv);
}

}  // namespace

int main(int argc, char** argv) {
  int status = talvexc::kExitOk;
  std::optional<talvexc::Invocation> inv = talvexc::ParseCommandLine(argc, argv, &status);
  if (!inv) return status;
  try {
    return Run(*inv);
  } catch (const ffi_host::Error& e) {
    std::cout.flush();
    if (e.kind() == "UsageError") {
      std::cerr << "talvexc: " << e.message() << "\nRun 'talvexc " << inv->command << " --help' for usage.\n";
      return talvexc::kExitUsage;
    }
    std::cerr << talvexc::ErrorText(e);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "RuntimeError: " << e.what() << "\n";
  }
  return talvexc::kExitError;
}
