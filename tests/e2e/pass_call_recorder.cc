// With TALVEX_RECORD_PASS_CALLS=DIR, every call a test makes of one of the
// library's pass exports (every export but the front end's, whose names
// start with "talvex_") writes one file into DIR, named after the test and
// the call's number within it: "<suite>.<test>.<n>.<export>.json". It holds
// the export's name, each argument as a JSON graph (written before the call,
// since a pass may change an input it holds the only reference to) and
// either the result as a JSON graph, with the index of the argument the
// result is the same object as (-1 for none), or the raised error's kind and
// message. An export that answers with a pass object is recorded where the
// test runs that pass through "testhost.RunPass": the record then also
// holds the run's value, config and rvalue flag, and the run's result or
// error. A call whose arguments or result have no JSON graph (functions,
// pass objects of other origins) is written as {"export": ..., "skipped":
// reason}. tests/e2e/replay_pass_calls.cc makes every recorded call again
// through a given build of the library and compares the results.
//
// Unset, the variable costs each export call one test of a null pointer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_loader.h"

namespace e2e::pass_call_recorder {
namespace {

using ffi_host::Any;

const char* RecordDir() {
  static const char* dir = std::getenv("TALVEX_RECORD_PASS_CALLS");
  return dir;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The value's JSON graph as a quoted JSON string; nothing when it has none.
std::optional<std::string> Graph(const TVMFFIAny& value) {
  try {
    Any graph = ffi_host::CallGlobal("ffi.ToJSONGraphString", {Any::FromView(value), Any()});
    return Quote(graph.as_str());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What a record says of the export call itself: `"export": ..., "args": [...]`,
// or the reason it cannot be recorded.
struct ExportCall {
  std::string name;
  std::string fields;
  std::string skipped;  // empty when recordable
};

ExportCall Describe(const std::string& name, const std::vector<TVMFFIAny>& args) {
  ExportCall call{name, "\"export\":" + Quote(name) + ",\"args\":[", ""};
  for (size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string> graph = Graph(args[i]);
    if (!graph) {
      call.skipped = "argument " + std::to_string(i) + " (" + ffi_host::TypeName(args[i]) + ") has no JSON graph";
      return call;
    }
    call.fields += (i == 0 ? "" : ",") + *graph;
  }
  call.fields += "]";
  return call;
}

struct Recorder {
  std::mutex mu;
  std::map<std::string, int> calls_per_test;
  // The pass objects the library's exports answered (held, so that no other
  // object takes their address), with the calls that made them.
  std::map<const TVMFFIObject*, std::pair<ffi_host::ObjPtr, ExportCall>> passes;
  std::once_flag run_wrapper_installed;
};

Recorder& TheRecorder() {
  static auto* recorder = new Recorder();  // lives for the process
  return *recorder;
}

void Write(const std::string& export_name, const std::string& body) {
  Recorder& r = TheRecorder();
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string stem = test == nullptr ? "outside_tests" : std::string(test->test_suite_name()) + "." + test->name();
  for (char& c : stem) {
    if (c == '/') c = '_';
  }
  {
    std::lock_guard<std::mutex> lock(r.mu);
    stem += "." + std::to_string(r.calls_per_test[stem]++) + "." + export_name;
  }
  std::filesystem::create_directories(RecordDir());
  std::ofstream(std::filesystem::path(RecordDir()) / (stem + ".json"), std::ios::binary) << "{" << body << "}\n";
}

void WriteSkipped(const ExportCall& call, const std::string& reason) {
  Write(call.name, "\"export\":" + Quote(call.name) + ",\"skipped\":" + Quote(reason));
}

std::string ErrorFields(const std::string& kind, const std::string& message) {
  return ",\"error\":{\"kind\":" + Quote(kind) + ",\"message\":" + Quote(message) + "}";
}

bool SameObject(const TVMFFIAny& a, const TVMFFIAny& b) {
  return a.type_index >= kTVMFFIStaticObjectBegin && a.type_index == b.type_index && a.v_obj == b.v_obj;
}

// "testhost.RunPass" (pass, value, config, rvalue) as the test host runs it;
// a run of a pass one of the library's exports made is recorded with it.
void InstallRunWrapper() {
  ffi_host::ObjPtr original = ffi_host::GetGlobal("testhost.RunPass");
  if (!original) return;
  ffi_host::RegisterGlobal(
      "testhost.RunPass",
      [original](ffi_host::Args args) -> Any {
        std::optional<ExportCall> call;
        if (args.size() == 4 && args[0].type_index >= kTVMFFIStaticObjectBegin) {
          Recorder& r = TheRecorder();
          std::lock_guard<std::mutex> lock(r.mu);
          auto it = r.passes.find(args[0].v_obj);
          if (it != r.passes.end()) call = it->second.second;
        }
        std::string fields;
        if (call && call->skipped.empty()) {
          std::optional<std::string> value = Graph(args[1]);
          std::optional<std::string> config = Graph(args[2]);
          if (!value || !config) {
            call->skipped = "the run's value or config has no JSON graph";
          } else {
            const bool rvalue = args[3].type_index == kTVMFFIBool && args[3].v_int64 != 0;
            fields = call->fields + ",\"run\":{\"value\":" + *value + ",\"config\":" + *config +
                     ",\"rvalue\":" + (rvalue ? "true" : "false") + "}";
          }
        }
        std::vector<TVMFFIAny> cells(args.begin(), args.end());
        TVMFFIAny result{};
        const int rc = TVMFFIFunctionCall(original.get(), cells.data(), static_cast<int32_t>(cells.size()), &result);
        if (rc != 0) {
          TVMFFIObjectHandle raised = nullptr;
          TVMFFIErrorMoveFromRaised(&raised);
          ffi_host::Error error(static_cast<TVMFFIObject*>(raised));
          if (call && call->skipped.empty()) {
            Write(call->name, fields + ErrorFields(error.kind(), error.message()));
          } else if (call) {
            WriteSkipped(*call, call->skipped);
          }
          throw error;
        }
        Any out = Any::Adopt(result);
        if (call && call->skipped.empty()) {
          std::optional<std::string> graph = Graph(out.raw());
          if (graph) {
            Write(call->name, fields + ",\"result\":" + *graph +
                                  ",\"result_is_value\":" + (SameObject(out.raw(), args[1]) ? "true" : "false"));
          } else {
            WriteSkipped(*call, "the run's result has no JSON graph");
          }
        } else if (call) {
          WriteSkipped(*call, call->skipped);
        }
        return out;
      },
      /*allow_override=*/true);
}

AfterCall WatchPassExport(const std::string& name, const std::vector<TVMFFIAny>& args) {
  if (name.starts_with("talvex_")) return {};
  auto call = std::make_shared<ExportCall>(Describe(name, args));
  return [call, args](const Outcome& out) {
    if (out.rc != 0) {
      if (!call->skipped.empty()) {
        WriteSkipped(*call, call->skipped);
      } else {
        Write(call->name, call->fields + ErrorFields(out.kind(), out.message()));
      }
      return;
    }
    if (out.result.is_instance(ffi_host::TypeIndexOf("transform.Pass"))) {
      Recorder& r = TheRecorder();
      {
        std::lock_guard<std::mutex> lock(r.mu);
        r.passes.insert_or_assign(out.result.as_obj(), std::make_pair(ffi_host::ObjPtr::Borrow(out.result.as_obj()), *call));
      }
      std::call_once(r.run_wrapper_installed, InstallRunWrapper);
      return;
    }
    if (!call->skipped.empty()) {
      WriteSkipped(*call, call->skipped);
      return;
    }
    std::optional<std::string> graph = Graph(out.result.raw());
    if (!graph) {
      WriteSkipped(*call, "the result (" + ffi_host::TypeName(out.result.raw()) + ") has no JSON graph");
      return;
    }
    int same = -1;
    for (size_t i = 0; i < args.size() && same < 0; ++i) {
      if (SameObject(out.result.raw(), args[i])) same = static_cast<int>(i);
    }
    Write(call->name, call->fields + ",\"result\":" + *graph + ",\"result_is_arg\":" + std::to_string(same));
  };
}

const bool kRecorderInstalled = [] {
  if (RecordDir() != nullptr) WatchCalls(WatchPassExport);
  return true;
}();

}  // namespace
}  // namespace e2e::pass_call_recorder
