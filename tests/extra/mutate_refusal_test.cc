// What a mutation refuses and how its errors read: faults of the host's
// fields, copies and hooks with the context lines they gain on the way out,
// slot calls out of turn (retained objects, other threads, lent state, an
// outer run's object), and framework helpers called outside their run.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ffi/error.h"
#include "mutate_fixtures.h"

namespace mutate_test {
namespace mutate_refusal_test {
namespace {

using tvm_ffi::extra::MutationDriver;

// Joins kind and message into the form the expected strings below use: kind "ValueError" with
// message "no copies" reads "ValueError: no copies".
std::string Text(const tvm_ffi::Error& e) { return e.kind() + ": " + e.message(); }

// ObjectLine and FieldLine spell the context lines an error gains as it leaves an object or a
// field. Expected lists are built from them, so a change in the wording of the context is made
// here once.
std::string ObjectLine(std::string_view key) {
  return "[native structural map] object `" + std::string(key) + "`";
}
std::string FieldLine(std::string_view name) {
  return "[native structural map] field `" + std::string(name) + "`";
}

// A holder type with one field "a" as given, copied by HolderShallowCopy
// unless told otherwise.
int32_t OneFieldType(const std::string& key, FieldSpec a, bool with_copy = true) {
  // Types are registered at the moment of the call, so the order in which a test calls this
  // function decides the order of the types. The first test below depends on that.
  int32_t type = RegisterType(key);
  RegisterField(type, a);
  // With `with_copy` false the type has no copy entry at all, which lets a test install an entry
  // of its own or leave it out.
  if (with_copy) SetTypeAttr(type, "__ffi_shallow_copy__", HolderShallowCopy());
  return type;
}

// Offset 24 is the cell that MakeHolder fills with its first child, so the field "a" of
// `MakeHolder(type, {x})` reads x.
FieldSpec Writable(const char* name = "a") {
  return {name, 24, 0, &CellGetter, reinterpret_cast<void*>(&CellSetter)};
}

// Fails the way a C callback does: the error is raised for the caller to pick up, and the nonzero
// return tells it to look. The test expects the raised kind and text unchanged.
int RaisingGetter(void*, TVMFFIAny*) {
  tvm_ffi::Error("ValueError", "getter says no").set_raised();
  return -1;
}

// Reports success but hands back an object type index with a zero pointer. The getter call itself
// therefore passes, and the refusal has to come from the check of the value.
int NullObjectGetter(void*, TVMFFIAny* out) {
  *out = TVMFFIAny{};
  out->type_index = tvm_test::HostIndexOf("ir.Var");
  return 0;
}

// The lambda copies the two pointers and not the characters, so `kind` and `message` must outlive
// the registered function. String literals, as passed here, do.
Any Raising(const char* kind, const char* message) {
  return HookFunction([=](std::span<const AnyView>) -> Any { throw tvm_ffi::Error(kind, message); });
}

// What a failed mapping left behind: its text, and its context lines from the innermost level
// outwards. A default Failure is empty and stands for a mapping that raised nothing.
struct Failure {
  std::string text;
  std::vector<std::string> lines;
};

// x -> z, children first; the root's failure.
Failure MapFailure(const Any& root, const Any& x) {
  // `Any(root)` hands over a second reference, so the caller's root stays alive for later
  // comparison. If nothing is thrown, the empty Failure at the end differs from each expected
  // entry, and the comparison reports the missing error.
  try {
    Substitute(Any(root), x, Var("z"));
  } catch (const tvm_ffi::Error& e) {
    return {Text(e), ContextLines(e)};
  }
  return {};
}

using MutateErrors = NoLeaks;

// Each type has one deviation from a working holder, and the table pairs a holder of it with the
// exact error and context. A field line appears when the failure arises at the field's value or
// setter. A missing getter or a bad offset gives an object line alone, with the field named in the
// message.
TEST_F(MutateErrors, HostFaultsOfFieldsCopiesAndHooksWithTheirContext) {
  Any x = Var("x");
  // Registered first so that the next type's copy entry puts its None entry
  // inside the column.
  int32_t none_copy = OneFieldType("test.mutate.none_copy", Writable(), false);
  int32_t copies_input = OneFieldType("test.mutate.copies_input", Writable(), false);
  // Answers the very object it was given, which breaks the rule that a shallow copy is a distinct
  // object of the same type.
  SetTypeAttr(copies_input, "__ffi_shallow_copy__",
              HookFunction([](std::span<const AnyView> args) { return Any(args[0]); }));
  int32_t copy_raises = OneFieldType("test.mutate.copy_raises", Writable(), false);
  SetTypeAttr(copy_raises, "__ffi_shallow_copy__", Raising("ValueError", "no copies"));
  int32_t int_hook = OneFieldType("test.mutate.int_hook", Writable());
  // An integer is neither of the accepted hook forms, so the entry is refused by its type. The
  // null pointer below has an accepted form and is refused by its value, hence the two different
  // messages.
  SetMutateHook(int_hook, Any(int64_t{3}));
  int32_t null_hook = OneFieldType("test.mutate.null_hook", Writable());
  SetMutateHook(null_hook, Any::opaque_ptr(nullptr));
  int32_t raising_hook = OneFieldType("test.mutate.raising_hook", Writable());
  SetMutateHook(raising_hook, Raising("ValueError", "hook says no"));
  // Leaving out the rest of the spec gives a field that can be read but has no setter. The next
  // type passes an explicit null getter instead, so reading already fails.
  int32_t no_setter = OneFieldType("test.mutate.no_setter", {"a", 24});
  int32_t no_getter = OneFieldType("test.mutate.no_getter", {"a", 24, 0, nullptr});
  // Getter and setter are the working ones, so the negative offset is the one thing left to
  // refuse.
  int32_t bad_offset =
      OneFieldType("test.mutate.bad_offset", {"a", -8, 0, &CellGetter, reinterpret_cast<void*>(&CellSetter)});
  // This type and the next have no setter either, yet the getter's error is the one expected: a
  // field is read before its setter matters.
  int32_t raising_getter = OneFieldType("test.mutate.raising_getter", {"a", 24, 0, &RaisingGetter});
  int32_t null_object = OneFieldType("test.mutate.null_object", {"a", 24, 0, &NullObjectGetter});
  int32_t outer = OneFieldType("test.mutate.outer", Writable());
  // Registered last: beyond the copy column.
  int32_t no_copy = OneFieldType("test.mutate.no_copy", Writable(), false);
  Any unregistered = MakeHolder(4000, {x});

  struct Case {
    Any root;
    Failure expected;
  };
  const Case cases[] = {
      {MakeHolder(no_setter, {x}),
       {"TypeError: cannot structurally mutate field `a` because it does not define a setter",
        {FieldLine("a"), ObjectLine("test.mutate.no_setter")}}},
      {MakeHolder(no_getter, {x}),
       {"RuntimeError: native structural map: reflected field `a` has no getter",
        {ObjectLine("test.mutate.no_getter")}}},
      {MakeHolder(bad_offset, {x}),
       {"RuntimeError: native structural map: reflected field `a` has an invalid offset",
        {ObjectLine("test.mutate.bad_offset")}}},
      {MakeHolder(raising_getter, {x}),
       {"ValueError: getter says no", {FieldLine("a"), ObjectLine("test.mutate.raising_getter")}}},
      {MakeHolder(null_object, {x}),
       {"RuntimeError: native structural map: object-backed value has a null pointer",
        {FieldLine("a"), ObjectLine("test.mutate.null_object")}}},
      {MakeHolder(copies_input, {x}),
       {"TypeError: shallow copy callback must return a distinct object with the same type as its input",
        {ObjectLine("test.mutate.copies_input")}}},
      {MakeHolder(none_copy, {x}),
       {"TypeError: __ffi_shallow_copy__ must be an ffi.Function", {ObjectLine("test.mutate.none_copy")}}},
      {MakeHolder(no_copy, {x}),
       {"TypeError: type `test.mutate.no_copy` cannot use reflected structural mutation because it does "
        "not define `__ffi_shallow_copy__`",
        {ObjectLine("test.mutate.no_copy")}}},
      {MakeHolder(copy_raises, {x}), {"ValueError: no copies", {ObjectLine("test.mutate.copy_raises")}}},
      {MakeHolder(int_hook, {x}),
       {"TypeError: __s_mutate__ must be an opaque function pointer or ffi.Function",
        {ObjectLine("test.mutate.int_hook")}}},
      {MakeHolder(null_hook, {x}),
       {"RuntimeError: structural mutation hook is null", {ObjectLine("test.mutate.null_hook")}}},
      {MakeHolder(raising_hook, {x}), {"ValueError: hook says no", {ObjectLine("test.mutate.raising_hook")}}},
      {unregistered,
       {"RuntimeError: native structural map: unregistered type index 4000", {ObjectLine("<type_index 4000>")}}},
      // Two levels down: one field line and one object line per level, innermost first.
      {MakeHolder(outer, {MakeHolder(no_setter, {x})}),
       {"TypeError: cannot structurally mutate field `a` because it does not define a setter",
        {FieldLine("a"), ObjectLine("test.mutate.no_setter"), FieldLine("a"), ObjectLine("test.mutate.outer")}}},
  };
  // Text and lines are compared separately, and the expected text labels a mismatch in the lines,
  // since all cases share this loop.
  for (const Case& c : cases) {
    Failure got = MapFailure(c.root, x);
    EXPECT_EQ(got.text, c.expected.text);
    EXPECT_EQ(got.lines, c.expected.lines) << c.expected.text;
  }
}

// The closure returns its error as a result and does not throw. With root holding `1 + x` in field
// "a", the lines run from the variable through "rhs" and the addition to "a" and the holder, and
// the path lists three nodes, innermost first. Both traversal orders must give the same account.
TEST_F(MutateErrors, ClosureErrorNamesTheNodeItFailedAtAndTheEnclosingPath) {
  Any x = Var("x");
  Any root = MakeHolder(OneFieldType("test.mutate.closure_error", Writable()), {Add(Int(1), x)});
  for (bool children_first : {true, false}) {
    try {
      structural_map(Any(root), map_on<tvm::ir::Var>([](tvm::ir::Var) {
                       return MutateResult::error(tvm_ffi::Error("ValueError", "closure says no").to_object());
                     }),
                     children_first);
      ADD_FAILURE() << "no error";
    } catch (const tvm_ffi::Error& e) {
      EXPECT_EQ(Text(e), "ValueError: closure says no");
      EXPECT_EQ(ContextLines(e),
                (std::vector<std::string>{ObjectLine("ir.Var"), FieldLine("rhs"), ObjectLine("prim.Add"),
                                          FieldLine("a"), ObjectLine("test.mutate.closure_error")}));
      std::vector<Any> path = ContextPath(e);
      ASSERT_EQ(path.size(), 3u);
      EXPECT_TRUE(Same(path[0], x));
      EXPECT_TRUE(Same(path[2], root));
    }
  }
}

// A hooked holder whose "__s_mutate__" hook runs `body` with the run object
// and the holder, then answers "unchanged".
Any HookedHolder(const std::string& name, std::function<void(TVMFFIObject*, AnyView)> body,
                 Any child = Any(int64_t{1})) {
  // The hook stays attached to the type and keeps `body`, whose lambdas here capture locals of the
  // test by reference. A holder may therefore be mapped only while those locals live.
  int32_t type = OneFieldType("test.mutate.hooked." + name, Writable());
  SetMutateHook(type, HookFunction([body](std::span<const AnyView> args) {
                  body(args[0].object(), args[1]);
                  // The marker is a bare type index with no object behind it, so adopting it takes
                  // over no reference.
                  TVMFFIAny marker{};
                  marker.type_index = tvm_ffi::extra::kUnchangedMarker;
                  return Any::adopt(marker);
                }));
  return MakeHolder(type, {std::move(child)});
}

// Slots hand errors back as values and do not throw, so the type index is what tells a refusal
// from an answer. Any other answer becomes "served", whatever it holds.
std::string AnswerText(const Any& answer) { return answer.type_index() == kTVMFFIError ? ErrorText(answer) : "served"; }

TVMFFIAny NullVar() {
  TVMFFIAny v{};
  v.type_index = tvm_test::HostIndexOf("ir.Var");
  return v;
}

// The hook makes its slot calls in a fixed order, and each appends one text to `answers`. The
// final comparison therefore depends on that order as well as on the messages.
TEST_F(MutateErrors, SlotCallsOutOfTurnAreRefusedAndLeaveTheRunAsItWas) {
  Any x = Var("x");
  std::vector<std::string> answers;
  Any retained;
  auto record = [&](Any answer) { answers.push_back(AnswerText(answer)); };
  Any root = HookedHolder("refusals", [&](TVMFFIObject* m, AnyView) {
    // Takes a reference of its own, so the run object outlives the run and can be called again
    // after Substitute returns.
    retained = Any(ObjectRef::borrow(m));
    record(Any::adopt(AsMutator(retained.view())->table->mutate(nullptr, x.raw())));
    // Joined at once: the thread uses `m` and appends to `answers` by reference, and the next call
    // must not overlap with it.
    std::thread([&] { record(CallMutate(m, x)); }).join();
    RuntimeStructuralMutatorObj* obj = AsMutator(retained.view());
    // 3 is not an accepted kind. It is put back to 0 before the next call, as otherwise the calls
    // that follow would be refused for the kind and not for their own reason.
    obj->def_region_kind = 3;
    record(CallMutate(m, x));
    obj->def_region_kind = 0;
    record(CallMutate(m, x));  // the state went back: served
    record(CallMutate(m, AnyView(NullVar())));
    // An integer has no object identity to look up. The two calls after it pass a null object
    // first as the key and then as the value, and the differing messages show which argument was
    // refused.
    record(CallRemapGet(m, Any(int64_t{1})));
    record(CallRemapSet(m, AnyView(NullVar()), x));
    record(CallRemapSet(m, x, AnyView(NullVar())));
    // Inside a run of its own, the outer run's object is refused.
    structural_map(Any(x), map_on<tvm::ir::Var>([&](tvm::ir::Var v) {
                     // The inner mapping is now this thread's active run, so `m` belongs to a run
                     // that is merely waiting. The closure returns its variable unchanged, so the
                     // inner mapping itself ends normally.
                     record(CallMutate(m, x));
                     return Any(v);
                   }),
                   true);
  });
  Substitute(Any(root), x, Var("z"));
  // The run is over and only `retained` keeps the object. On the same thread the call is refused
  // as retained; from another thread the message is about the thread, so that check comes first.
  record(CallMutate(retained.object(), x));
  std::thread([&] { record(CallMutate(retained.object(), x)); }).join();
  EXPECT_EQ(answers, (std::vector<std::string>{
                         "RuntimeError: null active structural mutator",
                         "RuntimeError: structural mutator callback invoked from a different thread",
                         "RuntimeError: invalid structural definition-region kind",
                         "served",
                         "RuntimeError: native structural map: object-backed value has a null pointer",
                         "TypeError: variable-remap keys must be object-backed values",
                         "RuntimeError: native structural map: identity object has a null pointer",
                         "RuntimeError: native structural map: object-backed value has a null pointer",
                         "RuntimeError: structural mutator callback may only be used by its active registered hook",
                         "RuntimeError: structural mutator was retained after its active call",
                         "RuntimeError: structural mutator callback invoked from a different thread",
                     }));
  // The object survives its run but must hold nothing of it: no state, no driver, no remap entries
  // and no failure noted.
  RuntimeStructuralMutatorObj* obj = AsMutator(retained.view());
  EXPECT_EQ(obj->state, nullptr);
  EXPECT_EQ(obj->driver, nullptr);
  EXPECT_EQ(obj->var_remap.size(), 0u);
  EXPECT_FALSE(obj->caught_failure);
}

// While a closure runs, the run's state is lent out and `state` is null. A slot call made then
// must be refused, and must leave the pointer null, since restoring it early would disturb the
// code that still has the state.
TEST_F(MutateErrors, SlotCalledWhileTheStateIsLentIsRefusedAndTheStateStaysLent) {
  Any x = Var("x");
  std::string answer;
  structural_map(Any(x), map_on<tvm::ir::Var>([&](tvm::ir::Var v) {
                   MutateResult failure = MutateResult::unchanged();
                   RuntimeStructuralMutatorObj* active = tvm_ffi::extra::active_mutator(failure);
                   answer = AnswerText(CallMutate(&active->header, x));
                   EXPECT_EQ(active->state, nullptr);
                   return Any(v);
                 }),
                 true);
  EXPECT_EQ(answer, "RuntimeError: structural mutator may only be called by its active registered hook");
}

// Fills the driver's callback slot. The tests using it expect a refusal from the helpers, so its
// answer plays no part in the results.
MutateResult NoField(void*, AnyView, uint32_t) { return MutateResult::unchanged(); }

TEST_F(MutateErrors, FrameworkHelpersOutsideTheirRun) {
  Any x = Var("x");
  // Its address serves as a driver context that belongs to no run; the value is not read.
  int other = 0;
  // Takes the error out of the result, so it may be given failed results only.
  auto text = [](MutateResult r) { return ErrorText(Any(r.take_error())); };
  const MutationDriver stranger{&other, &NoField};
  EXPECT_EQ(text(tvm_ffi::extra::default_mutate_driver(stranger, x, 0, false)),
            "RuntimeError: structural mutator helper called outside structural_mutate");
  EXPECT_EQ(text(tvm_ffi::extra::runtime_var_remap_get(&other, x)),
            "RuntimeError: structural mutator helper called outside structural_mutate");
  std::vector<std::string> inside;
  Any root = HookedHolder("helpers", [&](TVMFFIObject* m, AnyView) {
    // `own` carries the context of the run that is really active, while `stranger` does not.
    // Inside a hook the first is refused as already exposed and the second as non-active, so the
    // identity of the context decides the message.
    const MutationDriver own{reinterpret_cast<RuntimeStructuralMutatorObj*>(m)->driver, &NoField};
    inside.push_back(text(tvm_ffi::extra::default_mutate_driver(own, x, 0, false)));
    inside.push_back(text(tvm_ffi::extra::default_mutate_driver(stranger, x, 0, false)));
    inside.push_back(text(tvm_ffi::extra::call_registered_hook(own, x, 0, false)));
    inside.push_back(text(tvm_ffi::extra::runtime_var_remap_get(&other, x)));
  });
  // Nothing reaches `inside` until this mapping calls the hook, so the comparison has to follow
  // it.
  Substitute(Any(root), x, Var("z"));
  EXPECT_EQ(inside, (std::vector<std::string>{
                        "RuntimeError: structural mutator driver context is already exposed",
                        "RuntimeError: structural mutator helper called on a non-active mutator",
                        "RuntimeError: structural mutator driver context is already exposed",
                        "RuntimeError: default structural var-remap used by a non-active mutator",
                    }));
}

}  // namespace
}  // namespace mutate_refusal_test
}  // namespace mutate_test
