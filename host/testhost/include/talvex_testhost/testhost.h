// The test host: a stand-in for the TVM host's side of the IR. Loading
// libtalvex_testhost.so registers every IR node kind, the host global
// functions and the fault switches with the TVM FFI runtime; so does
// TalvexTestHostInit, which may be called any number of times.
#ifndef TALVEX_TESTHOST_TESTHOST_H_
#define TALVEX_TESTHOST_TESTHOST_H_

#include <string>
#include <string_view>
#include <vector>

#include "tvm_ffi_rt/host.h"

#define TALVEX_TESTHOST_API __attribute__((visibility("default")))

extern "C" {
// Registers everything once; returns 0, or -1 with the error raised.
TALVEX_TESTHOST_API int TalvexTestHostInit(void);
}

namespace testhost {

// ---- host global functions of the test host
// Registers a host global function (replacing one of the same name) and
// keeps it in the test host's table, so the fault switches below apply.
TALVEX_TESTHOST_API void RegisterHostFunction(std::string_view name, ffi_host::Body body);

// ---- fault switches
// Makes lookups of a type key fail (or succeed again).
TALVEX_TESTHOST_API void HideTypeKey(std::string_view key, bool hidden);
// Removes a global function from the registry; true when it was there.
TALVEX_TESTHOST_API bool RemoveGlobal(std::string_view name);
// Registers a test-host function again after RemoveGlobal.
TALVEX_TESTHOST_API void ReinstallHostFunction(std::string_view name);
// Makes a test-host function raise an error of `kind` with `message`
// (or behave again, with ClearGlobalFault).
TALVEX_TESTHOST_API void SetGlobalFault(std::string_view name, std::string_view kind,
                                        std::string_view message);
TALVEX_TESTHOST_API void ClearGlobalFault(std::string_view name);
// While on, the named test-host function computes its result and returns a
// value of another kind instead: a String for an object result, an empty
// Array for any other result.
TALVEX_TESTHOST_API void SetWrongKind(std::string_view name, bool on);

// ---- call recorder
// Records the calls of the named test-host functions (a KeyError names one
// that is not), replacing what was recorded and recording before.
TALVEX_TESTHOST_API void StartRecording(const std::vector<std::string>& names);
struct RecordedCall {
  std::string name;
  std::vector<ffi_host::Any> args;
};
// The calls recorded so far, in call order.
TALVEX_TESTHOST_API std::vector<RecordedCall> RecordedCalls();
// Stops recording and forgets what was recorded.
TALVEX_TESTHOST_API void StopRecording();

// ---- kernels stored as JSON graph files
// Reads a file of JSON graph text and decodes it ("ffi.FromJSONGraphString").
TALVEX_TESTHOST_API ffi_host::Any LoadJSONGraphFile(const std::string& path);
// Encodes a value ("ffi.ToJSONGraphString") and writes it, with a newline.
TALVEX_TESTHOST_API void SaveJSONGraphFile(const std::string& path, const ffi_host::Any& value,
                                           const ffi_host::Any& metadata);

}  // namespace testhost

#endif  // TALVEX_TESTHOST_TESTHOST_H_
