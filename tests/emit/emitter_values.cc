/*
 * Builds what the emitter tests work on: a function is analysed into a plan, and an emitter is
 * made over that plan. The fixture owns both, so the references it returns hold until the test
 * ends. HandlerOverride swaps one entry of the handler registry shared by the tests and puts it
 * back when destroyed.
 */
#include "emitter_values.h"

#include "decode_values.h"
#include "frontend/ir_queries.h"
#include "host_values.h"

namespace emit_test {

RustValue Uniform(std::string code, std::string type) {
  return RustValue::new_(std::move(code), std::move(type), false);
}

RustValue Varying(std::string code, std::string type) {
  return RustValue::new_(std::move(code), std::move(type), true);
}

RustValue Mask(std::string code) {
  RustValue value = RustValue::new_(std::move(code), "bool", true);
  value.mask = true;
  return value;
}

KernelPlan& EmitterTest::Plan(const Any& func) {
  auto plan = frontend::analyze::analyze_primfunc(ctx_, func.as<tvm::vura::stmt::PrimFunc>());
  EXPECT_TRUE(plan.ok()) << frontend_test::FailureText(plan);
  // A deque keeps earlier references valid when another plan is added at the end.
  plans_.push_back(frontend::analyze::value_or_raise(std::move(plan)));
  plans_.back().memory_failure.reset();
  return plans_.back();
}

Emitter& EmitterTest::Make(const KernelPlan& plan, size_t kernel_index, size_t kernel_count,
                           bool diagnostic) {
  frontend::emit::EmitOptions options{frontend::emit::SplitThresholds::defaults(), diagnostic, false};
  auto emitter = Emitter::new_(ctx_, plan, kernel_index, kernel_count, options);
  EXPECT_TRUE(emitter.ok()) << frontend_test::FailureText(emitter);
  emitters_.push_back(frontend::analyze::value_or_raise(std::move(emitter)));
  return *emitters_.back();
}

Emitter& EmitterTest::Plain() { return Make(Plan(frontend_test::Func({}, frontend_test::Nop()))); }

int64_t EmitterTest::OpId(const KernelPlan& plan, const Any& node) {
  // Nodes are matched by identity, so an equal but separately built node is not found.
  for (int64_t i = 0; i < plan.nodes.size(); ++i) {
    if (plan.nodes[i].object() == frontend_test::Obj(node).get()) return i;
  }
  ADD_FAILURE() << "node not in the plan";
  return -2;
}

HandlerOverride::HandlerOverride(frontend::schema::HandlerId id, frontend::schema::Handler handler)
    : id_(id), previous_(frontend::schema::bound_handler(id)) {
  frontend::schema::bind_handler(id, handler);
}

HandlerOverride::~HandlerOverride() { frontend::schema::bind_handler(id_, previous_); }

}  // namespace emit_test
