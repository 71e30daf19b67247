// The tile-primitive dispatch pass: its refusals, what the host's
// dispatcher is told at each call, the launch attributes and bindings of a
// kernel entry, and the placement of the statements implementations queue.
#include <gtest/gtest.h>

#include <string>

#include "../../support/small_stack.h"
#include "ffi/array.h"
#include "ffi/map.h"
#include "ir_values.h"
#include "passes/tile/tile_dispatcher.h"
#include "tile_fixtures.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/logical.h"

namespace tile_dispatch_test {
namespace {

using namespace tile_test;  // NOLINT: the tile tests' vocabulary
using tvm_test::CallGlobal;

class TileDispatch : public TileDispatchTest {};

// A kernel of 8 CTAs (b), 128 threads (t) and their lanes (lane).
struct WarpKernel {
  // A test must build its conditions from these members, because Of defines these very variables;
  // a fresh variable of the same name would be a different one.
  Any b = Var("b"), t = Var("t"), lane = Var("lane");
  // Puts the three definitions ahead of the body, so the body may use b, t and lane. The 128
  // threads in warps of 32 lanes give the 4 warps that the expected contexts name.
  Any Of(std::vector<Any> body) const {
    std::vector<Any> stmts{ScopeDefStmt(kCtaInKernel, {b}, {{I32(8)}}),
                           ScopeDefStmt(kThreadInCta, {t}, {{I32(128)}}),
                           ScopeDefStmt(kThreadInWarp, {lane}, {{I32(32)}})};
    stmts.insert(stmts.end(), body.begin(), body.end());
    return Kernel(Seq(std::move(stmts)));
  }
};

// The call has no arguments, so it suits tests that install their own dispatch. Tests that go
// through the host's dispatcher use Fill, which names a buffer.
Any AnyCall(int32_t scope = kWarpScope) { return TileCall("vura.tile.fill", {}, scope); }

// Marks the spot in a queued template where the code it wraps is to go. An initialisation template
// needs exactly one.
Any Marker() { return tvm_test::Evaluate(CallOp("vura.tvm_kernel_replace_point", {})); }

// An attribute `key` around `body`.
Any Attr(std::string_view key, Any body) {
  // The node and value are fixed at 0, so in printed text an attribute shows as attr(0, "H1", 0)
  // and its key alone tells one from another.
  return tvm_test::Node(
      "vura.AttrStmt",
      {{"node", I32(0)}, {"attr_key", Any(key)}, {"value", I32(0)}, {"body", body}});
}

// A dispatch answering Evaluate(1) after storing `outputs` in the context.
std::function<Any(const Any&, const Any&)> WithOutputs(tvm_ffi::Map outputs) {
  // The map is captured by value because the returned function outlives this call.
  return [outputs](const Any&, const Any& context) {
    // The outputs travel through the context and not through the return value: the dispatch sets
    // the field, and the pass reads it after the dispatch returns.
    CallGlobal("testhost.SetField", {context, Any("outputs"), Any(outputs)});
    return Implementation(Eval(1));
  };
}

Any ArrayOf(std::vector<Any> items) { return Any(tvm_ffi::Array::from(std::move(items))); }

// Follows one call from end to end: what the dispatcher is told about it, then the whole kernel
// that results.
TEST_F(TileDispatch, AWarpCallUnderALaneConditionAndTheKernelItLowers) {
  WarpKernel k;
  Recorder recorder;
  SetDispatch(recorder.dispatch());
  Any lowered =
      Dispatch(Func(k.Of({If(Make<tvm::prim::LT>(k.lane, I32(16)), AnyCall(kWarpScope))})));
  // Fatal, because the next line indexes the first record.
  ASSERT_EQ(recorder.told.size(), 1u);
  const Told& told = recorder.told[0];
  EXPECT_EQ(told.scope, "warp");
  // Each pair reads as extent, then offset: lane < 16 leaves 16 lanes from lane 0.
  EXPECT_EQ(told.intra, "laneid=[16, 0]");
  // The condition touches lanes alone, so the outer side stays whole: 8 CTAs, and 128 / 32 = 4
  // warps.
  EXPECT_EQ(told.inter, "cta_id=[8, 0] warpid=[4, 0]");
  EXPECT_EQ(told.launch, "blockIdx.x threadIdx.x warp_id_in_cta");
  // Definitions turn into bindings on launch indices: thread 70 has warp 70 / 32 = 2 and lane 70
  // mod 32 = 6. The condition stays in the code, since narrowing changes what the dispatcher is
  // told and not which threads run.
  EXPECT_EQ(Repr(BodyOf(lowered)),
            R"(with attr(vura.IterVar(dom=range(0, 8), var=blockIdx.x, iter_type=1, thread_tag="blockIdx.x", span=None), "thread_extent", 8):
  with attr(vura.IterVar(dom=range(0, 128), var=threadIdx.x, iter_type=1, thread_tag="threadIdx.x", span=None), "thread_extent", 128):
    warp_id_in_cta = vura.tvm_warp_shuffle(uint32(4294967295), floordiv(threadIdx.x, 32), 0, 32, 32)
    b = blockIdx.x
    t = threadIdx.x
    lane = floormod(threadIdx.x, 32)
    if lane < 16:
      T.evaluate(1))");
}

TEST_F(TileDispatch, TheHostDispatcherLowersAFillToALoopNest) {
  Any a = Buffer("A", 16);
  // No scope definitions here, so the result has no launch attributes and is the bare loop over
  // the 8 filled elements.
  Any lowered = Dispatch(Func(Seq({Fill(a, 8)})));
  EXPECT_EQ(Repr(BodyOf(lowered)), "for i0 in range(8):\n  A[0 + i0] = 7");
  // The pass object the host pipeline runs gives the same function.
  EXPECT_TRUE(tvm_test::StructurallyEqual(RunPass(Func(Seq({Fill(a, 8)}))), lowered));
}

TEST_F(TileDispatch, Refusals) {
  WarpKernel k;
  Any kernel = k.Of({Fill(Buffer("A", 16))});
  struct Case {
    const char* name;
    // Each setup puts the host into the state its row needs. An undo is given where a row touches
    // the registered dispatcher itself.
    std::function<void()> setup, undo;
    Any func;
    std::string error;
  };
  auto nothing = [] {};
  // Each row expects one exact error, kind and message together. The functions are all built here,
  // before any setup runs, so a row's altered host state affects the dispatch and not the building
  // of its input.
  const Case cases[] = {
      {"no target", nothing, nothing, Func(kernel, Any()),
       "ValueError: TilePrimitiveDispatch requires a target"},
      {"a string target, even in a cuda scope",
       [] { CallGlobal("testhost.SetCurrentTarget", {Target("cuda")}); }, nothing,
       Func(kernel, Any("cuda")),
       "TypeError: Cannot convert from type `ffi.String` to `target.Target`"},
      {"a tile call left in the implementation", [this] { SetMode("leftover"); }, nothing,
       Func(kernel), "ValueError: failed to lower a TilePrimitiveCall"},
      {"no dispatcher", [] { tvm_test::RemoveGlobal("vura.f_op_dispatcher"); },
       [] { tvm_test::ReinstallHostFunction("vura.f_op_dispatcher"); }, Func(kernel),
       "RuntimeError: global function `vura.f_op_dispatcher` is not registered"},
      {"no implementation", [this] { SetMode("none"); }, nothing, Func(kernel),
       "TypeError: Cannot convert from type `None` to `vura.PrimFunc`"},
      {"outputs of the wrong type", [this] { SetMode("wrong_outputs"); }, nothing, Func(kernel),
       "TypeError: Cannot convert from type `ffi.String` to `Array<TypedVar<vura.BufferType>>`"},
      {"the dispatcher's own error",
       [] { tvm_test::SetGlobalFault("vura.f_op_dispatcher", "ValueError", "no tile form"); },
       [] { tvm_test::ClearGlobalFault("vura.f_op_dispatcher"); }, Func(kernel),
       "ValueError: no tile form"},
      {"a state that is no map",
       [this] {
         // An integer goes where the carried state must be a map. The implementation returned is
         // valid, so the error can come from the state alone.
         SetDispatch([](const Any&, const Any& context) {
           CallGlobal("testhost.SetField", {context, Any("carried"), I32(0)});
           return Implementation(Eval(1));
         });
       },
       nothing, Func(kernel), "TypeError: Cannot convert from type `ir.IntImm` to `Map<Any, Any>`"},
      {"definitions without threads", nothing, nothing,
       Func(Kernel(ScopeDefStmt(kCtaInKernel, {Var("b")}, {{I32(8)}}))),
       "ValueError: a kernel with ScopeIdDefs must declare thread launch parameters"},
      {"a non-CUDA current target",
       [] { CallGlobal("testhost.SetCurrentTarget", {Target("llvm")}); }, nothing,
       Func(kernel, Any()), "ValueError: ScopeIdDef resolution currently requires CUDA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // A non-fatal check on purpose of order: the undo below must still run after a mismatch, or
    // the rows that follow would find the dispatcher removed or failing.
    EXPECT_EQ(ErrorOf([&] { Dispatch(c.func); }), c.error);
    c.undo();
    // Rows that set a mode, a dispatch or a current target have no undo of their own, so the
    // shared reset has to come before the next row.
    ResetSwitches();
  }
}

TEST_F(TileDispatch, QueuedStatementsNestAroundTheKernel) {
  Any p = Buffer("P", 4, "local");
  // Templates of the two kinds nest in opposite ways. For the device the first one queued is
  // outermost (T1 around T2); for the host the last one is (H2 around H1). The private allocation
  // goes ahead of the device templates, and a key the pass does not know is ignored.
  SetDispatch(WithOutputs(tvm_ffi::Map{
      {Any("private_alloc"), ArrayOf({p})},
      {Any("device_init_stmt"), ArrayOf({Attr("T1", Marker()), Attr("T2", Marker())})},
      {Any("host_init_stmt"), ArrayOf({Attr("H1", Marker()), Attr("H2", Marker())})},
      {Any("unknown_key"), I32(0)},
  }));
  Any t = Var("t");
  Any lowered =
      Dispatch(Func(Kernel(Seq({ScopeDefStmt(kThreadInCta, {t}, {{I32(32)}}), AnyCall()}))));
  // Host templates end up outside the launch attributes, device templates inside them and after
  // the thread binding, so device code can use t and warp_id_in_cta.
  EXPECT_EQ(Repr(BodyOf(lowered)), R"(with attr(0, "H2", 0):
  with attr(0, "H1", 0):
    with attr(vura.IterVar(dom=range(0, 32), var=threadIdx.x, iter_type=1, thread_tag="threadIdx.x", span=None), "thread_extent", 32):
      warp_id_in_cta = vura.tvm_warp_shuffle(uint32(4294967295), floordiv(threadIdx.x, 32), 0, 32, 32)
      t = threadIdx.x
      alloc_buffer(P)
      with attr(0, "T1", 0):
        with attr(0, "T2", 0):
          T.evaluate(1))");
}

TEST_F(TileDispatch, AnInitialisationTemplateHoldsExactlyOneMarker) {
  WarpKernel k;
  // The marker is where the wrapped code goes: with none it would have no place, and with two it
  // would appear twice. Each row also holds the count that the message must report.
  for (const auto& [name, templ, found] :
       {std::tuple("none", Attr("T", Eval(0)), 0),
        std::tuple("two", Attr("T", Seq({Marker(), Marker()})), 2)}) {
    SCOPED_TRACE(name);
    SetDispatch(WithOutputs(tvm_ffi::Map{{Any("device_init_stmt"), ArrayOf({templ})}}));
    EXPECT_EQ(ErrorOf([&] { Dispatch(Func(k.Of({AnyCall()}))); }),
              "ValueError: an initialisation template must hold exactly one "
              "vura.tvm_kernel_replace_point marker, found " +
                  std::to_string(found));
  }
}

TEST_F(TileDispatch, StatementsQueuedForABufferFollowItsDefinition) {
  // The third buffer is never allocated in the function, so a statement queued for it has no place
  // to go.
  Any a = Buffer("A", 16), d = Buffer("D", 16), never = Buffer("N", 16);
  // D gets no storage of its own; its data is declared to be that of A.
  Any alias = tvm_test::Node("vura.DeclBuffer",
                             {{"buffer", d}, {"data", CallOp("vura.buffer_data", {a}, "handle")}});
  // Statements queued after a definition are held in a map from buffer to list, unlike the
  // templates, which are plain lists.
  SetDispatch(WithOutputs(tvm_ffi::Map{
      {Any("post_buffer_def_stmt"),
       Any(tvm_ffi::Map{{a, ArrayOf({Seq({Marker(), Eval(5)})})}, {never, ArrayOf({Eval(6)})}})},
      {Any("host_init_stmt"),
       ArrayOf({Attr(
           "H", Seq({tvm_test::Evaluate(CallOp("vura.buffer_data", {d}, "handle")), Marker()}))})},
  }));
  Any t = Var("t");
  // The call stands last, after both the allocation and the alias, yet what it queues for A must
  // appear earlier, right after alloc_buffer(A). The pass therefore has to place these statements
  // once the calls have been dispatched.
  Any func = Func(Kernel(Seq(
      {ScopeDefStmt(kThreadInCta, {t}, {{I32(32)}}),
       tvm_test::Node("vura.AllocBuffer", {{"buffer", a}, {"annotations", Any(tvm_ffi::Map())}}),
       alias, AnyCall()})));
  // The statement for A follows its allocation, its marker a no-op; the one
  // for a buffer never defined is dropped; the host template's data of D is
  // the data of A, which D aliases.
  EXPECT_EQ(Repr(BodyOf(Dispatch(func))), R"(with attr(0, "H", 0):
  T.evaluate(A_data)
  with attr(vura.IterVar(dom=range(0, 32), var=threadIdx.x, iter_type=1, thread_tag="threadIdx.x", span=None), "thread_extent", 32):
    warp_id_in_cta = vura.tvm_warp_shuffle(uint32(4294967295), floordiv(threadIdx.x, 32), 0, 32, 32)
    t = threadIdx.x
    alloc_buffer(A)
    T.evaluate(5)
    decl_buffer(D, vura.buffer_data(A))
    T.evaluate(1))");
}

// Drives the dispatcher object directly to check what happens when a buffer is replaced by a
// rebuilt one while statements for the old one are still waiting.
TEST_F(TileDispatch, PendingStatementsFollowARebuiltBuffer) {
  passes::tile::TileDispatcher dispatcher(Target("cuda").as<tvm::target::Target>(), "cuda");
  auto a = Buffer("A", 16).as<tvm::vura::BufferVar>();
  auto b = Buffer("B", 16).as<tvm::vura::BufferVar>();
  Any store = tvm_test::Node("vura.BufferStore",
                             {{"buffer", Any(a)}, {"value", I32(1)}, {"indices", tvm_test::Array({I32(0)})}});
  // The key is the buffer whose definition is awaited, and the entry also keeps the buffer its
  // statements were written against.
  dispatcher.pending_buffer_stmts.try_emplace(
      a, passes::tile::PendingBufferStatements{{store.as<tvm::vura::Stmt>()}, a});
  std::vector<tvm::vura::Stmt> out;
  // Looks up the entry under a and emits its statements for b: the store into A[0] comes out as
  // one into B[0].
  dispatcher.append_buffer_statements(a, b, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Repr(Any(out[0])), "B[0] = 1");
  // The entry is gone once emitted, so a second definition cannot emit the statements again.
  EXPECT_TRUE(dispatcher.pending_buffer_stmts.empty());
}

// A condition narrows the lane range when it is a simple bound on the lane. Anything else leaves
// the range as it was, which is still correct because the condition itself stays in the code.
TEST_F(TileDispatch, ConditionsNarrowTheThenBranch) {
  WarpKernel k;
  auto lt = [](Any a, Any b) { return Make<tvm::prim::LT>(a, b); };
  auto ge = [](Any a, Any b) { return Make<tvm::prim::GE>(a, b); };
  auto both = [](Any a, Any b) { return Make<tvm::prim::And>(a, b); };
  Any elect = CallOp("vura.cuda.elect_sync", {});
  struct Case {
    const char* name;
    Any condition;
    std::string intra;
  };
  // lane >= 4 and lane < 8 leaves lanes 4 to 7, so extent 4 at offset 4. 2 * lane < 16 means lane
  // < 8 but is not solved, lane != 3 leaves a gap one range cannot hold, and the contradictory
  // pair would leave no lanes, so these all keep [32, 0]. The filter leaves one lane, whose offset
  // is a selector expression.
  const Case cases[] = {
      {"lane < 16", lt(k.lane, I32(16)), "laneid=[16, 0]"},
      {"16 > lane", Make<tvm::prim::GT>(I32(16), k.lane), "laneid=[16, 0]"},
      {"2 * lane < 16", lt(Make<tvm::prim::Mul>(I32(2), k.lane), I32(16)), "laneid=[32, 0]"},
      {"lane != 3", Make<tvm::prim::NE>(k.lane, I32(3)), "laneid=[32, 0]"},
      {"lane >= 4 and lane < 8", both(ge(k.lane, I32(4)), lt(k.lane, I32(8))), "laneid=[4, 4]"},
      {"lane < 8 and lane >= 8", both(lt(k.lane, I32(8)), ge(k.lane, I32(8))), "laneid=[32, 0]"},
      {"lane mod 2 == 1", Make<tvm::prim::EQ>(Make<tvm::prim::FloorMod>(k.lane, I32(2)), I32(1)),
       "laneid=[32, 0]"},
      {"filter(lane, elect_sync())", CallOp("vura.filter", {k.lane, elect}, "bool"),
       "laneid=[1, vura.selector(lane, vura.cuda.elect_sync())]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each row makes the count of two below hold for that row alone.
    Recorder recorder;
    SetDispatch(recorder.dispatch());
    // Both branches hold a call, so one run records the narrowed context first and the else
    // branch's context second.
    Dispatch(Func(k.Of({If(c.condition, AnyCall(kWarpScope), AnyCall(kWarpScope))})));
    ASSERT_EQ(recorder.told.size(), 2u);
    EXPECT_EQ(recorder.told[0].intra, c.intra);
    EXPECT_EQ(recorder.told[1].intra, "laneid=[32, 0]")
        << "the else branch runs under the outer context";
  }
}

TEST_F(TileDispatch, AFilterBecomesItsPredicate) {
  WarpKernel k;
  Any elect = CallOp("vura.cuda.elect_sync", {});
  Recorder recorder;
  SetDispatch(recorder.dispatch());
  Any lowered =
      Dispatch(Func(k.Of({If(CallOp("vura.filter", {k.lane, elect}, "bool"), AnyCall())})));
  // The filter is a statement about lanes and not something to compute, so its predicate takes its
  // place; the integer result of elect_sync is compared with 0 to give a condition.
  EXPECT_NE(Repr(BodyOf(lowered)).find("if vura.cuda.elect_sync() != 0:"), std::string::npos)
      << Repr(BodyOf(lowered));
  Any three = CallOp("vura.filter", {k.lane, elect, elect}, "bool");
  // The argument count is checked during the same pass: lane, elect and elect again make three,
  // and the whole dispatch fails.
  EXPECT_EQ(ErrorOf([&] { Dispatch(Func(k.Of({If(three, AnyCall())}))); }),
            "ValueError: vura.filter expects exactly two arguments");
}

// A kernel of `ctas` definition (binding, vars, extents) and 64 threads.
Any CtaKernel(int32_t binding, std::vector<Any> vars, std::vector<Any> extents,
              std::vector<Any> body) {
  // The thread definition is needed even in tests about CTAs: a kernel that has scope definitions
  // but no threads is refused.
  std::vector<Any> stmts{ScopeDefStmt(binding, std::move(vars), std::move(extents)),
                         ScopeDefStmt(kThreadInCta, {Var("t")}, {{I32(64)}})};
  stmts.insert(stmts.end(), body.begin(), body.end());
  return Kernel(Seq(std::move(stmts)));
}

TEST_F(TileDispatch, ConditionsOnCtaDimensions) {
  Any b0 = Var("b0"), b1 = Var("b1"), cx = Var("cx"), cy = Var("cy"), p = Var("p");
  auto eq = [](Any a, Any b) { return Make<tvm::prim::EQ>(a, b); };
  struct Case {
    const char* name;
    Any kernel;
    std::string inter;
  };
  // A third number is a step, left out when it is 1. b0 mod 2 == 0 over 4 values keeps 0 and 2,
  // hence [2, 0, 2]. An odd pair index keeps the odd cbx, one value from 1 in steps of 2. Once cx
  // == 1 has left [1, 1], an odd pair index adds nothing, and an even one, which contradicts it,
  // leaves the range unchanged.
  const Case cases[] = {
      {"b0 mod 2 == 0 over a 4 x 2 grid",
       CtaKernel(kCtaInKernel, {b0, b1}, {I32(4), I32(2)},
                 {If(eq(Make<tvm::prim::FloorMod>(b0, I32(2)), I32(0)), AnyCall(kCtaScope))}),
       "bx=[2, 0, 2] by=[2, 0]"},
      {"b1 < 1",
       CtaKernel(kCtaInKernel, {b0, b1}, {I32(4), I32(2)},
                 {If(Make<tvm::prim::LT>(b1, I32(1)), AnyCall(kCtaScope))}),
       "bx=[4, 0] by=[1, 0]"},
      {"the odd CTAs of a pair in a 2 x 2 cluster",
       CtaKernel(kCtaInCluster, {cx, cy}, {I32(2), I32(2)},
                 {ScopeDefStmt(kCtaPairInCluster, {p}, {{I32(2)}}),
                  If(eq(p, I32(1)), AnyCall(kCtaScope))}),
       "cbx=[1, 1, 2] cby=[2, 0]"},
      {"an odd cbx already, then an odd pair index",
       CtaKernel(kCtaInCluster, {cx, cy}, {I32(2), I32(2)},
                 {ScopeDefStmt(kCtaPairInCluster, {p}, {{I32(2)}}),
                  If(eq(cx, I32(1)), If(eq(p, I32(1)), AnyCall(kCtaScope)))}),
       "cbx=[1, 1] cby=[2, 0]"},
      {"an odd cbx already, then an even pair index",
       CtaKernel(kCtaInCluster, {cx, cy}, {I32(2), I32(2)},
                 {ScopeDefStmt(kCtaPairInCluster, {p}, {{I32(2)}}),
                  If(eq(cx, I32(1)), If(eq(p, I32(0)), AnyCall(kCtaScope)))}),
       "cbx=[1, 1] cby=[2, 0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    SetDispatch(recorder.dispatch());
    Dispatch(Func(c.kernel));
    // Each kernel holds one call, under its innermost condition, so the one record shows the
    // effect of all conditions around it.
    ASSERT_EQ(recorder.told.size(), 1u);
    EXPECT_EQ(recorder.told[0].inter, c.inter);
  }
}

TEST_F(TileDispatch, AConditionOnOneDimensionOfThreadsNarrowsNothing) {
  Any tx = Var("tx"), ty = Var("ty");
  Recorder recorder;
  SetDispatch(recorder.dispatch());
  // 32 * 4 = 128 threads still make 4 warps. With threads defined in two dimensions, tx < 16 is
  // not turned into a lane range, so the lanes stay whole.
  Dispatch(Func(Kernel(Seq({ScopeDefStmt(kThreadInCta, {tx, ty}, {{I32(32), I32(4)}}),
                            If(Make<tvm::prim::LT>(tx, I32(16)), AnyCall(kWarpScope))}))));
  ASSERT_EQ(recorder.told.size(), 1u);
  EXPECT_EQ(recorder.told[0].intra, "laneid=[32, 0]");
  // No CTA definition is present, and the context then counts a single CTA.
  EXPECT_EQ(recorder.told[0].inter, "cta_id=[1, 0] warpid=[4, 0]");
}

// Contexts hold constant extents, so a variable one leaves both descriptions empty. The call is
// still dispatched, just without facts about its threads.
TEST_F(TileDispatch, KernelsWithoutAConstantLaunchEnterNoContext) {
  Any n = Var("n");
  struct Case {
    const char* name;
    int32_t binding;
    std::vector<Any> extents;
  };
  // The cluster row mixes a variable with a constant 2: one extent that is not constant is enough
  // to leave the context out.
  const Case cases[] = {
      {"threads", kThreadInCta, {n}},
      {"grid", kCtaInKernel, {n}},
      {"cluster", kCtaInCluster, {n, I32(2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Any> vars;
    // The definition pairs variables with extents by position, so the two lists must have equal
    // length.
    for (size_t i = 0; i < c.extents.size(); ++i) vars.push_back(Var("v"));
    std::vector<Any> stmts{ScopeDefStmt(c.binding, vars, c.extents)};
    // The other rows need threads to be accepted at all. Their 64 is constant, so the extent under
    // test is the sole cause of the empty context.
    if (c.binding != kThreadInCta)
      stmts.push_back(ScopeDefStmt(kThreadInCta, {Var("t")}, {{I32(64)}}));
    stmts.push_back(AnyCall());
    Recorder recorder;
    SetDispatch(recorder.dispatch());
    Dispatch(Func(Kernel(Seq(std::move(stmts)))));
    ASSERT_EQ(recorder.told.size(), 1u);
    EXPECT_EQ(recorder.told[0].inter, "");
    EXPECT_EQ(recorder.told[0].intra, "");
  }
}

// The inner kernel brings a launch of its own, which must hold for the calls inside it and no
// longer.
TEST_F(TileDispatch, ANestedKernelKeepsItsEntryAndLeavesTheOuterLaunchFacts) {
  WarpKernel k;
  Any t2 = Var("t2");
  Any nested = Kernel(Seq({ScopeDefStmt(kThreadInCta, {t2}, {{I32(64)}}), AnyCall(kCtaScope)}));
  Recorder recorder;
  SetDispatch(recorder.dispatch());
  // The nested kernel comes first and the outer call after it, so the second record shows whether
  // the outer facts come back.
  Any lowered = Dispatch(Func(k.Of({nested, AnyCall(kCtaScope)})));
  ASSERT_EQ(recorder.told.size(), 2u);
  // The nested kernel defines no CTAs, so blockIdx.x is missing from its launch; 64 threads make 2
  // warps here, against 128 / 32 = 4 outside.
  EXPECT_EQ(recorder.told[0].launch, "threadIdx.x warp_id_in_cta");
  EXPECT_EQ(recorder.told[0].intra, "laneid=[32, 0] warpid=[2, 0]");
  EXPECT_EQ(recorder.told[1].launch, "blockIdx.x threadIdx.x warp_id_in_cta");
  EXPECT_EQ(recorder.told[1].intra, "laneid=[32, 0] warpid=[4, 0]");
  const std::string text = Repr(BodyOf(lowered));
  // The inner entry attribute stays in place as an ordinary statement; launch attributes replace
  // the entry of the outer kernel.
  EXPECT_NE(text.find(R"(with attr(0, "vura.device_entry", 0):)"), std::string::npos) << text;
  EXPECT_EQ(text.find("t2 ="), std::string::npos)
      << "the nested kernel's variables are not bound outside";
  EXPECT_NE(text.find("vura.ScopeIdDefStmt"), std::string::npos) << "its definition stays with it";
}

TEST_F(TileDispatch, RangesOfLoopsAndBindingsReachTheDispatcher) {
  Any i = Var("i"), x = Var("x"), a = Var("a"), t = Var("t");
  Recorder recorder;
  SetDispatch(recorder.dispatch());
  Any outside =
      Seq({For(i, I32(4), I32(8), AnyCall()),
           tvm_test::Node("vura.Bind", {{"var", x}, {"value", Make<tvm::prim::Add>(a, I32(1))}}),
           AnyCall()});
  Any kernel = Kernel(Seq({ScopeDefStmt(kThreadInCta, {t}, {{I32(32)}}), AnyCall()}));
  // The order of the four records follows the statements: the call in the loop, the one after the
  // binding, the one in the kernel, and the one after it.
  Dispatch(Func(Seq({outside, kernel, AnyCall()})));
  ASSERT_EQ(recorder.told.size(), 4u);
  EXPECT_EQ(recorder.told[0].ranges, "i=range(4, 8)");
  EXPECT_EQ(recorder.told[0].inter + recorder.told[0].intra + recorder.told[0].launch, "")
      << "outside every kernel, before the first";
  // A range reads as start and extent, so the single value a + 1 has extent 1. The range of i is
  // still reported after its loop has ended.
  EXPECT_EQ(recorder.told[1].ranges, "i=range(4, 8) x=range(a + 1, 1)");
  // The launch variables outlast the kernel, while the two contexts end with it, as the next check
  // shows.
  EXPECT_EQ(recorder.told[3].launch, "threadIdx.x warp_id_in_cta") << "the last kernel entered";
  EXPECT_EQ(recorder.told[3].inter + recorder.told[3].intra, "");
}

// The thread tags of the launch attributes, outermost first.
std::string LaunchOrder(const std::string& text) {
  std::string tags;
  const std::string opening = "thread_tag=\"";
  // Searching on from at + 1 cannot find the same match again, and the loop ends when no further
  // tag is found.
  for (size_t at = text.find(opening); at != std::string::npos; at = text.find(opening, at + 1)) {
    // Starts just past the opening quote and cuts at the closing one, so thread_tag="blockIdx.x"
    // gives blockIdx.x.
    const size_t start = at + opening.size();
    tags += (tags.empty() ? "" : " ") + text.substr(start, text.find('"', start) - start);
  }
  return tags;
}

// The order of the attributes is fixed by the pass and not by the definitions: the cluster is
// defined last here, yet its attributes come first.
TEST_F(TileDispatch, LaunchAttributesInTheirFixedOrder) {
  auto kernel = [](bool cluster) {
    std::vector<Any> stmts{
        ScopeDefStmt(kCtaInKernel, {Var("bx"), Var("by"), Var("bz")}, {{I32(4), I32(2), I32(2)}}),
        ScopeDefStmt(kThreadInCta, {Var("tx"), Var("ty"), Var("tz")}, {{I32(32), I32(2), I32(2)}})};
    if (cluster) {
      // The second list of extents supplies the preferred cluster sizes. Dimensions of extent 1
      // still get their attributes.
      stmts.push_back(ScopeDefStmt(kCtaInCluster, {Var("cx"), Var("cy"), Var("cz")},
                                   {{I32(2), I32(1), I32(1)}}, {{I32(4), I32(1), I32(1)}}));
    }
    return Func(Kernel(Seq(std::move(stmts))));
  };
  EXPECT_EQ(LaunchOrder(Repr(BodyOf(Dispatch(kernel(false))))),
            "blockIdx.x threadIdx.x blockIdx.y blockIdx.z threadIdx.y threadIdx.z");
  // With a cluster, blockIdx.z moves up to second place, among the cluster attributes, while
  // blockIdx.x and blockIdx.y stay with the threads.
  EXPECT_EQ(LaunchOrder(Repr(BodyOf(Dispatch(kernel(true))))),
            "clusterCtaIdx.x blockIdx.z clusterCtaIdx.y clusterCtaIdx.z preferredClusterCtaIdx.x "
            "preferredClusterCtaIdx.y preferredClusterCtaIdx.z blockIdx.x threadIdx.x blockIdx.y "
            "threadIdx.y threadIdx.z");
}

// A flat definition of the CTA's threads beside one in several dimensions
// runs over the linear thread index; dimensions of the constant extent 1
// add nothing to it.
TEST_F(TileDispatch, AFlatThreadDefinitionBesideOneInSeveralDimensions) {
  struct Case {
    const char* name;
    std::vector<Any> extents;
    std::string flat;
  };
  // The factor for z is 32 * 2 = 64, so thread (1, 1, 1) has index 1 + 32 + 64 = 97 of 128. In the
  // second row y has the one value 0, and its term is dropped.
  const Case cases[] = {
      {"three dimensions", {I32(32), I32(2), I32(2)},
       " t = (threadIdx.x + (threadIdx.y * 32)) + (threadIdx.z * 64)\n"},
      {"rows of one", {I32(128), I32(1)}, " t = threadIdx.x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Any> vars;
    for (size_t i = 0; i < c.extents.size(); ++i) vars.push_back(Var("d" + std::to_string(i)));
    Any t = Var("t");
    // The flat definition comes first, so its binding must depend on a definition that follows it.
    const std::string text = Repr(BodyOf(Dispatch(Func(Kernel(Seq({ScopeDefStmt(kThreadInCta, {t}, {{I32(128)}}),
                                                                 ScopeDefStmt(kThreadInCta, vars, {c.extents}),
                                                                 Eval(1)}))))));
    // The space before t and the line end after the expression make this match a whole binding: a
    // sum that merely begins with threadIdx.x would not pass.
    EXPECT_NE(text.find(c.flat), std::string::npos) << text;
  }
}

TEST_F(TileDispatch, BindingsOfOtherTypesAndOfImplementationDefinitions) {
  Any t = Var("t", "int64"), w = Var("w");
  SetDispatch([w](const Any&, const Any&) {
    // The implementation brings a definition of its own, which the pass must resolve like those of
    // the kernel: w becomes warp_id_in_cta.
    return Implementation(Seq({ScopeDefStmt(kWarpInCta, {w}, {{I32(4)}}), Eval(1)}));
  });
  Any lowered =
      Dispatch(Func(Kernel(Seq({ScopeDefStmt(kThreadInCta, {t}, {{I32(128)}}), AnyCall()}))));
  // The variable t is 64 bits wide, so its binding casts the thread index; w has the default type
  // and needs no cast.
  EXPECT_EQ(Repr(BodyOf(lowered)),
            R"(with attr(vura.IterVar(dom=range(0, 128), var=threadIdx.x, iter_type=1, thread_tag="threadIdx.x", span=None), "thread_extent", 128):
  warp_id_in_cta = vura.tvm_warp_shuffle(uint32(4294967295), floordiv(threadIdx.x, 32), 0, 32, 32)
  t = cast(int64, threadIdx.x)
  w = warp_id_in_cta
  T.evaluate(1))");
}

TEST_F(TileDispatch, TheDispatchStateCarriesFromCallToCall) {
  std::vector<std::string> seen;
  // The list is captured by reference, so it must outlive the dispatch; it also serves as the call
  // counter.
  SetDispatch([&seen](const Any&, const Any& context) {
    auto state = context.as<tvm::vura::DispatchContext>()->carried;
    // The state is read before it is replaced below, so each entry shows what the previous call
    // left and the first shows an empty map.
    seen.push_back(Repr(Any(state)));
    // The size is taken after the push, so the first call stores 1 and the second call sees it.
    tvm_ffi::Map next{{Any("calls"), Any(static_cast<int64_t>(seen.size()))}};
    CallGlobal("testhost.SetField", {context, Any("carried"), Any(next)});
    return Implementation(Eval(1));
  });
  Dispatch(Func(Seq({AnyCall(), AnyCall(), AnyCall()})));
  EXPECT_EQ(seen, (std::vector<std::string>{"{}", R"({"calls": 1})", R"({"calls": 2})"}));
}

TEST_F(TileDispatch, ADeepConditionOnASmallStack) {
  WarpKernel k;
  Any flag = Var("flag", "bool");
  Any condition = flag;
  // Each step nests the previous condition as the left operand, giving a chain 10000 levels deep.
  // A walk that recursed once per level could exhaust a small stack.
  for (int i = 0; i < 10000; ++i) {
    condition = tvm_test::Node(
        "prim.And", {{"ty", tvm_test::PrimType("bool")}, {"lhs", condition}, {"rhs", flag}});
  }
  Recorder recorder;
  SetDispatch(recorder.dispatch());
  Any func = Func(k.Of({If(condition, AnyCall())}));
  // The function is built on the normal stack, and just the dispatch runs on the small one, so the
  // limit applies to the pass alone.
  test_support::OnThread(test_support::kSmallStack, [&] { Dispatch(func); });
  ASSERT_EQ(recorder.told.size(), 1u);
  // A plain flag says nothing about lanes, so the range stays whole however deep the condition is.
  EXPECT_EQ(recorder.told[0].intra, "laneid=[32, 0]");
}

TEST_F(TileDispatch, AFunctionWithoutTileCallsKeepsItsStatements) {
  // The nested sequence is flattened and the evaluation of 0, which does nothing, is dropped.
  Any body = Seq({Seq({Eval(1), Eval(0)}), Eval(2)});
  EXPECT_EQ(Repr(BodyOf(Dispatch(Func(body)))), "T.evaluate(1)\nT.evaluate(2)");
  Any flat = Seq({Eval(1), Eval(2)});
  // A sequence that is already flat comes back as the very same object, so a function with nothing
  // to lower keeps its body without a copy.
  EXPECT_EQ(BodyOf(Dispatch(Func(flat))).object(), flat.object());
}

}  // namespace
}  // namespace tile_dispatch_test
