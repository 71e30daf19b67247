// Mutation runs: nesting and exceptions, the remap slots, in-place change of
// uniquely held values, definition-region kinds seen by hooks, and a pass
// mutator driving a run of its own.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ffi/error.h"
#include "extra/mutate_host_calls.h"
#include "ffi/string.h"
#include "mutate_fixtures.h"

namespace mutate_test {
namespace mutate_run_test {
namespace {

using tvm_ffi::extra::MutationContext;
using tvm_ffi::extra::StructuralMutator;

// The answer of a hook that changed nothing: a bare marker index, with no object to own.
Any Unchanged() {
  TVMFFIAny marker{};
  marker.type_index = tvm_ffi::extra::kUnchangedMarker;
  return Any::adopt(marker);
}

// The thread's current run object, or null when no run is active. The failure that active_mutator
// may fill in is dropped, because the tests only compare pointers.
RuntimeStructuralMutatorObj* Active() {
  MutateResult failure = MutateResult::unchanged();
  return tvm_ffi::extra::active_mutator(failure);
}

// A holder of `child` whose type's "__s_mutate__" hook runs `body` with the
// run object and the holder and answers what it returns.
Any Hooked(const std::string& name, tvm_ffi::Function::Body body, Any child) {
  // The type is registered under a name built from `name`, and its hook keeps `body`. Bodies that
  // capture test locals by reference need those locals alive whenever the holder is mapped.
  int32_t type = HolderType("test.mutate.run." + name);
  SetMutateHook(type, HookFunction(std::move(body)));
  return MakeHolder(type, {std::move(child)});
}

Any ElementOf(const Any& array, int64_t i) {
  return tvm_test::CallGlobal("ffi.ArrayGetItem", {array, Any(i)});
}

using MutateRuns = NoLeaks;

// Three levels are at work: an outer mapping of y, an inner mapping of the hooked holder started
// from the outer closure, and a host hook that calls back into the inner run. A C++ exception must
// not cross the host's frames, so it is stored at the slot and thrown again where the inner
// mapping was called.
TEST_F(MutateRuns, ClosureExceptionInsideAHostHookLeavesTheInnerRunAndTheOuterRunGoesOn) {
  Any x = Var("x"), y = Var("y");
  std::vector<std::string> hook_answers;
  // The hook maps its child twice; each mapping throws, the last one wins.
  Any hooked = Hooked("throws", [&](std::span<const AnyView> args) {
    // Each call reaches the throwing closure, and the hook receives an error value instead of the
    // exception.
    for (int i = 0; i < 2; ++i) hook_answers.push_back(ErrorText(CallMutate(args[0].object(), FirstCell(args[1]))));
    // The hook claims success, yet the inner mapping still throws: the stored exception outweighs
    // the hook's answer.
    return Unchanged();
  }, x);
  std::string caught;
  RuntimeStructuralMutatorObj* outer_before = nullptr;
  RuntimeStructuralMutatorObj* outer_after = nullptr;
  int throws = 0;
  Any result = structural_map(Any(y), map_on<tvm::ir::Var>([&](tvm::ir::Var v) {
                                outer_before = Active();
                                try {
                                  // Two slot calls raise `throws` to 2, and the later exception
                                  // replaces the earlier one, so the text caught here is "closure
                                  // failed 2".
                                  structural_map(Any(hooked), map_on<tvm::ir::Var>([&](tvm::ir::Var) -> Any {
                                                   throw std::runtime_error("closure failed " + std::to_string(++throws));
                                                 }),
                                                 true);
                                } catch (const std::runtime_error& e) {
                                  caught = e.what();
                                }
                                // Taken after the inner run was left by an exception, to show that
                                // the outer run is active again and can still finish with x as its
                                // result.
                                outer_after = Active();
                                return Any(x);
                              }),
                              true);
  EXPECT_EQ(hook_answers, (std::vector<std::string>{"RuntimeError: panic in structural mutator callback",
                                                    "RuntimeError: panic in structural mutator callback"}));
  EXPECT_EQ(caught, "closure failed 2");
  EXPECT_NE(outer_before, nullptr);
  EXPECT_EQ(outer_after, outer_before);
  EXPECT_TRUE(Same(result, x));
  // With both mappings over, the thread has no active run left.
  EXPECT_EQ(Active(), nullptr);
}

// The pass mutator starts a separate mapping from inside its own method. Run object and remap size
// are sampled before and after that call, so a leak of the inner run into the outer one would show
// as a differing pair.
TEST_F(MutateRuns, NestedMappingInsideAPassRunKeepsTheOuterRemapAndActiveRun) {
  struct Recorder {
    Any x, z;
    std::vector<size_t> remap_sizes;
    std::vector<RuntimeStructuralMutatorObj*> active;
    MutateResult mutate_node(AnyView value, MutationContext) {
      // Only variables are handled here; the array and the DAG node are left to the framework,
      // which is what records the node in the remap.
      return tvm_ffi::extra::mutate_as<tvm::ir::Var>(value, {}, [&](tvm::ir::Var v, MutationContext) {
        RuntimeStructuralMutatorObj* outer = Active();
        active.push_back(outer);
        remap_sizes.push_back(outer->var_remap.size());
        Any inner = Substitute(Any(v), x, z);
        active.push_back(Active());
        remap_sizes.push_back(outer->var_remap.size());
        return MutateResult::value(std::move(inner));
      });
    }
  };
  Any x = Var("x"), z = Var("z");
  // The DAG node is recorded in the pass run's remap before the variable is met.
  Any root = tvm_test::Array({tvm_test::Node("testhost.DagNode", {{"value", Int(1)}}), x});
  Recorder recorder{x, z, {}, {}};
  Any result = StructuralMutator<Recorder>::run(recorder, Any(root));
  EXPECT_TRUE(Same(ElementOf(result, 1), z));
  ASSERT_EQ(recorder.active.size(), 2u);
  EXPECT_EQ(recorder.active[0], recorder.active[1]);
  // The DAG node is element 0 and gives one entry before x is met at element 1. The inner mapping
  // must not add to that, so both samples are 1.
  EXPECT_EQ(recorder.remap_sizes, (std::vector<size_t>{1, 1}));
}

// The hook overwrites one key several times and reads it back after each change. Running the same
// root twice shows that entries last for a single run: the second run starts with "None" again.
TEST_F(MutateRuns, RemapSlotsRecordReplaceAndForgetAtTheEndOfTheRun) {
  Any k = Var("k"), v = Var("v"), w = Var("w");
  std::vector<std::string> seen;
  // Separates strings by how they are stored, because a short one such as "ab" sits inside the
  // value while a longer one is a heap object.
  auto describe = [](const Any& answer) -> std::string {
    if (answer.is_none()) return "None";
    if (answer.type_index() == kTVMFFISmallStr) return "small:" + answer.as<tvm_ffi::String>().str();
    if (answer.type_index() == kTVMFFIStr) return "string:" + answer.as<tvm_ffi::String>().str();
    return answer.type_name();
  };
  auto hook = [&](std::span<const AnyView> args) {
    TVMFFIObject* m = args[0].object();
    seen.push_back(describe(CallRemapGet(m, k)));
    EXPECT_TRUE(CallRemapSet(m, k, v).is_none());
    EXPECT_TRUE(Same(CallRemapGet(m, k), v));
    CallRemapSet(m, k, w);
    EXPECT_TRUE(Same(CallRemapGet(m, k), w));
    CallRemapSet(m, k, Any("ab"));
    seen.push_back(describe(CallRemapGet(m, k)));
    // A raw C string is a borrowed pointer. Reading it back as a heap string shows that the remap
    // stored an owned string in its place.
    TVMFFIAny raw{};
    raw.type_index = kTVMFFIRawStr;
    raw.v_c_str = "a raw C string";
    CallRemapSet(m, k, AnyView(raw));
    seen.push_back(describe(CallRemapGet(m, k)));
    return Unchanged();
  };
  Any root = Hooked("remap", hook, Any(int64_t{0}));
  // The hook answers "unchanged", so the same root comes back each time. Three descriptions per
  // run give the six entries expected below.
  for (int run = 0; run < 2; ++run) EXPECT_TRUE(Same(Substitute(Any(root), k, v), root));
  EXPECT_EQ(seen, (std::vector<std::string>{"None", "small:ab", "string:a raw C string", "None", "small:ab",
                                            "string:a raw C string"}));
}

// The thread's active run is back to the outer one before the run's remap
// lets go of its entries: what their release runs never sees the ended run.
TEST_F(MutateRuns, RemapEntriesAreReleasedAfterTheActiveRunIsRestored) {
  // Declines each value, so the traversal is the framework's own and the hook is reached through
  // it.
  struct FrameworkDefaultOnly {
    MutateResult mutate_node(AnyView, MutationContext) { return MutateResult::not_handled(); }
  };
  std::vector<RuntimeStructuralMutatorObj*> active_at_release;
  Any k = Var("k");
  auto hook = [&](std::span<const AnyView> args) {
    // A value only the remap holds, which notes the active run when freed.
    std::shared_ptr<void> note(nullptr, [&](void*) { active_at_release.push_back(Active()); });
    // A shared_ptr runs its deleter even for a null pointer, so the note fires when the last owner
    // of this function lets go. The local `value` goes when the hook returns, which leaves the
    // remap as that owner.
    Any value = HookFunction([note = std::move(note)](std::span<const AnyView>) { return Any(); });
    EXPECT_TRUE(CallRemapSet(args[0].object(), k, value).is_none());
    return Unchanged();
  };
  Any root = Hooked("release", hook, Any(int64_t{0}));
  FrameworkDefaultOnly mutator;
  EXPECT_TRUE(Same(StructuralMutator<FrameworkDefaultOnly>::run(mutator, Any(root)), root));
  // One null entry means the function was freed once, and at a time when no run was active.
  EXPECT_EQ(active_at_release, (std::vector<RuntimeStructuralMutatorObj*>{nullptr}));
}

TEST_F(MutateRuns, UniquelyHeldArrayIsChangedInPlaceAndASharedOneIsCopied) {
  Any x = Var("x"), z = Var("z");
  Any shared = tvm_test::Array({x, Int(1)});
  // `Any(shared)` adds a second reference, so changing the array in place would be visible through
  // `shared`. The checks below confirm that the original still holds x.
  Any copy = Substitute(Any(shared), x, z);
  EXPECT_FALSE(Same(copy, shared));
  EXPECT_TRUE(Same(ElementOf(shared, 0), x));
  EXPECT_TRUE(Same(ElementOf(copy, 0), z));

  Any unique = tvm_test::Array({x, Int(1)});
  // A plain pointer is kept on purpose: a second Any would count as another holder and force a
  // copy.
  TVMFFIObject* address = unique.object();
  // Moving hands over the only reference, which permits the change in place; the equal address
  // proves that no new array was made.
  Any result = Substitute(std::move(unique), x, z);
  EXPECT_EQ(result.object(), address);
  EXPECT_TRUE(Same(ElementOf(result, 0), z));
}

// The list holds x and y as elements, while the map and the dict hold x as key and y as value.
// Replacing x therefore changes a key in the latter two, and y must then be found under z.
TEST_F(MutateRuns, ListsMapsAndDictsAreRebuiltOnlyWhenAnElementChanged) {
  Any x = Var("x"), y = Var("y"), z = Var("z");
  for (const char* kind : {"ffi.List", "ffi.Map", "ffi.Dict"}) {
    Any container = tvm_test::CallGlobal(kind, {x, y});
    // The variable "w" is made on the spot and occurs in no container, so nothing changes and the
    // very same object must come back.
    EXPECT_TRUE(Same(Substitute(Any(container), Var("w"), z), container)) << kind;
    Any rebuilt = Substitute(Any(container), x, z);
    EXPECT_FALSE(Same(rebuilt, container)) << kind;
    EXPECT_EQ(rebuilt.type_name(), kind);
    const std::string prefix(kind);
    if (prefix == "ffi.List") {
      EXPECT_TRUE(Same(tvm_test::CallGlobal("ffi.ListGetItem", {rebuilt, Any(int64_t{0})}), z));
    } else {
      EXPECT_TRUE(Same(tvm_test::CallGlobal(prefix + "GetItem", {rebuilt, z}), y)) << kind;
    }
  }
}

// Each hook notes its own name, so `used` tells which one was chosen for each of the four
// mappings, in order.
TEST_F(MutateRuns, InPlaceHookOnlyForAValueHeldOnce) {
  std::vector<std::string> used;
  int32_t type = HolderType("test.mutate.run.two_hooks");
  SetMutateHook(type, HookFunction([&](auto) { used.push_back("copy"); return Unchanged(); }));
  SetMutateHook(type, HookFunction([&](auto) { used.push_back("in place"); return Unchanged(); }), true);
  int32_t int_inplace = HolderType("test.mutate.run.int_inplace");
  SetMutateHook(int_inplace, HookFunction([&](auto) { used.push_back("copy"); return Unchanged(); }));
  // An integer is no usable in-place hook. The last mapping passes a uniquely held holder of this
  // type and still expects "copy", so such an entry falls back to the ordinary hook.
  SetMutateHook(int_inplace, Any(int64_t{1}), true);
  Any x = Var("x");
  // The temporary is held once and goes to the in-place hook. `held` in the next mapping keeps a
  // second reference, so that holder goes to the copying hook.
  Substitute(MakeHolder(type), x, x);
  Any held = MakeHolder(type);
  Substitute(Any(held), x, x);
  // A field of a rebuilt parent is never changed in place.
  Substitute(MakeHolder(HolderType("test.mutate.run.parent"), {MakeHolder(type)}), x, x);
  Substitute(MakeHolder(int_inplace), x, x);
  EXPECT_EQ(used, (std::vector<std::string>{"in place", "copy", "copy", "copy"}));
}

// Probe holders placed in different fields record the kind in force when their hook runs, which
// makes the order of `kinds` the order of traversal.
TEST_F(MutateRuns, HooksSeeTheDefinitionRegionKindAndARecursiveRegionStays) {
  std::vector<uint32_t> kinds;
  int32_t probe = HolderType("test.mutate.run.kind_probe");
  SetMutateHook(probe, HookFunction([&](std::span<const AnyView> args) {
                  kinds.push_back(AsMutator(args[0])->def_region_kind);
                  return Unchanged();
                }));
  // Field "a" opens a recursive region, seen by hooks as 1, and field "b" a non-recursive one,
  // seen as 2.
  int32_t defines = HolderType("test.mutate.run.defines", kTVMFFIFieldFlagBitMaskSEqHashDefRecursive,
                               kTVMFFIFieldFlagBitMaskSEqHashDefNonRecursive);
  Any x = Var("x");
  // a (recursive) holds a node whose b would be non-recursive: 1 stays.
  Any nested = MakeHolder(defines, {MakeHolder(defines, {Int(0), MakeHolder(probe)}), MakeHolder(probe)});
  Any root = MakeHolder(HolderType("test.mutate.run.plain"), {nested, MakeHolder(probe)});
  Substitute(Any(root), x, x);
  // The probe inside nested's "a" sits in a "b" field but keeps 1 from the recursive region around
  // it. The probe in nested's own "b" sees 2. The probe in the plain root's "b" is outside any
  // region and sees 0, so the kind is restored on the way out.
  EXPECT_EQ(kinds, (std::vector<uint32_t>{1, 2, 0}));
}

Any BytesSample() {
  const char text[] = "bytes longer than seven";
  // The size leaves out the terminating zero, which is not part of the bytes. The text is too long
  // to be stored inside the value, so the sample is a heap object.
  TVMFFIByteArray bytes{text, sizeof(text) - 1};
  TVMFFIAny out{};
  EXPECT_EQ(TVMFFIBytesFromByteArray(&bytes, &out), 0);
  return Any::adopt(out);
}

// Guards the type table: a registered kind with neither a mutation hook nor a copy function would
// fail once a rewrite reached it. The scan collects such kinds by name, and the second half checks
// that copying really works on samples.
TEST_F(MutateRuns, EveryKindARewriteCanReachIsCopiedOrHasAHook) {
  // Kinds that never sit in IR: the base kind, the runtime's opaque objects
  // and the run objects of the framework (and the tests' own kinds).
  const std::set<std::string> outside = {"ffi.Object",           "ffi.Tensor",           "ffi.Module",
                                         "ffi.OpaquePyObject",   "ffi.StructuralVisitor", "ffi.StructuralMutator",
                                         "ffi.VisitInterrupt"};
  std::vector<std::string> uncovered;
  std::vector<Any> samples = {Any(tvm_ffi::String("a string longer than seven bytes")),
                              BytesSample(),
                              tvm_test::CallGlobal("ffi.Shape", {Any(int64_t{2}), Any(int64_t{3})}),
                              Any(tvm_ffi::extra::runtime_error("sample")),
                              HookFunction([](auto) { return Any(int64_t{1}); })};
  // Type indices may have gaps, so an index without type information is skipped and does not end
  // the scan.
  for (int32_t t = kTVMFFIStaticObjectBegin; t < 4096; ++t) {
    const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(t);
    if (info == nullptr) continue;
    std::string key(info->type_key.data, info->type_key.size);
    if (outside.count(key) != 0 || key.rfind("test.", 0) == 0) continue;
    // A kind with its own mutation entry does not depend on a shallow copy, so no copy function is
    // asked of it.
    if (tvm_ffi::extra::kStructuralMutateColumn.entry(t) != nullptr) continue;
    const TVMFFIAny* copy = tvm_ffi::extra::kShallowCopyColumn.entry(t);
    if (copy == nullptr || copy->type_index != kTVMFFIFunction) uncovered.push_back(key);
    // Where the host can create an empty instance, that instance joins the samples. The handle
    // comes back owned, so it is adopted without adding a reference.
    if (info->metadata != nullptr && info->metadata->creator != nullptr) {
      TVMFFIObjectHandle made = nullptr;
      ASSERT_EQ(info->metadata->creator(&made), 0) << key;
      samples.emplace_back(ObjectRef::adopt(static_cast<TVMFFIObject*>(made)));
    }
  }
  EXPECT_EQ(uncovered, std::vector<std::string>{});
  for (const Any& sample : samples) {
    MutateResult copy = tvm_ffi::extra::shallow_copy(sample);
    ASSERT_TRUE(copy.is_value()) << sample.type_name();
    // A valid copy keeps the exact type but has another address; returning the sample itself would
    // fail the second check.
    EXPECT_EQ(copy.view().type_index(), sample.type_index());
    EXPECT_NE(copy.view().object(), sample.object());
  }
  // A heap string in a field is copied, finds nothing to change and stays.
  Any text = tvm_test::StringImm("a string longer than seven bytes");
  EXPECT_TRUE(Same(Substitute(Any(text), Var("x"), Var("z")), text));
}

// A pass mutator: replaces one variable by another and counts the
// statements it sees; everything else goes to the framework default.
struct ReplaceVar {
  Any from, to;
  int statements = 0;
  MutateResult mutate_node(AnyView value, MutationContext ctx) {
    // A variable that does not match is returned as itself, which counts as handled and, being the
    // same object, leaves its parent unchanged.
    MutateResult r = tvm_ffi::extra::mutate_as<tvm::ir::Var>(value, ctx, [&](tvm::ir::Var v, MutationContext) {
      Any var(v);
      return MutateResult::value(Same(var, from) ? to : var);
    });
    // An error also leaves here; only a value that was not a variable goes on to the statement
    // case.
    if (!r.is_not_handled()) return r;
    return tvm_ffi::extra::mutate_as<tvm::vura::Stmt>(value, ctx, [&](tvm::vura::Stmt s, MutationContext c) {
      ++statements;
      // Passing `*this` brings the statement's children back to mutate_node, and handing on the
      // region kind keeps them in the region their parent was met in.
      return StructuralMutator<ReplaceVar>::default_mutate(*this, s, c.def_region_kind);
    });
  }
};

// The root is one statement around `x + y * 2`. Replacing x rebuilds the path from the root to it,
// while the product is untouched and must be the same object in the result.
TEST_F(MutateRuns, PassMutatorRewritesThroughItsMethodsAndTheFrameworkDefault) {
  Any x = Var("x"), z = Var("z");
  Any mul = Mul(Var("y"), Int(2));
  Any root = tvm_test::Evaluate(Add(x, mul));
  ReplaceVar mutator{x, z};
  Any result = StructuralMutator<ReplaceVar>::run(mutator, Any(root));
  EXPECT_EQ(mutator.statements, 1);
  EXPECT_FALSE(Same(result, root));
  EXPECT_TRUE(Same(FieldOf(FieldOf(result, "value"), "lhs"), z));
  EXPECT_TRUE(Same(FieldOf(FieldOf(result, "value"), "rhs"), mul));
  // Its variable occurs nowhere in the tree, so the whole root comes back and nothing is rebuilt.
  ReplaceVar idle{Var("w"), z};
  EXPECT_TRUE(Same(StructuralMutator<ReplaceVar>::run(idle, Any(root)), root));
  // The framework default's error gains the value's context at each of its
  // three layers (driver, user default, dispatch).
  int32_t no_setter = RegisterType("test.mutate.run.no_setter");
  RegisterField(no_setter, {"a", 24});
  SetTypeAttr(no_setter, "__ffi_shallow_copy__", HolderShallowCopy());
  try {
    StructuralMutator<ReplaceVar>::run(mutator, MakeHolder(no_setter, {x}));
    ADD_FAILURE() << "no error";
  } catch (const tvm_ffi::Error& e) {
    std::string object = "[native structural map] object `test.mutate.run.no_setter`";
    EXPECT_EQ(ContextLines(e),
              (std::vector<std::string>{"[native structural map] field `a`", object, object, object}));
  }
}

}  // namespace
}  // namespace mutate_run_test
}  // namespace mutate_test
