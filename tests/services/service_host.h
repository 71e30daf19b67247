// What the services tests ask of the test host beyond the IR values of
// tests/tvm/host_values.h: expressions, the call recorder and the switches
// of the host services. Reached only through global functions.
#ifndef TALVEX_TESTS_SERVICES_SERVICE_HOST_H_
#define TALVEX_TESTS_SERVICES_SERVICE_HOST_H_

#include <string>
#include <string_view>
#include <vector>

#include "../tvm/host_values.h"
#include "ffi/array.h"
#include "tvm/prim/logical.h"

namespace services_test {

using tvm_test::Any;

// A two-operand node built by the library's constructor of `Op`.
template <class Op>
Any Make(const Any& lhs, const Any& rhs) {
  return Any(Op::with_span(lhs.as<tvm::ir::Expr>(), rhs.as<tvm::ir::Expr>(), std::nullopt));
}
// Shorthands for int32 expressions.
Any I32(int64_t value);
Any FloorDiv(const Any& x, int64_t d);

// One call recorded by the test host: its name and its arguments.
struct Call {
  std::string name;
  tvm_ffi::Array args;
};

// Records the calls of `names` while alive; calls() gives them so far.
class Recording {
 public:
  explicit Recording(const std::vector<std::string>& names);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  std::vector<Call> calls() const;
};

// The host's text of a value, for comparing recorded arguments.
std::string Repr(const Any& value);
std::string Repr(tvm_ffi::AnyView value);

}  // namespace services_test

#endif  // TALVEX_TESTS_SERVICES_SERVICE_HOST_H_
