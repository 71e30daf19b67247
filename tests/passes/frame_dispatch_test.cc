// The mutator dispatch frame over the example kernel: override order and
// kind tests, copy-on-write answers, the run's definition-region kind, error
// context, in-place permits and nested runs.
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "extra/structural_mutate.h"
#include "ffi/error.h"
#include "frame_fixtures.h"
#include "passes/frame/layout_rewrite.h"
#include "tvm/ir/literal.h"
#include "tvm/vura/loops.h"

namespace frame_test {
namespace frame_dispatch_test {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;

// Replaces every integer literal 2 by 3; everything else is left to the
// framework default.
struct LeafChanger : frame::Mutator {
  LeafChanger() : Mutator(kType) {}
  static const frame::MutatorType kType;
  ir::Expr mutate_literal(ir::IntImm literal) {
    // Answering the same object is what reports "no change"; an equal but new literal would make
    // the ancestors be rebuilt.
    if (literal->value_i64() != 2) return literal;
    return ir::IntImm::new_("int32", 3);
  }
};
constexpr frame::Override kLeafChangerOverrides[] = {frame::exact<&LeafChanger::mutate_literal>};
// No default hook is given, which leaves unmatched values to the framework.
const frame::MutatorType LeafChanger::kType{kLeafChangerOverrides};

// Records what reaches its variable method (every "ir.Var", with the kind in
// force), its loop method (exactly "vura.For") and, of the loop kinds, its
// default hook; changes nothing.
struct Recorder : frame::Mutator {
  Recorder() : Mutator(kType) {}
  static const frame::MutatorType kType;
  std::vector<std::string> seen;

  // Answers the variable without descending into it, so nothing below a variable is recorded.
  ir::Expr mutate_variable(const ir::Var& var, uint32_t kind) {
    seen.push_back(var.type_key() + " " + std::string(var->name.view()) + " " + std::to_string(kind));
    return var;
  }
  vura::Stmt mutate_loop(vura::For loop, uint32_t kind) {
    seen.push_back("loop method");
    // Continues into the loop's children; returning `loop` here would hide its variable, extent
    // and body from the record.
    return frame::default_mutate_to<vura::Stmt>(*this, loop, kind);
  }
  // Looks at a value without handling it: not_handled passes the value on to the framework
  // default, which visits its children. The name filter keeps the record to loop kinds,
  // "testhost.DerivedFor" among them.
  static MutateResult decline(frame::Mutator& self, AnyView value, uint32_t) {
    if (value.type_name().find("For") != std::string::npos) {
      static_cast<Recorder&>(self).seen.push_back("default " + value.type_name());
    }
    return MutateResult::not_handled();
  }
};
// The different entry forms are the point: a derived variable still reaches its method, a derived
// loop does not and falls to `decline`.
constexpr frame::Override kRecorderOverrides[] = {
    frame::subtype<&Recorder::mutate_variable>,
    frame::exact<&Recorder::mutate_loop>,
};
const frame::MutatorType Recorder::kType{kRecorderOverrides, &Recorder::decline};

// LeafChanger counting its calls, under either memo.
template <frame::Memo kMemo>
struct CountingChanger : frame::Mutator {
  CountingChanger() : Mutator(kType) {}
  static const frame::MutatorType kType;
  int64_t calls = 0;
  ir::Expr mutate_literal(ir::IntImm literal) {
    // Counted before the value test, so literals that stay as they are count too.
    ++calls;
    if (literal->value_i64() != 2) return literal;
    return ir::IntImm::new_("int32", 3);
  }
};
template <frame::Memo kMemo>
constexpr frame::Override kCountingOverrides[] = {frame::exact<&CountingChanger<kMemo>::mutate_literal>};
// The hook and the rewrite mode are spelled out only to reach the last argument, the memo under
// test.
template <frame::Memo kMemo>
const frame::MutatorType CountingChanger<kMemo>::kType{kCountingOverrides<kMemo>, nullptr,
                                                       frame::ValueRewrite::kInRun, kMemo};

using FrameDispatch = NoLeaks;

TEST_F(FrameDispatch, AnUnchangedRunAnswersTheSameRoot) {
  Kernel kernel;
  Recorder recorder;
  EXPECT_TRUE(Same(frame::run(recorder, Any(kernel.func)), kernel.func));
  LeafChanger changer;
  Kernel no_two;
  // Only the bind is run. It contains no literal 2, so even a mutator that can change things must
  // answer the same object.
  Any without = frame::run(changer, Any(no_two.bind));
  EXPECT_TRUE(Same(without, no_two.bind));
}

TEST_F(FrameDispatch, AChangedLeafRebuildsExactlyItsAncestors) {
  Kernel k;
  LeafChanger changer;
  Any func = frame::run(changer, Any(k.func));
  // From here the path to the changed literal is followed down: function, sequence, loop, store,
  // product. The loop is statement 1, between the bind at 0 and the evaluate at 2.
  Any seq = FieldOf(func, "body");
  Any loop = ElementOf(FieldOf(seq, "stmts"), 1);
  Any store = FieldOf(loop, "body");
  Any mul = FieldOf(store, "value");
  for (const auto& [label, rebuilt, old] : std::vector<std::tuple<std::string, Any, Any>>{
           {"func", func, k.func}, {"seq", seq, k.seq}, {"loop", loop, k.loop},
           {"store", store, k.store}, {"mul", mul, k.mul}}) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(Same(rebuilt, old));
  }
  EXPECT_EQ(FieldOf(FieldOf(mul, "rhs"), "value").as<int64_t>(), 3);
  // The siblings of that path, which must be shared with the input and not copied.
  for (const auto& [label, kept, old] : std::vector<std::tuple<std::string, Any, Any>>{
           {"params", FieldOf(func, "params"), FieldOf(k.func, "params")},
           {"attrs", FieldOf(func, "attrs"), FieldOf(k.func, "attrs")},
           {"bind", ElementOf(FieldOf(seq, "stmts"), 0), k.bind},
           {"evaluate", ElementOf(FieldOf(seq, "stmts"), 2), k.evaluate},
           {"loop var", FieldOf(loop, "loop_var"), k.i},
           {"extent", FieldOf(loop, "extent"), k.n},
           {"buffer", FieldOf(store, "buffer"), k.buffer},
           {"indices", FieldOf(store, "indices"), FieldOf(k.store, "indices")},
           {"mul lhs", FieldOf(mul, "lhs"), k.i}}) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(Same(kept, old));
  }
  EXPECT_TRUE(Same(FieldOf(k.mul, "rhs"), k.two));  // the input is untouched
}

