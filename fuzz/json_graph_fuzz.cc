// The test host's JSON graph reader ("ffi.FromJSONGraphString"): any text
// decodes or raises; what decodes writes out again and decodes again. The
// kernels it holds (a function, an array of them or a module's) then go
// through the analysis, the compilation and three passes through the
// entries their exports are made of (a module also through two module
// passes): each answers or raises, never more. Inputs are mutated as graphs
// (graph_mutator.h) three times in four, else as bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/any.h"
#include "ffi/array.h"
#include "ffi/error.h"
#include "ffi/export.h"
#include "ffi/map.h"
#include "frontend/drivers.h"
#include "frontend/surface.h"
#include "fuzz_support.h"
#include "graph_mutator.h"
#include "host_values.h"
#include "passes/ssa/convert_ssa.h"
#include "passes/ssa/remove_no_op.h"
#include "passes/ssa/unroll_loop.h"
#include "passes/tile/inline_private_functions.h"
#include "tvm/transform/pass_frame.h"

namespace {

// The safe-call entries of the exports, as the export adapter makes them
// (argument conversion, every exception raised as an error).
using SafeCall = int (*)(const char* name, const TVMFFIAny* args, int32_t num_args, TVMFFIAny* result);
template <auto Fn>
constexpr SafeCall kEntry = &tvm_ffi::detail::ExportAdapter<Fn>::call;
// A pass export's entry: in the node net the pass library's exports open.
template <auto Fn>
constexpr SafeCall kPassEntry = &tvm::transform::InPassNet<Fn>::call;

// A graph's kernels beyond these many are not run: the analysis and the
// compilation of an array are bounded per call, not per kernel, but each
// kernel also goes through the passes one call at a time.
constexpr size_t kMaxKernels = 16;

// With TALVEX_FUZZ_TRACE set in the environment, each export's name and
// time go to stderr (to tell which call of an input is slow).
bool Tracing() {
  static const bool tracing = std::getenv("TALVEX_FUZZ_TRACE") != nullptr;
  return tracing;
}

// TALVEX_FUZZ_SKIP, a comma-separated list of the names below, leaves those
// exports out (to look past a known finding in one of them).
bool Skipped(std::string_view name) {
  static const std::string skip = [] {
    const char* text = std::getenv("TALVEX_FUZZ_SKIP");
    return text == nullptr ? std::string() : "," + std::string(text) + ",";
  }();
  return !skip.empty() && skip.find("," + std::string(name) + ",") != std::string::npos;
}

// Calls an export as a host does; its error, if any, is taken and dropped.
void CallExport(const char* name, SafeCall entry, std::vector<tvm_ffi::AnyView> args) {
  if (Skipped(name)) return;
  std::vector<TVMFFIAny> cells;
  for (const tvm_ffi::AnyView& a : args) cells.push_back(a.raw());
  TVMFFIAny result{};
  const auto start = std::chrono::steady_clock::now();
  if (Tracing()) std::fprintf(stderr, "%s ...\n", name);
  const int rc = entry("fuzzed", cells.data(), static_cast<int32_t>(cells.size()), &result);
  if (Tracing()) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "%s: %s, %.3f s\n", name, rc == 0 ? "answered" : "raised", took.count());
  }
  if (rc == 0) {
    tvm_ffi::Any released = tvm_ffi::Any::adopt(result);
    return;
  }
  TVMFFIObjectHandle error = nullptr;
  TVMFFIErrorMoveFromRaised(&error);
  if (error == nullptr) fuzz::Broken("an export failed without raising an error");
  if (Tracing()) {
    const auto* cell =
        reinterpret_cast<const TVMFFIErrorCell*>(static_cast<const char*>(error) + sizeof(TVMFFIObject));
    std::fprintf(stderr, "  %.*s: %.*s\n", static_cast<int>(cell->kind.size), cell->kind.data,
                 static_cast<int>(std::min<size_t>(cell->message.size, 300)), cell->message.data);
  }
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

// The smallest compile schema a host passes: no PTX tables, no vector
// ABIs.
const tvm_ffi::Any& CompileSchema() {
  static const tvm_ffi::Any schema = [] {
    std::vector<tvm_ffi::Map::Entry> entries;
    entries.emplace_back(tvm_ffi::Any("ptx_table_names"),
                         tvm_ffi::Any(tvm_ffi::Array::from(std::vector<tvm_ffi::Any>{})));
    entries.emplace_back(tvm_ffi::Any("vector_dtype_abis"), tvm_ffi::Any(tvm_ffi::Map()));
    return tvm_ffi::Any(tvm_ffi::Map::from(entries));
  }();
  return schema;
}

// The compile flags a host passes: the ABI version and the library's own
// split thresholds.
const tvm_ffi::Any& CompileFlags() {
  static const tvm_ffi::Any flags = [] {
    std::vector<tvm_ffi::Map::Entry> entries;
    entries.emplace_back(tvm_ffi::Any("talvex_abi_version"), tvm_ffi::Any(int64_t{2}));
    entries.emplace_back(tvm_ffi::Any("split_thresholds"), tvm_ffi::Any(frontend::split_thresholds()));
    return tvm_ffi::Any(tvm_ffi::Map::from(entries));
  }();
  return flags;
}

void RunExports(const tvm_ffi::Any& value) {
  if (IsKind(value, "ir.IRModule")) {
    CallExport("convert_ssa", kPassEntry<&passes::ssa::convert_ssa_module>, {value});
    CallExport("inline_private_functions", kPassEntry<&passes::tile::inline_private_functions_module>, {value});
  }
  std::vector<tvm_ffi::Any> kernels = Kernels(value);
  if (kernels.empty()) return;
  const tvm_ffi::Any array(tvm_ffi::Array::from(kernels));
  CallExport("talvex_analyze_module", kEntry<&frontend::analyze_module>, {array, CompileSchema()});
  CallExport("talvex_compile_module", kEntry<&frontend::compile_module>, {array, CompileSchema(), CompileFlags()});
  for (const tvm_ffi::Any& kernel : kernels) {
    CallExport("convert_ssa_prim_func", kPassEntry<&passes::ssa::convert_ssa_prim_func>, {kernel});
    CallExport("remove_no_op", kPassEntry<&passes::ssa::remove_no_op>, {kernel});
    CallExport("unroll_loop", kPassEntry<&tvm::transform::InFunctionFrame<&passes::ssa::unroll_loop_prim_func>::call>,
               {kernel});
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitTestHost();
  return 0;
}

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

// A graph mutation three times in four (chosen by `seed` alone); libFuzzer's
// own byte mutations otherwise, and whenever the graph mutation does not
// apply or its result is longer than `max_size`.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  if (seed % 4 != 0) {
    std::optional<std::string> mutated = fuzz::MutateGraph(fuzz::Text(data, size), seed / 4);
    if (mutated && mutated->size() <= max_size) {
      std::memcpy(data, mutated->data(), mutated->size());
      return mutated->size();
    }
  }
  return LLVMFuzzerMutate(data, size, max_size);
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
