// The test host's JSON graph reader ("ffi.FromJSONGraphString"): any text
// decodes or raises; what decodes writes out again and decodes again. The
// kernels it holds (a function, an array of them or a module's) then go
// through the analysis and two passes through the entries their exports
// are made of: each answers or raises, never more.
#include <vector>

#include "ffi/any.h"
#include "ffi/array.h"
#include "ffi/error.h"
#include "ffi/export.h"
#include "ffi/map.h"
#include "frontend/drivers.h"
#include "fuzz_support.h"
#include "host_values.h"
#include "passes/ssa/convert_ssa.h"
#include "passes/ssa/remove_no_op.h"

namespace {

// The safe-call entries of the exports, as the export adapter makes them
// (argument conversion, every exception raised as an error).
using SafeCall = int (*)(const char* name, const TVMFFIAny* args, int32_t num_args, TVMFFIAny* result);
template <auto Fn>
constexpr SafeCall kEntry = &tvm_ffi::detail::ExportAdapter<Fn>::call;

// A graph's kernels beyond these many are not run: each costs a full
// analysis, and a few show what any number would.
constexpr size_t kMaxKernels = 4;

// Calls an export as a host does; its error, if any, is taken and dropped.
void CallExport(SafeCall entry, std::vector<tvm_ffi::AnyView> args) {
  std::vector<TVMFFIAny> cells;
  for (const tvm_ffi::AnyView& a : args) cells.push_back(a.raw());
  TVMFFIAny result{};
  if (entry("fuzzed", cells.data(), static_cast<int32_t>(cells.size()), &result) == 0) {
    tvm_ffi::Any released = tvm_ffi::Any::adopt(result);
    return;
  }
  TVMFFIObjectHandle error = nullptr;
  TVMFFIErrorMoveFromRaised(&error);
  if (error == nullptr) fuzz::Broken("an export failed without raising an error");
  TVMFFIObjectDecRef(static_cast<TVMFFIObject*>(error));
}

bool IsKind(tvm_ffi::AnyView value, std::string_view key) {
  return value.type_index() == tvm_test::HostIndexOf(key);
}

// The functions of `value`: itself, the elements of an array, or the values
// of a module's function map.
std::vector<tvm_ffi::Any> Kernels(const tvm_ffi::Any& value) {
  std::vector<tvm_ffi::Any> candidates;
  if (IsKind(value, "ir.IRModule")) {
    for (auto& [gvar, func] : tvm_test::Field(value, "functions").as<tvm_ffi::Map>().items()) {
      candidates.push_back(std::move(func));
    }
  } else if (value.type_index() == kTVMFFIArray) {
    for (const tvm_ffi::AnyView& item : value.as<tvm_ffi::Array>()) candidates.emplace_back(item);
  } else {
    candidates.push_back(value);
  }
  std::vector<tvm_ffi::Any> found;
  for (tvm_ffi::Any& c : candidates) {
    if (found.size() < kMaxKernels && IsKind(c, "vura.PrimFunc")) found.push_back(std::move(c));
  }
  return found;
}

void RunExports(const tvm_ffi::Any& value) {
  if (IsKind(value, "ir.IRModule")) CallExport(kEntry<&passes::ssa::convert_ssa_module>, {value});
  std::vector<tvm_ffi::Any> kernels = Kernels(value);
  if (kernels.empty()) return;
  CallExport(kEntry<&frontend::analyze_module>,
             {tvm_ffi::Any(tvm_ffi::Array::from(kernels)), tvm_ffi::Any(tvm_ffi::Map())});
  for (const tvm_ffi::Any& kernel : kernels) {
    CallExport(kEntry<&passes::ssa::convert_ssa_prim_func>, {kernel});
    CallExport(kEntry<&passes::ssa::remove_no_op>, {kernel});
  }
}

}  // namespace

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
  RunExports(value);
  return 0;
}
