// Warp-memory lowering: the local buffer of a warp allocation, local loads
// and shuffled ones, the warp calls, several allocations, the functions left
// alone, and the refusals of warp geometry the pass cannot lower.
#include "passes/storage/lower_warp_memory.h"

#include <gtest/gtest.h>

#include <string>

#include "host_values.h"
#include "storage_fixtures.h"
#include "tvm/vura/prim_func.h"

namespace lower_warp_memory_test {
namespace {

using namespace storage_test;  // NOLINT: the storage tests' vocabulary
using tvm::vura::stmt::PrimFunc;

class LowerWarpMemory : public StorageTest {};

// Calls the pass on the function directly, without a pass object, so an error it raises reaches
// ErrorOf in the caller as it is. The result goes back into Any because At, Item and Repr, with
// which the tests read results, are used on Any values.
Any Lower(const Any& func) {
  return Any(passes::storage::lower_warp_memory_prim_func(func.as<PrimFunc>()));
}

Any F32(double value) { return tvm_test::FloatImm("float32", value); }

// A kernel of one warp: `t` is threadIdx.x over `extent` lanes, `w` a warp
// buffer, `out` a global buffer to read into.
struct WarpKernel {
  // Both variables belong to the kernel object, so all statements built from one WarpKernel agree
  // on them. A test that wants a second threadIdx.x variable has to make its own, as u does
  // further down.
  Any t = Var("t"), i = Var("i");
  // 64 values over the 32 lanes that Of launches by default make two per lane, hence the local W
  // of extent 2 in the expected results.
  Any w = Buffer("W", {I32(64)}, {.scope = "warp"});
  Any out = Buffer("B", {I32(64)});
  // `alloc w; thread_extent(t, extent) { body }`
  Any Of(std::vector<Any> body, int64_t extent = 32) const {
    // The allocation comes first because the pass looks for threadIdx.x and for stores in what
    // follows it. The tests index into this shape: statement 0 is the allocation, statement 1 the
    // thread extent whose body holds the lowered code. The same extent goes to the IterVar and to
    // the attribute's value; a refusal case below builds the statement by hand to make the two
    // differ.
    return Seq({Alloc(w), ThreadExtent(IterVar(t, "threadIdx.x", extent), I32(extent),
                                       Seq(std::move(body)))});
  }
  // Flat index of lane `offset` in row i. With i = 1 and offset 5 it is 37, which belongs to lane
  // 5 (37 mod 32) as that lane's element 1 (37 / 32).
  Any At32(const Any& offset) const { return Add(Mul(i, I32(32)), offset); }
  // Writes elements 0 to 63, each from one lane. The pass learns from the coefficient of t in a
  // store index, here 1, how many consecutive elements a lane owns, and refuses a buffer for which
  // it finds none. Bodies that are about something else therefore still include this fill.
  Any Fill() const { return For(i, I32(0), I32(2), Store(w, F32(1.0), {At32(t)})); }
  // The qualified call is needed because this member hides the helper of the same name. `out` is
  // the sole parameter: w is introduced by its allocation and t by the thread extent.
  Any Func(const Any& body, std::string_view target = "cuda") const {
    return storage_test::Func({out}, body, Target(target));
  }
};

TEST_F(LowerWarpMemory, EachLaneKeepsItsElementsAndReadsOthersThroughShuffles) {
  WarpKernel k;
  // The two loads differ in whose element they read. i * 32 + t is the reading lane's own, so a
  // plain local W[i] is enough; i * 32 + 5 is held by lane 5, so the value has to be shuffled over
  // from there. The local index is i in both.
  Any body =
      k.Of({k.Fill(), For(k.i, I32(0), I32(2),
                          Seq({Store(k.out, Load(k.w, {k.At32(k.t)}), {k.At32(k.t)}),
                               Store(k.out, Load(k.w, {k.At32(I32(5))}), {k.At32(I32(5))})}))});
  Any func = k.Func(body);
  Any out = Lower(func);
  Any lowered = At(out, "body");
  Any local = At(Item(At(lowered, "stmts"), 0), "buffer");
  EXPECT_EQ(TypeOf(local), "Buffer((2), float32, \"local\")");
  EXPECT_EQ(At(local, "name").as<tvm_ffi::String>().str(), "W");
  // B is a global buffer, so its flat indices must survive untouched while those of W shrink to
  // the row. The shuffle takes the active-lane mask, the value each lane holds locally, and then
  // the lane to read from, 5.
  EXPECT_EQ(
      Repr(At(Item(At(lowered, "stmts"), 1), "body")),
      "for i in range(2):\n"
      "  W[i] = float32(1.0)\n"
      "for i in range(2):\n"
      "  B[(i * 32) + t] = W[i]\n"
      "  B[(i * 32) + 5] = vura.tvm_warp_shuffle(vura.tvm_warp_activemask(), W[i], 5, 32, 32)");
  // Goes down to the shuffle itself: second loop, second store, its value. The printed form shows
  // no types, so the mask's uint32 and the result's float32 have to be checked on the nodes.
  Any second_loop = Item(At(At(Item(At(lowered, "stmts"), 1), "body"), "stmts"), 1);
  Any shuffle = At(Item(At(At(second_loop, "body"), "stmts"), 1), "value");
  EXPECT_EQ(Repr(At(Item(At(shuffle, "args"), 0), "ty")), "uint32");
  EXPECT_EQ(Repr(At(shuffle, "ty")), "float32");
  // The pass object gives the same function.
  Any pass = Any(passes::storage::lower_warp_memory_pass());
  EXPECT_EQ(Repr(RunPass(pass, func)), Repr(out));
}

TEST_F(LowerWarpMemory, GroupsOfVectorElements) {
  // 16 four-lane elements (64 values), lanes owning 2 consecutive ones as a
  // matrix fill says: one group, two local elements per lane.
  Any t = Var("t");
  Any w = Buffer("W", {I32(16)}, {.dtype = "float32x4", .scope = "warp"});
  Any out = Buffer("B", {I32(64)}, {.dtype = "float32x4"});
  // W is filled by a call here and no store gives it an index, so the coefficient has to come from
  // the call's first argument, 2.
  Any body = Seq({Alloc(w), ThreadExtent(IterVar(t, "threadIdx.x", 32), I32(32),
                                         Seq({Eval(CallOp("vura.mma_fill", {I32(2), w, I32(0)})),
                                              Store(out, Load(w, {I32(3)}, "float32x4"), {t})}))});
  Any lowered = At(Lower(Func({out}, body, Target("cuda"))), "body");
  EXPECT_EQ(TypeOf(At(Item(At(lowered, "stmts"), 0), "buffer")),
            "Buffer((2), float32x4, \"local\")");
  // The coefficient splits element 3 into an owner and a place: 3 / 2 = 1 is the lane, 3 mod 2 = 1
  // the slot within it, hence W[1] shuffled from lane 1.
  EXPECT_EQ(Repr(At(Item(At(lowered, "stmts"), 1), "body")),
            "vura.mma_fill(2, W, 0)\n"
            "B[t] = vura.tvm_warp_shuffle(vura.tvm_warp_activemask(), W[1], 1, 32, 32)");
}

TEST_F(LowerWarpMemory, WarpCallsTakeTheLocalBufferAndItsOffsets) {
  WarpKernel k;
  Any data = CallOp("vura.buffer_data", {k.w}, "int64");
  // mma(c..., a @ 6, a offset, b @ 8, b offset, acc @ 10, acc offset)
  std::vector<Any> mma_args;
  for (int64_t a = 0; a < 6; ++a) mma_args.push_back(I32(a));
  // A load nested in one of the plain arguments must be lowered as well: W[t] becomes W[0].
  mma_args[0] = Load(k.w, {k.t});
  // The three pairs land at positions 6 to 11. The middle one passes buffer_data(W) in place of W,
  // so both spellings of the operand are covered. Flat offset t + 32 is the lane's own element in
  // row 1, which makes the local offset 1.
  for (const Any& buffer : {k.w, data, k.w}) {
    mma_args.push_back(buffer);
    mma_args.push_back(Add(k.t, I32(32)));
  }
  // The fill's count of 1 supplies the coefficient that splits the offsets. The last mma call has
  // two arguments and names no warp buffer, so it must come back as it was, although positions 6
  // to 11 do not exist in it.
  Any body = k.Of({Eval(CallOp("vura.mma_fill", {I32(1), data, I32(0)})),
                   Eval(CallOp("vura.ptx_legacy.mma", mma_args)),
                   Eval(CallOp("vura.ptx_legacy.mma", {I32(0), k.out}))});
  Any stmts = At(At(Lower(k.Func(body)), "body"), "stmts");
  Any lowered = At(Item(stmts, 1), "body");
  EXPECT_EQ(Repr(lowered),
            "vura.mma_fill(1, vura.buffer_data(W), 0)\n"
            "vura.ptx_legacy.mma(W[0], 1, 2, 3, 4, 5, W, 1, vura.buffer_data(W), 1, W, 1)\n"
            "vura.ptx_legacy.mma(0, B)");
  // The warp buffer and the local one both print as W, so the text above cannot tell them apart.
  // Identity shows that the operand refers to the variable the allocation now declares, and the
  // pointer type must have followed it to local scope.
  Any local = At(Item(stmts, 0), "buffer");
  Any fill_data = Item(At(At(Item(At(lowered, "stmts"), 0), "value"), "args"), 1);
  EXPECT_TRUE(Same(Item(At(fill_data, "args"), 0), local));
  EXPECT_EQ(Repr(At(At(fill_data, "ty"), "storage_scope")), "\"local\"");
}

TEST_F(LowerWarpMemory, EveryWarpAllocationIsLowered) {
  WarpKernel k;
  // 32 elements over 32 lanes leave one per lane, so V[t] becomes V[0].
  Any v = Buffer("V", {I32(32)}, {.scope = "warp"});
  // Both allocations are followed by the same thread extent. The store to V reads W in its value,
  // so one statement needs the rewrite for both buffers. The load V[0] names lane 0's element, so
  // it needs a shuffle even though its local index is 0 as well.
  Any body = Seq({Alloc(k.w), Alloc(v),
                  ThreadExtent(IterVar(k.t, "threadIdx.x", 32), I32(32),
                               Seq({k.Fill(), Store(v, Load(k.w, {k.t}), {k.t}),
                                    Store(k.out, Load(v, {I32(0)}), {k.t})}))});
  Any lowered = At(Lower(k.Func(body)), "body");
  EXPECT_EQ(Repr(lowered),
            "alloc_buffer(W)\n"
            "alloc_buffer(V)\n"
            "with attr(vura.IterVar(dom=range(0, 32), var=t, iter_type=1, "
            "thread_tag=\"threadIdx.x\", span=None), "
            "\"thread_extent\", 32):\n"
            "  for i in range(2):\n"
            "    W[i] = float32(1.0)\n"
            "  V[0] = W[0]\n"
            "  B[t] = vura.tvm_warp_shuffle(vura.tvm_warp_activemask(), V[0], 0, 32, 32)");
  // An allocation prints the buffer's name alone, so the scope is looked up in the buffer's type.
  for (int64_t s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(Repr(At(At(Item(At(lowered, "stmts"), s), "buffer"), "ty")).find("warp"),
              std::string::npos);
  }
}

// Allocations spread over one sequence: each buffer's scope is what follows
// it, so its lanes and coefficient come from there alone, and an access
// before a buffer's allocation is not rewritten for it.
TEST_F(LowerWarpMemory, EachAllocationOfASequenceReadsTheStatementsAfterIt) {
  WarpKernel k;
  Any v = Buffer("V", {I32(32)}, {.scope = "warp"}), u = Var("u");
  // Several thread extents may follow one allocation as long as they use the same variable, which
  // is why the accepted body launches over u both times.
  auto launch = [&](const Any& var, std::vector<Any> body) {
    return ThreadExtent(IterVar(var, "threadIdx.x", 32), I32(32), Seq(std::move(body)));
  };
  // V is filled at 2u before V's allocation (where it is no warp buffer
  // yet) and at t after it.
  Any spread = Seq({Alloc(k.w), launch(u, {Store(v, F32(2.0), {Mul(u, I32(2))})}), Alloc(v),
                    launch(u, {Store(k.w, F32(1.0), {u}), Store(v, F32(1.0), {u}),
                               Store(k.out, Add(Load(k.w, {I32(3)}), Load(v, {I32(7)})), {u})})});
  // Had V[u * 2] been counted for V, its coefficient 2 would clash with the 1 of V[u] and the
  // function would be refused. With coefficient 1 for both buffers, element 3 of W belongs to lane
  // 3 and element 7 of V to lane 7, each at local index 0.
  EXPECT_EQ(Repr(At(Lower(k.Func(spread)), "body")),
            "alloc_buffer(W)\n"
            "with attr(vura.IterVar(dom=range(0, 32), var=u, iter_type=1, "
            "thread_tag=\"threadIdx.x\", span=None), \"thread_extent\", 32):\n"
            "  V[u * 2] = float32(2.0)\n"
            "alloc_buffer(V)\n"
            "with attr(vura.IterVar(dom=range(0, 32), var=u, iter_type=1, "
            "thread_tag=\"threadIdx.x\", span=None), \"thread_extent\", 32):\n"
            "  W[0] = float32(1.0)\n"
            "  V[0] = float32(1.0)\n"
            "  B[u] = vura.tvm_warp_shuffle(vura.tvm_warp_activemask(), W[0], 3, 32, 32) + "
            "vura.tvm_warp_shuffle(vura.tvm_warp_activemask(), V[0], 7, 32, 32)");

  // A contradiction after the second allocation refuses the first too; one
  // before it refuses the first alone.
  struct Case {
    const char* name;
    Any body;
  };
  // In both cases W is followed by t and u, in one order or the other, and that is the
  // contradiction. V is followed by a single variable, u in the first case and t in the second, so
  // V would give no reason to refuse.
  const Case cases[] = {
      {"a second variable after both", Seq({Alloc(k.w), launch(k.t, {k.Fill()}), Alloc(v),
                                            launch(u, {Store(v, F32(1.0), {u})})})},
      {"a second variable between them", Seq({Alloc(k.w), launch(u, {Eval(I32(0))}), Alloc(v),
                                              launch(k.t, {k.Fill(), Store(v, F32(1.0), {k.t})})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { Lower(k.Func(c.body)); }),
              "ValueError: multiple threadIdx.x variables occur in one warp-memory scope");
  }
}

TEST_F(LowerWarpMemory, AStrayDeclarationOfTheWarpBufferTakesTheLocalScope) {
  WarpKernel k;
  Any decl = Decl(k.w, Var("p", "int64"));
  Any lowered = At(Lower(k.Func(k.Of({k.Fill(), decl}))), "body");
  Any local = At(Item(At(lowered, "stmts"), 0), "buffer");
  Any declared = At(Item(At(At(Item(At(lowered, "stmts"), 1), "body"), "stmts"), 1), "buffer");
  // The declaration ends up with a third variable, neither the warp buffer nor the allocation's
  // local one. It keeps its name and its extent of 64, where the allocation shrinks to 2, and
  // changes its scope alone.
  EXPECT_FALSE(Same(declared, k.w));
  EXPECT_FALSE(Same(declared, local));
  EXPECT_EQ(At(declared, "name").as<tvm_ffi::String>().str(), "W");
  EXPECT_EQ(TypeOf(declared), "Buffer((64), float32, \"local\")");
}

TEST_F(LowerWarpMemory, FunctionsLeftAsTheyAre) {
  WarpKernel k;
  // This body does hold a warp allocation, so it is the target that decides here. The check asks
  // for the very same function object, not for an equal copy.
  Any body = k.Of({k.Fill()});
  for (std::string_view target : {"llvm", "cuda -thread_warp_size=1"}) {
    SCOPED_TRACE(target);
    Any func = k.Func(body, target);
    EXPECT_TRUE(Same(Lower(func), func));
  }
  // Without warp buffers the bounds are bound all the same, and the body
  // statements come back as they were.
  Any plain = k.Func(Seq({Eval(I32(1)), Eval(I32(2))}));
  Any out = Lower(plain);
  EXPECT_FALSE(Same(out, plain));
  EXPECT_TRUE(Same(At(out, "body"), At(plain, "body")));
}

TEST_F(LowerWarpMemory, Refusals) {
  WarpKernel k;
  Any u = Var("u"), n = Var("n");
  auto store_at = [&](const Any& index) { return Store(k.w, F32(1.0), {index}); };
  // Allocates the given buffer, while the bodies passed in still fill W. The expected errors are
  // about the buffer's size, not about a store that cannot be found, so they also fix that the
  // size is examined before the coefficient.
  auto with_buffer = [&](const Any& buffer, std::vector<Any> body) {
    return Seq({Alloc(buffer),
                ThreadExtent(IterVar(k.t, "threadIdx.x", 32), I32(32), Seq(std::move(body)))});
  };
  struct Case {
    const char* name;
    Any func;
    std::string error;
  };
  // The cases run from the target and its warp size through the lane count, the buffer's size and
  // the store indices to uses of the buffer that are no plain access. 2147483648 is one more than
  // the largest 32-bit signed value; 24 and 64 do not divide 32; 7 - t has coefficient -1. A
  // matrix store does not count as a source for the coefficient, and without its offset argument
  // it is treated like a bare use of the buffer.
  const Case cases[] = {
      {"no target", storage_test::Func({}, k.Of({k.Fill()})),
       "ValueError: LowerWarpMemory requires the target attribute"},
      {"a warp size beyond 32 bits", k.Func(k.Of({k.Fill()}), "cuda -thread_warp_size=2147483648"),
       "ValueError: warp size exceeds i32"},
      {"a negative warp size", k.Func(k.Of({k.Fill()}), "cuda -thread_warp_size=-32"),
       "ValueError: threadIdx.x extent must be a positive factor of the target warp size"},
      {"64 lanes", k.Func(k.Of({k.Fill()}, 64)),
       "ValueError: threadIdx.x extent must be a positive factor of the target warp size"},
      {"24 lanes", k.Func(k.Of({k.Fill()}, 24)),
       "ValueError: threadIdx.x extent must be a positive factor of the target warp size"},
      {"an extent beyond 32 bits",
       k.Func(Seq({Alloc(k.w), ThreadExtent(IterVar(k.t, "threadIdx.x", 32),
                                            Int("int64", int64_t{1} << 31), k.Fill())})),
       "ValueError: thread extent exceeds i32"},
      {"an untagged thread extent",
       k.Func(Seq({Alloc(k.w), ThreadExtent(IterVar(u, "", 32), I32(32), k.Fill())})),
       "ValueError: thread extent requires a tagged IterVar"},
      {"two threadIdx.x variables",
       k.Func(k.Of({ThreadExtent(IterVar(u, "threadIdx.x", 32), I32(32), k.Fill())})),
       "ValueError: multiple threadIdx.x variables occur in one warp-memory scope"},
      {"no threadIdx.x after the allocation", k.Func(Seq({Eval(I32(1)), Alloc(k.w)})),
       "ValueError: cannot find threadIdx.x within warp-memory scope"},
      {"a symbolic size", k.Func(with_buffer(Buffer("S", {n}, {.scope = "warp"}), {k.Fill()})),
       "ValueError: expected a constant integer expression"},
      {"no elements", k.Func(with_buffer(Buffer("Z", {I32(0)}, {.scope = "warp"}), {k.Fill()})),
       "ValueError: warp memory requires a positive constant allocation size"},
      {"a scalable element",
       k.Func(with_buffer(Buffer("S", {I32(4)}, {.dtype = "float32xvscalex4", .scope = "warp"}),
                          {k.Fill()})),
       "ValueError: scalable vector has no fixed lane count"},
      {"two coefficients",
       k.Func(k.Of({store_at(Mul(k.t, I32(2))), Eval(CallOp("vura.mma_fill", {I32(1), k.w}))})),
       "ValueError: warp memory has inconsistent threadIdx.x store coefficients"},
      {"a square", k.Func(k.Of({store_at(Mul(k.t, k.t))})),
       "ValueError: warp-memory store index is not linear in threadIdx.x"},
      {"a falling index", k.Func(k.Of({store_at(Bin("prim.Sub", I32(7), k.t))})),
       "ValueError: warp-memory store index requires a positive threadIdx.x coefficient"},
      {"only matrix stores",
       k.Func(k.Of({Eval(CallOp("vura.mma_store", {I32(0), I32(0), I32(0), k.w, I32(0)}))})),
       "ValueError: could not infer a positive warp-index coefficient from a warp-memory store"},
      {"a vector store of stride 2",
       k.Func(k.Of({Store(k.w, Load(k.out, {Ramp(k.t, 1, 4)}, "float32x4"), {Ramp(k.t, 2, 4)})})),
       "ValueError: vector warp store requires unit stride"},
      {"a vector store at a broadcast",
       k.Func(k.Of({Store(k.w, Load(k.out, {Ramp(k.t, 1, 4)}, "float32x4"),
                          {tvm_test::Node("prim.Broadcast", {{"ty", tvm_test::PrimType("int32x4")},
                                                             {"value", k.t},
                                                             {"lanes", I32(4)}})})})),
       "ValueError: vector warp store requires a contiguous ramp index"},
      {"a two-index store", k.Func(k.Of({Store(k.w, F32(1.0), {k.t, I32(0)})})),
       "ValueError: warp memory requires a flat one-dimensional buffer access"},
      {"a two-index load", k.Func(k.Of({k.Fill(), Eval(Load(k.w, {k.t, I32(0)}))})),
       "ValueError: warp memory requires a flat buffer load"},
      {"a matrix store without its offset",
       k.Func(k.Of({k.Fill(), Eval(CallOp("vura.mma_store", {I32(0), I32(0), I32(0), k.w}))})),
       "ValueError: warp buffer address cannot be accessed directly"},
      {"the buffer itself in another call",
       k.Func(k.Of({k.Fill(), Eval(CallOp("vura.address_of", {k.w}))})),
       "ValueError: warp buffer address cannot be accessed directly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The functions were built with the table, so ErrorOf covers the pass alone; an error while
    // building one would end the test instead.
    EXPECT_EQ(ErrorOf([&] { Lower(c.func); }), c.error);
  }
}

}  // namespace
}  // namespace lower_warp_memory_test
