// "vura.SkipAssert": every assertion of a function removed.
#ifndef TALVEX_PASSES_HOST_DEVICE_SKIP_ASSERT_H_
#define TALVEX_PASSES_HOST_DEVICE_SKIP_ASSERT_H_

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::host_device {

// The function with each assertion replaced by Evaluate(0); a body without
// assertions comes back as the same object.
tvm::vura::stmt::PrimFunc skip_assert_prim_func(tvm::vura::stmt::PrimFunc func);
// The function-level pass "vura.SkipAssert".
tvm::transform::Pass skip_assert_pass();

}  // namespace passes::host_device

#endif  // TALVEX_PASSES_HOST_DEVICE_SKIP_ASSERT_H_
