// The exports of the buffer and storage passes loaded with dlopen and called
// as a TVM host does, over IR the test host builds; pass objects run through
// the host's pipeline runner. The example kernel file is written from the
// warp kernel here: set TALVEX_REGENERATE_EXAMPLES=1 to write it again (then
// review the diff).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pass_exports.h"
#include "talvex_testhost/build.h"

namespace storage_exports_e2e_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

using e2e::At;
using e2e::Item;
using e2e::Failure;
using e2e::Ok;
using e2e::Repr;
using e2e::WithTarget;

// The pass of export `name` run by the host's pipeline with `config`.
Any RunPass(const std::string& name, const Any& func, const Any& config = Any()) {
  // The export is called with no arguments to make the pass object, and the host's runner then
  // applies that object to func. Left at its default, config is None, so the pass sees no options.
  return ffi_host::CallGlobal("testhost.RunPass", {Ok(name, {}), func, config, Any::Bool(true)});
}

Any I32(int64_t v) { return build::IntImm("int32", v); }
Any Add(const Any& a, const Any& b) { return build::Binary("prim.Add", a, b); }
Any Mul(const Any& a, const Any& b) { return build::Binary("prim.Mul", a, b); }

TEST(StorageExports, FlattenBuffer) {
  Any i = build::Var("i", "int32");
  Any a = build::BufferVar("A", "float32", {I32(2), I32(4)}, "global");
  // The store names row 1 of a 2 by 4 buffer, so only the four elements of the second row are
  // written, and a flattening that dropped the row would show at once in the index.
  Any func = build::PrimFunc(
      {a}, build::For(i, I32(0), I32(4),
                      build::BufferStore(a, build::FloatImm("float32", 1.0), {I32(1), i})));
  // Row-major order turns [1, i] into 1 * 4 + i, printed as i + 4. The flattened A is a new
  // one-dimensional variable, which is why a declaration over A_data now stands before the loop.
  const std::string expected =
      "decl_buffer(A, A_data)\n"
      "for i in range(4):\n"
      "  A[i + 4] = float32(1.0)";
  EXPECT_EQ(Repr(At(Ok("flatten_buffer", {func}), "body")), expected);
  // This option belongs to storage rewriting. It is set here to show that flattening gives the
  // same body with it.
  Any config = build::Map({{Any::Str("vura.merge_static_smem"), Any::Bool(true)}});
  EXPECT_EQ(Repr(At(RunPass("flatten_buffer_pass", func, config), "body")), expected);
}

TEST(StorageExports, PointerValueTypeRewrite) {
  Any k = build::Var("k", "int32");
  Any a = build::BufferVar("A", "float32", {I32(64)}, "global");
  // The four lanes start at k * 4 with stride 1, so each load covers exactly one whole vector: k =
  // 0 reads elements 0 to 3, and k = 15 reads 60 to 63, the end of the 64-element buffer.
  Any ramp = build::Node("prim.Ramp", {{"ty", build::PrimType("int32x4")},
                                       {"base", Mul(k, I32(4))},
                                       {"stride", I32(1)},
                                       {"lanes", I32(4)}});
  Any load = build::Node(
      "ir.TensorLoad",
      {{"ty", build::PrimType("float32x4")}, {"buffer", a}, {"indices", build::Array({ramp})}});
  Any func = build::PrimFunc({a}, build::For(k, I32(0), I32(16), build::Evaluate(load)));
  for (Any out : {Ok("pointer_value_type_rewrite", {func}),
                  RunPass("pointer_value_type_rewrite_pass", func)}) {
    // The new element type is carried by the parameter, so the parameter is read from the result
    // and not from the input. Its extent is printed as 64 / 4, and the index below as (k * 4) / 4,
    // because the expected text holds both divisions unsimplified.
    Any param = ffi_host::Any::FromView(ffi_host::ArrayAt(At(out, "params").as_obj(), 0));
    EXPECT_EQ(Repr(At(param, "ty")), "Buffer((64 / 4), float32x4, \"global\")");
    EXPECT_EQ(Repr(At(out, "body")), "for k in range(16):\n  T.evaluate(A[(k * 4) / 4])");
  }
  // Thirty elements are no whole number of vectors.
  Any a30 = build::BufferVar("A", "float32", {I32(30)}, "global");
  // The load node is changed in place, and the first function holds the same node. This must
  // therefore stay after the checks above, or they would run over the smaller buffer.
  build::SetField(load, "buffer", a30);
  Any func30 = build::PrimFunc({a30}, build::For(k, I32(0), I32(7), build::Evaluate(load)));
  Any out30 = Ok("pointer_value_type_rewrite", {func30});
  // Objects are compared here, not text: when 30 elements leave two over after seven vectors of
  // four, the input's own body and parameter must come back, not equal copies.
  EXPECT_EQ(At(out30, "body").as_obj(), At(func30, "body").as_obj());
  EXPECT_EQ(ffi_host::ArrayAt(At(out30, "params").as_obj(), 0).v_obj, a30.as_obj());
}

