// Errors on their way out of a run: the exceptions callbacks throw, and the
// context lines and failing path every level adds.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ffi/array.h"
#include "ffi/function.h"
#include "tvm/ir/var.h"
#include "visit_fixtures.h"

namespace visit_test {
namespace error_context_test {
namespace {

// A host hook that visits every element of the array in its holder's first
// cell, goes on after errors, records each answer and returns the last one
// that is not None. It keeps the visitor object it was given.
struct RecordingHook {
  // One entry per child, in visit order: "None" where the child's visit gave no value, otherwise
  // the text of the error it returned.
  std::vector<std::string> answers;
  // An owning reference, so the visitor object can still be inspected once the run that created it
  // has ended.
  Any visitor;
};
// The registered hook is a plain function with no state of its own, so it finds the recorder of
// the running test here.
RecordingHook* g_recording = nullptr;

// Called with the visitor object first and the holder second. Each child is visited through the
// visitor's own entry, and a failed child doesn't stop the loop, so a single run can collect
// several errors.
Any RecordAnswers(std::span<const AnyView> args) {
  g_recording->visitor = Any(args[0]);
  Any last;
  for (AnyView child : tvm_ffi::Array(ObjectRef::borrow(FirstCell(args[1]).object()))) {
    Any answer = CallVisitEntry(args[0].object(), child);
    g_recording->answers.push_back(answer.is_none() ? "None" : ErrorText(answer));
    // Later errors overwrite earlier ones: if both `a` and `b` fail, the holder answers with the
    // error of `b`.
    if (!answer.is_none()) last = answer;
  }
  return last;
}

// The type and its hook are registered on the first call only, while the recorder is switched on
// every call. The newest holder's recorder therefore receives the answers of all holders of this
// type, and it must outlive the visit.
Any RecordingHolder(RecordingHook* hook, std::vector<Any> children) {
  static const int32_t type = [] {
    int32_t t = RegisterType("test.visit.Recording");
    SetVisitHook(t, HookFunction(&RecordAnswers));
    return t;
  }();
  g_recording = hook;
  return MakeHolder(type, {Any(tvm_ffi::Array::from(std::move(children)))});
}

// The variable's name goes into the message so that a test can tell which of several exceptions
// came out of the run.
VisitOutcome Throw(VisitContext<int>&, const tvm::ir::Var& var) {
  throw std::runtime_error("boom at " + var->name.str());
}

// The exception starts below a host hook, which is given an ordinary error value in its place. The
// run throws the original, with its type and text intact, only after the hook has returned.
TEST(VisitErrors, CallbackExceptionIsThrownByTheRunAfterTheHostFrames) {
  RecordingHook hook;
  Any root = RecordingHolder(&hook, {tvm_test::Var("a", "int32")});
  VisitCallbacks visitor(0, on<tvm::ir::Var>(&Throw));
  try {
    structural_visit(Ref(root), visitor);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom at a");
  }
  // The host saw an error value, never the exception.
  EXPECT_EQ(hook.answers, (std::vector<std::string>{"RuntimeError: panic in structural visitor callback"}));
  // The recorder's reference keeps this object alive past the run. The run must leave neither a
  // stored exception in it nor an active visitor record behind, or a later visit could pick up
  // stale state.
  auto* object = reinterpret_cast<RuntimeStructuralVisitorObj*>(hook.visitor.object());
  EXPECT_FALSE(object->caught);
  EXPECT_EQ(tvm_ffi::extra::active_visitor_record(), nullptr);
}

// Both children are visited because the hook goes on after the first error. The second exception
// replaces the stored first one, so "boom at b" comes out while the hook still holds two answers.
TEST(VisitErrors, TheLastOfSeveralExceptionsIsThrown) {
  RecordingHook hook;
  Any root = RecordingHolder(&hook, {tvm_test::Var("a", "int32"), tvm_test::Var("b", "int32")});
  VisitCallbacks visitor(0, on<tvm::ir::Var>(&Throw));
  std::string thrown;
  try {
    structural_visit(Ref(root), visitor);
  } catch (const std::runtime_error& e) {
    thrown = e.what();
  }
  EXPECT_EQ(thrown, "boom at b");
  EXPECT_EQ(hook.answers.size(), 2u);
}

// A type whose only field cannot be read.
Any Unreadable() {
  static const int32_t type = [] {
    int32_t t = RegisterType("test.visit.Unreadable");
    // The getter follows the C ABI convention: it sets the raised error, then returns a nonzero
    // code. The failure thus arises while the field is read, before there is a child to visit.
    RegisterField(t, {"bad", 24, 0, [](void*, TVMFFIAny*) {
                        TVMFFIErrorSetRaisedFromCStr("ValueError", "cannot read");
                        return -1;
                      }});
    return t;
  }();
  return MakeHolder(type);
}

// Removes a runtime global for a scope and registers it again afterwards.
class WithoutGlobal {
 public:
  // The function is fetched before the global is removed, since the destructor needs this
  // reference to register it again. Only the pointer to `name` is kept, so the string must outlive
  // the scope; the test passes a literal.
  explicit WithoutGlobal(const char* name) : name_(name) {
    function_ = tvm_ffi::Function::get_global_required(name);
    EXPECT_TRUE(tvm_test::RemoveGlobal(name));
  }
  ~WithoutGlobal() {
    // The last argument allows overriding, so restoring works even if the name has been registered
    // again in the meantime.
    TVMFFIByteArray bytes{name_, std::strlen(name_)};
    TVMFFIFunctionSetGlobal(&bytes, function_.get(), 1);
  }

