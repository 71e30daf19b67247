// Compiles every recorded compile input (tests/e2e/render_recorder.cc) and
// every example kernel again at four settings of the split thresholds (the
// library's defaults, all 0, all 1, all 10^9) and writes what each compile
// answered, so that `diff -r` of two replays shows any generated text a
// change of the emitter altered, including texts that only appear when
// bodies are split everywhere or nowhere:
//
//   replay_renders [--lib LIBRARY] [--exclude TEXT]... [--defaults-only] RECORDED_DIR EXAMPLES_DIR OUT_DIR
//
// OUT_DIR/tests/<stem>.<setting>.rs and OUT_DIR/examples/<kernel>.<build>.<setting>.rs
// hold the generated source, ".manifest.json" the manifest, and ".txt" what
// the export answered when there is no source. A recorded input identical to
// an earlier one is compiled once (OUT_DIR/same_inputs.txt names it), and a
// compile whose "<stem>.<setting>" contains an --exclude text is left out
// (OUT_DIR/excluded.txt names it). The library is loaded after the test host
// this tool is linked with, so a replay against another build of the library
// (--lib) differs from this one only by what that library does.
// --defaults-only compiles at the library's defaults alone (CI compares the
// library with and without its memos so).
#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_loader.h"
#include "replay_args.h"
#include "talvex_testhost/testhost.h"

