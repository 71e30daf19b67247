// The test host's JSON graph reader ("ffi.FromJSONGraphString"): any text
// decodes or raises; what decodes writes out again and decodes again.
#include "ffi/any.h"
#include "ffi/error.h"
#include "fuzz_support.h"
#include "host_values.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitTestHost();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tvm_ffi::Any value;
  try {
    value = tvm_test::CallGlobal("ffi.FromJSONGraphString", {tvm_ffi::Any(fuzz::Text(data, size))});
  } catch (const tvm_ffi::Error&) {
    return 0;
  }
  try {
    tvm_ffi::Any text = tvm_test::CallGlobal("ffi.ToJSONGraphString", {value, tvm_ffi::Any()});
    tvm_test::CallGlobal("ffi.FromJSONGraphString", {text});
  } catch (const tvm_ffi::Error& e) {
    fuzz::Broken("a decoded graph did not come back: " + e.kind() + ": " + e.message());
  }
  return 0;
}