// A kernel of 32 lanes t storing a 64-element warp buffer W at i * 32 + t
// and reading it back into B at i * 32 + t and at i * 32 + 5.
Any WarpKernelFunc() {
  // The two variables are bound differently: i by the loops, t by the thread_extent attribute
  // around them. With i below 2 and t below 32, i * 32 + t covers the elements 0 to 63 once each.
  Any t = build::Var("t", "int32"), i = build::Var("i", "int32");
  Any w = build::BufferVar("W", "float32", {I32(64)}, "warp");
  Any b = build::BufferVar("B", "float32", {I32(64)}, "global");
  Any tx = build::Node("vura.IterVar",
                       {{"dom", build::Node("ir.Range", {{"min", I32(0)}, {"extent", I32(32)}})},
                        {"var", t},
                        {"iter_type", Any::Int(1)},
                        {"thread_tag", Any::Str("threadIdx.x")}});
  // This is the element the running lane owns, so after lowering it needs no exchange between
  // lanes.
  Any at = Add(Mul(i, I32(32)), t);
  // This element belongs to lane 5 whatever lane reads it, so every lane but that one asks for
  // another lane's value, and the load has to become a shuffle.
  Any at5 = Add(Mul(i, I32(32)), I32(5));
  Any body = build::Seq(
      {build::For(i, I32(0), I32(2), build::BufferStore(w, build::FloatImm("float32", 1.0), {at})),
       build::For(i, I32(0), I32(2),
                  build::Seq({build::BufferStore(b, build::TensorLoad(w, {at}), {at}),
                              build::BufferStore(b, build::TensorLoad(w, {at5}), {at5})}))});
  // W is allocated beside the attribute statement, not inside it. The lowering test relies on this
  // order: statement 0 is the allocation and statement 1 the launch.
  Any kernel =
      build::Seq({build::Node("vura.AllocBuffer", {{"buffer", w}, {"annotations", build::Map({})}}),
                  build::Node("vura.AttrStmt", {{"node", tx},
                                                {"attr_key", Any::Str("thread_extent")},
                                                {"value", I32(32)},
                                                {"body", body}})});
  // Only B is a parameter. W belongs to the kernel, which leaves the pass free to give it another
  // type and scope.
  return build::PrimFunc({b}, kernel);
}

TEST(StorageExports, LowerWarpMemory) {
  Any func = WarpKernelFunc();
  // This has to run before the target is set on func below, since it checks the refusal of a
  // function without one.
  EXPECT_EQ(Failure("lower_warp_memory", {func}),
            "ValueError: LowerWarpMemory requires the target attribute");
  // The result is dropped, so the calls below count on the attribute being set on func itself.
  WithTarget(func, "cuda");
  // The 64 elements are spread over 32 lanes, two to a lane, so i * 32 + t becomes the local index
  // i. For i * 32 + 5 the local index is again i, but the value is taken from lane 5 by the
  // shuffle. B is global and keeps its full indices.
  const std::string expected =
      "for i in range(2):\n"
      "  W[i] = float32(1.0)\n"
      "for i in range(2):\n"
      "  B[(i * 32) + t] = W[i]\n"
      "  B[(i * 32) + 5] = vura.tvm_warp_shuffle(vura.tvm_warp_activemask(), W[i], 5, 32, 32)";
  for (Any out : {Ok("lower_warp_memory", {func}), RunPass("lower_warp_memory_pass", func)}) {
    // The rewritten buffer is reached through the allocation, whose type shows the new size of 64
    // / 32 = 2 elements and the local scope. The launch after it holds the loops compared with the
    // expected text.
    Any stmts = At(At(out, "body"), "stmts");
    Any local = At(ffi_host::Any::FromView(ffi_host::ArrayAt(stmts.as_obj(), 0)), "buffer");
    EXPECT_EQ(Repr(At(local, "ty")), "Buffer((2), float32, \"local\")");
    EXPECT_EQ(Repr(At(ffi_host::Any::FromView(ffi_host::ArrayAt(stmts.as_obj(), 1)), "body")),
              expected);
  }
}

