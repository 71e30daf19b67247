// The compile schema and compile flags maps a host builds, here from JSON
// of fuzzed bytes: each parses or raises a TVM FFI error, never more.
#include "ffi/error.h"
#include "ffi/map.h"
#include "frontend/compile_options.h"
#include "frontend/schema.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json document = nlohmann::json::parse(fuzz::Text(data, size), nullptr, false);
  if (!document.is_object()) return 0;
  tvm_ffi::Map map = fuzz::ToAny(document).as<tvm_ffi::Map>();
  try {
    (void)frontend::schema::Schema::parse(map);
  } catch (const tvm_ffi::Error&) {
  }
  try {
    (void)frontend::CompileOptions::parse(map);
  } catch (const tvm_ffi::Error&) {
  }
  return 0;
}
