// The rows of ordinary pass inputs: kernels of the kind a host's schedules
// produce (ordinary_kernels.h), each with the exports a host's pipeline
// hands it to, as the pass exports take them (each function carrying the
// attribute "target"; nests unrolled by unroll_loop first). Shared by the
// tests through the exports and the bench that times them.
#ifndef TALVEX_TESTS_E2E_ORDINARY_PASS_ROWS_H_
#define TALVEX_TESTS_E2E_ORDINARY_PASS_ROWS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_inputs.h"
#include "tvm_ffi_rt/host.h"

namespace e2e::ordinary_pass_rows {

struct Row {
  const char* name;
  const char* shape;  // what the input is, in a few words
  std::function<ffi_host::Any()> kernel;
  bool unrolled;  // the input is what unroll_loop answers for the kernel
  std::vector<const char*> exports;
};

const std::vector<Row>& Rows();
const Row* FindRow(std::string_view name);
const shared_inputs::PassRow* FindExport(std::string_view name);

// The row's kernel as the export takes it; "" or why there is none.
std::string MakeInput(const Row& row, const shared_inputs::PassRow& pass, ffi_host::Any& input);

// The structural hash the host gives `value` ("ffi.StructuralHash").
int64_t HashOf(const ffi_host::Any& value);

}  // namespace e2e::ordinary_pass_rows

#endif  // TALVEX_TESTS_E2E_ORDINARY_PASS_ROWS_H_
