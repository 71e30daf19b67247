// The layout clean-up: buffers flattened by their layouts (parameters,
// allocations, declarations and aliases), the offsets of their accesses,
// Trainium targets and layouts, "vura.buffer_offset" calls, and its
// refusals.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ir_values.h"
#include "passes/tile/buffer_offset_removal.h"
#include "passes/tile/lower_vura_cleanup.h"
#include "tile_fixtures.h"
#include "tvm/ir/arrays.h"
#include "tvm/prim/binary.h"

namespace lower_vura_cleanup_test {
namespace {

using namespace tile_test;  // NOLINT: the tile tests' vocabulary
using frame_test::ElementOf;
using frame_test::FieldOf;
using frame_test::Same;
using tvm_lib::Iter;
using tvm_lib::Tile;
using tvm_test::CallGlobal;

class Cleanup : public TileDispatchTest {
 protected:
  void SetUp() override {
    // Axes are unique instances the host keeps once made, and its layout
    // arithmetic keeps a node once it has applied a layout.
    for (const char* axis : {"Bank", "P", "F", "TLane", "TCol"}) {
      // "Bank", "P" and "F" are used by the Trainium test, "TLane" and "TCol" by the refusal of an
      // access with two coordinates.
      CallGlobal("vura.AxisGet", {Any(axis)});
    }
    // Applying a two-element layout to coordinate 0 is enough to run the host's layout arithmetic
    // once; the result itself is not used.
    tvm_lib::Tile({tvm_lib::Iter(2, 1, "m")})
        .apply_with_shape(tvm::ir::typed_array(std::vector{tvm::ir::PrimExpr::unchecked(tvm_lib::I("int32", 0))}),
                          tvm::ir::typed_array(std::vector{tvm::ir::PrimExpr::unchecked(tvm_lib::I("int32", 2))}));
    // The base set-up comes last, so the objects made above already exist when it runs. Otherwise
    // they would first appear in the middle of a test.
    TileDispatchTest::SetUp();
  }
};

// Takes and returns Any, so that the tests can read the result by field name and compare its parts
// by identity.
Any Clean(const Any& func) {
  return Any(passes::tile::lower_vura_cleanup_prim_func(func.as<tvm::vura::stmt::PrimFunc>()));
}

// Shape, strides, layout and element offset belong to the buffer's type and not to the variable,
// so the lookup goes through "ty". A buffer for which one of them changes therefore shows up as a
// new variable in these tests.
Any TypeField(const Any& buffer, std::string_view field) { return FieldOf(FieldOf(buffer, "ty"), field); }
// The body has to be a sequence. Positions in it count the declarations that the pass puts in
// front, so they are shifted against the input's statements.
Any Stmts(const Any& func) { return FieldOf(BodyOf(func), "stmts"); }

// A(4, 8) and B(16) with tile layouts, C(4, 4) and D(4) without.
struct FourBuffers {
  // Extent 4 with stride 8 and extent 8 with stride 1 add up on "m", so element (i, j) lies at i *
  // 8 + j; (2, 3), for example, is at 19.
  Any a = LayoutBuffer("A", {4, 8}, Tile({Iter(4, 8, "m"), Iter(8, 1, "m")}));
  Any b = LayoutBuffer("B", {16}, Tile({Iter(16, 1, "m")}));
  Any c = LayoutBuffer("C", {4, 4}, tvm_ffi::ObjectRef());
  Any d = LayoutBuffer("D", {4}, tvm_ffi::ObjectRef());
  Any i = Var("i"), j = Var("j");
  Any d_store = Store(d, I32(4), {i});
  // The order of the parameters fixes the positions 0 to 3 at which the test looks them up.
  Any func = Func(Seq({Store(a, Load(b, {i}), {i, j}), Store(c, I32(1), {i, j}), d_store}),
                  Target("cuda"), {a, b, c, d});
};

TEST_F(Cleanup, BuffersAreFlattenedAndAccessesGetTheirLayoutsOffsets) {
  FourBuffers f;
  Any cleaned = Clean(f.func);
  // The offsets that come from layouts are computed in int64, hence the casts for A and B. C has
  // no layout and gets the row-major offset (i * 4) + j in the type of its indices, without a
  // declaration in front.
  EXPECT_EQ(Repr(BodyOf(cleaned)),
            R"(decl_buffer(B, B_data)
decl_buffer(A, A_data)
A[cast(int64, j) + (cast(int64, i) * int64(8))] = B[cast(int64, i)]
C[(i * 4) + j] = 1
D[i] = 4)");
  // The parameters with layouts lose them and nothing else; the others stay.
  Any params = FieldOf(cleaned, "params");
  for (int64_t k : {0, 1}) {
    SCOPED_TRACE(k);
    Any param = ElementOf(params, k);
    Any old = k == 0 ? f.a : f.b;
    EXPECT_FALSE(Same(param, old));
    EXPECT_TRUE(TypeField(param, "layout").is_none());
    // The new parameter's type holds the very same shape object, so A still is (4, 8) as a
    // parameter; the flat shape belongs to the declared buffer.
    EXPECT_TRUE(Same(TypeField(param, "shape"), TypeField(old, "shape")));
  }
  EXPECT_TRUE(Same(ElementOf(params, 2), f.c));
  EXPECT_TRUE(Same(ElementOf(params, 3), f.d));
  // The second parameter's declaration comes first, over the new parameter's
  // data; the flattened buffer is a variable of its own.
  Any first = ElementOf(Stmts(cleaned), 0);
  Any declared = FieldOf(first, "buffer");
  EXPECT_FALSE(Same(declared, ElementOf(params, 1)));
  // The data must come from the new parameter, since the old B is no longer a parameter of the
  // cleaned function.
  EXPECT_TRUE(Same(FieldOf(first, "data"), CallGlobal("vura.BufferData", {ElementOf(params, 1)})));
  // C is flattened by the host; D already is flat and keeps its variable and
  // store (rebuilt, since its access took the layout path).
  EXPECT_EQ(Repr(TypeField(FieldOf(ElementOf(Stmts(cleaned), 3), "buffer"), "shape")), "[16]");
  EXPECT_TRUE(Same(FieldOf(ElementOf(Stmts(cleaned), 4), "buffer"), f.d));
  // The host pipeline's run of the pass object gives the same function.
  auto pass = passes::tile::lower_vura_cleanup_pass();
  EXPECT_EQ(CallGlobal("testhost.PassName", {Any(pass)}).as<tvm_ffi::String>().str(),
            "vura.LowerVURaCleanup");
  EXPECT_TRUE(tvm_test::StructurallyEqual(RunPassObject(pass, f.func), cleaned));
}

TEST_F(Cleanup, EachBufferIsFlattenedOncePerRun) {
  Any d = LayoutBuffer("D", {4}, tvm_ffi::ObjectRef());
  Any a = LayoutBuffer("A", {4, 4}, tvm_ffi::ObjectRef());
  std::vector<Any> stores;
  for (int64_t k = 0; k < 20; ++k) {
    // For k = 7 this is D(3) = A(3, 1). The remainders keep the indices within 0 to 3 while the
    // accesses vary.
    stores.push_back(Store(d, Load(a, {I32(k % 4), I32(k / 4 % 4)}), {I32(k % 4)}));
  }
  // The recording has to start before Clean runs, as it is what collects the names of the host
  // functions called.
  tvm_test::Recording flattening({"vura.BufferGetFlattenedBuffer", "vura.BufferOffsetOf"});
  Clean(Func(Seq(stores), Target("cuda"), {d, a}));
  std::vector<std::string> names = flattening.names();
  // Two buffers give two calls, however often they are accessed. An offset depends on the indices
  // of its access, so it is asked for each time: 20 stores and 20 loads make 40.
  EXPECT_EQ(std::count(names.begin(), names.end(), "vura.BufferGetFlattenedBuffer"), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "vura.BufferOffsetOf"), 40);
}

TEST_F(Cleanup, TrainiumTargetsAndLayouts) {
  auto trainium = [](std::vector<tvm::vura::Iter> iters) { return Tile(std::move(iters)); };
  Any psum = LayoutBuffer("P", {2, 4, 8},
                          trainium({Iter(2, 1, "Bank"), Iter(4, 1, "P"), Iter(8, 1, "F")}), "trn.psum");
  // In the same scope as P but without a "Bank" axis, to show what stands in for the missing
  // coordinate.
  Any no_bank = LayoutBuffer("Q", {4, 8}, trainium({Iter(4, 1, "P"), Iter(8, 1, "F")}), "trn.psum");
  Any sbuf = LayoutBuffer("S", {4, 8}, trainium({Iter(4, 1, "P"), Iter(8, 1, "F")}), "trn.sbuf");
  Any plain = LayoutBuffer("D", {4, 4}, tvm_ffi::ObjectRef());
  Any i = Var("i");
  // Kept in a variable so that the cleaned body can be checked for this very statement.
  Any plain_store = Store(plain, Load(plain, {i, I32(1)}), {i, I32(2)});
  Any func = Func(Seq({Store(psum, I32(1), {I32(1), I32(2), I32(3)}),
                       Store(no_bank, I32(2), {I32(2), I32(3)}), Store(sbuf, I32(3), {I32(2), I32(3)}),
                       plain_store}),
                  Target("trn"), {psum, no_bank, sbuf, plain});
  Any cleaned = Clean(func);
  // The declarations come in the reverse order of the parameters. Q has no "Bank" axis, so its
  // first coordinate is 0, while S in "trn.sbuf" has two coordinates.
  EXPECT_EQ(Repr(BodyOf(cleaned)),
            R"(decl_buffer(S, S_data)
decl_buffer(Q, Q_data)
decl_buffer(P, P_data)
P[int64(1), int64(2), int64(3)] = 1
Q[0, int64(2), int64(3)] = 2
S[int64(2), int64(3)] = 3
D[i, 2] = D[i, 1])");
  // [span of "Bank", size of "P", span of "F"] in "trn.psum", else [P, F].
  Any stmts = Stmts(cleaned);
  // Statements 0, 1 and 2 declare S, Q and P. The "Bank" axis that Q lacks counts as a span of 1,
  // so its shape still has three dimensions.
  EXPECT_EQ(Repr(TypeField(FieldOf(ElementOf(stmts, 2), "buffer"), "shape")), "[int64(2), int64(4), int64(8)]");
  EXPECT_EQ(Repr(TypeField(FieldOf(ElementOf(stmts, 1), "buffer"), "shape")), "[int64(1), int64(4), int64(8)]");
  EXPECT_EQ(Repr(TypeField(FieldOf(ElementOf(stmts, 0), "buffer"), "shape")), "[int64(4), int64(8)]");
  // A layout-free buffer on a Trainium target is left as it is.
  EXPECT_TRUE(Same(ElementOf(stmts, 6), plain_store));
  EXPECT_TRUE(Same(ElementOf(FieldOf(cleaned, "params"), 3), plain));
}

TEST_F(Cleanup, AllocationsWithAThreadAxisSpanTheirMemoryAxes) {
  // Lanes are a thread axis: 1 + (4 - 1) * 2 on "m", plus the offset 3.
  Any t = LayoutBuffer("T", {32, 4},
                       Tile({Iter(32, 1, "laneid"), Iter(4, 2, "m")}, {},
                            {{"m", tvm_lib::I("int32", 3)}}),
                       "local");
  Any cleaned = Clean(Func(Seq({Alloc(t), Eval(1)}), Target("cuda")));
  Any allocated = FieldOf(ElementOf(Stmts(cleaned), 0), "buffer");
  // The span is 7 and the offset adds 3, which gives 10. The 32 lanes do not multiply the size.
  EXPECT_EQ(Repr(TypeField(allocated, "shape")), "[10]");
  EXPECT_TRUE(TypeField(allocated, "strides").as<tvm_ffi::Array>().empty());
  EXPECT_TRUE(TypeField(allocated, "layout").is_none());
  // The same allocation is accepted above; it is the store to the buffer that is refused.
  EXPECT_EQ(tvm_test::ErrorOf([&] { Clean(Func(Seq({Alloc(t), Store(t, I32(0), {I32(0), I32(1)})}))); }),
            "ValueError: direct buffer access cannot lower a thread-axis layout");
}

TEST_F(Cleanup, AliasesReadTheirStorageRootsData) {
  Any a = LayoutBuffer("A", {4, 4}, tvm_ffi::ObjectRef());
  Any view = LayoutBuffer("V", {16}, tvm_ffi::ObjectRef());
  Any alias = LayoutBuffer("W", {16}, tvm_ffi::ObjectRef());
  // The lambda is called on the spot with A, so data_of is the data expression of A and not a
  // function, unlike the data_of in Refusals.
  Any data_of = [](const Any& buffer) { return CallOp("vura.buffer_data", {buffer}, "handle"); }(a);
  // V reads A's data, W reads V's, and the last statement reads W's, so the pass has to follow two
  // steps back to reach A.
  Any cleaned = Clean(Func(Seq({Alloc(a), Decl(view, data_of),
                                Decl(alias, CallOp("vura.buffer_data", {view}, "handle")),
                                tvm_test::Evaluate(CallOp("vura.buffer_data", {alias}, "handle"))}),
                           Target("cuda")));
  // Every alias reads the data of A's flattened buffer.
  Any stmts = Stmts(cleaned);
  Any flat_a = FieldOf(ElementOf(stmts, 0), "buffer");
  // A's (4, 4) becomes one dimension and so a new variable. Data taken from the old A would name a
  // buffer that the cleaned body no longer allocates.
  EXPECT_FALSE(Same(flat_a, a));
  Any read = FieldOf(ElementOf(stmts, 3), "value");
  EXPECT_EQ(Repr(read), "A_data");
  EXPECT_TRUE(Same(read, CallGlobal("vura.BufferData", {flat_a})));
}

TEST_F(Cleanup, Refusals) {
  Any a = LayoutBuffer("A", {16}, tvm_ffi::ObjectRef());
  Any b = LayoutBuffer("B", {16}, tvm_ffi::ObjectRef());
  // The two iterators are on different axes, so their offsets do not add up to one and an access
  // gives two coordinates.
  Any two_axes = LayoutBuffer("M", {4, 8}, Tile({Iter(4, 1, "TLane"), Iter(8, 1, "TCol")}));
  auto data_of = [](const Any& value) { return CallOp("vura.buffer_data", {value}, "handle"); };
  struct Case {
    const char* name;
    Any func;
    std::string error;
  };
  // Order matters in the second case: A is allocated, but one statement after the alias that reads
  // it. In the third case A is never defined at all.
  const Case cases[] = {
      {"no target", Func(Eval(0), Any()), "ValueError: LowerVURaCleanup requires a function target"},
      {"an alias before its source", Func(Seq({Decl(b, data_of(a)), Alloc(a)})),
       "ValueError: buffer alias source must be defined before its alias"},
      {"the data of an undefined buffer", Func(tvm_test::Evaluate(data_of(a))),
       "ValueError: buffer_data source has no visible definition"},
      {"the data of no variable", Func(tvm_test::Evaluate(data_of(I32(0)))),
       "TypeError: Cannot convert from type `ir.IntImm` to `ir.Var`"},
      {"two coordinates", Func(Store(two_axes, I32(0), {I32(1), I32(2)}), Target("cuda"), {two_axes}),
       "ValueError: layout buffer access must produce one element offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tvm_test::ErrorOf([&] { Clean(c.func); }), c.error);
    // The host's run of the pass must report the same error text as the direct call.
    EXPECT_EQ(tvm_test::ErrorOf([&] { RunPassObject(passes::tile::lower_vura_cleanup_pass(), c.func); }),
              c.error);
  }
  // With a current target, a function without one is cleaned.
  CallGlobal("testhost.SetCurrentTarget", {Target("cuda")});
  // This is the function of the "no target" case. It has to come after the loop, because with a
  // current target set that case would no longer fail.
  EXPECT_EQ(tvm_test::ErrorOf([&] { Clean(Func(Eval(0), Any())); }), "");
}

// ---------------------------------------------------------------- buffer offsets
Any RemoveOffsets(const Any& body) {
  return Any(passes::tile::remove_buffer_offsets(body.as<tvm::vura::Stmt>()));
}
// Accepts any arguments, so that the tests can also build calls that are refused or left alone.
Any OffsetOf(std::vector<Any> args) { return CallOp("vura.buffer_offset", std::move(args)); }

TEST_F(Cleanup, BufferOffsetCallsBecomeTheirLoadsIndex) {
  Any a = LayoutBuffer("A", {16}, tvm_ffi::ObjectRef());
  Any k = Var("k");
  // Held in a variable because the check below is by identity: the offset of A[k + 1] is the index
  // expression itself, not a copy.
  Any index = Make<tvm::prim::Add>(k, I32(1));
  Any replaced = RemoveOffsets(tvm_test::Evaluate(OffsetOf({Load(a, {index})})));
  EXPECT_TRUE(Same(FieldOf(replaced, "value"), index));
  // Another number of arguments leaves the call as it is.
  Any two = tvm_test::Evaluate(OffsetOf({Load(a, {k}), Load(a, {k})}));
  EXPECT_TRUE(Same(RemoveOffsets(two), two));

  Any plane = LayoutBuffer("P", {4, 4}, tvm_ffi::ObjectRef());
  // A load with two indices has no single index that could take the call's place.
  EXPECT_EQ(tvm_test::ErrorOf([&] { RemoveOffsets(tvm_test::Evaluate(OffsetOf({Load(plane, {k, k})}))); }),
            "ValueError: buffer_offset requires a one-dimensional load");
  EXPECT_EQ(tvm_test::ErrorOf([&] { RemoveOffsets(tvm_test::Evaluate(OffsetOf({k}))); }),
            "TypeError: Cannot convert from type `ir.Var` to `ir.TensorLoad`");
}

TEST_F(Cleanup, ADeclarationWhoseOffsetChangesIsDeclaredAgain) {
  Any a = LayoutBuffer("A", {16}, tvm_ffi::ObjectRef());
  Any k = Var("k");
  // V's element offset is itself a buffer_offset call, so the rewrite has to look into the
  // buffer's type and not just at statements. The offset of A[k] becomes k.
  auto type = tvm::vura::BufferType::normalize_and_allocate(
      "global", tvm::ir::PrimType::new_("int32"), {tvm_lib::I("int32", 8)}, {},
      OffsetOf({Load(a, {k})}).as<tvm::ir::Expr>(), 0, 0, tvm_ffi::ObjectRef(), {}, std::nullopt);
  Any v = Any(tvm_lib::BufferOfType("V", std::move(type)));
  // A's type holds no offset call, so this declaration must come back as the same object.
  Any untouched = Decl(a, CallOp("vura.buffer_data", {a}, "handle"));
  // V's later accesses, and an offset whose index reads V, name the new V.
  Any body = Seq({untouched, Decl(v, CallOp("vura.buffer_data", {a}, "handle")),
                  Store(v, Load(v, {I32(1)}), {I32(0)}),
                  tvm_test::Evaluate(OffsetOf({Load(a, {Load(v, {I32(2)})})}))});
  Any stmts = FieldOf(RemoveOffsets(body), "stmts");
  EXPECT_TRUE(Same(ElementOf(stmts, 0), untouched));
  Any redeclared = FieldOf(ElementOf(stmts, 1), "buffer");
  EXPECT_FALSE(Same(redeclared, v));
  EXPECT_TRUE(Same(TypeField(redeclared, "elem_offset"), k));
  Any store = ElementOf(stmts, 2);
  EXPECT_TRUE(Same(FieldOf(store, "buffer"), redeclared));
  EXPECT_TRUE(Same(FieldOf(FieldOf(store, "value"), "buffer"), redeclared));
  // The index V[2] replaces the whole call, and it has to be rewritten too: taken over as it was,
  // it would still name the old V, which is no longer declared.
  EXPECT_TRUE(Same(FieldOf(FieldOf(ElementOf(stmts, 3), "value"), "buffer"), redeclared));
}

}  // namespace
}  // namespace lower_vura_cleanup_test
