// Split captures, helper parameters and calls, and the partition
// checkpoint that undoes a rejected attempt.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "emitter_values.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/tmem_naming.h"
#include "host_values.h"

namespace emit_test {
namespace scaffold_test {
namespace {

using frontend::emit::SplitArgument;
using frontend::emit::SplitEffects;
using frontend::emit::SplitHelper;
using frontend::schema::HandlerId;
using frontend_test::Obj;
using Args = std::vector<SplitArgument>;

tvm::vura::BufferVar BufferOf(std::string_view name) {
  return frontend_test::Buffer(name, "float32", {frontend_test::I32(4)}).as<tvm::vura::BufferVar>();
}

// Lowers the call's arguments and awaits an engine call on them.
frontend::schema::HandlerResult AwaitProbe(Emitter& e, const frontend::decode::Decoded& call) {
  // The operands are lowered left to right and joined with ", ", so codes a and b give "probe(a,
  // b).await?;". The first operand that fails ends the handler with its own failure, before the
  // probe line is written.
  std::string operands;
  for (const tvm::ir::Expr& arg : call.args) {
    auto value = e.emit_expr(arg);
    if (!value.ok()) return std::move(value).failure();
    operands += (operands.empty() ? "" : ", ") + value.value().code;
  }
  // Going through emit_suspend_line makes the open capture count one suspension, which
  // ACaptureLowersIntoLinesOfItsOwn checks.
  e.emit_suspend_line("probe(" + operands + ").await?;");
  // An empty optional is a success that carries no value, as opposed to a failure.
  return std::optional<RustValue>();
}

// Puts some state in place, takes a checkpoint, changes names, helpers, bindings, the open capture
// and the family records, then restores and reads them back. What is set before the checkpoint
// must survive and what is set after it must vanish.
TEST_F(EmitterTest, ACheckpointUndoesNamesStatesAndHelpers) {
  Emitter& e = Plain();
  tvm_ffi::ObjectRef x = Obj(tvm_test::Var("x", "int32"));
  tvm_ffi::ObjectRef y = Obj(tvm_test::Var("y", "int32"));
  tvm_ffi::ObjectRef z = Obj(tvm_test::Var("z", "int32"));
  e.bind(x, Uniform("buffers.scalar_0", "i32"));
  e.bind(z, Uniform("buffers.scalar_1", "i32"));
  e.push_split_effects(false);
  // The lookup has a side effect: with a capture open, it records x as an argument of the helper
  // and returns the parameter's name instead of "buffers.scalar_0". It has to run before the
  // checkpoint so that one argument is there to be kept.
  EXPECT_EQ(e.lookup_variable(x)->code, "split_arg_0");
  // A set that is already filled shows that the restore brings back the earlier value {3} and does
  // not merely clear the field.
  e.families.global_writes.emplace(std::set<uint64_t>{3});
  frontend::emit::Checkpoint checkpoint = e.partition_checkpoint();

  // Control names and split arguments share one counter, while temp has its own. split_arg_0 took
  // number 0, this call takes 1, and so the lookup of z below gives split_arg_2 although temp was
  // called in between.
  e.control_name("c");
  e.temp("t");
  EXPECT_EQ(e.lookup_variable(z)->code, "split_arg_2");
  // The capture's fields are written directly here, so the test does not depend on lowering a
  // statement that would fill them.
  e.split_stack[0].runtime_buffers.push_back("buf_a");
  e.split_stack[0].loop_transfers.emplace_back("loop", "break");
  e.split_stack[0].record_failure("rejected");
  e.split_stack[0].suspensions = 4;
  e.split_stack[0].reserved_names.push_back("kept");
  e.helper_counters.root_sync = 2;
  e.write_counter = 7;
  e.split_helpers.push_back(SplitHelper{"kernel_0_root_sync_0", {}, {"a"}, false, true});
  e.split_helpers.push_back(SplitHelper{"kernel_0_root_sync_1", {}, {"b"}, false, true});
  e.bind(y, Uniform("y", "i32"));
  e.scoped_buffers.emplace_back(BufferOf("A"), "buf_a");
  e.families.tcgen.domains.push_back({{0, 1}, "shared_descriptor_domain_0"});
  // Here the change is a removal, so the restore has to put a value back, unlike for the
  // neighbouring records, which it has to empty.
  e.families.global_writes.reset();
  e.families.pointer_writes.insert(1);
  e.families.tma_records.insert(2);
  e.families.uses_raw_shared_pointer = true;
  e.families.uses_raw_address_pointer = true;
  e.families.tma.registry_declared = true;
  e.families.tma.codes.push_back({"m", "m", "tensor_map_0", tvm::ir::Var::unchecked(x)});
  // A real naming is built so that the pointer is not null before the restore; otherwise the check
  // that it is null afterwards would prove nothing.
  e.families.tmem.naming =
      std::make_shared<const frontend::emit::TmemNaming>(frontend::emit::TmemNaming::build(e).value());

  e.restore_partition_checkpoint(checkpoint);
  EXPECT_EQ(e.control_name("c"), "c_1");  // split_arg_0 was drawn before the checkpoint
  // The first temp("t") after the checkpoint was also number 0, so getting t_0 again shows that
  // this counter was rewound as well.
  EXPECT_EQ(e.temp("t"), "t_0");
  EXPECT_EQ(e.helper_counters.root_sync, 0u);
  EXPECT_EQ(e.write_counter, 0u);
  EXPECT_TRUE(e.split_helpers.empty());
  EXPECT_FALSE(e.saved_binding(y).has_value());
  EXPECT_TRUE(e.scoped_buffers.empty());
  EXPECT_TRUE(e.families.tcgen.domains.empty());
  EXPECT_EQ(e.families.global_writes, (std::optional<std::set<uint64_t>>{{3}}));
  EXPECT_TRUE(e.families.pointer_writes.empty());
  EXPECT_TRUE(e.families.tma_records.empty());
  EXPECT_FALSE(e.families.uses_raw_shared_pointer);
  EXPECT_FALSE(e.families.uses_raw_address_pointer);
  EXPECT_FALSE(e.families.tma.registry_declared);
  EXPECT_TRUE(e.families.tma.codes.empty());
  EXPECT_FALSE(e.families.tmem.naming);
  // This reference points into split_stack, so it must not be used once the stack is cleared
  // below.
  const SplitEffects& capture = e.split_stack[0];
  // Only the argument for x is left; split_arg_2, recorded for z after the checkpoint, is gone.
  // argument_values shrinks with it to one entry.
  EXPECT_EQ(capture.arguments, (Args{{"split_arg_0", "i32", "buffers.scalar_0"}}));
  EXPECT_TRUE(capture.runtime_buffers.empty());
  EXPECT_TRUE(capture.loop_transfers.empty());
  EXPECT_FALSE(capture.failure);
  EXPECT_EQ(capture.suspensions, 0u);
  EXPECT_EQ(capture.argument_values.size(), 1u);
  EXPECT_EQ(capture.reserved_names, std::vector<std::string>{"kept"});  // not part of a checkpoint

  // The checkpoint was taken with one capture open. Without that capture there is nothing to
  // restore into, and the call throws instead of restoring a part.
  e.split_stack.clear();
  EXPECT_THROW(e.restore_partition_checkpoint(checkpoint), tvm_ffi::Error);
}

TEST_F(EmitterTest, ACaptureLowersIntoLinesOfItsOwn) {
  // While this object lives, vura.exp is lowered by AwaitProbe, which gives the capture a
  // suspending line to record.
  HandlerOverride probe(HandlerId::pure_exp, &AwaitProbe);
  Any x = tvm_test::Var("x", "float32");
  Any good = tvm_test::Evaluate(frontend_test::OpCall("vura.exp", {x}, "float32"));
  // The float16 result does not match the float32 argument, so lowering this call fails and
  // exercises the error path of capture_split.
  Any bad = tvm_test::Evaluate(frontend_test::OpCall("vura.fabs", {x}, "float16"));
  KernelPlan& plan = Plan(frontend_test::Func({x}, frontend_test::Seq({good, bad})));
  Emitter& e = Make(plan);
  e.emit_line("before");
  // Indentation and place are set to values of their own so that the checks below can tell whether
  // the capture put them back. The captured line still starts with four spaces, so a helper's body
  // does not inherit the depth of 3.
  e.indent = 3;
  e.place = frontend::emit::LoweringPlace::at(1, 0);
  auto captured = e.capture_split(false, good.as<tvm::vura::Stmt>(), nullptr);
  ASSERT_TRUE(captured.ok()) << frontend_test::FailureText(captured);
  EXPECT_EQ(captured.value().lines, std::vector<std::string>{"    probe(split_arg_0).await?;"});
  // The scalar's binding is no identifier: the helper sees it under a name.
  EXPECT_EQ(captured.value().effects.arguments, (Args{{"split_arg_0", "f32", "buffers.scalar_0"}}));
  EXPECT_EQ(captured.value().effects.suspensions, 1u);
  // The captured line is handed back in the result and does not appear among the emitter's own
  // lines.
  EXPECT_EQ(e.written_lines(), std::vector<std::string>{"    before"});
  EXPECT_EQ(e.indent, 3u);
  EXPECT_TRUE(e.place.save() == frontend::emit::LoweringPlace::at(1, 0).save());
  EXPECT_TRUE(e.split_stack.empty());

  auto failed = e.capture_split(false, bad.as<tvm::vura::Stmt>(), nullptr);
  EXPECT_EQ(frontend_test::FailureText(failed),
            "Unsupported: Call(vura.fabs(float32)->float16): expected vura.fabs(float32)->float32");
  EXPECT_EQ(e.written_lines(), std::vector<std::string>{"    before"});
  // A failed capture must also take its entry off the stack, or later lookups would go on
  // recording arguments for a helper that is never made.
  EXPECT_TRUE(e.split_stack.empty());
}

TEST_F(EmitterTest, HelperParametersStartWithTheKernelContext) {
  SplitEffects effects;
  // Only a buffer that is both reserved and used at run time becomes a parameter: buf_a is
  // reserved but unused, other is used but not reserved, and buf_b is both.
  effects.reserved_names = {"buf_a", "buf_b"};
  effects.runtime_buffers = {"buf_b", "other"};
  effects.set_argument({"x", "i32", "x"});
  Emitter& first = Plain();
  // Kernel index 2 of 3 shows up in the type of the buffers parameter, Kernel2Buffers, where the
  // first emitter gives Kernel0Buffers.
  Emitter& third = Make(first.plan, 2, 3);
  EXPECT_EQ(*first.split_arguments(effects), (Args{{"physical", "PhysicalMemory", "physical.clone()"},
                                                   {"buffers", "Arc<Kernel0Buffers>", "buffers.clone()"},
                                                   {"services", "KernelRuntimeServices", "services.clone()"},
                                                   {"buf_b", "RuntimeBuffer", "buf_b.clone()"},
                                                   {"x", "i32", "x"}}));
  // By reference, the context and the runtime buffers are borrowed instead of cloned, in the type
  // and in the passed value alike. The plain argument x stays as it was given.
  effects.by_reference = true;
  EXPECT_EQ(*third.split_arguments(effects), (Args{{"physical", "&PhysicalMemory", "&physical"},
                                                   {"buffers", "&Arc<Kernel2Buffers>", "&buffers"},
                                                   {"services", "&KernelRuntimeServices", "&services"},
                                                   {"buf_b", "&RuntimeBuffer", "&buf_b"},
                                                   {"x", "i32", "x"}}));
  SplitEffects clash = effects;
  // "services" is already the name of a context parameter, so no valid parameter list exists and
  // the result is empty.
  clash.set_argument({"services", "u32", "s"});
  EXPECT_FALSE(first.split_arguments(clash));
  SplitEffects marked = effects;
  // A recorded failure is enough to refuse the list, even though the arguments themselves have not
  // changed.
  marked.record_failure("outer variable \"f\" has unsupported Rust type f64");
  EXPECT_FALSE(first.split_arguments(marked));
}

TEST_F(EmitterTest, SynchronousHelpersDropUnusedBorrowedContext) {
  Emitter& e = Plain();
  // The four combinations show that both conditions are needed: context is dropped only from a
  // helper that borrows it and has no suspension.
  for (bool by_reference : {false, true}) {
    for (uint64_t suspensions : {0, 1}) {
      SCOPED_TRACE(std::to_string(by_reference) + " " + std::to_string(suspensions));
      SplitEffects effects;
      effects.by_reference = by_reference;
      effects.suspensions = suspensions;
      Args parameters = *e.split_arguments(effects);
      // The one line names services but not physical. When dropping applies, physical goes and two
      // of the three parameters stay, buffers among them.
      frontend::emit::CapturedSplitBody body{{"f(&services);"}, effects};
      SplitHelper helper = std::move(body).into_helper("h", parameters);
      EXPECT_EQ(helper.is_async, suspensions > 0);
      bool dropped = by_reference && suspensions == 0;
      EXPECT_EQ(helper.arguments.size(), dropped ? 2u : 3u);
      EXPECT_EQ(helper.arguments[0].name, dropped ? "buffers" : "physical");
      EXPECT_TRUE(helper.inline_never);
    }
  }
}

TEST_F(EmitterTest, HelperCallsAssignTheContext) {
  Emitter& e = Plain();
  SplitHelper async_helper{"kernel_0_root_async_0", {{"a", "i32", "a"}, {"b", "&u32", "&b"}}, {}, true, true};
  SplitHelper sync_helper{"kernel_0_root_sync_0", {{"a", "i32", "a"}}, {}, false, true};
  e.push_split_effects(false);
  // Two captures are open so that the test can see a suspension reach the outer one as well as the
  // inner one.
  e.push_split_effects(false);
  e.emit_split_call(async_helper);
  // Given texts replace the values stored in the helper's arguments, so snapshot_0 is passed where
  // the helper itself says a.
  std::vector<std::string> texts = {"snapshot_0"};
  e.emit_split_call(sync_helper, &texts);
  EXPECT_EQ(e.written_lines(), (std::vector<std::string>{"    ctx = TalVexModuleFuture(kernel_0_root_async_0(",
                                               "        ctx,", "        warp,", "        a,",
                                               "        &b,", "    )).await?;",
                                               "    ctx = kernel_0_root_sync_0(", "        ctx,",
                                               "        warp,", "        snapshot_0,", "    )?;"}));
  // The async call adds one suspension to both captures; the synchronous call adds none.
  EXPECT_EQ(e.split_stack[0].suspensions, 1u);
  EXPECT_EQ(e.split_stack[1].suspensions, 1u);
}

TEST(SplitWords, WholeIdentifiersOnly) {
  struct Case {
    std::string_view text;
    bool found;
  };
  // A match counts only if no letter, digit or underscore touches it, and é counts as a letter
  // although it is two bytes in UTF-8. In "x_services services" the first hit is rejected, so the
  // search must go on to the second.
  const Case cases[] = {
      {"services.clone()", true}, {"(services)", true},   {"a services b", true},
      {"services", true},         {"myservices", false},  {"services_x", false},
      {"services2", false},       {"éservices", false},   {"servicesé", false},
      {"x_services services", true}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(frontend::emit::contains_word(c.text, "services"), c.found);
  }
  struct Name {
    std::string_view text;
    bool identifier;
  };
  const Name names[] = {{"_a1", true}, {"a", true}, {"_", true},  {"", false},
                        {"1a", false}, {"a.b", false}, {"&a", false}, {"é", false}};
  for (const Name& n : names) {
    SCOPED_TRACE(n.text);
    EXPECT_EQ(frontend::emit::is_rust_identifier(n.text), n.identifier);
  }
}

TEST(SplitWords, NestedHelperLinesCountFromAnIndex) {
  std::vector<SplitHelper> helpers = {{"a", {}, {"1", "2"}, false, true}, {"b", {}, {"3"}, false, true},
                                      {"c", {}, {"4", "5", "6"}, false, true}};
  // From index 1 the helpers b and c count, 1 + 3 = 4 lines. An index equal to the size is allowed
  // and gives 0.
  EXPECT_EQ(frontend::emit::nested_split_lines(helpers, 1), 4u);
  EXPECT_EQ(frontend::emit::nested_split_lines(helpers, 3), 0u);
}

}  // namespace
}  // namespace scaffold_test
}  // namespace emit_test
