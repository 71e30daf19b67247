// A recorder of calls to test-host functions: while it records a set of
// names, every call of one of them is logged with its arguments (as owned
// values, so their kinds and values can be read back).
#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "host_functions.h"
#include "talvex_testhost/testhost.h"

namespace testhost {
namespace {

using ffi_host::Any;
using ffi_host::Args;

// Keeps one process-wide log that RecordCall appends to between StartRecording and StopRecording.
// The mutex guards the names and the log, while the atomic flag lets calls made outside a
// recording return without taking it. Starting replaces the names and empties the log, reading
// copies the log and lets recording go on, and stopping clears both. The registered globals offer
// the same three operations to the host.
struct Recorder {
  std::atomic<bool> active{false};
  std::mutex mu;
  std::set<std::string, std::less<>> names;
  std::vector<RecordedCall> calls;
};

Recorder& TheRecorder() {
  static auto* recorder = new Recorder();  // lives for the process
  return *recorder;
}

}  // namespace

void RecordCall(std::string_view name, Args args) {
  Recorder& r = TheRecorder();
  if (!r.active.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(r.mu);
  // A call that passed the flag just before StopRecording finds the names empty here and logs
  // nothing.
  if (r.names.count(name) == 0) return;
  RecordedCall call{std::string(name), {}};
  for (const TVMFFIAny& arg : args) call.args.push_back(Any::FromView(arg));
  r.calls.push_back(std::move(call));
}

void StartRecording(const std::vector<std::string>& names) {
  // Names are checked before anything changes, so one refused by an exception leaves a running
  // recording intact.
  for (const std::string& name : names) CheckHostFunction(name);
  Recorder& r = TheRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  r.names = std::set<std::string, std::less<>>(names.begin(), names.end());
  r.calls.clear();
  r.active.store(true, std::memory_order_release);
}

std::vector<RecordedCall> RecordedCalls() {
  Recorder& r = TheRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.calls;
}

void StopRecording() {
  Recorder& r = TheRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  r.active.store(false, std::memory_order_release);
  r.names.clear();
  r.calls.clear();
}

void RegisterRecorderGlobals() {
  ffi_host::RegisterGlobal("testhost.StartRecording", [](Args args) {
    ffi_host::CheckArgCount(args, 1, "testhost.StartRecording");
    Any names = ObjectArg(args, 0, "ffi.Array");
    std::vector<std::string> list;
    for (int64_t i = 0; i < ffi_host::ArraySize(names.as_obj()); ++i) {
      // The element is only a view, so its text is copied into an owned string.
      list.emplace_back(Any::FromView(ffi_host::ArrayAt(names.as_obj(), i)).as_str());
    }
    StartRecording(list);
    return Any();
  });
  ffi_host::RegisterGlobal("testhost.RecordedCalls", [](Args args) {
    ffi_host::CheckArgCount(args, 0, "testhost.RecordedCalls");
    std::vector<Any> out;
    for (RecordedCall& call : RecordedCalls()) {
      // A recorded f(1, 2) comes out as ["f", [1, 2]]; the lock is already released, as the loop
      // runs over a copy.
      Any call_args = Any::Object(ffi_host::MakeArray(std::span<const Any>(call.args)));
      out.push_back(Any::Object(ffi_host::MakeArray({Any::Str(call.name), call_args})));
    }
    return Any::Object(ffi_host::MakeArray(std::span<const Any>(out)));
  });
  ffi_host::RegisterGlobal("testhost.StopRecording", [](Args args) {
    ffi_host::CheckArgCount(args, 0, "testhost.StopRecording");
    StopRecording();
    return Any();
  });
}

}  // namespace testhost
