// What the end-to-end tests of the analyze and compile exports build and
// read: kernels of test-host IR, the smallest compile schema, and entries
// of the maps and arrays the exports answer with.
#ifndef TALVEX_TESTS_E2E_MODULE_VALUES_H_
#define TALVEX_TESTS_E2E_MODULE_VALUES_H_

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <string>

#include "frontend_host.h"
#include "tvm_ffi_rt/host.h"

namespace e2e {

ffi_host::Any Entry(const ffi_host::Any& map, std::string_view key);
ffi_host::Any Item(const ffi_host::Any& array, int64_t i);

// A schema with no PTX tables and no vector ABIs.
ffi_host::Any EmptySchema();

// A "vura.PrimFunc" of `params` and `body` under the attributes `attrs`.
ffi_host::Any Kernel(std::vector<ffi_host::Any> params, ffi_host::Any body,
                     std::vector<std::pair<ffi_host::Any, ffi_host::Any>> attrs = {});

// A [128, columns] tensor-memory view of `dtype`, TLane by TCol, at
// `allocated_addr`.
ffi_host::Any TmemView(std::string_view name, std::string_view dtype, ffi_host::Any allocated_addr,
                       int64_t columns = 4);

// The lines of a generated module's warp function, without indentation.
std::vector<std::string> WarpLines(const std::string& source);

// The value of a service result, which must have no error (a test
// failure otherwise). These two live in module_findings.cc.
ffi_host::Any Value(const Outcome& out);
// The "unsupported" texts of the one kernel, analysed over EmptySchema().
std::vector<std::string> Findings(const ffi_host::Any& kernel);

}  // namespace e2e

#endif  // TALVEX_TESTS_E2E_MODULE_VALUES_H_