namespace replay_renders {
namespace {

namespace fs = std::filesystem;
using ffi_host::Any;

struct Setting {
  const char* name;
  std::optional<int64_t> every_threshold;  // none: the library's defaults
};

const Setting kSettings[] = {
    {"defaults", std::nullopt},
    {"all0", 0},
    {"all1", 1},
    {"all1e9", 1000000000},
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<fs::path> SortedFiles(const fs::path& dir, std::string_view suffix) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() && name.ends_with(suffix)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

Any FromJsonGraph(const std::string& text) { return ffi_host::CallGlobal("ffi.FromJSONGraphString", {Any::Str(text)}); }

std::optional<Any> Get(const Any& map, std::string_view key) {
  if (!map.is_instance(kTVMFFIMap)) return std::nullopt;
  return ffi_host::MapGet(map.as_obj(), Any::Str(key));
}

std::string Message(const Any& payload) {
  std::optional<Any> message = Get(payload, "message");
  return message && message->is_string() ? std::string(message->as_str()) : "no message";
}

class Replay {
 public:
  Replay(const e2e::LoadedLibrary& frontend, fs::path out, std::vector<std::string> excludes, bool defaults_only)
      : frontend_(frontend),
        out_(std::move(out)),
        excludes_(std::move(excludes)),
        settings_(defaults_only ? 1 : std::size(kSettings)) {
    Any defaults = frontend_.Call("talvex_split_thresholds", {}).result;
    for (const Setting& setting : kSettings) {
      if (!setting.every_threshold) {
        thresholds_.push_back(defaults);
        continue;
      }
      std::vector<std::pair<Any, Any>> entries;
      for (auto& [key, value] : ffi_host::MapItems(defaults.as_obj())) {
        entries.emplace_back(key, Any::Int(*setting.every_threshold));
      }
      thresholds_.push_back(Any::Object(ffi_host::MakeMap(entries)));
    }
  }

  // `stem` compiled at every setting, its flags (a map) with
  // "split_thresholds" replaced; flags of another kind are passed as given.
  void CompileAtEverySetting(const fs::path& stem, const Any& kernels, const Any& schema, const Any& flags) {
    for (size_t i = 0; i < settings_; ++i) {
      const std::string base = stem.string() + "." + kSettings[i].name;
      if (Excluded(stem.filename().string() + "." + kSettings[i].name)) {
        excluded_ += base + "\n";
        continue;
      }
      Any setting_flags = flags;
      if (flags.is_instance(kTVMFFIMap)) {
        std::vector<std::pair<Any, Any>> entries;
        for (auto& [key, value] : ffi_host::MapItems(flags.as_obj())) {
          if (!(key.is_string() && key.as_str() == "split_thresholds")) entries.emplace_back(key, value);
        }
        entries.emplace_back(Any::Str("split_thresholds"), thresholds_[i]);
        setting_flags = Any::Object(ffi_host::MakeMap(entries));
      }
      Write(base, frontend_.Call("talvex_compile_module", {kernels, schema, setting_flags}));
    }
    ++compiled_;
  }

  size_t compiled() const { return compiled_; }
  size_t settings() const { return settings_; }
  const std::string& excluded() const { return excluded_; }

 private:
  bool Excluded(const std::string& name) const {
    return std::any_of(excludes_.begin(), excludes_.end(),
                       [&](const std::string& text) { return name.find(text) != std::string::npos; });
  }

  void Write(const std::string& base, const e2e::Outcome& out) {
    const fs::path path = out_ / base;
    if (out.rc != 0) {
      WriteFile(path.string() + ".txt", "raised: " + out.kind() + ": " + out.message() + "\n");
      return;
    }
    std::optional<Any> error = Get(out.result, "error");
    if (error && !error->is_none()) {
      WriteFile(path.string() + ".txt", "error: " + Message(*error) + "\n");
      return;
    }
    std::optional<Any> value = Get(out.result, "value");
    if (!value || !value->is_object() || ffi_host::ArraySize(value->as_obj()) < 5) {
      WriteFile(path.string() + ".txt", "no value\n");
      return;
    }
    Any manifest = Any::FromView(ffi_host::ArrayAt(value->as_obj(), 0));
    if (manifest.is_string()) WriteFile(path.string() + ".manifest.json", manifest.as_str());
    Any source = Any::FromView(ffi_host::ArrayAt(value->as_obj(), 3));
    if (source.is_string()) {
      WriteFile(path.string() + ".rs", source.as_str());
      return;
    }
    Any failure = Any::FromView(ffi_host::ArrayAt(value->as_obj(), 4));
    WriteFile(path.string() + ".txt",
              failure.is_none() ? "no source (unsupported kernels)\n" : "failure: " + Message(failure) + "\n");
  }

  const e2e::LoadedLibrary& frontend_;
  fs::path out_;
  std::vector<std::string> excludes_;
  size_t settings_;              // the first ones of kSettings compiled at
  std::vector<Any> thresholds_;  // one per setting
  size_t compiled_ = 0;
  std::string excluded_;
};

// A kernel file holds one PrimFunc or an array of them.
Any KernelArray(const Any& kernels) {
  if (kernels.type_index() == kTVMFFIArray) return kernels;
  return Any::Object(ffi_host::MakeArray({kernels}));
}

Any EmptySchema() {
  return Any::Object(ffi_host::MakeMap(std::vector<std::pair<Any, Any>>{
      {Any::Str("ptx_table_names"), Any::Object(ffi_host::MakeArray(std::span<const Any>{}))},
      {Any::Str("vector_dtype_abis"), Any::Object(ffi_host::MakeMap(std::span<const std::pair<Any, Any>>{}))}}));
}

void ReplayRecordings(Replay& replay, const fs::path& recorded_dir, const fs::path& out_dir) {
  constexpr std::string_view kSuffix = ".compile_module.input.json";
  std::map<std::string, std::string> first_stem_of_input;
  std::string same_inputs;
  fs::create_directories(out_dir / "tests");
  for (const fs::path& file : SortedFiles(recorded_dir, kSuffix)) {
    const std::string name = file.filename().string();
    const std::string stem = name.substr(0, name.size() - kSuffix.size());
    std::string text = ReadFile(file);
    auto [first, inserted] = first_stem_of_input.emplace(std::move(text), stem);
    if (!inserted) {
      same_inputs += stem + " " + first->second + "\n";
      continue;
    }
    try {
      const nlohmann::json input = nlohmann::json::parse(first->first);
      replay.CompileAtEverySetting(fs::path("tests") / stem, FromJsonGraph(input.at("kernels").dump()),
                                   FromJsonGraph(input.at("schema").dump()), FromJsonGraph(input.at("flags").dump()));
    } catch (const std::exception& error) {
      WriteFile(out_dir / "tests" / (stem + ".unreadable.txt"), std::string(error.what()) + "\n");
    }
  }
  WriteFile(out_dir / "same_inputs.txt", same_inputs);
}

void ReplayExamples(Replay& replay, const fs::path& examples_dir, const fs::path& out_dir) {
  fs::create_directories(out_dir / "examples");
  for (std::string_view suffix : {"_kernel.json", "_module.json"}) {
    for (const fs::path& file : SortedFiles(examples_dir, suffix)) {
      const Any kernels = KernelArray(FromJsonGraph(ReadFile(file)));
      for (const bool analysis_capable : {false, true}) {
        const Any flags = Any::Object(ffi_host::MakeMap(std::vector<std::pair<Any, Any>>{
            {Any::Str("talvex_abi_version"), Any::Int(1)},
            {Any::Str("analysis_capable"), Any::Bool(analysis_capable)}}));
        const std::string stem = file.stem().string() + (analysis_capable ? ".analysis" : ".numeric");
        replay.CompileAtEverySetting(fs::path("examples") / stem, kernels, EmptySchema(), flags);
      }
    }
  }
}

int Main(int argc, char** argv) {
  const e2e::ReplayArgs args = e2e::ParseReplayArgs(argc, argv, TALVEX_FRONTEND_LIBRARY, {"--defaults-only"});
  const std::string& library = args.library;
  const std::vector<std::string>& dirs = args.dirs;
  const std::vector<std::string>& excludes = args.excludes;
  if (dirs.size() != 3) {
    std::cerr << "usage: replay_renders [--lib LIBRARY] [--exclude TEXT]... [--defaults-only] RECORDED_DIR "
                 "EXAMPLES_DIR OUT_DIR\n"
                 "  (default library: " TALVEX_FRONTEND_LIBRARY ")\n";
    return 2;
  }
  try {
    ffi_host::Check(TalvexTestHostInit());
    const e2e::LoadedLibrary frontend(library);
    const fs::path out_dir = dirs[2];
    fs::create_directories(out_dir);
    Replay replay(frontend, out_dir, excludes, args.Has("--defaults-only"));
    ReplayRecordings(replay, dirs[0], out_dir);
    ReplayExamples(replay, dirs[1], out_dir);
    WriteFile(out_dir / "excluded.txt", replay.excluded());
    std::cout << "replayed " << replay.compiled() << " inputs at " << replay.settings() << " split settings into "
              << out_dir.string() << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "replay_renders: " << error.what() << "\n";
    return 3;
  }
}

}  // namespace
}  // namespace replay_renders

int main(int argc, char** argv) { return replay_renders::Main(argc, argv); }
