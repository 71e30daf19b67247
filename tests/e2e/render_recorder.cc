// With TALVEX_RECORD_RENDERS=DIR, every successful compile or analysis call a
// test makes writes what it answered into DIR, one file per call, named after
// the test and the call's number within it: the whole result as a JSON graph,
// and the generated source on its own. Comparing the directories of two trees
// shows whether a change altered any generated text. A compile call also
// writes what it was given (".input.json": its kernels, schema and flags,
// each as a JSON graph), so that the same kernels can be compiled again in
// other builds (tests/rust_check).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_loader.h"

namespace e2e {
namespace {

std::string JsonGraph(const TVMFFIAny& value) {
  return std::string(ffi_host::CallGlobal("ffi.ToJSONGraphString", {ffi_host::Any::FromView(value), ffi_host::Any()})
                         .as_str());
}

// {"kernels": graph, "schema": graph, "flags": graph}; nothing when an
// argument has no JSON graph.
void RecordCompileInputs(const std::string& base, const std::vector<TVMFFIAny>& args) {
  if (args.size() != 3) return;
  std::string text;
  try {
    text = "{\"kernels\":" + JsonGraph(args[0]) + ",\"schema\":" + JsonGraph(args[1]) +
           ",\"flags\":" + JsonGraph(args[2]) + "}";
  } catch (const std::exception&) {
    return;
  }
  std::ofstream(base + ".input.json", std::ios::binary) << text;
}

void RecordRender(const std::string& name, const std::vector<TVMFFIAny>& args, const ffi_host::Any& result) {
  static const char* dir = std::getenv("TALVEX_RECORD_RENDERS");
  if (dir == nullptr || (name != "talvex_compile_module" && name != "talvex_analyze_module")) return;
  static std::mutex mutex;
  static std::map<std::string, int> calls_per_test;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string stem = test == nullptr ? "outside_tests" : std::string(test->test_suite_name()) + "." + test->name();
  for (char& c : stem) {
    if (c == '/') c = '_';
  }
  std::lock_guard<std::mutex> lock(mutex);
  stem += "." + std::to_string(calls_per_test[stem]++) + "." + name.substr(7);
  std::filesystem::create_directories(dir);
  const std::string base = (std::filesystem::path(dir) / stem).string();
  ffi_host::Any graph = ffi_host::CallGlobal("ffi.ToJSONGraphString", {result, ffi_host::Any()});
  std::ofstream(base + ".json", std::ios::binary) << graph.as_str();
  if (name == "talvex_compile_module") RecordCompileInputs(base, args);
  std::optional<ffi_host::Any> value = ffi_host::MapGet(result.as_obj(), ffi_host::Any::Str("value"));
  if (!value || !value->is_object() || ffi_host::ArraySize(value->as_obj()) < 4) return;
  ffi_host::Any source = ffi_host::Any::FromView(ffi_host::ArrayAt(value->as_obj(), 3));
  if (source.is_string()) std::ofstream(base + ".rs", std::ios::binary) << source.as_str();
}

const bool kRecorderInstalled = [] {
  ObserveSuccessfulCalls(RecordRender);
  return true;
}();

}  // namespace
}  // namespace e2e
