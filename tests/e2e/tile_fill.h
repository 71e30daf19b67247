// A tile primitive the tile passes have work to do on, for the tests that
// build kernels through the test host.
#ifndef TALVEX_TESTS_E2E_TILE_FILL_H_
#define TALVEX_TESTS_E2E_TILE_FILL_H_

#include "tvm_ffi_rt/host.h"

namespace e2e {

// The call filling `buffer`[0:16) with 7 at warp scope.
ffi_host::Any WarpFillOfSixteen(const ffi_host::Any& buffer);

}  // namespace e2e

#endif  // TALVEX_TESTS_E2E_TILE_FILL_H_
