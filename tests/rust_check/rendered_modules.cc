/*
 * Turns kernels into generated module texts and sorts those texts into ones to type-check and ones
 * only reported. Recorded renders go into a Collector first; recorded inputs are then deduplicated
 * on one thread, compiled in parallel in every build, and merged in input order, and the example
 * kernels follow. Compile is the one path to the frontend, and it returns a reason instead of a
 * source when a build renders nothing. The Collector has no locking, so the worker threads fill
 * separate result slots and only the calling thread adds to it.
 */
#include "rendered_modules.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "bracket_nesting.h"
#include "cargo_check.h"
#include "frontend_host.h"
#include "talvexc_runner.h"
#include "tvm_ffi_rt/host.h"

namespace rust_check {
namespace fs = std::filesystem;
using ffi_host::Any;

namespace {

// One way of compiling a kernel set. The name is part of each module's origin and is also the key
// that CompileInBuild matches exactly.
struct Build {
  const char* name;
  bool analysis_capable;
  const char* checker;  // nullptr: none
  bool splits_forced;
};

const Build kBuilds[] = {
    {"numeric", false, nullptr, false},
    {"synccheck", true, nullptr, false},
    {"racecheck", true, "racecheck", false},
    {"numeric, splits forced", false, nullptr, true},
};

// Split thresholds low enough that most bodies of a few statements become
// helpers, loops with break or continue included.
const std::pair<const char*, int64_t> kForcedSplits[] = {
    {"_ROOT_UNIFORM_IF_SPLIT_MIN_LINES", 8},
    {"_ROOT_SYNC_SPLIT_MIN_LINES", 8},
    {"_ROOT_SYNC_SPLIT_TARGET_LINES", 16},
    {"_ROOT_ASYNC_SPLIT_MIN_LINES", 8},
    {"_ROOT_ASYNC_SPLIT_TARGET_LINES", 16},
    {"_INNER_UNIFORM_IF_SPLIT_MIN_LINES", 8},
    {"_INNER_ASYNC_SPLIT_MIN_LINES", 8},
    {"_INNER_VARYING_IF_SPLIT_MIN_LINES", 8},
    {"_INNER_FOR_BODY_SPLIT_MIN_LINES", 8},
    {"_MAX_TRANSFER_SPLIT_FOR_EXTENT", 64},
    {"_LARGE_TRANSFER_FOR_BODY_SPLIT_MIN_LINES", 8},
    {"_MAX_LARGE_TRANSFER_FOR_BODY_SPLIT_EXTENT", 1024},
    {"_INNER_ASYNC_SPLIT_TARGET_LINES", 16},
    {"_ANALYSIS_INNER_ASYNC_SPLIT_TARGET_LINES", 16},
};

const e2e::LoadedLibrary& Frontend() { return e2e::FrontendWithTestHost(); }

Any Thresholds(bool forced) {
  // With splits_forced the map passed on holds just the kForcedSplits entries; otherwise it is
  // whatever the frontend reports as its defaults, so no default value is repeated here.
  Any defaults = Frontend().Call("talvex_split_thresholds", {}).result;
  if (!forced) return defaults;
  std::vector<std::pair<Any, Any>> entries;
  for (const auto& [key, value] : kForcedSplits) entries.emplace_back(Any::Str(key), Any::Int(value));
  return Any::Object(ffi_host::MakeMap(entries));
}

Any FromJsonGraph(const std::string& text) { return ffi_host::CallGlobal("ffi.FromJSONGraphString", {Any::Str(text)}); }

// A kernel file holds one PrimFunc or an array of them.
Any KernelArray(const Any& kernels) {
  if (kernels.type_index() == kTVMFFIArray) return kernels;
  return Any::Object(ffi_host::MakeArray({kernels}));
}

// The schema for kernels that come without a recorded one: both keys are present but empty. The
// examples and CompileInBuild use it.
Any SchemaWithoutTables() {
  return Any::Object(ffi_host::MakeMap(std::vector<std::pair<Any, Any>>{
      {Any::Str("ptx_table_names"), Any::Object(ffi_host::MakeArray(std::span<const Any>{}))},
      {Any::Str("vector_dtype_abis"), Any::Object(ffi_host::MakeMap(std::span<const std::pair<Any, Any>>{}))}}));
}

// Missing flags, a missing key and a value that is not an integer all give version 1, the same
// version the examples are compiled with.
int64_t AbiVersion(const std::optional<Any>& flags) {
  if (!flags) return 1;
  std::optional<Any> version = ffi_host::MapGet(flags->as_obj(), Any::Str("talvex_abi_version"));
  return version && version->is_int() ? version->as_int() : 1;
}

// Either source is set and why_none is empty, or source is empty and why_none says which step of
// Compile gave no text.
struct Compiled {
  std::optional<std::string> source;
  std::string why_none;  // what the export answered instead
};

std::string Message(const Any& payload) {
  std::optional<Any> message = payload.is_object() ? ffi_host::MapGet(payload.as_obj(), Any::Str("message")) : std::nullopt;
  return message && message->is_string() ? std::string(message->as_str()) : "no message";
}

// The generated source, or why the build renders none.
Compiled Compile(const Any& kernels, const Any& schema, int64_t abi_version, const Build& build) {
  // Of a recording's own flags only the ABI version gets here; the thresholds and analysis flags
  // come from the build, so one recorded input can be compiled in all of them.
  std::vector<std::pair<Any, Any>> flags = {{Any::Str("talvex_abi_version"), Any::Int(abi_version)},
                                            {Any::Str("split_thresholds"), Thresholds(build.splits_forced)},
                                            {Any::Str("analysis_capable"), Any::Bool(build.analysis_capable)}};
  if (build.checker != nullptr) flags.emplace_back(Any::Str("analysis_checker"), Any::Str(build.checker));
  e2e::Outcome out =
      Frontend().Call("talvex_compile_module", {KernelArray(kernels), schema, Any::Object(ffi_host::MakeMap(flags))});
  // The answers are tested from the outside in: a failed call, then an error entry, then a missing
  // value, and only then the slots of the value array. Each later step reads what the earlier ones
  // have shown to exist.
  if (out.rc != 0) return {std::nullopt, "the export failed: " + out.kind() + ": " + out.message()};
  std::optional<Any> error = ffi_host::MapGet(out.result.as_obj(), Any::Str("error"));
  if (error && !error->is_none()) return {std::nullopt, "error: " + Message(*error)};
  std::optional<Any> value = ffi_host::MapGet(out.result.as_obj(), Any::Str("value"));
  if (!value || value->is_none()) return {std::nullopt, "no value"};
  // Slot 3 of the value holds the source when there is one. Slot 4 is read only when slot 3 is no
  // string, and tells a reported failure from kernels that are merely unsupported.
  Any source = Any::FromView(ffi_host::ArrayAt(value->as_obj(), 3));
  if (source.is_string()) return {std::string(source.as_str()), ""};
  Any failure = Any::FromView(ffi_host::ArrayAt(value->as_obj(), 4));
  if (!failure.is_none()) return {std::nullopt, "failure: " + Message(failure)};
  return {std::nullopt, "no source (unsupported kernels)"};
}

// Each build of one set of kernels, named "origin (build)", and what ended
// the builds early when something raised.
struct BuildsOf {
  std::vector<std::pair<std::string, Compiled>> compiled;
  std::optional<std::string> error;
};

BuildsOf CompileBuilds(const std::string& origin, const Any& kernels, const Any& schema, int64_t abi_version) {
  BuildsOf builds;
  for (const Build& build : kBuilds) {
    builds.compiled.emplace_back(origin + " (" + build.name + ")", Compile(kernels, schema, abi_version, build));
  }
  return builds;
}

// A recorded compile input, compiled again in every build.
struct RecordedInput {
  std::string stem;
  // Kept as text rather than parsed graphs: the text serves as the key for finding repeats, and
  // parsing happens inside the try of CompileRecorded.
  std::string kernels;  // JSON graphs
  std::string schema;
  std::optional<std::string> flags;
};

BuildsOf CompileRecorded(const RecordedInput& input) {
  BuildsOf builds;
  // This runs on worker threads, where an escaping exception would end the whole process. Since
  // builds is assigned only after CompileBuilds returns, a throw in any build drops the finished
  // ones too, and the input yields just the error line.
  try {
    std::optional<Any> flags;
    if (input.flags) flags = FromJsonGraph(*input.flags);
    builds = CompileBuilds(input.stem, FromJsonGraph(input.kernels), FromJsonGraph(input.schema), AbiVersion(flags));
  } catch (const std::exception& error) {
    builds.error = input.stem + ": " + error.what();
  }
  return builds;
}

// `work(i)` for every i below `count`, on as many threads as the process
// may run on (the exports take concurrent calls); each call writes only its
// own slot, so the answers keep the inputs' order whatever the threads do.
// Compiling is most of the time; reading the inputs is left to one thread.
template <class Work>
void ForEachInParallel(size_t count, const Work& work) {
  const size_t cores = UsableCores();
  std::atomic<size_t> next{0};
  auto run = [&] {
    // The atomic increment gives each index to exactly one thread, and a thread stops at its first
    // index that is not below count.
    for (size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::thread> threads;
  // The calling thread works too, so one thread fewer is started: 3 inputs on 8 cores start 2
  // threads. A count of 0 starts none, and run returns at once.
  for (size_t t = 1; t < std::min(cores, count); ++t) threads.emplace_back(run);
  run();
  for (std::thread& thread : threads) thread.join();
}

// A recorded input file read back: nothing when it holds no kernels and
// schema.
std::optional<RecordedInput> ReadRecorded(const fs::path& file, const std::string& stem) {
  // With exceptions off, malformed JSON parses to a discarded value, which is no object, so such a
  // file is skipped like one without kernels.
  nlohmann::json input = nlohmann::json::parse(e2e::ReadFile(file), nullptr, /*allow_exceptions=*/false);
  if (!input.is_object() || !input.contains("kernels") || !input.contains("schema")) return std::nullopt;
  // dump writes compact text with sorted object keys, so inputs that differ only in whitespace or
  // key order compare equal later.
  return RecordedInput{stem, input["kernels"].dump(), input["schema"].dump(),
                       input.contains("flags") ? std::optional<std::string>(input["flags"].dump()) : std::nullopt};
}

// Hundreds of megabytes of recorded text are counted, in a build whose test
// code is not optimised: memchr runs at its library's speed.
size_t Lines(const std::string& text) {
  // Counts newlines plus one: an empty text has 1 line, and "a\nb\n" has 3. A result is therefore
  // never 0, and a LeftOut limit of 0 covers every module of its test.
  size_t lines = 1;
  const char* end = text.data() + text.size();
  for (const char* at = text.data(); (at = static_cast<const char*>(std::memchr(at, '\n', end - at))) != nullptr; ++at) {
    ++lines;
  }
  return lines;
}

class Collector {
 public:
  // The order of the tests matters. Every text counts as rendered, the left-out list is consulted
  // before the general size limit, and repeats are dropped last, so a repeated oversized text is
  // still reported under each of its origins.
  void Add(std::string origin, std::string source) {
    ++result_.rendered;
    const size_t lines = Lines(source);
    if (const LeftOut* left_out = LeftOutBy(origin, lines)) {
      result_.left_out.push_back(origin + " (" + std::to_string(lines) + " lines): " + std::string(left_out->reason));
      // Pushed together with left_out, because readers pair the two vectors by index.
      result_.left_out_nesting.push_back(e2e::BracketNesting(source).depth);
      return;
    }
    if (lines > kMaxModuleLines) {
      result_.unlisted.push_back(origin + " (" + std::to_string(lines) + " lines)");
      return;
    }
    // The set keeps its own copy and compares whole texts. The first origin to bring a text is the
    // one later reports name.
    if (!seen_.insert(source).second) return;
    result_.modules.push_back({std::move(origin), std::move(source)});
  }

  // Every build of the kernels; a build that renders nothing is noted.
  void AddBuilds(BuildsOf builds) {
    for (auto& [name, compiled] : builds.compiled) {
      if (compiled.source) {
        Add(std::move(name), std::move(*compiled.source));
      } else {
        result_.not_rendered.push_back(name + ": " + compiled.why_none);
      }
    }
    if (builds.error) result_.not_rendered.push_back(std::move(*builds.error));
  }

  // Empties the collector's result, so it is called once, after the last Add.
  RenderedModules Take() { return std::move(result_); }
  RenderedModules& result() { return result_; }

 private:
  std::unordered_set<std::string> seen_;
  RenderedModules result_;
};

std::vector<fs::path> SortedFiles(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The strict size comparison skips a file named by the suffix alone, so Stem never returns an
    // empty name for a listed file.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      files.push_back(entry.path());
    }
  }
  // Directory iteration has no defined order; sorting keeps the choice among repeated texts and
  // inputs the same from run to run.
  std::sort(files.begin(), files.end());
  return files;
}

// Requires a name that ends with suffix, as those from SortedFiles do; the length subtraction
// relies on it.
std::string Stem(const fs::path& file, const std::string& suffix) {
  const std::string name = file.filename().string();
  return name.substr(0, name.size() - suffix.size());
}

}  // namespace

std::string CompileInBuild(const std::string& kernels_json, const std::string& build_name) {
  return CompileInBuild(FromJsonGraph(kernels_json), build_name);
}

std::string CompileInBuild(const Any& kernels, const std::string& build_name) {
  for (const Build& build : kBuilds) {
    if (build_name != build.name) continue;
    // The reason for a missing source is dropped here, so callers see the same empty string for an
    // unsupported kernel and for an unknown build name.
    return Compile(kernels, SchemaWithoutTables(), 1, build).source.value_or("");
  }
  return "";
}

const LeftOut* LeftOutBy(const std::string& origin, size_t lines) {
  for (const LeftOut& left_out : kLeftOut) {
    // The limit itself is still checked: with 50,000, a module of 50,000 lines stays in and one of
    // 50,001 may be left out.
    if (lines <= left_out.lines) continue;
    std::string test(left_out.test);
    std::replace(test.begin(), test.end(), '/', '_');
    if (!origin.starts_with(test) || origin.size() == test.size()) continue;
    // The test's own records, or those of each row of its suite.
    const char next = origin[test.size()];
    // The character after the test's name guards against longer names that share the prefix. For a
    // listed "S/T.C", both "S_T.C.0" and "S_T.C_Row.0" match; for a plain "T.C", "T.C.0" matches
    // but "T.CAgain.0" and "T.C_Row.0" do not. The pointer returned refers to the constant table
    // and stays valid.
    if (next == '.' || (next == '_' && left_out.test.find('/') != std::string_view::npos)) return &left_out;
  }
  return nullptr;
}

RenderedModules CollectRenderedModules(const fs::path& recorded_dir, const fs::path& examples_dir) {
  Collector collector;
  const std::string rendered_suffix = ".compile_module.rs";
  // Recorded texts go in first, so a build that reproduces one counts as a repeat and the module
  // keeps its "(as recorded)" origin.
  for (const fs::path& file : SortedFiles(recorded_dir, rendered_suffix)) {
    collector.Add(Stem(file, rendered_suffix) + " (as recorded)", e2e::ReadFile(file));
  }
  // The inputs of the same kernels and schema are compiled once.
  const std::string input_suffix = ".compile_module.input.json";
  std::unordered_set<std::string> seen_inputs;
  std::vector<RecordedInput> inputs;
  for (const fs::path& file : SortedFiles(recorded_dir, input_suffix)) {
    const std::string stem = Stem(file, input_suffix);
    const fs::path recorded = recorded_dir / (stem + rendered_suffix);
    // The input of a module left out or named above is not compiled again.
    if (fs::exists(recorded)) {
      const size_t lines = Lines(e2e::ReadFile(recorded));
      if (LeftOutBy(stem, lines) != nullptr || lines > kMaxModuleLines) continue;
    }
    std::optional<RecordedInput> input = ReadRecorded(file, stem);
    // The newline cannot occur inside compact JSON, so it separates the two parts unambiguously.
    // Flags are not in the key: the first file in name order supplies the ABI version for all its
    // repeats.
    if (!input || !seen_inputs.insert(input->kernels + '\n' + input->schema).second) continue;
    ++collector.result().recorded_inputs;
    inputs.push_back(*std::move(input));
  }
  // Sized before the threads start, so each writes to its own element and the vector never
  // reallocates under them.
  std::vector<BuildsOf> compiled(inputs.size());
  ForEachInParallel(inputs.size(), [&](size_t i) { compiled[i] = CompileRecorded(inputs[i]); });
  for (BuildsOf& builds : compiled) collector.AddBuilds(std::move(builds));
  for (const char* suffix : {"_kernel.json", "_module.json"}) {
    for (const fs::path& file : SortedFiles(examples_dir, suffix)) {
      // Examples are compiled one after another on this thread and without a catch, so an
      // exception from one reaches the caller instead of becoming a not_rendered line.
      collector.AddBuilds(CompileBuilds("examples/" + file.filename().string(), FromJsonGraph(e2e::ReadFile(file)),
                                        SchemaWithoutTables(), 1));
    }
  }
  return collector.Take();
}

}  // namespace rust_check