TEST(StorageExports, TheExampleFileIsTheWarpKernel) {
  const std::string path = std::string(TALVEX_EXAMPLES_DIR) + "/warp_memory_kernel.json";
  Any func = WithTarget(WarpKernelFunc(), "cuda");
  // When the variable is set, the file is written before it is read below, so such a run only
  // shows that the kernel survives being saved and loaded. A run without it compares the stored
  // file with the code.
  if (std::getenv("TALVEX_REGENERATE_EXAMPLES") != nullptr)
    testhost::SaveJSONGraphFile(path, func, Any());
  // The loaded graph is made of new objects, so it can only be compared by structure, not by
  // identity.
  EXPECT_TRUE(ffi_host::CallGlobal("ffi.StructuralEqual", {testhost::LoadJSONGraphFile(path), func,
                                                           Any::Bool(false), Any::Bool(false)})
                  .as_bool());
}

// Two shared buffers, the second written after the first was last read.
TEST(StorageExports, StorageRewrite) {
  Any i = build::Var("i", "int32");
  Any a = build::BufferVar("A", "float32", {I32(256)}, "shared");
  Any b = build::BufferVar("B", "float32", {I32(256)}, "shared");
  Any out = build::BufferVar("O", "float32", {I32(256)}, "global");
  auto alloc = [](const Any& buffer) {
    return build::Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", build::Map({})}});
  };
  auto fill = [&](const Any& buffer, double value) {
    return build::For(i, I32(0), I32(256),
                      build::BufferStore(buffer, build::FloatImm("float32", value), {i}));
  };
  auto copy = [&](const Any& buffer) {
    return build::For(i, I32(0), I32(256),
                      build::BufferStore(out, build::TensorLoad(buffer, {i}), {i}));
  };
  // A is last read by the fourth statement and B first written by the fifth, so their lifetimes do
  // not overlap and one storage of 256 floats can serve both.
  Any func = build::PrimFunc(
      {out}, build::Seq({alloc(a), alloc(b), fill(a, 1.0), copy(a), fill(b, 2.0), copy(b)}));
  // The second allocation becomes a declaration over A_data. The variable standing for B is
  // printed as A too, so the later loops look as if they used the first buffer although they go
  // through the new declaration.
  const std::string shared =
      "alloc_buffer(A)\n"
      "decl_buffer(A, A_data)\n"
      "for i in range(256):\n"
      "  A[i] = float32(1.0)\n"
      "for i in range(256):\n"
      "  O[i] = A[i]\n"
      "for i in range(256):\n"
      "  A[i] = float32(2.0)\n"
      "for i in range(256):\n"
      "  O[i] = A[i]";
  EXPECT_EQ(Repr(At(Ok("storage_rewrite", {func}), "body")), shared);
  EXPECT_EQ(Repr(At(RunPass("storage_rewrite_pass", func), "body")), shared);
  // With this option on, each buffer keeps an allocation and a name of its own, even though the
  // lifetimes still allow sharing.
  Any merge = build::Map({{Any::Str("vura.merge_static_smem"), Any::Bool(true)}});
  EXPECT_EQ(Repr(At(RunPass("storage_rewrite_pass", func, merge), "body")),
            "alloc_buffer(A)\n"
            "alloc_buffer(B)\n"
            "for i in range(256):\n"
            "  A[i] = float32(1.0)\n"
            "for i in range(256):\n"
            "  O[i] = A[i]\n"
            "for i in range(256):\n"
            "  B[i] = float32(2.0)\n"
            "for i in range(256):\n"
            "  O[i] = B[i]");
  Any foo = build::BufferVar("F", "float32", {I32(4)}, "foo");
  EXPECT_EQ(Failure("storage_rewrite", {build::PrimFunc({out}, build::Seq({alloc(foo), fill(foo, 0)}))}),
            "ValueError: unknown storage scope foo");
}

