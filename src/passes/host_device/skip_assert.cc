// Assertion skipping removes the run-time checks of a function: each
// assertion becomes the no-op Evaluate(0), its condition and message
// dropped unvisited. The host runs it where checks are not wanted, for
// example before building a kernel for speed; everything else stays as it
// is, and a body without assertions comes back as the same object.
#include "passes/host_device/skip_assert.h"

#include <utility>

#include "passes/host_device/device_code.h"
#include "passes/host_device/functions.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::host_device {
namespace {

namespace vura = tvm::vura;

class AssertSkipper : public frame::Mutator {
 public:
  static const frame::MutatorType kType;
  AssertSkipper() : Mutator(kType) {}

  vura::Stmt mutate_assertion(vura::AssertStmt /*assertion*/, uint32_t /*kind*/) {
    return vura::Evaluate::from_i64(0);
  }
};

constexpr frame::Override kAssertSkipperOverrides[] = {
    frame::exact<&AssertSkipper::mutate_assertion>,  // "vura.AssertStmt"
};
// A node's rewrite depends on the node alone: a shared one, a type or an
// array as well, is rewritten once.
const frame::MutatorType AssertSkipper::kType{kAssertSkipperOverrides, &statements_only_default,
                                              frame::ValueRewrite::kInRun, frame::kStateFree};

}  // namespace

PrimFunc skip_assert_prim_func(PrimFunc func) {
  AssertSkipper skipper;
  tvm_ffi::Any body = frame::run(skipper, tvm_ffi::Any(function_body(func)));
  return tvm::transform::utils::with_prim_func_body(func, tvm_ffi::convert<vura::Stmt>(body.view()));
}

tvm::transform::Pass skip_assert_pass() {
  return tvm::transform::create_prim_func_pass(
      "vura.SkipAssert", [](PrimFunc func) { return skip_assert_prim_func(std::move(func)); });
}

}  // namespace passes::host_device
