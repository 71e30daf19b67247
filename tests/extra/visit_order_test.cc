// What a run visits and in which order: callback chains, pre-order and
// post-order walkers, stops and their payloads, the containers' hooks and
// the definition-region kinds values are visited under.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffi/map.h"
#include "tvm/ir/type.h"
#include "tvm/ir/var.h"
#include "visit_fixtures.h"

namespace visit_test {
namespace visit_order_test {
namespace {

using tvm_test::Array;
using tvm_test::CallGlobal;

// proceed settles a value, children included, while not_handled from the last link leads to the
// default descent. So x shows up as "var x" with no "ty" behind it, whereas the constant 1 gives
// "ir.IntImm", then "ty" for its type and "int" for its plain value, which is offered to the chain
// as well.
TEST(VisitOrder, CallbackChainOffersEachValueToTheFirstLinkThatTakesIt) {
  Example e = MakeExample();
  // Types and variables are handled (not descended into); every other value
  // reaches the catch-all, which leaves the descent to the framework.
  VisitCallbacks visitor(
      Trace{},
      on<tvm::ir::PrimType>([](VisitContext<Trace>& ctx, const tvm::ir::PrimType&) {
        ctx.state_mut().push_back("ty");
        return VisitOutcome::proceed();
      }),
      on<tvm::ir::Var>([](VisitContext<Trace>& ctx, const tvm::ir::Var& var) {
        ctx.state_mut().push_back("var " + var->name.str());
        return VisitOutcome::proceed();
      }),
      catch_all([](VisitContext<Trace>& ctx, AnyView value) {
        ctx.state_mut().push_back(NameOf(value));
        return VisitOutcome::not_handled();
      }));
  EXPECT_FALSE(structural_visit(Ref(e.root), visitor).has_value());
  EXPECT_EQ(std::move(visitor).into_state(),
            (Trace{"vura.SeqStmt", "ffi.Array", "vura.Evaluate", "prim.Add", "ty", "var x",
                   "ir.IntImm", "ty", "int", "vura.Evaluate", "ir.Call", "ty", "ir.Op",
                   "ffi.String", "ffi.Array", "var x", "ffi.Array"}));
}

TEST(VisitOrder, CallbackVisitsAChosenFieldThroughTheWholeVisitor) {
  Example e = MakeExample();
  // Statements are entered by their value only; the value then meets the
  // chain again, the statement's callback included.
  VisitCallbacks visitor(Trace{}, catch_all([](VisitContext<Trace>& ctx, AnyView value) {
    ctx.state_mut().push_back(NameOf(value));
    if (NameOf(value) != "vura.Evaluate") {
      return NameOf(value) == "prim.Add" ? VisitOutcome::proceed() : VisitOutcome::not_handled();
    }
    // The field's value is visited under the same region kind, and the outcome is returned so that
    // a stop inside would travel on. The temporary Any from Field lives until the end of the full
    // expression, which covers the whole visit_raw call.
    return ctx.visit_raw(tvm_test::Field(Any(value), "value").view(), ctx.kind());
  }));
  EXPECT_FALSE(structural_visit(Ref(e.root), visitor).has_value());
  Trace seen = std::move(visitor).into_state();
  // prim.Add answers proceed, so nothing below it follows and the second statement comes next.
  // ir.Call is descended into, so only the start of the trace is pinned down.
  EXPECT_EQ(Trace(seen.begin(), seen.begin() + 5),
            (Trace{"vura.SeqStmt", "ffi.Array", "vura.Evaluate", "prim.Add", "vura.Evaluate"}));
  EXPECT_EQ(seen[5], "ir.Call");
}

// Both walks meet the same 18 objects. In pre-order x comes as ir.Var and then its ir.PrimType, in
// post-order the other way round. The shared x is listed at each encounter, and the constant's
// plain value is missing because TraceWalker passes over non-objects.
TEST(VisitOrder, WalkersDecideBeforeOrAfterTheChildren) {
  Example e = MakeExample();
  Trace pre;
  EXPECT_FALSE(structural_walk(Ref(e.root), TraceWalker{&pre}, false).has_value());
  EXPECT_EQ(pre, (Trace{"vura.SeqStmt", "ffi.Array", "vura.Evaluate", "prim.Add", "ir.PrimType",
                        "ir.Var", "ir.PrimType", "ir.IntImm", "ir.PrimType", "vura.Evaluate",
                        "ir.Call", "ir.PrimType", "ir.Op", "ffi.String", "ffi.Array", "ir.Var",
                        "ir.PrimType", "ffi.Array"}));
  Trace post;
  EXPECT_FALSE(structural_walk(Ref(e.root), TraceWalker{&post}, true).has_value());
  EXPECT_EQ(post, (Trace{"ir.PrimType", "ir.PrimType", "ir.Var", "ir.PrimType", "ir.IntImm",
                         "prim.Add", "vura.Evaluate", "ir.PrimType", "ffi.String", "ir.Op",
                         "ir.PrimType", "ir.Var", "ffi.Array", "ffi.Array", "ir.Call",
                         "vura.Evaluate", "ffi.Array", "vura.SeqStmt"}));
}

// The sum and the call's arguments hold the same x, and the walker gets it both times: objects
// already met are not filtered out. A callable that returns nothing lets the walk go on.
TEST(VisitOrder, ChainWalkerSeesEveryVariableAndDescendsPastIt) {
  Example e = MakeExample();
  std::vector<Any> seen;
  auto walker = walk_on<tvm::ir::Var>([&seen](const tvm::ir::Var& var) { seen.push_back(Any(var)); });
  EXPECT_FALSE(structural_walk(Ref(e.root), walker, false).has_value());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].object(), e.x.object());
  EXPECT_EQ(seen[1].object(), e.x.object());
}

// The payload must be the very object that matched, compared by address. The post-order stop at
// ir.Call comes after 15 of the 18 objects, before the second Evaluate, the array and the sequence
// are reported. The pre-order stop at ir.Var comes after 6, before the variable's type is entered.
TEST(VisitOrder, StopsCarryTheirPayloadAndEndTheWalkThere) {
  Example e = MakeExample();
  struct Case {
    const char* stop_at;
    bool post_order;
    Trace trace;
    Any payload;
  };
  const Case cases[] = {
      // Post-order: every child of the call was visited, nothing after it.
      {"ir.Call", true,
       {"ir.PrimType", "ir.PrimType", "ir.Var", "ir.PrimType", "ir.IntImm", "prim.Add",
        "vura.Evaluate", "ir.PrimType", "ffi.String", "ir.Op", "ir.PrimType", "ir.Var",
        "ffi.Array", "ffi.Array", "ir.Call"},
       e.call},
      {"ir.Var", false,
       {"vura.SeqStmt", "ffi.Array", "vura.Evaluate", "prim.Add", "ir.PrimType", "ir.Var"},
       e.x},
  };
  for (const Case& c : cases) {
    Trace trace;
    std::optional<VisitInterrupt> stop =
        structural_walk(Ref(e.root), TraceWalker{&trace, c.stop_at}, c.post_order);
    ASSERT_TRUE(stop.has_value()) << c.stop_at;
    EXPECT_EQ(stop->payload.object(), c.payload.object()) << c.stop_at;
    EXPECT_EQ(trace, c.trace) << c.stop_at;
  }
}

// Answers a fixed step for one type key and descends everywhere else.
struct StepWalker {
  Trace* trace;
  const char* at;
  // kStop gives a stop without payload; any other step is answered with skip_children.
  tvm_ffi::extra::WalkStep step;
  WalkDecision dispatch_walk(AnyView value, uint32_t kind) {
    if (!value.is_object()) return WalkDecision::descend();
    trace->push_back(NameOf(value));
    if (NameOf(value) != at) return WalkDecision::descend();
    return step == tvm_ffi::extra::WalkStep::kStop ? WalkDecision::stop()
                                                   : WalkDecision::skip_children();
  }
};

// A skipped node is still recorded, but the five objects below it are not, so 18 entries become 13
// and the walk continues with the next statement. A stop without payload still yields an
// interrupt, so has_value, not the payload, tells it from a finished walk.
TEST(VisitOrder, SkippedChildrenAndStopsWithoutPayload) {
  Example e = MakeExample();
  Trace skipped;
  EXPECT_FALSE(structural_walk(Ref(e.root),
                               StepWalker{&skipped, "prim.Add", tvm_ffi::extra::WalkStep::kSkipChildren},
                               false)
                   .has_value());
  EXPECT_EQ(skipped, (Trace{"vura.SeqStmt", "ffi.Array", "vura.Evaluate", "prim.Add",
                            "vura.Evaluate", "ir.Call", "ir.PrimType", "ir.Op", "ffi.String",
                            "ffi.Array", "ir.Var", "ir.PrimType", "ffi.Array"}));
  Trace stopped;
  std::optional<VisitInterrupt> stop = structural_walk(
      Ref(e.root), StepWalker{&stopped, "ir.IntImm", tvm_ffi::extra::WalkStep::kStop}, false);
  ASSERT_TRUE(stop.has_value());
  EXPECT_TRUE(stop->payload.is_none());
}

// Counts every value offered to it, plain ones included.
struct CountingWalker {
  int* calls;
  WalkDecision dispatch_walk(AnyView, uint32_t) {
    ++*calls;
    return WalkDecision::descend();
  }
};

// structural_walk is given an ObjectRef elsewhere, so roots that may be plain values go straight
// to run_structural_visitor with the walker's table. A None root never reaches the walker; the
// integer and the string raise the count by one each.
TEST(VisitOrder, RootsOfEveryKind) {
  int calls = 0;
  CountingWalker walker{&calls};
  auto run = [&](AnyView root) {
    return tvm_ffi::extra::into_run_result(tvm_ffi::extra::run_structural_visitor(
        root, &walker, tvm_ffi::extra::pre_order_table<CountingWalker>()));
  };
  EXPECT_FALSE(run(AnyView()).has_value());
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(run(AnyView(int64_t{7})).has_value());
  EXPECT_EQ(calls, 1);
  Any text("short");
  EXPECT_FALSE(run(text.view()).has_value());
  EXPECT_EQ(calls, 2);
}

// Both roots give the same entries after their own name, since the integer 1 in the list and the
// key "k" in the map leave none.
TEST(VisitOrder, ListAndMapHooksVisitTheirElements) {
  Any x = tvm_test::Var("x", "int32");
  Any list = CallGlobal("ffi.List", {x, Any(int64_t{1})});
  Any map = Any(tvm_ffi::Map({{Any("k"), x}}));
  for (const Any& root : {list, map}) {
    Trace trace;
    EXPECT_FALSE(structural_walk(Ref(root), TraceWalker{&trace}, false).has_value());
    EXPECT_EQ(trace, (Trace{NameOf(root), "ir.Var", "ir.PrimType"}));
  }
}

// A row reads: kind in force, flags of the field, kind for the value it holds. Kind 1 is kept with
// 0x1000 set, 0x1000 wins over 0x10 when both are set, 0x10 alone turns 0 or 2 into 1, and without
// flags 0 and 2 are passed on.
TEST(VisitOrder, FieldFlagsGiveDefinitionRegionKinds) {
  struct Case {
    uint32_t field_kind;
    int64_t flags;
    uint32_t child_kind;
  };
  const Case cases[] = {
      {1, 0x1000, 1}, {0, 0x1010, 2}, {2, 0, 2}, {0, 0x10, 1}, {2, 0x10, 1}, {0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tvm_ffi::extra::child_def_region(c.field_kind, c.flags), c.child_kind)
        << c.field_kind << " " << c.flags;
  }
}

// A type whose fields define what they hold: recursively, non-recursively,
// both, and not at all.
int32_t BinderType() {
  // The static runs the registration once, however many tests ask for the type. Offsets 24, 40 and
  // 56 are Holder's cells 0, 1 and 2: a 24-byte header, then 16 bytes a cell.
  static const int32_t index = [] {
    int32_t t = RegisterType("test.visit.Binder");
    RegisterField(t, {"rec", 24, kTVMFFIFieldFlagBitMaskSEqHashDefRecursive});
    RegisterField(t, {"nonrec", 40, kTVMFFIFieldFlagBitMaskSEqHashDefNonRecursive});
    RegisterField(t, {"plain", 56});
    return t;
  }();
  return index;
}

// The inner binder sits in a field that gives kind 2. Its first field still changes that to 1, its
// second gives 2, and its unflagged third passes on 2, where the root's third has 0. Under kind 2
// a variable's type is visited with 0, while under kind 1 it keeps 1.
TEST(VisitOrder, KindsTravelThroughHooksAndFreeVariablesDropThemForTheirFields) {
  Any x = tvm_test::Var("x", "int32");
  Any inner = MakeHolder(BinderType(), {Array({x}), Array({x}), x});
  Any root = MakeHolder(BinderType(), {Array({x}), Array({x, inner}), x});
  Trace trace;
  EXPECT_FALSE(structural_walk(Ref(root), TraceWalker{&trace, "", true}, false).has_value());
  EXPECT_EQ(trace, (Trace{"test.visit.Binder@0",
                          "ffi.Array@1", "ir.Var@1", "ir.PrimType@1",
                          "ffi.Array@2", "ir.Var@2", "ir.PrimType@0",
                          "test.visit.Binder@2",
                          "ffi.Array@1", "ir.Var@1", "ir.PrimType@1",
                          "ffi.Array@2", "ir.Var@2", "ir.PrimType@0",
                          "ir.Var@2", "ir.PrimType@0",
                          "ir.Var@0", "ir.PrimType@0"}));
}

// The root's first field sets kind 1 for the inner binder. There the second field asks for 2 and
// the third for nothing, yet both variables report 1. Empty cells add nothing to the trace.
TEST(VisitOrder, KindOneStaysInForceBelowItInCallbackChains) {
  Any x = tvm_test::Var("x", "int32");
  Any inner = MakeHolder(BinderType(), {Any(), Array({x}), x});
  Any root = MakeHolder(BinderType(), {Array({inner}), Any(), Any()});
  VisitCallbacks visitor(Trace{}, on<tvm::ir::Var>([](VisitContext<Trace>& ctx, const tvm::ir::Var&) {
                           ctx.state_mut().push_back("var@" + std::to_string(ctx.kind()));
                           return VisitOutcome::not_handled();
                         }));
  EXPECT_FALSE(structural_visit(Ref(root), visitor).has_value());
  EXPECT_EQ(std::move(visitor).into_state(), (Trace{"var@1", "var@1"}));
}

}  // namespace
}  // namespace visit_order_test
}  // namespace visit_test
