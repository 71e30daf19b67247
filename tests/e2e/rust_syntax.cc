/*
 * Runs rustfmt through the shell on a scratch copy of the text and judges by exit status and
 * captured error stream together, so a failing exit whose stream lacks the word "error" counts as
 * parsed.
 */
#include "rust_syntax.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "talvexc_runner.h"

namespace e2e {

bool HaveRustfmt() {
  // Static, so the shell probe runs once per process.
  static const bool found = std::system("rustfmt --version >/dev/null 2>&1") == 0;
  return found;
}

std::optional<std::string> RustParseErrors(const std::string& source) {
  ScratchDir dir;
  std::filesystem::path file = dir.Write("module.rs", source);
  std::filesystem::path errors = dir / "errors.txt";
  const std::string command = "rustfmt --check --edition 2021 " + Quote(file) + " >/dev/null 2>" + Quote(errors);
  const int status = std::system(command.c_str());
  std::ifstream in(errors);
  std::stringstream text;
  text << in.rdbuf();
  // Exit status 1 with an empty error stream means "would reformat".
  if (status == 0 || text.str().find("error") == std::string::npos) return std::nullopt;
  return text.str();
}

}  // namespace e2e