TEST_F(FrameDispatch, SubtypeEntriesTakeDerivedKindsAndExactEntriesDoNot) {
  struct Case {
    const char* var_key;
    const char* loop_key;
    std::vector<std::string> seen;
  };
  // Parameters n and B arrive under kind 1, x and the loop variable i under 2, and y and the later
  // occurrences of n, B and i under 0. In the second row only x and the loop have derived kinds.
  // The variable's subtype entry still takes x, so just its type key changes, while "loop method"
  // gives way to the default hook's line. The other entries are equal, which shows that the loop's
  // children are visited on either route.
  const Case cases[] = {
      {"ir.Var", "vura.For",
       {"ir.Var n 1", "ir.Var B 1", "ir.Var x 2", "ir.Var y 0", "loop method", "ir.Var i 2",
        "ir.Var n 0", "ir.Var B 0", "ir.Var i 0", "ir.Var i 0"}},
      {"testhost.DerivedVar", "testhost.DerivedFor",
       {"ir.Var n 1", "ir.Var B 1", "testhost.DerivedVar x 2", "ir.Var y 0",
        "default testhost.DerivedFor", "ir.Var i 2", "ir.Var n 0", "ir.Var B 0", "ir.Var i 0",
        "ir.Var i 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var_key) + " " + c.loop_key);
    Kernel k(c.var_key, c.loop_key);
    Recorder recorder;
    EXPECT_TRUE(Same(frame::run(recorder, Any(k.func)), k.func));
    EXPECT_EQ(recorder.seen, c.seen);
  }
}

// "vura.For" listed before a "vura.Stmt" subtype entry; records the arrays
// and absent values that reach its default hook.
struct Ordered : frame::Mutator {
  Ordered() : Mutator(kType) {}
  static const frame::MutatorType kType;
  std::vector<std::string> seen;

  // Returns without descending, so nothing inside the loop adds to `seen`.
  vura::Stmt loop(vura::For s) {
    seen.push_back("loop");
    return s;
  }
  vura::Stmt statement(vura::Stmt s, uint32_t kind) {
    seen.push_back("stmt " + s.type_key());
    return frame::default_mutate_to<vura::Stmt>(*this, s, kind);
  }
  static MutateResult fallback(frame::Mutator& self, AnyView value, uint32_t) {
    // Statements are taken by the entries above; of the rest, expressions are left out of the
    // record and only arrays and none are noted.
    if (value.is_none() || value.type_index() == kTVMFFIArray) {
      static_cast<Ordered&>(self).seen.push_back("default " + value.type_name());
    }
    return MutateResult::not_handled();
  }
};
// The order matters: a loop is also a statement, so with the subtype entry first the loop method
// would not be reached.
constexpr frame::Override kOrderedOverrides[] = {frame::exact<&Ordered::loop>,
                                                 frame::subtype<&Ordered::statement>};
const frame::MutatorType Ordered::kType{kOrderedOverrides, &Ordered::fallback};

TEST_F(FrameDispatch, TheFirstMatchingEntryWinsAndPlainValuesReachTheDefault) {
  Kernel k;
  Ordered ordered;
  EXPECT_TRUE(Same(frame::run(ordered, Any(k.seq)), k.seq));
  // "loop" is followed directly by the evaluate statement, and no "stmt vura.For" appears: one
  // entry took the loop, and the second was not tried after it.
  EXPECT_EQ(ordered.seen, (std::vector<std::string>{"stmt vura.SeqStmt", "default ffi.Array",
                                                    "stmt vura.Bind", "loop", "stmt vura.Evaluate",
                                                    "default ffi.Array", "default None",
                                                    "default ffi.Array"}));
}

// The run's definition-region kind, read inside a method.
uint32_t RunKind() {
  // For use during a run only, since the pointer to the active run is read at once.
  MutateResult failure = MutateResult::unchanged();
  return tvm_ffi::extra::active_mutator(failure)->def_region_kind;
}

TEST_F(FrameDispatch, KindOneSticksBelowAndEveryKindIsRestored) {
  Probe probe;
  std::vector<std::string> log;
  // Logs the kind on entry to the method, then acts on two nodes: variable "v" starts a mutation
  // below itself, and the float literal fails. The variable "inner" has another name, so the
  // recursion stops after one step.
  probe.on_expr = [&](const ir::Expr& e) -> tvm_ffi::ObjectRef {
    log.push_back("method sees " + std::to_string(RunKind()));
    if (e.type_index() == ir::VarObj::type_index() && static_cast<const ir::VarObj*>(e.get())->name.view() == "v") {
      // Asked for 0 under 1: still 1.
      frame::mutate(probe, AnyView(tvm_test::Var("inner", "int32")), 0);
      log.push_back("after inner " + std::to_string(RunKind()));
    }
    if (e.type_index() == ir::FloatImmObj::type_index()) throw tvm_ffi::Error("ValueError", "boom");
    return e;
  };
  probe.run_inside([&](Probe& p, uint32_t kind) {
    log.push_back("root " + std::to_string(kind));
    EXPECT_TRUE(frame::mutate(p, AnyView(tvm_test::Var("v", "int32")), 1).is_value());
    log.push_back("after 1: " + std::to_string(RunKind()));
    // The exception thrown in the method comes back as an error result, so the body goes on and
    // can check that the kind was restored on the failing path as well.
    MutateResult failed = frame::mutate(p, AnyView(tvm_test::FloatImm("float32", 1.0)), 2);
    EXPECT_TRUE(failed.is_error());
    log.push_back("after failed 2: " + std::to_string(RunKind()));
    // default_mutate skips the method for the literal itself, which is why no "method sees" line
    // precedes the next entry.
    EXPECT_TRUE(frame::default_mutate(p, AnyView(Int(4)), 2).is_value());
    log.push_back("after default 2: " + std::to_string(RunKind()));
  });
  // The second "method sees 1" is the inner variable, asked for under 0. "after inner 1" shows
  // that leaving it restores 1 and not 0; the outer 0 returns only once "v" is done.
  EXPECT_EQ(log, (std::vector<std::string>{"root 0", "method sees 1", "method sees 1",
                                           "after inner 1", "after 1: 0", "method sees 2",
                                           "after failed 2: 0", "after default 2: 0"}));
}

// Fails on the literal 2.
struct Failing : frame::Mutator {
  Failing() : Mutator(kType) {}
  static const frame::MutatorType kType;
  ir::Expr fail(ir::IntImm literal) {
    // Thrown as an ordinary exception; the frame carries it up through the enclosing nodes and
    // adds their contexts.
    if (literal->value_i64() == 2) throw tvm_ffi::Error("ValueError", "no twos");
    return literal;
  }
};
constexpr frame::Override kFailingOverrides[] = {frame::exact<&Failing::fail>};
const frame::MutatorType Failing::kType{kFailingOverrides};

TEST_F(FrameDispatch, ErrorsCarryOneContextLinePerLayerAndPathEntry) {
  // A method error: the failing node's context once; each ancestor rebuilt
  // by the framework default carries it three times (framework default,
  // user_default_mutate, mutate), innermost first.
  Kernel k;
  Failing failing;
  try {
    frame::run(failing, Any(k.loop));
    FAIL() << "no error";
  } catch (const tvm_ffi::Error& e) {
    // The contexts are kept apart from the message, which must arrive as it was thrown.
    EXPECT_EQ(e.kind() + ": " + e.message(), "ValueError: no twos");
    // One line for the literal and three for each of its three ancestors, ten in all: 1 + 3 * 3.
    EXPECT_EQ(ContextKeys(e), (std::vector<std::string>{
                                  "ir.IntImm", "prim.Mul", "prim.Mul", "prim.Mul",
                                  "vura.BufferStore", "vura.BufferStore", "vura.BufferStore",
                                  "vura.For", "vura.For", "vura.For"}));
  }
}

TEST_F(FrameDispatch, OutsideARunOnlyTheDefaultsAddTheValueContext) {
  Probe probe;
  Any x = tvm_test::Var("x", "int32");
  const char* outside = "structural mutator helper called outside structural_mutate";
  // With no run active the call answers an error result and does not throw, so it can be examined
  // directly.
  MutateResult plain = frame::mutate(probe, AnyView(x), 0);
  ASSERT_TRUE(plain.is_error());
  tvm_ffi::Error plain_error = tvm_ffi::Error::from_object(plain.take_error());
  EXPECT_EQ(plain_error.message(), outside);
  // mutate fails before it adds a context for the value, unlike the two defaults below, which add
  // one line each.
  EXPECT_TRUE(ContextKeys(plain_error).empty());
  for (bool user : {false, true}) {
    SCOPED_TRACE(user);
    MutateResult r = user ? frame::user_default_mutate(probe, AnyView(x), 0, true)
                          : frame::default_mutate(probe, AnyView(x), 0);
    ASSERT_TRUE(r.is_error());
    tvm_ffi::Error error = tvm_ffi::Error::from_object(r.take_error());
    EXPECT_EQ(error.kind() + ": " + error.message(), std::string("RuntimeError: ") + outside);
    EXPECT_EQ(ContextKeys(error), std::vector<std::string>{"ir.Var"});
  }
}

TEST_F(FrameDispatch, InPlaceOnlyWhenRequestedAndHeldOnce) {
  // The array's in-place hook keeps its object; its copying hook makes a new
  // one. A variable "x" becomes "z" through the probe's expression method.
  Any x = tvm_test::Var("x", "int32"), z = tvm_test::Var("z", "int32");
  Probe probe;
  probe.on_expr = [&](const ir::Expr& e) -> tvm_ffi::ObjectRef {
    // Matched by address, so another variable named "x" would be left alone.
    return e.get() == reinterpret_cast<const ir::ExprObj*>(x.object()) ? z.as<ir::Expr>() : e;
  };
  struct Case {
    const char* label;
    bool request;
    bool shared;
    bool user_default;
    bool same_object;
  };
  // Only the first row meets all the conditions: the user default, a request and a single holder.
  // Each later row breaks one of them and must give a new array.
  const Case cases[] = {
      {"user default, requested, held once", true, false, true, true},
      {"user default, requested, held twice", true, true, true, false},
      {"user default, not requested", false, false, true, false},
      {"default_mutate never", true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    probe.run_inside([&](Probe& p, uint32_t kind) {
      // Built anew for each case, because the in-place row changes the array it is given.
      Any array = tvm_test::Array({x, Int(1)});
      // A second owning reference, there only to raise the holder count; an empty value leaves the
      // array held once.
      Any second_holder = c.shared ? array : Any();
      // A raw address adds no holder, so taking it does not disturb the condition under test.
      TVMFFIObject* address = array.object();
      MutateResult r = c.user_default ? frame::user_default_mutate(p, AnyView(array), kind, c.request)
                                      : frame::default_mutate(p, AnyView(array), kind);
      ASSERT_TRUE(r.is_value());
      // Compared while `array` is still alive, so a copy cannot have been given the same address.
      // The view is read first because take_value on the next line takes the result away.
      EXPECT_EQ(r.view().object() == address, c.same_object);
      // Both hooks must replace x by z; they differ only in which object holds the answer.
      EXPECT_TRUE(Same(ElementOf(r.take_value(), 0), z));
    });
  }
}

TEST_F(FrameDispatch, ANestedRunLeavesTheOuterRunIntact) {
  // A nested-run mutator type rewrites layout values in runs of their own
  // inside the outer run; the outer run's record, kind and activity stay.
  static const frame::MutatorType kNested{Probe::kType.overrides, nullptr,
                                          frame::ValueRewrite::kNestedRun};
  Probe probe(kNested);
  Any key = tvm_test::Var("k", "int32"), value = tvm_test::Var("v", "int32");
  std::vector<uint32_t> kinds;
  probe.on_expr = [&](const ir::Expr& e) -> tvm_ffi::ObjectRef {
    // Notes the kind for each expression the method meets, in the outer run and in the nested ones
    // alike.
    kinds.push_back(RunKind());
    return e;
  };
  probe.run_inside([&](Probe& p, uint32_t) {
    // Cast to the base first: the calls below take an untyped pointer, and the conversion to void*
    // keeps whatever address it is given.
    void* state = static_cast<frame::Mutator*>(&p);
    // An undefined error means the entry was stored. It belongs to the outer run and is read back
    // after the nested runs.
    EXPECT_FALSE(tvm_ffi::extra::runtime_var_remap_set(state, AnyView(key), value.raw()).defined());
    MutateResult failure = MutateResult::unchanged();
    auto* outer = tvm_ffi::extra::active_mutator(failure);
    EXPECT_TRUE(frame::mutate(p, AnyView(Int(7)), 1).is_value());
    // Holds the outer run at kind 2 until the body ends. The nested runs must start at 0 in spite
    // of it, and the outer kind must still be 2 after them.
    tvm_ffi::extra::ScopedDefRegion in_definition(outer->def_region_kind, 2);
    Any iter = Any(tvm::vura::Iter::new_(Int(4).as<ir::Expr>(), Int(1).as<ir::Expr>(),
                                         tvm::vura::Axis::get("m")));
    Any same = Any(frame::mutate_layout_iter(p, 2, iter.as<tvm::vura::Iter>()));
    EXPECT_TRUE(Same(same, iter));
    // The same run must be active again, not merely one with equal settings, hence the comparison
    // of pointers.
    EXPECT_EQ(tvm_ffi::extra::active_mutator(failure), outer);
    EXPECT_EQ(outer->def_region_kind, 2u);
    // The mapping from k to v set before the nested runs must still be found under the same state.
    MutateResult recorded = tvm_ffi::extra::runtime_var_remap_get(state, AnyView(key));
    ASSERT_TRUE(recorded.is_value());
    EXPECT_TRUE(Same(recorded.take_value(), value));
  });
  // 7 in the outer run under kind 1; extent and stride each in a nested run,
  // which starts at kind 0.
  EXPECT_EQ(kinds, (std::vector<uint32_t>{1, 0, 0}));
}

// Runs `fn` on a new thread with a stack of `stack_bytes`.
void OnThread(size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Set before the thread is created, since the attributes are read at creation.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  // The thread receives the address of the parameter `fn`. That stays valid because this function
  // joins the thread before it returns, which also lets callers capture their locals by reference.
  ASSERT_EQ(pthread_create(&thread, &attr, [](void* p) -> void* {
              (*static_cast<std::function<void()>*>(p))();
              return nullptr;
            }, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST_F(FrameDispatch, DeepIrIsRewrittenOnASmallStack) {
  // ((2 + y) + y) + ... nested 5,000 deep; the literal at the bottom changes,
  // so every level is rebuilt. Built and released on this thread.
  constexpr int kDepth = 5000;
  Any y = tvm_test::Var("y", "int32");
  // levels[d] is the expression with d additions, levels[0] the literal. Keeping them all lets the
  // walk below compare each rebuilt level with its original.
  std::vector<Any> levels{Int(2)};
  for (int d = 0; d < kDepth; ++d) levels.push_back(Bin("prim.Add", levels.back(), y));
  Any rewritten;
  // 256 KiB over 5,000 levels is about 52 bytes a level, too little for a recursion that puts
  // several call frames on the stack for each addition.
  OnThread(256 * 1024, [&] {
    LeafChanger changer;
    rewritten = frame::run(changer, Any(levels.back()));
  });
  Any node = rewritten;
  // Walks down the left operands in a loop. At step d the node must be new and its right operand
  // still the shared y; after 5,000 steps `node` is the literal.
  for (int d = kDepth; d > 0; --d) {
    ASSERT_FALSE(Same(node, levels[d])) << d;
    ASSERT_TRUE(Same(FieldOf(node, "rhs"), y)) << d;
    node = FieldOf(node, "lhs");
  }
  EXPECT_EQ(FieldOf(node, "value").as<int64_t>(), 3);
}

// e(k+1) = e(k) + e(k) over the literal 2: a state-free mutator rewrites
// each shared level once and keeps the sharing, the literal's too; one
// rewriting per path meets the literal 2^k times.
TEST_F(FrameDispatch, AStateFreeMutatorRewritesSharedNodesOnce) {
  auto chain = [](int depth) {
    Any e = Int(2);
    // Both operands are the same object, so a chain of depth d has d + 1 distinct nodes but 2^d
    // paths to the literal.
    for (int d = 0; d < depth; ++d) e = Bin("prim.Add", e, e);
    return e;
  };
  struct Case {
    const char* name;
    int depth;
    bool state_free;
    int64_t calls;
  };
  // Ten levels give 2^10 = 1024 calls without sharing. Sixty would give 2^60, more than a run
  // could finish, so that row also fails in practice if the memo stops working.
  const Case cases[] = {
      {"state free, 60 levels", 60, true, 1},
      {"per path, 10 levels", 10, false, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Any root = chain(c.depth);
    Any rewritten;
    int64_t calls = 0;
    // The memo is a template argument, so the two mutators are different types and need a branch
    // each.
    if (c.state_free) {
      CountingChanger<frame::kStateFree> changer;
      rewritten = frame::run(changer, Any(root));
      calls = changer.calls;
    } else {
      CountingChanger<frame::kPerOccurrence> changer;
      rewritten = frame::run(changer, Any(root));
      calls = changer.calls;
    }
    EXPECT_EQ(calls, c.calls);
    Any node = rewritten;
    for (int d = 0; d < c.depth; ++d) {
      // With the memo both operands are one object at every level. Without it each occurrence is
      // rebuilt separately, down to two new literals 3 at the bottom, so the operands must differ.
      ASSERT_EQ(Same(FieldOf(node, "lhs"), FieldOf(node, "rhs")), c.state_free) << d;
      node = FieldOf(node, "lhs");
    }
    // After `depth` steps to the left the literal is reached, changed from 2 to 3 under either
    // memo.
    EXPECT_EQ(FieldOf(node, "value").as<int64_t>(), 3);
  }
}

}  // namespace
}  // namespace frame_dispatch_test
}  // namespace frame_test
