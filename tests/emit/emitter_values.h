// Kernels, plans and emitters for the tests of the emitter: plans made by
// kernel analysis, emitters over them, lowered values, and registry
// handlers bound for the length of a test.
#ifndef TALVEX_TESTS_EMIT_EMITTER_VALUES_H_
#define TALVEX_TESTS_EMIT_EMITTER_VALUES_H_

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/any.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"
#include "kernel_values.h"

namespace emit_test {

using frontend::analyze::KernelPlan;
using frontend::emit::Emitter;
using frontend::emit::RustValue;
using tvm_ffi::Any;

RustValue Uniform(std::string code, std::string type);
RustValue Varying(std::string code, std::string type);
RustValue Mask(std::string code);

class EmitterTest : public frontend_test::KernelContext, public ::testing::Test {
 protected:
  // The plan kernel analysis makes of `func`, kept for the test, without
  // the failure of the memory plan, which is not built yet.
  KernelPlan& Plan(const Any& func);
  // An emitter over `plan`; the test fails when it cannot be built.
  Emitter& Make(const KernelPlan& plan, size_t kernel_index = 0, size_t kernel_count = 1,
                bool diagnostic = false);
  // An emitter over a kernel of no parameters whose body does nothing.
  Emitter& Plain();
  // The op id of `node` in `plan`.
  static int64_t OpId(const KernelPlan& plan, const Any& node);

 private:
  std::deque<KernelPlan> plans_;
  std::vector<std::unique_ptr<Emitter>> emitters_;
};

// Binds a registry handler while it lives and restores the earlier binding.
class HandlerOverride {
 public:
  HandlerOverride(frontend::schema::HandlerId id, frontend::schema::Handler handler);
  ~HandlerOverride();

 private:
  frontend::schema::HandlerId id_;
  frontend::schema::Handler previous_;
};

}  // namespace emit_test

#endif  // TALVEX_TESTS_EMIT_EMITTER_VALUES_H_
