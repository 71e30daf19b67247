// Storage rewriting: reuse of dead storages and the choice among them,
// in-place sharing and its verifier, merging of tagged scopes, where the
// planned allocations go, the accesses moved onto shared storage, and the
// refusals.
#include "passes/storage/storage_rewrite.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host_values.h"
#include "passes/storage/storage_plan.h"
#include "storage_fixtures.h"
#include "tvm/vura/prim_func.h"

namespace storage_rewrite_test {
namespace {

using namespace storage_test;  // NOLINT: the storage tests' vocabulary
using tvm::vura::stmt::PrimFunc;

class StorageRewrite : public StorageTest {};

// This calls the rewrite directly, without the host's pipeline, so the flag takes the place of the
// pass configuration in deciding on reuse.
Any Rewrite(const Any& func, bool reuse = true) {
  return Any(passes::storage::storage_rewrite_with_reuse(func.as<PrimFunc>(), reuse));
}

// The pass object carries no reuse choice of its own here. It is read from the configuration given
// to the pipeline runner.
Any Pass() { return Any(passes::storage::storage_rewrite_pass()); }

Any F32(double value) { return tvm_test::FloatImm("float32", value); }

bool IsA(const Any& node, std::string_view key) {
  // The type index has to match exactly, so a node of a derived type would not count as one of its
  // base.
  return node.type_index() == tvm_test::HostIndexOf(key);
}

std::vector<Any> Stmts(const Any& body) {
  // A body that is a single statement gives a list of one, so callers can index the result without
  // asking whether the rewrite left a sequence. Only the outermost sequence is opened.
  if (!IsA(body, "vura.SeqStmt")) return {body};
  std::vector<Any> out;
  Any stmts = At(body, "stmts");
  for (int64_t k = 0; k < Size(stmts); ++k) out.push_back(Item(stmts, k));
  return out;
}

Any Map(const char* key, const Any& value) { return Any(tvm_ffi::Map{{Any(key), value}}); }

// A buffer `name` of `extent` elements.
Any Buf(std::string_view name, int64_t extent, std::string_view dtype = "float32",
        std::string_view scope = "shared") {
  return Buffer(name, {I32(extent)}, {.dtype = dtype, .scope = scope});
}

// A loop writing every buffer of `buffers` at i, then a loop reading them
// into `out`: the buffers are born together and die together.
struct Lifetimes {
  // One loop variable serves every loop made from this object, and every read goes into one global
  // output. That output is a function parameter, so it is never among the allocations being
  // planned.
  Any i = Var("i");
  Any out = Buffer("O", {I32(1024)});
  Any Write(const std::vector<Any>& buffers) const {
    std::vector<Any> stores;
    for (const Any& b : buffers) stores.push_back(Store(b, Zero(b), {i}));
    // A single store becomes the loop body directly, without a sequence around it. Tests rely on
    // that when they read the buffer straight from the body of the loop.
    return For(i, I32(0), I32(2), stores.size() == 1 ? stores[0] : Seq(stores));
  }
  Any Read(const Any& buffer) const { return ReadAll({buffer}); }
  Any ReadAll(const std::vector<Any>& buffers) const {
    std::vector<Any> stores;
    // The cast brings every element type to float32, so buffers of different types can be read
    // into the same output.
    for (const Any& b : buffers) stores.push_back(Store(out, Cast(b), {i}));
    return For(i, I32(0), I32(2), stores.size() == 1 ? stores[0] : Seq(stores));
  }
  static std::string Dtype(const Any& buffer) {
    // The type is three steps away: the variable's buffer type, the primitive type of its
    // elements, and the data type inside that.
    return At(At(At(buffer, "ty"), "dtype"), "dtype").as<tvm_ffi::DataType>().str();
  }
  static Any Zero(const Any& buffer) {
    std::string dtype = Dtype(buffer);
    // The kind of literal follows from the type's name: names starting with float get a floating
    // constant and the others an integer one.
    return dtype.starts_with("float") ? tvm_test::FloatImm(dtype, 0) : Int(dtype, 0);
  }
  Any Cast(const Any& buffer) const {
    // The load is given the buffer's own type explicitly, because the builder would otherwise
    // assume float32 and disagree with an int8 or float16 buffer.
    return Node("prim.Cast", {{"ty", tvm_test::PrimType("float32")},
                              {"value", Load(buffer, {i}, Dtype(buffer))}});
  }
  static Any Node(std::string_view key, tvm_test::Fields fields) {
    return tvm_test::Node(key, std::move(fields));
  }
};

// ---------------------------------------------------------------- reuse
TEST_F(StorageRewrite, DeadSharedStorageIsReusedUnlessMergeStaticSmemIsSet) {
  Lifetimes l;
  Any a = Buf("A", 256), b = Buf("B", 256);
  // A lives from statement 2 to 3 and B from 4 to 5. They have the same size, type and scope, so
  // the option is the only thing that can keep them apart.
  Any func = Func({l.out}, Seq({Alloc(a), Alloc(b), l.Write({a}), l.Read(a), l.Write({b}), l.Read(b)}));
  struct Case {
    const char* name;
    // The option may be missing, a boolean or an integer, and an integer counts by its truth: 0
    // leaves reuse on and 1 turns it off.
    Any config;
    bool reused;
  } cases[] = {
      {"absent", Any(), true},
      {"false", Map("vura.merge_static_smem", Any(false)), true},
      {"integer 0", Map("vura.merge_static_smem", Any(0)), true},
      {"true", Map("vura.merge_static_smem", Any(true)), false},
      {"integer 1", Map("vura.merge_static_smem", Any(1)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Any> stmts = Stmts(At(RunPass(Pass(), func, c.config), "body"));
    // Sharing changes the kind of a statement but not the count, since B's allocation is replaced
    // by a declaration in the same place. The fixed positions below depend on this.
    ASSERT_EQ(stmts.size(), 6u);
    ASSERT_TRUE(IsA(stmts[0], "vura.AllocBuffer"));
    EXPECT_TRUE(Same(At(stmts[0], "buffer"), a));
    if (c.reused) {
      // B is declared over A's data under A's name and keeps its own type.
      ASSERT_TRUE(IsA(stmts[1], "vura.DeclBuffer"));
      Any declared = At(stmts[1], "buffer");
      EXPECT_FALSE(Same(declared, b));
      EXPECT_TRUE(Same(At(declared, "ty"), At(b, "ty")));
      EXPECT_EQ(Repr(At(stmts[1], "data")), "A_data");
      // Statement 4 was the write to B. It must go to the newly declared variable, as the old one
      // no longer has an allocation or declaration in the function.
      EXPECT_TRUE(Same(At(At(stmts[4], "body"), "buffer"), declared));
    } else {
      ASSERT_TRUE(IsA(stmts[1], "vura.AllocBuffer"));
      EXPECT_TRUE(Same(At(stmts[1], "buffer"), b));
      EXPECT_TRUE(Same(At(At(stmts[4], "body"), "buffer"), b));
    }
  }
  // The apply-now form always reuses.
  EXPECT_TRUE(IsA(Stmts(At(Rewrite(func), "body"))[1], "vura.DeclBuffer"));
}

TEST_F(StorageRewrite, VulkanAndWebGpuReuseOnlyStoragesOfTheSameElementType) {
  Lifetimes l;
  // Both buffers take 256 * 32 = 8,192 bits, so size would allow reuse for every target and only
  // the element types can prevent it.
  Any a = Buf("A", 256, "int32"), b = Buf("B", 256, "float32");
  Any body = Seq({Alloc(a), Alloc(b), l.Write({a}), l.Read(a), l.Write({b}), l.Read(b)});
  // This target node is built without a kind. It has to be treated like no target at all, which
  // permits reuse across types.
  Any kindless = tvm_test::Node("target.Target",
                                {{"keys", tvm_test::Array({})}, {"attrs", Any(tvm_ffi::Map())}});
  struct Case {
    const char* what;
    Any target;
    bool reused;
  } cases[] = {
      {"cuda", Target("cuda"), true},    {"vulkan", Target("vulkan"), false},
      {"webgpu", Target("webgpu"), false}, {"no target", Any(), true},
      {"a target without a kind", kindless, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Any> stmts = Stmts(At(Rewrite(Func({l.out}, body, c.target)), "body"));
    EXPECT_EQ(IsA(stmts[1], "vura.DeclBuffer"), c.reused);
  }
}

// Dead storages D1.. (born and dying together, freed in that order), then
// a request R: which storage R takes, and the storage's type afterwards.
TEST_F(StorageRewrite, AFreeStorageIsChosenBySizeWindowThenByFreeOrder) {
  struct Sized {
    const char* name;
    int64_t extent;
    const char* dtype;
  };
  // In the first row R needs 4 * 32 = 128 bits. D64 is too small, while D256 and D1024 both fit
  // below the limit of 16 * 128 = 2,048 bits, so the smaller of the two is taken. D4096 in the
  // next row is past that limit, and R gets its own storage.
  struct Case {
    const char* what;
    const char* scope;
    std::vector<Sized> dead;
    Sized request;
    const char* taken;  // "" for a storage of its own
    // This is the type of the taken storage after the rewrite. For a request of 16 int8 elements,
    // 128 bits, D64 is the largest of the smaller storages and grows from 8 elements to 16. A
    // storage that is already large enough keeps its extent, as the 100 floats do for 256 bytes.
    const char* storage_type;
  } cases[] = {
      {"smallest of those at most 16x larger", "shared",
       {{"D64", 2, "float32"}, {"D256", 8, "float32"}, {"D1024", 32, "float32"}},
       {"R", 4, "float32"}, "D256", "Buffer((8), float32, \"shared\")"},
      {"more than 16x larger is left", "shared", {{"D4096", 128, "float32"}},
       {"R", 4, "float32"}, "", ""},
      {"largest of the smaller ones grows", "shared.dyn",
       {{"D8", 1, "int8"}, {"D32", 4, "int8"}, {"D64", 8, "int8"}},
       {"R", 16, "int8"}, "D64", "Buffer((16), int8, \"shared.dyn\")"},
      {"equal larger: freed first", "shared", {{"E1", 8, "float32"}, {"E2", 8, "float32"}},
       {"R", 4, "float32"}, "E1", "Buffer((8), float32, \"shared\")"},
      {"equal smaller: freed last", "shared", {{"E1", 2, "float32"}, {"E2", 2, "float32"}},
       {"R", 4, "float32"}, "E2", "Buffer((4), float32, \"shared\")"},
      {"16 bits never share", "shared", {{"D64", 2, "float32"}}, {"R", 1, "float16"}, "", ""},
      {"64 bits may", "shared", {{"D64", 2, "float32"}}, {"R", 4, "float16"}, "D64",
       "Buffer((2), float32, \"shared\")"},
      {"untagged local never shares", "local", {{"D64", 8, "float32"}}, {"R", 8, "float32"}, "",
       ""},
      {"another element type, the widest kept", "shared", {{"F", 100, "float32"}},
       {"R", 256, "int8"}, "F", "Buffer((100), float32, \"shared\")"},
  };
  // Small requests are the exception: one float16 is 16 bits and gets its own storage even with a
  // dead one of 64 bits at hand, while four of them make 64 bits and may take it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lifetimes l;
    std::vector<Any> dead, stmts;
    for (const Sized& s : c.dead) {
      dead.push_back(Buf(s.name, s.extent, s.dtype, c.scope));
      stmts.push_back(Alloc(dead.back()));
    }
    Any r = Buf(c.request.name, c.request.extent, c.request.dtype, c.scope);
    // R is allocated after all the dead buffers, so its statement in the result stands at the
    // index equal to their number. The checks below find it by that.
    stmts.push_back(Alloc(r));
    // One loop writes all the dead buffers and one reads them, so they end in the same statement.
    // Their order in the table is then their order on the free list, which decides between
    // storages of equal size.
    stmts.push_back(l.Write(dead));
    stmts.push_back(l.ReadAll(dead));
    // R is only written. Its first use after the others have ended is all that the choice of a
    // storage needs.
    stmts.push_back(l.Write({r}));
    std::vector<Any> out = Stmts(At(Rewrite(Func({l.out}, Seq(stmts))), "body"));
    if (std::string_view(c.taken).empty()) {
      EXPECT_TRUE(IsA(out[c.dead.size()], "vura.AllocBuffer"));
      EXPECT_TRUE(Same(At(out[c.dead.size()], "buffer"), r));
      continue;
    }
    ASSERT_TRUE(IsA(out[c.dead.size()], "vura.DeclBuffer"));
    EXPECT_EQ(Repr(At(out[c.dead.size()], "data")), std::string(c.taken) + "_data");
    for (size_t k = 0; k < c.dead.size(); ++k) {
      // The taken storage is looked up by name and not by object, because its type is what may
      // have changed. The name survives even when the storage grows.
      if (Repr(At(At(out[k], "buffer"), "name")) == "\"" + std::string(c.taken) + "\"") {
        EXPECT_EQ(TypeOf(At(out[k], "buffer")), c.storage_type);
      }
    }
  }
}

TEST_F(StorageRewrite, StorageOfALaunchIsNotReusedAfterIt) {
  Lifetimes l;
  Any t = Var("t"), u = Var("u");
  Any a = Buf("A", 64), b = Buf("B", 64);
  // A and B have equal sizes and lifetimes that do not overlap, so inside one launch B could take
  // A's storage. Only the border between the two launches keeps them separate.
  Any body = Seq({ThreadExtent(IterVar(t, "threadIdx.x", 2), I32(2),
                               Seq({Alloc(a), l.Write({a}), l.Read(a)})),
                  ThreadExtent(IterVar(u, "threadIdx.x", 2), I32(2),
                               Seq({Alloc(b), l.Write({b}), l.Read(b)}))});
  std::vector<Any> out = Stmts(At(Rewrite(Func({l.out}, body)), "body"));
  ASSERT_EQ(out.size(), 2u);
  // Each launch allocates its own storage at the front of its body.
  EXPECT_TRUE(Same(At(Stmts(At(out[0], "body"))[0], "buffer"), a));
  EXPECT_TRUE(Same(At(Stmts(At(out[1], "body"))[0], "buffer"), b));
}

TEST_F(StorageRewrite, AnAliasFollowsItsBufferIntoSharedStorage) {
  Lifetimes l;
  Any a = Buf("A", 64), b = Buf("B", 64), m = Buf("M", 64);
  // B is never written under its own name. Its first use is through the alias M, after A was last
  // read, so the planner must count the alias as a use of B to place B and M correctly.
  Any func = Func({l.out}, Seq({Alloc(a), Alloc(b), l.Write({a}), l.Read(a),
                                Decl(m, CallOp("vura.buffer_data", {b}, "handle")), l.Write({m}),
                                l.Read(b)}));
  std::vector<Any> out = Stmts(At(Rewrite(func), "body"));
  ASSERT_EQ(out.size(), 7u);
  // B and M are declared over A's data; writes through M reach that storage.
  ASSERT_TRUE(IsA(out[4], "vura.DeclBuffer"));
  Any alias = At(out[4], "buffer");
  // Only the data behind the alias moves. M keeps the type it was declared with, although its
  // variable is a new one, and the write after it has to follow to that variable.
  EXPECT_TRUE(Same(At(alias, "ty"), At(m, "ty")));
  EXPECT_EQ(Repr(At(out[4], "data")), "A_data");
  EXPECT_TRUE(Same(At(At(out[5], "body"), "buffer"), alias));
}

TEST_F(StorageRewrite, StorageFirstUsedInAParallelLoopIsAllocatedInIt) {
  Lifetimes l;
  Any j = Var("j");
  Any a = Buf("A", 2);
  // The node is built by hand because the shared loop builder fixes another kind.
  Any parallel = tvm_test::Node("vura.For", {{"loop_var", j},
                                             {"min", I32(0)},
                                             {"extent", I32(4)},
                                             {"kind", Any(1)},
                                             {"body", Seq({Alloc(a), l.Write({a}), l.Read(a)})},
                                             {"annotations", Any(tvm_ffi::Map())}});
  // The loop is still the whole body of the function, so nothing was placed in front of it. The
  // allocation heads the loop body instead, which gives each iteration its own storage.
  Any out = At(Rewrite(Func({l.out}, parallel)), "body");
  ASSERT_TRUE(IsA(out, "vura.For"));
  EXPECT_TRUE(Same(At(Stmts(At(out, "body"))[0], "buffer"), a));
}

// ---------------------------------------------------------------- in place
TEST_F(StorageRewrite, ABufferBornWhereAnotherDiesTakesItsStorageInPlace) {
  Lifetimes l;
  Any a = Buf("A", 64), b = Buf("B", 64);
  // Element i of A is read before element i of B is written, and no later iteration reads it
  // again, so B may overwrite A. This loop is both the last use of A and the first use of B, which
  // makes it a case for in-place sharing.
  Any copy = For(l.i, I32(0), I32(64), Store(b, Add(Load(a, {l.i}), F32(1.0)), {l.i}));
  Any func = Func({l.out}, Seq({Alloc(a), Alloc(b), l.Write({a}), copy, l.Read(b)}));
  // In place does not depend on reuse.
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse);
    std::vector<Any> out = Stmts(At(Rewrite(func, reuse), "body"));
    ASSERT_TRUE(IsA(out[1], "vura.DeclBuffer"));
    EXPECT_EQ(Repr(At(out[1], "data")), "A_data");
  }
}

TEST_F(StorageRewrite, InPlaceVerifierAcceptsOnlyReadsAtTheWrittenElement) {
  Any i = Var("i"), j = Var("j");
  Any dst = Buf("D", 64), src = Buf("S", 64), x = Buf("X", 64), idx = Buf("I", 64, "int32");
  Any dst2 = Buffer("D", {I32(8), I32(8)}, {.scope = "shared"});
  Any load = Load(src, {i});
  // The sum takes its type from the load's own type object, so the two types are identical as
  // objects.
  Any sum_same_type = Add(load, F32(1.0));
  // This sum prints the same as the one above, but its type is a separately made node. The
  // verifier accepts the first and refuses this one, so it compares the types as objects and not
  // by structure.
  Any sum_equal_type =
      tvm_test::Node("prim.Add", {{"ty", tvm_test::PrimType("float32")}, {"lhs", Load(src, {i})},
                                  {"rhs", F32(1.0)}});
  // Taking the buffer's data pointer gives no index, so it cannot be shown that only the written
  // element is touched.
  Any bare = Eval(CallOp("vura.buffer_data", {src}, "handle"));
  // This allocation has nothing to do with either buffer. Its presence inside the statement is
  // enough for a refusal.
  Any volatile_alloc = Alloc(Buf("V", 4), tvm_ffi::Map{{Any("vura.volatile"), Any(true)}});
  // The store inside is one that is accepted on its own, so the refusal comes from the attribute
  // around it.
  Any extern_scope = tvm_test::Node("vura.AttrStmt", {{"node", Any()},
                                                      {"attr_key", Any("extern_scope")},
                                                      {"value", I32(0)},
                                                      {"body", Store(dst, load, {i})}});
  // The source is S in every row. With src[j], an iteration i = 1 that reads j = 0 would see the
  // value iteration 0 had just stored, which is why other elements are refused. For src[i + 1] the
  // element read is not yet overwritten, but the verifier wants equal indices and does not reason
  // about loop order.
  struct Case {
    const char* what;
    Any stmt;
    Any dst;
    bool accepted;
  } cases[] = {
      {"dst[i] = src[i]", Store(dst, Load(src, {i}), {i}), dst, true},
      {"in a loop", For(i, I32(0), I32(64), Store(dst, Load(src, {i}), {i})), dst, true},
      {"dst[i] = src[i] + 1, the load's type", Store(dst, sum_same_type, {i}), dst, true},
      {"dst[i] = src[i] + 1, an equal type", Store(dst, sum_equal_type, {i}), dst, false},
      {"dst[i] = src[i + 1]", Store(dst, Load(src, {Add(i, I32(1))}), {i}), dst, false},
      {"dst[i] = src[i] + src[j]", Store(dst, Add(Load(src, {i}), Load(src, {j})), {i}), dst,
       false},
      {"dst[idx[i]] = src[i]", Store(dst, Load(src, {i}), {Load(idx, {i}, "int32")}), dst, false},
      {"dst[i] = src[idx[i]]", Store(dst, Load(src, {Load(idx, {i}, "int32")}), {i}), dst, false},
      {"dst[i] = dst[i] * 2", Store(dst, Mul(Load(dst, {i}), F32(2.0)), {i}), dst, false},
      {"x[i] = src[i]", Store(x, Load(src, {i}), {i}), dst, false},
      {"bare reference", For(i, I32(0), I32(1), bare), dst, false},
      {"sequence root", Seq({Store(dst, Load(src, {i}), {i}), Store(dst, Load(src, {i}), {i})}),
       dst, false},
      {"evaluate root", Eval(I32(1)), dst, false},
      {"volatile allocation", For(i, I32(0), I32(1), Seq({volatile_alloc, Store(dst, load, {i})})),
       dst, false},
      {"extern scope", extern_scope, dst, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(passes::storage::verify_inplace(c.stmt.as<tvm::vura::Stmt>(),
                                              c.dst.as<tvm::vura::BufferVar>(),
                                              src.as<tvm::vura::BufferVar>()),
              c.accepted);
  }
  // A store with two indices and a load with one cannot be compared element by element. This
  // raises an error, where the other unsuitable statements just give false.
  EXPECT_EQ(ErrorOf([&] {
              passes::storage::verify_inplace(Store(dst2, Load(src, {i}), {i, j}).as<tvm::vura::Stmt>(),
                                              dst2.as<tvm::vura::BufferVar>(),
                                              src.as<tvm::vura::BufferVar>());
            }),
            "ValueError: in-place store/load have different index counts");
}

// ---------------------------------------------------------------- merging
TEST_F(StorageRewrite, BuffersOfOneSpecialTagShareOneStorageAtBitOffsets) {
  Lifetimes l;
  Any a = Buf("A", 3, "float16", "shared.acc"), b = Buf("B", 4, "float16", "shared.acc");
  Any func = Func({l.out}, Seq({Alloc(a), Alloc(b), l.Write({a, b}), l.Read(a), l.Read(b)}));
  // Merging buffers of a tagged scope is independent of reuse, so the layout must be the same with
  // the flag on and off.
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse);
    std::vector<Any> out = Stmts(At(Rewrite(func, reuse), "body"));
    // The six statements are one allocation for the merged storage, a declaration each for A and
    // B, the loop that writes both, and the two loops that read them.
    ASSERT_EQ(out.size(), 6u);
    // 48 bits at 0, 64 bits at 64: 128 bits, eight halves.
    Any storage = At(out[0], "buffer");
    // A ends at bit 48, and B is moved up to bit 64. In elements of 16 bits that is 64 / 16 = 4,
    // the number added to each of B's indices, and the storage ends at 4 + 4 = 8 elements.
    EXPECT_EQ(TypeOf(storage), "Buffer((8), float16, \"shared.acc\")");
    EXPECT_FALSE(Same(storage, a));
    EXPECT_TRUE(IsA(out[1], "vura.DeclBuffer"));
    EXPECT_TRUE(IsA(out[2], "vura.DeclBuffer"));
    // Both declared variables print under the storage's name. The second store is the one to B,
    // recognisable by its offset of 4.
    EXPECT_EQ(Repr(out[3]),
              "for i in range(2):\n"
              "  A[i] = float16(0.0)\n"
              "  A[4 + i] = float16(0.0)");
  }
}

TEST_F(StorageRewrite, AccessPointersAndBareReferencesOfMergedBuffers) {
  Lifetimes l;
  Any a = Buf("A", 8, "float32", "shared.acc"), b = Buf("B", 4, "float32", "shared.acc");
  // The pointer call has its own offset argument, in third place after the element type and the
  // data. That gives the rewrite somewhere to add B's position.
  Any ptr = CallOp("vura.tvm_access_ptr",
                   {Call("vura.type_annotation", {}, tvm_test::PrimType("float32")),
                    CallOp("vura.buffer_data", {b}, "handle"), I32(0), I32(4), I32(1)},
                   "handle");
  Any with_ptr = Func({l.out}, Seq({Alloc(a), Alloc(b), l.Write({a, b}),
                                    For(l.i, I32(0), I32(1), Eval(ptr)), l.Read(a)}));
  std::vector<Any> out = Stmts(At(Rewrite(with_ptr), "body"));
  // B starts 256 bits in: eight elements.
  Any call = At(At(out[4], "body"), "value");
  // The data argument becomes the merged storage itself, not the variable declared for B, so the
  // offset in the next argument counts from the start of the storage: 256 bits / 32 = 8 elements,
  // printed as 8 + 0.
  EXPECT_TRUE(Same(Item(At(call, "args"), 1), At(out[0], "buffer")));
  EXPECT_EQ(Repr(Item(At(call, "args"), 2)), "8 + 0");

  // A bare reference cannot name B's place inside the storage.
  Any bare = Func({l.out}, Seq({Alloc(a), Alloc(b), l.Write({a, b}),
                                For(l.i, I32(0), I32(1), Eval(CallOp("vura.buffer_data", {b}, "handle"))),
                                l.Read(a)}));
  EXPECT_EQ(ErrorOf([&] { Rewrite(bare); }),
            "ValueError: a buffer placed at a non-zero offset of merged storage cannot be "
            "referenced directly");
}

TEST_F(StorageRewrite, MaskedAccessesAreRebuiltOntoTheirStorage) {
  Lifetimes l;
  Any a = Buf("A", 8, "float32", "shared.acc"), b = Buf("B", 4, "float32", "shared.acc");
  Any on = tvm_test::IntImm("bool", 1);
  // The two masked operators place the index differently: a load takes buffer, index and
  // predicate, while a store has its value in second place and so its index in third. The checks
  // below read them at 1 and 2.
  Any masked_load = CallOp("vura.masked_load", {b, l.i, on}, "float32");
  Any masked_store = Call("vura.masked_store", {l.out, masked_load, l.i, on},
                          tvm_test::PrimType("handle"));
  Any func = Func({l.out}, Seq({Alloc(a), Alloc(b), l.Write({a, b}),
                                For(l.i, I32(0), I32(4), Eval(masked_store)), l.Read(a)}));
  std::vector<Any> out = Stmts(At(Rewrite(func), "body"));
  Any store = At(At(out[4], "body"), "value");
  // The store into the parameter is rebuilt with its index as it was.
  EXPECT_FALSE(Same(store, masked_store));
  // The output is a parameter at no offset, so its index must come back as the very same object
  // and not as a sum with zero.
  EXPECT_TRUE(Same(Item(At(store, "args"), 2), l.i));
  Any load = Item(At(store, "args"), 1);
  // The load nested inside the store's arguments is rewritten too. It reads from the variable
  // declared for B, and its index moves by B's 8 elements.
  EXPECT_TRUE(Same(Item(At(load, "args"), 0), At(out[2], "buffer")));
  EXPECT_EQ(Repr(Item(At(load, "args"), 1)), "8 + i");
  EXPECT_EQ(ErrorOf([&] {
              // With only a buffer and a predicate there is no index to move. The function has no
              // allocations, so the argument count is checked even when nothing is planned.
              Rewrite(Func({l.out}, For(l.i, I32(0), I32(1),
                                        Eval(CallOp("vura.masked_load", {l.out, on}, "float32")))));
            }),
            "ValueError: masked access requires a buffer, index, and predicate");
}

// ---------------------------------------------------------------- placement
TEST_F(StorageRewrite, StorageSizedByABoundVariableFollowsTheBinding) {
  Lifetimes l;
  Any n = Var("n"), t = Var("t");
  Any a = Buffer("A", {n}, {.scope = "shared"});
  // The allocation uses n as its size, so it may not be moved to the very front of its scope as
  // other allocations are: n has no value before the binding.
  Any kernel = Seq({BindStmt(n, I32(16)), Alloc(a), l.Write({a}), l.Read(a)});
  struct Case {
    const char* what;
    Any body;
  } cases[] = {
      {"function body", kernel},
      {"launch", ThreadExtent(IterVar(t, "threadIdx.x", 2), I32(2), kernel)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Any body = At(Rewrite(Func({l.out}, c.body)), "body");
    // For the launch the statements of interest are inside the attribute, so it is removed first
    // and both cases can be checked alike.
    if (IsA(body, "vura.AttrStmt")) body = At(body, "body");
    std::vector<Any> out = Stmts(body);
    // The four statements are the binding, the allocation, the write and the read. The allocation
    // has to follow the binding directly, still ahead of its first use.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_TRUE(IsA(out[0], "vura.Bind"));
    EXPECT_TRUE(Same(At(out[1], "buffer"), a));
  }
}

TEST_F(StorageRewrite, OnlyATrueVolatileAnnotationIsCarried) {
  Lifetimes l;
  struct Case {
    const char* what;
    tvm_ffi::Map annotations;
    const char* carried;
  } cases[] = {
      {"true", {{Any("vura.volatile"), Any(true)}}, "{\"vura.volatile\": True}"},
      {"false", {{Any("vura.volatile"), Any(false)}}, "{}"},
      {"another key", {{Any("pragma"), Any(1)}}, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer is made anew for each case, so an annotation from one case has no way into the
    // next.
    Any a = Buf("A", 64);
    Any func = Func({l.out}, Seq({Alloc(a, c.annotations), l.Write({a}), l.Read(a)}));
    Any alloc = Stmts(At(Rewrite(func), "body"))[0];
    // A false value is dropped with its key and not copied as false, so the map is either empty or
    // holds the one true entry.
    EXPECT_EQ(Repr(At(alloc, "annotations")), c.carried);
  }
}

// A statement shared by several parents is planned as the same statement
// written out at each: the buffers it reads live to its last occurrence,
// wherever and however deep it recurs.
TEST_F(StorageRewrite, ASharedStatementIsPlannedAsItsCopies) {
  Lifetimes l;
  Any a = Buf("A", 256), b = Buf("B", 256), c = Buf("C", 256), j = Var("j");
  // Each shape over `read_a`, a statement that reads A: called once per
  // occurrence, it gives one shared object or a fresh copy each time.
  struct Case {
    const char* name;
    std::function<Any(const std::function<Any()>&)> body;
  };
  const Case cases[] = {
      {"in a loop, again in another after B",
       [&](const auto& read_a) {
         // A is read again after B's whole life, so B must not take A's storage. If the second
         // occurrence were passed over as already seen, B would overwrite A and the last loop
         // would read B's values.
         return Seq({Alloc(a), Alloc(b), l.Write({a}), For(j, I32(0), I32(2), read_a()), l.Write({b}),
                     l.Read(b), For(j, I32(0), I32(2), read_a())});
       }},
      {"in a loop, again at the top after B",
       [&](const auto& read_a) {
         // Here the second occurrence stands at a shallower level than the first, so the end of
         // A's life has to move from inside a loop to a later statement at the top.
         return Seq({Alloc(a), Alloc(b), l.Write({a}), For(j, I32(0), I32(2), read_a()), l.Write({b}),
                     l.Read(b), read_a()});
       }},
      {"met first at the top, then in a loop after B",
       [&](const auto& read_a) {
         // The order is turned round: the statement is met at the top first and deeper down later,
         // and the later loop must still extend A's life.
         return Seq({Alloc(a), Alloc(b), l.Write({a}), read_a(), l.Write({b}), l.Read(b),
                     For(j, I32(0), I32(2), read_a())});
       }},
      {"holding an allocation",
       [&](const auto& read_a) {
         auto with_c = [&] { return Seq({Alloc(c), l.Write({c}), l.Read(c), read_a()}); };
         Any shared = with_c();
         return Seq({Alloc(a), Alloc(b), l.Write({a}), If(Lt(j, I32(1)), shared, shared), l.Write({b}),
                     l.Read(b)});
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // This conditional is made once, so each occurrence is the same object. The copied form below
    // builds an equal one on every call, and both must lead to the same plan.
    Any shared_read = If(Lt(j, I32(1)), l.Read(a), l.Read(a));
    Any shared = Func({l.out}, k.body([&] { return shared_read; }));
    Any copied = Func({l.out}, k.body([&] { return If(Lt(j, I32(1)), l.Read(a), l.Read(a)); }));
    // The two functions consist of different objects, so the results are compared as printed text.
    EXPECT_EQ(Repr(At(Rewrite(shared), "body")), Repr(At(Rewrite(copied), "body")));
  }
  // Thirty levels of a conditional over the same statement twice (2^30
  // paths) are planned as one: B still outlives A's last read.
  Any read = l.Read(a);
  // Each round adds one conditional whose branches are the same object. There are thirty new nodes
  // but 2^30, about a billion, paths through them, so a planner that walked every path would not
  // finish in reasonable time.
  for (int k = 0; k < 30; ++k) read = If(Lt(j, I32(1)), read, read);
  std::vector<Any> stmts =
      Stmts(At(Rewrite(Func({l.out}, Seq({Alloc(a), Alloc(b), l.Write({a}), l.Write({b}), read, l.Read(b)}))),
               "body"));
  // B is written at statement 3 and A last read at statement 4, so their lives overlap and B has
  // to keep an allocation of its own at position 1.
  ASSERT_EQ(stmts.size(), 6u);
  EXPECT_TRUE(IsA(stmts[1], "vura.AllocBuffer"));
}

TEST_F(StorageRewrite, AFunctionWithoutAllocationsKeepsItsBody) {
  Lifetimes l;
  Any func = Func({l.out}, l.Write({l.out}));
  // The body must be the same object, which shows that nothing was rebuilt on the way.
  EXPECT_TRUE(Same(At(Rewrite(func), "body"), At(func, "body")));
  // An allocation never used in a scope is dropped.
  Any unused = Func({l.out}, Seq({Alloc(Buf("A", 4)), l.Write({l.out})}));
  // Once the allocation is gone, only the write is left, and the body prints like that statement
  // alone.
  EXPECT_EQ(Repr(At(Rewrite(unused), "body")), Repr(l.Write({l.out})));
}

// ---------------------------------------------------------------- refusals
TEST_F(StorageRewrite, Refusals) {
  Lifetimes l;
  Any t = Var("t"), v = Var("v");
  Any a = Buf("A", 64);
  Any vectorized = tvm_test::Node("vura.For", {{"loop_var", l.i},
                                               {"min", I32(0)},
                                               {"extent", I32(4)},
                                               {"kind", Any(2)},
                                               {"body", Eval(I32(0))},
                                               {"annotations", Any(tvm_ffi::Map())}});
  Any square = Buffer("Q", {I32(4), I32(4)}, {.scope = "shared"});
  Any later = Buf("L", 4);
  Any alias = Buf("M", 4);
  // Each row breaks one rule, so its message has one cause. In the last row the pointer to A sits
  // in the value of an attribute, not in a statement of the attribute's body, so the planner has
  // no scope to attach that use to.
  struct Case {
    const char* what;
    Any body;
    const char* error;
  } cases[] = {
      {"vectorized loop", vectorized, "ValueError: VectorizeLoop must run before StorageRewrite"},
      {"unknown scope", Seq({Alloc(Buf("F", 4, "float32", "foo")), l.Write({l.out})}),
       "ValueError: unknown storage scope foo"},
      {"two-dimensional allocation",
       Seq({Alloc(square), For(l.i, I32(0), I32(4), Store(square, F32(0), {l.i, l.i}))}),
       "ValueError: StorageRewrite requires flattened buffer allocations"},
      {"alias of a later buffer",
       Seq({Decl(alias, CallOp("vura.buffer_data", {later}, "handle")), Alloc(later),
            l.Write({later})}),
       "ValueError: buffer alias source must be registered before its DeclBuffer"},
      {"nested launch",
       ThreadExtent(IterVar(t, "threadIdx.x", 2), I32(2),
                    tvm_test::Node("vura.AttrStmt", {{"node", IterVar(v, "vthread", 2)},
                                                     {"attr_key", Any("virtual_thread")},
                                                     {"value", I32(2)},
                                                     {"body", l.Write({l.out})}})),
       "ValueError: nested storage attachment scopes are not supported"},
      {"reference outside any scope",
       Seq({Alloc(a), tvm_test::Node("vura.AttrStmt", {{"node", Any()},
                                                       {"attr_key", Any("pragma")},
                                                       {"value", CallOp("vura.buffer_data", {a}, "handle")},
                                                       {"body", l.Write({a})}})}),
       "ValueError: buffer access occurs outside its allocation's statement scope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The functions carry no target and run with reuse on, the default, so none of these refusals
    // depends on either setting.
    EXPECT_EQ(ErrorOf([&] { Rewrite(Func({l.out}, c.body)); }), c.error);
  }
  // Integers are accepted for this option, but a string is not converted. The function has no
  // allocations, so the error comes from reading the configuration and not from planning.
  Any config = Map("vura.merge_static_smem", Any("yes"));
  EXPECT_EQ(ErrorOf([&] { RunPass(Pass(), Func({l.out}, l.Write({l.out})), config); }),
            "TypeError: Cannot convert from type `ffi.String` to `bool`");
}

}  // namespace
}  // namespace storage_rewrite_test