// T is born in the store where S dies, its value a sum of S loads shared
// twelve levels deep (e_k = e_{k-1} + e_{k-1}, 4,096 paths, as many as the
// host's purity check of the rewritten function walks): T takes S's
// storage in place when every load reads the element the store writes, and
// the lifetimes and the in-place check read each shared sum once.
TEST(StorageExports, StorageRewriteInPlaceOverASharedValue) {
  Any s = build::BufferVar("S", "float32", {I32(16)}, "shared");
  Any t = build::BufferVar("T", "float32", {I32(16)}, "shared");
  Any out = build::BufferVar("O", "float32", {I32(16)}, "global");
  auto alloc = [](const Any& buffer) {
    return build::Node("vura.AllocBuffer", {{"buffer", buffer}, {"annotations", build::Map({})}});
  };
  // The element stored is 0 in both cases and only the element read differs. Reading element 0
  // lets T overwrite S, while reading element 1 is not a read of the written element and leaves T
  // its own storage.
  struct Case {
    const char* name;
    int64_t read;  // the element of S every load reads
    const char* storage_of_t;
  };
  for (const Case& c : {Case{"the written element", 0, "S"}, Case{"another element", 1, "T"}}) {
    SCOPED_TRACE(c.name);
    Any sum = build::TensorLoad(s, {I32(c.read)});
    // Both operands are the same object, so twelve rounds add only twelve nodes above the one
    // load, while the number of paths down to it doubles each time: 2^12 = 4,096.
    for (int k = 0; k < 12; ++k) sum = Add(sum, sum);
    Any func = build::PrimFunc(
        {out}, build::Seq({alloc(s), alloc(t), build::BufferStore(s, build::FloatImm("float32", 1.0), {I32(0)}),
                           build::BufferStore(t, sum, {I32(0)}),
                           build::BufferStore(out, build::TensorLoad(t, {I32(0)}), {I32(0)})}));
    for (Any rewritten : {Ok("storage_rewrite", {func}), RunPass("storage_rewrite_pass", func)}) {
      Any stmts = At(At(rewritten, "body"), "stmts");
      // The store into T is counted from the end, where only the store into the output follows it,
      // so the position does not depend on how many allocations and declarations stand in front.
      Any store_into_t = Item(stmts, ffi_host::ArraySize(stmts.as_obj()) - 2);
      // A printed string carries its quotes, so the expected name is wrapped in them as well.
      EXPECT_EQ(Repr(At(At(store_into_t, "buffer"), "name")), std::string("\"") + c.storage_of_t + "\"");
      // The value is the input's sum, rewritten once.
      Any value = At(store_into_t, "value");
      // Equal operands would not be enough: the two sides must be one object, which fails if the
      // rewrite makes a separate copy for each use of the shared sum.
      EXPECT_EQ(At(value, "lhs").as_obj(), At(value, "rhs").as_obj());
    }
  }
}

TEST(StorageExports, ArgumentsAreChecked) {
  // These exports take the function itself and apply the rewrite at once. One call breaks only the
  // count and the other only the type, so each message has a single cause.
  for (const char* name :
       {"flatten_buffer", "pointer_value_type_rewrite", "lower_warp_memory", "storage_rewrite"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Failure(name, {}), "ValueError: Expected 1 arguments, got 0");
    EXPECT_EQ(Failure(name, {Any::Int(1)}),
              "TypeError: Argument #0: Cannot convert from type `int` to `vura.PrimFunc`");
  }
  // These exports only make a pass object and take nothing. The function is handed over later, by
  // the pipeline runner.
  for (const char* name :
       {"flatten_buffer_pass", "pointer_value_type_rewrite_pass", "lower_warp_memory_pass",
        "storage_rewrite_pass"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Failure(name, {Any::Int(1)}), "ValueError: Expected 0 arguments, got 1");
  }
}

}  // namespace
}  // namespace storage_exports_e2e_test
