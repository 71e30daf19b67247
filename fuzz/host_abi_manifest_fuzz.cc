// The module manifest text the host hands "__tvm_ffi_talvex_host_abi": any
// bytes either raise a ValueError or give a facts document that is JSON.
#include <optional>

#include "ffi/any.h"
#include "ffi/error.h"
#include "ffi/map.h"
#include "frontend/host_abi.h"
#include "frontend/json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tvm_ffi::Map result;
  try {
    result = frontend::host_abi::host_abi_facts(tvm_ffi::String(fuzz::Text(data, size)));
  } catch (const tvm_ffi::Error& e) {
    if (e.kind() != "ValueError") fuzz::Broken("a manifest raised " + e.kind());
    return 0;
  }
  std::optional<tvm_ffi::Any> value = result.get(tvm_ffi::AnyView(tvm_ffi::String("value")));
  if (!value) fuzz::Broken("the facts result has no value");
  try {
    frontend::json::parse(value->as<tvm_ffi::String>().view(), "facts: ");
  } catch (const tvm_ffi::Error& e) {
    fuzz::Broken("the facts text is not JSON: " + e.message());
  }
  return 0;
}
