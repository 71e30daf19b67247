// The host/device passes' exports, one line each: the exported name
// (without the `__tvm_ffi_` prefix) and the function that implements it.
#include "passes/host_device/bind_target.h"
#include "passes/host_device/decorate_device_scope.h"
#include "passes/host_device/skip_assert.h"
#include "passes/host_device/split_host_device.h"
#include "passes/host_device/verify_memory.h"
#include "tvm/transform/pass_frame.h"

// Ties five passes to exported names, two rows each: the bare name goes to the function that does
// the work, the name ending in `_pass` to one such as decorate_device_scope_pass, which builds the
// pass object. Exported and C++ names are separate arguments, so `skip_assert` can map to
// skip_assert_prim_func, and renaming the C++ function leaves the exported name alone.
TALVEX_PASS_EXPORT(bind_target, passes::host_device::bind_target_module)
TALVEX_PASS_EXPORT(bind_target_pass, passes::host_device::bind_target_pass)
TALVEX_PASS_EXPORT(split_host_device, passes::host_device::split_host_device_module)
TALVEX_PASS_EXPORT(split_host_device_pass, passes::host_device::split_host_device_pass)
TALVEX_FUNCTION_PASS_EXPORT(verify_memory, passes::host_device::verify_memory)
TALVEX_PASS_EXPORT(verify_memory_pass, passes::host_device::verify_memory_pass)
TALVEX_FUNCTION_PASS_EXPORT(decorate_device_scope, passes::host_device::decorate_device_scope_prim_func)
TALVEX_PASS_EXPORT(decorate_device_scope_pass, passes::host_device::decorate_device_scope_pass)
TALVEX_FUNCTION_PASS_EXPORT(skip_assert, passes::host_device::skip_assert_prim_func)
TALVEX_PASS_EXPORT(skip_assert_pass, passes::host_device::skip_assert_pass)
