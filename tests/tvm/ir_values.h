// Buffers, axes, layouts and host-call recordings for the tests of the
// buffer, layout, tile-primitive and function nodes.
#ifndef TALVEX_TESTS_TVM_IR_VALUES_H_
#define TALVEX_TESTS_TVM_IR_VALUES_H_

#include <string>
#include <string_view>
#include <vector>

#include "ffi/array.h"
#include "host_values.h"
#include "lib_values.h"
#include "tvm/ir/arrays.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/layout.h"

namespace tvm_lib {

// A buffer variable of a new buffer type (BufferType::new_).
tvm::vura::BufferVar Buffer(std::string_view name, std::string_view dtype, std::vector<Expr> shape,
                            std::string_view scope = "global");
// A buffer variable of the given type.
tvm::vura::BufferVar BufferOfType(std::string_view name, tvm::vura::BufferType ty);
// A variable of a float32 pointer type.
tvm::ir::Var Pointer(std::string_view name);

tvm::vura::Iter Iter(int64_t extent, int64_t stride, std::string_view axis);
tvm::vura::TileLayout Tile(std::vector<tvm::vura::Iter> shard, std::vector<tvm::vura::Iter> replica = {},
                           std::vector<std::pair<std::string_view, Expr>> offset = {});
// An execution scope of the host with the given scope-kind code.
tvm_ffi::ObjectRef HostExecScope(int32_t kind);

}  // namespace tvm_lib

namespace tvm_test {

// Records the calls of the named host functions while it lives.
class Recording {
 public:
  explicit Recording(std::initializer_list<std::string_view> names);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // The names of the calls so far, in order.
  std::vector<std::string> names() const;
  // The arguments of call `i`.
  tvm_ffi::Array args(int64_t i) const;
  int64_t count() const;
};

// The error `run` raises while the host function `function` answers with a
// value of another kind.
template <class F>
std::string ErrorWithWrongKind(std::string_view function, F&& run) {
  SetWrongKind(function, true);
  std::string error = ErrorOf(run);
  SetWrongKind(function, false);
  return error;
}

// A case of a host function whose answer is of the wrong kind.
struct WrongKindCase {
  const char* function;
  std::string expected_error;
};

}  // namespace tvm_test

#endif  // TALVEX_TESTS_TVM_IR_VALUES_H_