 private:
  const char* name_;
  tvm_ffi::Function function_;
};

// Innermost first. The array adds an object line but no line for the element's index, so it sits
// directly between the evaluation and the field `stmts`.
const Trace kGetterFailureLines = {
    "[native structural visit] field `bad`",
    "[native structural visit] object `test.visit.Unreadable`",
    "[native structural visit] field `value`",
    "[native structural visit] object `vura.Evaluate`",
    "[native structural visit] object `ffi.Array`",
    "[native structural visit] field `stmts`",
    "[native structural visit] object `vura.SeqStmt`",
};

// A walk that unexpectedly succeeds yields a placeholder error with the message "no error", so the
// caller's comparisons fail with readable text.
tvm_ffi::Error WalkFailure(const Any& root) {
  Trace trace;
  try {
    structural_walk(Ref(root), TraceWalker{&trace}, false);
  } catch (const tvm_ffi::Error& e) {
    return e;
  }
  return tvm_ffi::Error("", "no error");
}

// An evaluation of `value`, which is no expression: written as a host that
// checks no field type would.
Any EvaluateOf(const Any& value) {
  // The node is built with a valid literal first, and only then is the field overwritten without a
  // type check.
  Any evaluate = tvm_test::Evaluate(tvm_test::IntImm("int32", 0));
  tvm_test::SetFieldUnchecked(evaluate, "value", value);
  return evaluate;
}

// The context lines don't depend on `ffi.List`, but the failing path does: with that global
// removed, the same seven lines arrive and no path is attached.
TEST(VisitErrors, GetterFailureCarriesFieldAndObjectContext) {
  Any bad = Unreadable();
  Any evaluate = EvaluateOf(bad);
  Any root = tvm_test::Node("vura.SeqStmt", {{"stmts", tvm_test::Array({evaluate})}});
  for (bool with_list : {true, false}) {
    // Declared inside the loop so that the global is registered again at the end of the pass, even
    // when an assertion returns early.
    std::optional<WithoutGlobal> removed;
    if (!with_list) removed.emplace("ffi.List");
    tvm_ffi::Error e = WalkFailure(root);
    EXPECT_EQ(e.kind() + ": " + e.message(), "ValueError: cannot read");
    EXPECT_EQ(ContextLines(e), kGetterFailureLines) << with_list;
    bool has_context = false;
    std::vector<Any> path = ContextPath(e, &has_context);
    EXPECT_EQ(has_context, with_list);
    if (with_list) {
      ASSERT_EQ(path.size(), 4u);
      // The path also runs from the failing object outwards. The test holds no handle to the
      // array, so its slot is null here and the entry is checked by type name below.
      const Any* expected[] = {&bad, &evaluate, nullptr, &root};
      for (size_t i = 0; i < path.size(); ++i) {
        if (expected[i] != nullptr) {
          EXPECT_EQ(path[i].object(), expected[i]->object()) << i;
        }
      }
      EXPECT_EQ(NameOf(path[2].view()), "ffi.Array");
    }
  }
}

// The list's elements are not a named field, so it adds one object line and one path entry, with
// no field line between it and its element.
TEST(VisitErrors, FunctionHooksRaiseTheErrorsTheyReceive) {
  Any bad = Unreadable();
  Any list = tvm_test::CallGlobal("ffi.List", {bad});
  tvm_ffi::Error e = WalkFailure(list);
  EXPECT_EQ(e.message(), "cannot read");
  EXPECT_EQ(ContextLines(e), (Trace{"[native structural visit] field `bad`",
                                    "[native structural visit] object `test.visit.Unreadable`",
                                    "[native structural visit] object `ffi.List`"}));
  std::vector<Any> path = ContextPath(e);
  ASSERT_EQ(path.size(), 2u);
  EXPECT_EQ(path[1].object(), list.object());
}

// Declining in the callback hands the object to the default child visit, and both layers add an
// object line. The path takes each object once, so six lines go with two path entries.
TEST(VisitErrors, CallbackChainErrorsGainThePathOnce) {
  Any bad = Unreadable();
  Any evaluate = EvaluateOf(bad);
  VisitCallbacks visitor(0, catch_all([](VisitContext<int>&, AnyView) { return VisitOutcome::not_handled(); }));
  try {
    structural_visit(Ref(evaluate), visitor);
    ADD_FAILURE() << "no error";
  } catch (const tvm_ffi::Error& e) {
    std::vector<Any> path = ContextPath(e);
    ASSERT_EQ(path.size(), 2u);
    EXPECT_EQ(path[0].object(), bad.object());
    EXPECT_EQ(path[1].object(), evaluate.object());
    // Each level adds its line, the object's own child visit and its
    // caller alike.
    EXPECT_EQ(ContextLines(e), (Trace{"[native structural visit] field `bad`",
                                      "[native structural visit] object `test.visit.Unreadable`",
                                      "[native structural visit] object `test.visit.Unreadable`",
                                      "[native structural visit] field `value`",
                                      "[native structural visit] object `vura.Evaluate`",
                                      "[native structural visit] object `vura.Evaluate`"}));
  }
}

// The first variable ends the walk, hence a single call. Of the eight lines, five name objects and
// three name fields; the path has one entry per object line.
TEST(VisitErrors, ChainWalkerCallbackFailureEndsTheWalk) {
  Example e = MakeExample();
  int calls = 0;
  auto walker = walk_on<tvm::ir::Var>([&calls](const tvm::ir::Var&) -> std::optional<tvm_ffi::Error> {
    ++calls;
    return tvm_ffi::Error("ValueError", "bad variable");
  });
  try {
    structural_walk(Ref(e.root), walker, false);
    ADD_FAILURE() << "no error";
  } catch (const tvm_ffi::Error& error) {
    EXPECT_EQ(error.message(), "bad variable");
    EXPECT_EQ(ContextLines(error), (Trace{"[native structural visit] object `ir.Var`",
                                          "[native structural visit] field `lhs`",
                                          "[native structural visit] object `prim.Add`",
                                          "[native structural visit] field `value`",
                                          "[native structural visit] object `vura.Evaluate`",
                                          "[native structural visit] object `ffi.Array`",
                                          "[native structural visit] field `stmts`",
                                          "[native structural visit] object `vura.SeqStmt`"}));
    EXPECT_EQ(ContextPath(error).size(), 5u);
  }
  EXPECT_EQ(calls, 1);
}

TEST(VisitErrors, PathExtendsAReplacedContextAndChainsAnyOther) {
  using tvm_ffi::extra::with_visit_error_context;
  Any a = tvm_test::Var("a", "int32");
  Any b = tvm_test::Var("b", "int32");
  Any other = tvm_test::Var("other", "int32");
  // Builds an error without a cause whose extra context is `extra`. The handle returned by the C
  // call is already owned, so it is adopted and not retained again.
  auto error_with = [](TVMFFIObject* extra) {
    TVMFFIByteArray kind{"ValueError", 10}, message{"m", 1}, backtrace{"", 0};
    TVMFFIObjectHandle out = nullptr;
    TVMFFIErrorCreateWithCauseAndExtraContext(&kind, &message, &backtrace, nullptr, extra, &out);
    return ObjectRef::adopt(static_cast<TVMFFIObject*>(out));
  };
  auto path_of = [](const ObjectRef& error, Any* previous) {
    tvm_ffi::Error e = tvm_ffi::Error::from_object(error);
    // The error's cell lies directly behind the object header; the extra context is read from
    // there to reach its link to the previous context.
    auto* cell = reinterpret_cast<const TVMFFIErrorCell*>(
        reinterpret_cast<const char*>(error.get()) + sizeof(TVMFFIObject));
    *previous = tvm_test::Field(Any(ObjectRef::borrow(static_cast<TVMFFIObject*>(cell->extra_context))),
                                "prev_error_context");
    return ContextPath(e);
  };
  // Another extra context is chained behind the new one.
  ObjectRef first = with_visit_error_context(error_with(other.object()), a.view());
  Any previous;
  std::vector<Any> path = path_of(first, &previous);
  ASSERT_EQ(path.size(), 1u);
  EXPECT_EQ(path[0].object(), a.object());
  EXPECT_EQ(previous.object(), other.object());
  // A traversal context is replaced by a longer one with the same previous.
  ObjectRef second = with_visit_error_context(first, b.view());
  path = path_of(second, &previous);
  ASSERT_EQ(path.size(), 2u);
  EXPECT_EQ(path[1].object(), b.object());
  EXPECT_EQ(previous.object(), other.object());
  // The same object again, or a plain value, leaves the error as it is.
  EXPECT_TRUE(with_visit_error_context(second, b.view()).same_as(second));
  EXPECT_TRUE(with_visit_error_context(second, Any(int64_t{3}).view()).same_as(second));
}

}  // namespace
}  // namespace error_context_test
}  // namespace visit_test
