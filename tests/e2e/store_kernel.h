// A large kernel of distinct stores, built by the host: in loops of eight,
// `A[i*8+s] = A[i*8+s] * c + A[n]` over a float32 buffer `A` and an int32
// `n`, one fresh literal per statement. The benchmarks measure the exports
// on it, and the tests of what a call leaves behind run it.
#ifndef TALVEX_TESTS_E2E_STORE_KERNEL_H_
#define TALVEX_TESTS_E2E_STORE_KERNEL_H_

#include <cstdint>

#include "tvm_ffi_rt/host.h"

namespace e2e {

inline constexpr int64_t kStoresPerLoop = 8;

// A PrimFunc of `statements` stores (a multiple of kStoresPerLoop).
ffi_host::Any DistinctStoresKernel(int64_t statements);

}  // namespace e2e

#endif  // TALVEX_TESTS_E2E_STORE_KERNEL_H_
