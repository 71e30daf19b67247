// Kernels of PTX register calls for the export tests: register buffers
// r_<dtype> and scalars v_<dtype>, a body of calls, and what the compile
// and analyze exports answer for it.
#ifndef TALVEX_TESTS_E2E_PTX_EXPORTS_H_
#define TALVEX_TESTS_E2E_PTX_EXPORTS_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "frontend_host.h"

namespace e2e {

using ffi_host::Any;

// Register buffers r_<dtype> (global, 8 elements) and scalars v_<dtype>.
struct Registers {
  std::map<std::string, Any, std::less<>> buffers, scalars;
  Registers();
  Any R(std::string_view dtype, int64_t i = 0) const;  // element i of r_<dtype>
  Any V(std::string_view dtype) const;
  Any Kernel(std::vector<Any> calls) const;
};

Any S(std::string_view text);  // a string literal
Any Ptx(std::string_view callee, std::vector<Any> args);

// The module compiled from one kernel; empty after a test failure.
std::string Compiled(const Any& kernel);
// The failure the compile export reports for one kernel: the module's
// failure message, else the kernel's first unsupported reason, else
// "compiled".
std::string CompileFailure(const Any& kernel);
// What the analyze export answers for one kernel: "unsupported: " + its
// one reason, "unmodeled: " + target + " " + message, "raised: " + kind +
// ": " + message, or "ok".
std::string Analyzed(const Any& kernel);

// A group of calls and fragments of their module, in order.
struct Family {
  std::string name;
  std::function<std::vector<Any>(const Registers&)> calls;
  std::vector<std::string> in_order;
};
// Each family's kernel compiles to the same module twice, holding its
// fragments in order, and the module parses where rustfmt is installed.
void ExpectFamilies(const std::vector<Family>& families);

}  // namespace e2e

#endif  // TALVEX_TESTS_E2E_PTX_EXPORTS_H_
