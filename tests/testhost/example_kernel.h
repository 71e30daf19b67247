// A small kernel built through the test host: a function with a loop over a
// symbolic extent, a let and shared sub-expressions, a buffer load and
// store, and an operator call.
#ifndef TALVEX_TESTS_TESTHOST_EXAMPLE_KERNEL_H_
#define TALVEX_TESTS_TESTHOST_EXAMPLE_KERNEL_H_

#include "talvex_testhost/build.h"

namespace testhost_tests {

struct ExampleKernel {
  ExampleKernel();
  ffi_host::Any n, i, x, buffer;
  ffi_host::Any shared;  // `i + 1`, used three times
  ffi_host::Any body, func;
};

}  // namespace testhost_tests

#endif  // TALVEX_TESTS_TESTHOST_EXAMPLE_KERNEL_H_
