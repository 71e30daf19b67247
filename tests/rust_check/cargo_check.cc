#include "cargo_check.h"

#include <pwd.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "talvexc_runner.h"

namespace rust_check {
namespace fs = std::filesystem;

namespace {

struct CommandRun {
  int status = -1;
  std::string output;  // stdout and stderr
};

CommandRun RunCommand(const std::string& command) {
  CommandRun run;
  FILE* pipe = popen((command + " 2>&1 </dev/null").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) run.output.append(buffer, n);
  const int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// "rustc 1.95.0 (59807616e 2026-04-14)" -> {1, 95, 0}.
std::optional<std::vector<int>> RustcVersion(const std::string& text, std::string* printed) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(rustc (\d+)\.(\d+)\.(\d+))"))) return std::nullopt;
  *printed = m[1].str() + "." + m[2].str() + "." + m[3].str();
  return std::vector<int>{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

// The rustc that cargo at `cargo` runs: the one beside it (a rustup proxy
// or a toolchain's own), else the one on PATH.
std::string RustcBeside(const fs::path& cargo) {
  const fs::path sibling = cargo.parent_path() / "rustc";
  return fs::exists(sibling) ? e2e::Quote(sibling) : std::string("rustc");
}

std::vector<fs::path> CargoCandidates() {
  std::vector<fs::path> candidates;
  if (const char* explicit_cargo = std::getenv("TALVEX_CARGO")) candidates.emplace_back(explicit_cargo);
  CommandRun on_path = RunCommand("command -v cargo");
  if (on_path.status == 0 && !on_path.output.empty()) {
    candidates.emplace_back(on_path.output.substr(0, on_path.output.find('\n')));
  }
  if (const char* cargo_home = std::getenv("CARGO_HOME")) candidates.push_back(fs::path(cargo_home) / "bin" / "cargo");
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    const passwd* user = getpwuid(getuid());
    home = user != nullptr ? user->pw_dir : nullptr;
  }
  if (home != nullptr) candidates.push_back(fs::path(home) / ".cargo" / "bin" / "cargo");
  return candidates;
}

// cargo's environment: its own directory first on PATH (so that it runs the
// rustc beside it), the nightly features the module template enables, no
// incremental state (each round's crates are new: saving it only costs),
// and the build identity the template reads with env!.
std::string CargoEnvironment(const fs::path& cargo, const fs::path& target_dir) {
  return "PATH=" + e2e::Quote(cargo.parent_path()) + ":\"$PATH\" RUSTC_BOOTSTRAP=1 CARGO_INCREMENTAL=0 CARGO_TERM_COLOR=never " +
         "CARGO_TARGET_DIR=" + e2e::Quote(target_dir) +
         " TALVEX_ARTIFACT_ENGINE_HASH=stand-in TALVEX_ARTIFACT_BUILD_IDENTITY_JSON='{}' ";
}

std::string MemberName(size_t index) { return "module_" + std::to_string(index); }

std::string WorkspaceManifest(size_t members) {
  std::string manifest = "[workspace]\nresolver = \"2\"\nmembers = [";
  for (size_t i = 0; i < members; ++i) manifest += (i == 0 ? "\"" : ", \"") + MemberName(i) + "\"";
  return manifest + "]\n";
}

std::string MemberManifest(size_t index, const fs::path& stand_ins, const std::string& module_file) {
  return "[package]\nname = \"talvex_checked_" + MemberName(index) +
         "\"\nversion = \"0.0.0\"\nedition = \"2021\"\npublish = false\n\n[lib]\npath = \"" + module_file +
         "\"\n\n[dependencies]\ntalvex_engine = { path = \"" + (stand_ins / "talvex_engine").string() +
         "\" }\npyo3 = { path = \"" + (stand_ins / "pyo3").string() + "\" }\n";
}

std::string FillModuleName(std::string source) {
  const std::string placeholder = "__TALVEX_MODULE__";
  for (size_t at = source.find(placeholder); at != std::string::npos; at = source.find(placeholder, at)) {
    source.replace(at, placeholder.size(), "talvex_checked_module");
  }
  return source;
}

}  // namespace

size_t UsableCores() {
  cpu_set_t cpus;
  return sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? static_cast<size_t>(std::max(1, CPU_COUNT(&cpus))) : 1;
}

ToolchainSearch FindToolchain() {
  ToolchainSearch search;
  std::string printed_minimum;
  const std::vector<int> minimum = *RustcVersion(std::string("rustc ") + kMinimumRustc, &printed_minimum);
  for (const fs::path& cargo : CargoCandidates()) {
    if (!fs::exists(cargo)) continue;
    std::string printed;
    std::optional<std::vector<int>> version = RustcVersion(RunCommand(RustcBeside(cargo) + " --version").output, &printed);
    if (!version) {
      search.reason += "cargo at " + cargo.string() + " has no working rustc; ";
      continue;
    }
    if (*version < minimum) {
      search.reason += "cargo at " + cargo.string() + " runs rustc " + printed + ", older than " + kMinimumRustc + "; ";
      continue;
    }
    search.found = Toolchain{cargo, printed};
    return search;
  }
  search.reason += "no cargo with rustc " + std::string(kMinimumRustc) +
                   " or newer (looked at $TALVEX_CARGO, PATH, $CARGO_HOME/bin and $HOME/.cargo/bin)";
  return search;
}

CheckCrate::CheckCrate(Toolchain toolchain, fs::path dir, fs::path stand_ins, fs::path target_dir)
    : toolchain_(std::move(toolchain)),
      dir_(std::move(dir)),
      stand_ins_(std::move(stand_ins)),
      target_dir_(std::move(target_dir)) {
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

std::optional<CheckFailure> CheckCrate::Check(const std::string& module_source) {
  return CheckAll({module_source}).front();
}

std::vector<std::optional<CheckFailure>> CheckCrate::CheckAll(const std::vector<std::string>& module_sources) {
  // Each round names its files anew: the changed paths make cargo check
  // every crate again whatever the file times say.
  const std::string round = "round_" + std::to_string(checks_++);
  // The modules go to as many crates as cargo runs at once, each module a
  // `mod` of its crate: rustc's start and its reading of the stand-ins are
  // then paid once a crate rather than once a module (a fifth of the
  // processor time of a crate a module). A module is a crate root as
  // generated: its crate-level `#![feature(...)]` lines move to the root of
  // the crate (blank lines stay in their place, so line numbers hold).
  const size_t crates = std::min(module_sources.size(), UsableCores());
  std::vector<std::string> roots(crates, "#![allow(warnings)]\n");
  std::vector<std::vector<std::string>> features(crates);
  for (size_t k = 0; k < crates; ++k) {
    const fs::path member = dir_ / MemberName(k);
    fs::remove_all(member);
    fs::create_directories(member / round);
  }
  for (size_t i = 0; i < module_sources.size(); ++i) {
    const size_t k = i % crates;
    std::string source = FillModuleName(module_sources[i]);
    for (size_t at = 0; at < source.size();) {
      const size_t end = std::min(source.find('\n', at), source.size());
      if (source.compare(at, 11, "#![feature(") == 0) {
        const std::string line = source.substr(at, end - at);
        if (std::find(features[k].begin(), features[k].end(), line) == features[k].end()) features[k].push_back(line);
        source.replace(at, end - at, "");
        at = at + 1;
        continue;
      }
      at = end + 1;
    }
    const std::string file = "m" + std::to_string(i) + ".rs";
    std::ofstream(dir_ / MemberName(k) / round / file, std::ios::binary) << source;
    roots[k] += "#[path = \"" + round + "/" + file + "\"]\nmod m" + std::to_string(i) + ";\n";
  }
  for (size_t k = 0; k < crates; ++k) {
    std::string root;
    for (const std::string& feature : features[k]) root += feature + "\n";
    std::ofstream(dir_ / MemberName(k) / (round + ".rs"), std::ios::binary) << root + roots[k];
    std::ofstream(dir_ / MemberName(k) / "Cargo.toml", std::ios::binary)
        << MemberManifest(k, stand_ins_, round + ".rs");
  }
  std::ofstream(dir_ / "Cargo.toml", std::ios::binary) << WorkspaceManifest(crates);
  CommandRun run =
      RunCommand("cd " + e2e::Quote(dir_) + " && " + CargoEnvironment(toolchain_.cargo, target_dir_) +
                 e2e::Quote(toolchain_.cargo) + " check --offline --quiet --keep-going --message-format=short");
  std::vector<std::optional<CheckFailure>> results(module_sources.size());
  if (run.status == 0) return results;
  // "module_1/round_7/m12.rs:12:5: error[E0425]: ..." names the module and
  // line.
  const std::regex error_line(R"((?:^|\n)module_\d+/)" + round + R"(/m(\d+)\.rs:(\d+):\d+: (error[^\n]*))");
  for (std::sregex_iterator it(run.output.begin(), run.output.end(), error_line), end; it != end; ++it) {
    std::optional<CheckFailure>& failure = results.at(std::stoul((*it)[1]));
    if (failure) continue;
    failure = CheckFailure{std::stoi((*it)[2]), (*it)[3], run.output};
  }
  // Cargo failed without naming a module (the stand-ins do not build, or
  // cargo itself fails): every module of the round fails with its output.
  if (std::none_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); })) {
    for (std::optional<CheckFailure>& failure : results) {
      failure = CheckFailure{0, "cargo check failed before checking the module", run.output};
    }
  }
  return results;
}

}  // namespace rust_check
