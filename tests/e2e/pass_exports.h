// Calls of the library's pass exports as the end-to-end tests make them,
// over IR the test host builds, and readers of what comes back.
#ifndef TALVEX_TESTS_E2E_PASS_EXPORTS_H_
#define TALVEX_TESTS_E2E_PASS_EXPORTS_H_

#include <string>
#include <string_view>
#include <vector>

#include "tvm_ffi_rt/host.h"

namespace e2e {

// The export's result; an error is a test failure.
ffi_host::Any Ok(const std::string& name, const std::vector<ffi_host::Any>& args);
// "Kind: message" of the export's error, "" when it succeeded.
std::string Failure(const std::string& name, const std::vector<ffi_host::Any>& args);

// The host's printing.
std::string Repr(const ffi_host::Any& value);
ffi_host::Any At(const ffi_host::Any& node, std::string_view field);
ffi_host::Any Item(const ffi_host::Any& array, int64_t i);
bool Same(const ffi_host::Any& a, const ffi_host::Any& b);
// `func` (changed in place and returned) with the attribute "target", the
// host's target of `description`.
ffi_host::Any WithTarget(ffi_host::Any func, std::string_view description);
// "testhost.RunPass" of `pass` over a function or module, without config.
ffi_host::Any RunPass(const ffi_host::Any& pass, const ffi_host::Any& value);

}  // namespace e2e

#endif  // TALVEX_TESTS_E2E_PASS_EXPORTS_H_
