// Shared pieces of the pass-frame tests: a fixture that checks no test-host
// node outlives a case, the example kernel, and a probe mutator whose methods
// run the test's own code inside a mutation run.
#ifndef TALVEX_TESTS_PASSES_FRAME_FIXTURES_H_
#define TALVEX_TESTS_PASSES_FRAME_FIXTURES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host_values.h"
#include "passes/frame/mutator.h"
#include "tvm/ir/expr.h"
#include "tvm/vura/stmt_nodes.h"

namespace frame_test {

namespace frame = passes::frame;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm_ffi::extra::MutateResult;

class NoLeaks : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  int64_t nodes_ = 0;
};

Any Bin(std::string_view key, const Any& lhs, const Any& rhs);
Any Int(int64_t value);  // int32

// PrimFunc(n, B) {
//   SeqStmt[Bind(x, Add(1, y)), For(i, 0, n, BufferStore(B, Mul(i, 2), [i])), Evaluate(Call)]
// }
// with `x` of kind `var_key` and the loop of kind `loop_key`.
struct Kernel {
  explicit Kernel(std::string_view var_key = "ir.Var", std::string_view loop_key = "vura.For");
  Any x, y, n, i, buffer;
  Any two, mul, store, loop, bind, evaluate, seq, func;
};

// The object a field holds, read through the host's getter.
Any FieldOf(const Any& node, std::string_view name);
Any ElementOf(const Any& array, int64_t index);
bool Same(const Any& a, const Any& b);
bool Same(const tvm_ffi::ObjectRef& a, const Any& b);

// The lines "[native structural map] object `KEY`" of an error's backtrace,
// by KEY in order.
std::vector<std::string> ContextKeys(const tvm_ffi::Error& error);

// A mutator whose "vura.Evaluate" method runs `inside` (then answers the
// node) and whose expression method answers `on_expr` of each expression it
// is offered (the expression itself when unset), recording each one.
struct Probe : frame::Mutator {
  explicit Probe(const frame::MutatorType& type = kType) : Mutator(type) {}
  static const frame::MutatorType kType;

  std::function<void(Probe&, uint32_t kind)> inside;
  std::function<tvm_ffi::ObjectRef(const tvm::ir::Expr&)> on_expr;
  std::vector<tvm_ffi::ObjectRef> offered;

  tvm::vura::Stmt mutate_evaluate(tvm::vura::Evaluate node, uint32_t kind);
  tvm_ffi::ObjectRef mutate_expr(tvm::ir::Expr expr);

  // Runs `body` inside a run of this probe (over a fresh Evaluate(0)).
  void run_inside(std::function<void(Probe&, uint32_t kind)> body);
};

}  // namespace frame_test

#endif  // TALVEX_TESTS_PASSES_FRAME_FIXTURES_H_
