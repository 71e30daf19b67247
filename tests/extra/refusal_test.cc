// What the framework refuses: hook entries and answers of the wrong kind,
// bad definition-region kinds, visitor objects used after their run, from
// another thread, out of turn, or from outside any run.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tvm/ir/var.h"
#include "visit_fixtures.h"

namespace visit_test {
namespace refusal_test {
namespace {

// Reinterprets the object pointer without checking the type index, so pass only a hook's first
// argument or a value retained from it. The pointer is borrowed: something else must keep the
// visitor alive.
RuntimeStructuralVisitorObj* AsVisitor(AnyView v) {
  return reinterpret_cast<RuntimeStructuralVisitorObj*>(v.object());
}

// A holder type of its own for each hook, since a type's hook is set once.
Any HookedHolder(std::string_view name, const Any& hook, Any child = Any(int64_t{1})) {
  // The type key is built from `name`, so two holders with the same name would meet at one key.
  // Each caller passes a name of its own.
  int32_t type = RegisterType("test.visit.hook." + std::string(name));
  SetVisitHook(type, hook);
  return MakeHolder(type, {std::move(child)});
}

std::string WalkError(const Any& root) {
  Trace trace;
  return ErrorOf([&] { structural_walk(Ref(root), TraceWalker{&trace}, false); });
}

// Uses the raw hook signature so that it can hand back a bare cell: `result{}` zeroes the object
// pointer, and only the type index then claims an interrupt.
TVMFFIAny NullInterruptHook(void*, TVMFFIAny) {
  TVMFFIAny result{};
  result.type_index = kTVMFFIVisitInterrupt;
  return result;
}

TEST(VisitRefusals, HookEntriesAndAnswersOfTheWrongKind) {
  struct Case {
    const char* name;
    Any hook;
    std::string error;
  };
  // The entries fail at different points. `integer_entry` and `null_pointer` give nothing that can
  // be called, the first by its kind and the second by its value. The other three hooks do run:
  // two give an answer that is refused, and `raises` throws an error whose kind and message must
  // come out unchanged.
  const Case cases[] = {
      {"returns_int", HookFunction([](auto) { return Any(int64_t{7}); }),
       "TypeError: structural visit hook must return None or ffi.VisitInterrupt"},
      {"integer_entry", Any(int64_t{5}),
       "TypeError: __s_visit__ must be an opaque function pointer or ffi.Function"},
      {"null_pointer", Any::opaque_ptr(nullptr), "RuntimeError: structural visit hook is null"},
      {"null_interrupt", Any::opaque_ptr(reinterpret_cast<void*>(&NullInterruptHook)),
       "RuntimeError: structural visit returned a null interrupt"},
      {"raises", HookFunction([](auto) -> Any { throw tvm_ffi::Error("ValueError", "host says no"); }),
       "ValueError: host says no"},
  };
  for (const Case& c : cases) EXPECT_EQ(WalkError(HookedHolder(c.name, c.hook)), c.error) << c.name;
}

TEST(VisitRefusals, HookOwnInterruptEndsTheRunWithItsPayload) {
  Any payload = tvm_test::Var("p", "int32");
  // The hook captures the payload by value and so holds a reference of its own. The comparison at
  // the end is by object identity: the walk must hand out the very variable the hook put in the
  // interrupt.
  Any hook = HookFunction([payload](auto) {
    return tvm_test::Node("ffi.VisitInterrupt", {{"payload", payload}});
  });
  Trace trace;
  std::optional<VisitInterrupt> stop =
      structural_walk(Ref(HookedHolder("interrupts", hook)), TraceWalker{&trace}, false);
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->payload.object(), payload.object());
}

TEST(VisitRefusals, HookDecidesAloneWhichChildrenAreVisited) {
  int32_t type = RegisterType("test.visit.hook.visits_nothing");
  // The type has a reflected field as well as a hook. If the walk followed the field too, the
  // trace would go on with `ir.Var` and `ir.PrimType` after the holder.
  RegisterField(type, {"child", 24});
  SetVisitHook(type, HookFunction([](auto) { return Any(); }));
  Trace trace;
  structural_walk(Ref(MakeHolder(type, {tvm_test::Var("x", "int32")})), TraceWalker{&trace}, false);
  EXPECT_EQ(trace, (Trace{"test.visit.hook.visits_nothing"}));
}

TEST(VisitRefusals, InvalidDefinitionRegionKindLeavesTheStateInPlace) {
  std::vector<std::string> answers;
  Any hook = HookFunction([&answers](std::span<const AnyView> args) {
    RuntimeStructuralVisitorObj* visitor = AsVisitor(args[0]);
    // The kind lives in the visitor object, which the hook shares with the run, so it must be put
    // back by hand. With 3 still in place the second call would be refused like the first.
    uint32_t saved = visitor->def_region_kind;
    visitor->def_region_kind = 3;
    Any refused = CallVisitEntry(&visitor->header, FirstCell(args[1]));
    answers.push_back(ErrorText(refused));
    visitor->def_region_kind = saved;
    // The state went back into the record: the next call is served.
    Any served = CallVisitEntry(&visitor->header, FirstCell(args[1]));
    // Both calls report failure through their returned value instead of throwing, so None is the
    // sign that the child visit went through.
    answers.push_back(served.is_none() ? "served" : ErrorText(served));
    return Any();
  });
  Trace trace;
  structural_walk(Ref(HookedHolder("bad_kind", hook, tvm_test::Var("x", "int32"))),
                  TraceWalker{&trace}, false);
  EXPECT_EQ(answers,
            (std::vector<std::string>{"RuntimeError: invalid structural definition-region kind",
                                      "served"}));
  // The variable and its type appear once although the entry was called twice: the refused call
  // visited nothing.
  EXPECT_EQ(trace, (Trace{"test.visit.hook.bad_kind", "ir.Var", "ir.PrimType"}));
}

TEST(VisitRefusals, VisitorRetainedAfterItsRunOrUsedFromAnotherThread) {
  Any retained;
  std::string during_run;
  Any hook = HookFunction([&](std::span<const AnyView> args) {
    // `args[0]` is only a view. The owning copy keeps the visitor object alive past the end of the
    // walk, which the later calls need.
    retained = Any(args[0]);
    // The thread is joined before the hook returns, so the call happens while the run is still
    // active, and `during_run` can be read afterwards without a lock.
    std::thread other([&] { during_run = ErrorText(CallVisitEntry(retained.object(), Any(int64_t{1}))); });
    other.join();
    return Any();
  });
  Trace trace;
  // The refused call left its error in a string and the hook returned None, so the walk itself
  // ends normally with no interrupt.
  EXPECT_FALSE(structural_walk(Ref(HookedHolder("retains", hook)), TraceWalker{&trace}, false));
  EXPECT_EQ(during_run, "RuntimeError: structural visitor callback invoked from a different thread");
  EXPECT_EQ(ErrorText(CallVisitEntry(retained.object(), Any(int64_t{1}))),
            "RuntimeError: structural visitor was retained after its active call");
  std::string after_run;
  std::thread other([&] { after_run = ErrorText(CallVisitEntry(retained.object(), Any(int64_t{1}))); });
  other.join();
  // The run is over and the thread is wrong, so both refusals could apply. The thread message
  // wins, which means the thread is checked before the visitor's state.
  EXPECT_EQ(after_run, "RuntimeError: structural visitor callback invoked from a different thread");
  RuntimeStructuralVisitorObj* visitor = AsVisitor(retained.view());
  // The object outlives the run but its state pointer does not: the run clears it on the way out.
  EXPECT_EQ(visitor->state, nullptr);
  EXPECT_FALSE(visitor->caught);
}

TEST(VisitRefusals, CallsOutsideAnyRun) {
  Any x = tvm_test::Var("x", "int32");
  int dummy = 0;
  EXPECT_EQ(ErrorText(tvm_ffi::extra::visit_raw(&dummy, x.view(), 0).take_error()),
            "RuntimeError: structural visitor helper called outside structural_visit or "
            "structural_walk");
  EXPECT_EQ(ErrorText(tvm_ffi::extra::call_visitor(nullptr, x.view(), 0).take_error()),
            "RuntimeError: no active structural visitor");
  // Called straight through the table, the entry returns its error as a raw cell. `Any::adopt`
  // takes over that cell, so the error is released with the temporary.
  TVMFFIAny answer = tvm_ffi::extra::pre_order_table<TraceWalker>()->visit(nullptr, x.raw());
  EXPECT_EQ(ErrorText(Any::adopt(answer)), "RuntimeError: null active structural visitor");
}

// A chain visitor whose callback, at the first variable, starts a run of its
// own and there uses the outer run's visitor object and context.
struct Nested {
  std::vector<std::string> seen;
  // The outer callback is reached for two variables. This flag lets only the first one start the
  // inner run; the second just adds its "outer var" entry.
  bool inner_started = false;
};

TEST(VisitRefusals, OuterRunRefusedWhileAnInnerRunIsActiveAndServedAfterIt) {
  Example e = MakeExample();
  VisitCallbacks outer(Nested{}, tvm_ffi::extra::on<tvm::ir::Var>([&](VisitContext<Nested>& ctx,
                                                                      const tvm::ir::Var& var) {
    Nested& state = ctx.state_mut();
    state.seen.push_back("outer var");
    if (state.inner_started) return VisitOutcome::not_handled();
    state.inner_started = true;
    // Fetched before the inner run starts, while the active record is still the outer run's.
    // Inside the inner callback the same call would give the inner visitor.
    RuntimeStructuralVisitorObj* outer_visitor = tvm_ffi::extra::active_visitor_record()->visitor;
    // The inner run has a plain integer as its root, so its callback is called once. It tries both
    // ways back into the outer run: first the visitor object's entry, then the outer context. Each
    // is refused with a message of its own.
    VisitCallbacks inner(
        0, tvm_ffi::extra::catch_all([&](VisitContext<int>&, AnyView) {
          state.seen.push_back(ErrorText(CallVisitEntry(&outer_visitor->header, Any(int64_t{1}))));
          state.seen.push_back(ErrorText(ctx.visit_raw(Any(var).view(), 0).take_error()));
          return VisitOutcome::proceed();
        }));
    tvm_ffi::extra::visit_root(inner, Any(int64_t{1}).view());
    // Back in the outer run, its context works again.
    VisitOutcome again = ctx.visit_children();
    state.seen.push_back(again.is_continue() ? "outer served" : ErrorText(again.take_error()));
    return VisitOutcome::proceed();
  }));
  // Neither refusal stops the outer run, because both errors were taken out as text. It goes on to
  // the second variable and ends without an interrupt.
  EXPECT_FALSE(structural_visit(Ref(e.root), outer).has_value());
  EXPECT_EQ(std::move(outer).into_state().seen,
            (std::vector<std::string>{
                "outer var",
                "RuntimeError: structural visitor callback may only be used by its active "
                "registered hook",
                "RuntimeError: structural visitor helper called on a non-active visitor",
                "outer served", "outer var"}));
}

TEST(VisitRefusals, EntryCalledFromARunningCallback) {
  Example e = MakeExample();
  VisitCallbacks visitor(std::string(), tvm_ffi::extra::on<tvm::ir::Var>(
                                            [](VisitContext<std::string>& ctx, const tvm::ir::Var&) {
    RuntimeStructuralVisitorObj* self = tvm_ffi::extra::active_visitor_record()->visitor;
    // Here the run is active and the thread is right, but the caller is a callback and not a
    // registered hook, and that alone is enough for the refusal.
    ctx.state_mut() = ErrorText(CallVisitEntry(&self->header, Any(int64_t{1})));
    // Interrupting at the first variable keeps a later one from overwriting the recorded answer.
    // An empty payload still counts as a stop, so the result has a value.
    return VisitOutcome::interrupt(Any());
  }));
  EXPECT_TRUE(structural_visit(Ref(e.root), visitor).has_value());
  EXPECT_EQ(std::move(visitor).into_state(),
            "RuntimeError: structural visitor may only be called by its active registered hook");
}

TEST(VisitRefusals, HookReachedWhileTheStateIsLent) {
  std::string answer;
  Any hook = HookFunction([&answer](std::span<const AnyView> args) {
    // The hook runs with the state lent to it; a child visit of the library
    // started here (not through the `visit` entry) finds it exposed.
    tvm_ffi::extra::ActiveVisitorRecord* record = tvm_ffi::extra::active_visitor_record();
    // The call carries the identity of the run itself, so it is refused because the state is
    // already lent and not because it belongs to another run.
    VisitOutcome out = tvm_ffi::extra::visit_children_raw(
        args[1], record->state_identity, 0, &tvm_ffi::extra::detail::walk_value<TraceWalker, false>);
    answer = ErrorText(out.take_error());
    return Any();
  });
  Trace trace;
  structural_walk(Ref(HookedHolder("lent", hook)), TraceWalker{&trace}, false);
  EXPECT_EQ(answer, "RuntimeError: structural visitor context is already exposed");
}

TEST(VisitRefusals, VisitorTypeUnknownToTheHost) {
  // The type index is asked once per process: only a fresh process sees the
  // first lookup.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 0 only if the error begins with the expected text.
  // `rfind` with position 0 tests just the prefix, so the rest of the message is free to vary.
  EXPECT_EXIT(
      {
        tvm_test::HideTypeKey("ffi.StructuralVisitor", true);
        Trace trace;
        std::string error = ErrorOf([&] {
          structural_walk(Ref(tvm_test::Var("x", "int32")), TraceWalker{&trace}, false);
        });
        std::exit(error.rfind("RuntimeError: ffi.StructuralVisitor is not registered: ", 0) == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace refusal_test
}  // namespace visit_test
