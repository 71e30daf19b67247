// bf16 and fp8 storage legalisation, applied directly and as a host
// pipeline runs the pass objects: re-typed pointers, buffers, loads,
// stores, masked accesses and reinterpretations, and the checks and errors.
#include "passes/legalize/storage_legalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_values.h"
#include "legalize_fixtures.h"
#include "tvm/target/target.h"
#include "tvm/vura/buffer_nodes.h"

namespace storage_legalize_test {
namespace {

using namespace legalize_test;  // NOLINT: the legalisation tests' vocabulary
using passes::legalize::LowPrecision;

// Applies the bf16 and fp8 flavours of storage legalisation to small hand-built functions and
// checks the outcome by printing, by element type and by object identity. Identity carries much of
// the meaning: a re-typed variable must be one new object shared by its declaration and its uses,
// and a part with nothing to change should mostly come back as the object that went in.
// Declarations precede accesses in the bodies, because the pass learns there which variable
// replaces a buffer. A function gets a target attribute only when a test names one.
PrimFunc FuncOf(std::vector<ir::Var> params, const Stmt& body, std::string_view target = "") {
  tvm_ffi::Map attrs;
  if (!target.empty())
    attrs = tvm_ffi::Map{{Any("target"), Any(tvm::target::Target::new_(target))}};
  return PrimFunc::with_metadata(std::move(params), body, ir::Type(ir::TupleType::empty()),
                                 ir::DictAttrs::from_dictionary(std::move(attrs)), std::nullopt);
}

// A plain function, like Fp8 below, because the table of flavours in a later test takes its
// address.
PrimFunc Bf16(const PrimFunc& func) {
  return passes::legalize::storage_legalize_prim_func(func, LowPrecision::kBFloat16);
}
PrimFunc Fp8(const PrimFunc& func) {
  return passes::legalize::storage_legalize_prim_func(func, LowPrecision::kFloat8);
}
// dtype is the type of the result; the value keeps its own type, and its bits are what carries
// over.
Expr Reinterpret(std::string_view dtype, const Expr& value) {
  return Call("vura.reinterpret", {value}, dtype);
}

class StorageLegalize : public frame_test::NoLeaks {};

TEST_F(StorageLegalize, BuffersAreRetypedAndTheirAccessesFollow) {
  vura::BufferVar a = Buffer("A", "bfloat16", {Int(64)});
  ir::Var i = Var("i"), x = Var("x", "bfloat16"), u = Var("u", "uint16");
  // One declaration, then the two ways a store can get its value and the two ways a load can be
  // used, all on the same buffer so that they must agree on its replacement.
  const Stmt body = Seq({
      vura::AllocBuffer::new_(a),
      Store(a, x, {i}),                                // a plain value is reinterpreted
      Store(a, Reinterpret("bfloat16", u), {Int(1)}),  // the stored bits are u's
      Eval(Reinterpret("uint16", Load(a, {i}))),       // now a no-op: the load itself
      Eval(Load(a, {Int(2)})),
  });
  const PrimFunc out = Bf16(FuncOf({}, body));
  // A new variable keeps the name A, so the text shows the shape of the accesses but not their
  // types. The second store ends with one reinterpretation of u, not one around another.
  EXPECT_EQ(Repr(BodyOf(out)),
            "alloc_buffer(A)\n"
            "A[i] = vura.reinterpret(x)\n"
            "A[1] = vura.reinterpret(u)\n"
            "T.evaluate(A[i])\n"
            "T.evaluate(A[2])");
  auto seq = tvm_ffi::AnyView(BodyOf(out)).as<vura::SeqStmt>();
  auto alloc = tvm_ffi::AnyView(seq->stmts[0]).as<vura::AllocBuffer>();
  // The printed name cannot tell the new variable from the old one, so identity and element type
  // are checked on the nodes.
  EXPECT_FALSE(alloc->buffer.same_as(a));
  EXPECT_EQ(alloc->buffer.ty_in_place().dtype->dtype.str(), "uint16");
  auto load = tvm_ffi::AnyView(tvm_ffi::AnyView(seq->stmts[4]).as<vura::Evaluate>()->value)
                  .as<ir::TensorLoad>();
  // Declaration and load must share one new variable; two equal copies would leave the load
  // pointing at a buffer that nothing allocates.
  EXPECT_TRUE(load->buffer.same_as(alloc->buffer));
  // The load itself takes the storage type. It is not wrapped to look like bfloat16 again.
  EXPECT_EQ(Repr(load->ty), "uint16");
  // The float8 flavour leaves bfloat16 alone.
  const PrimFunc same = Fp8(FuncOf({}, body));
  // With no bfloat16 to handle in this flavour, the whole sequence is returned as the same object,
  // not as an equal copy.
  EXPECT_TRUE(BodyOf(same).same_as(body));
}

TEST_F(StorageLegalize, EachFlavourRetypesItsOwnFormats) {
  struct Case {
    const char* dtype;
    const char* bf16;  // the element type after each flavour
    const char* fp8;
  };
  // The replacement is the unsigned integer of the same width with the same number of lanes:
  // bfloat16x4 becomes uint16x4 and float8_e5m2x2 becomes uint8x2. float16 belongs to neither
  // flavour and passes through both.
  const Case cases[] = {
      {"bfloat16", "uint16", "bfloat16"},
      {"bfloat16x4", "uint16x4", "bfloat16x4"},
      {"float8_e4m3fn", "float8_e4m3fn", "uint8"},
      {"float8_e8m0fnu", "float8_e8m0fnu", "uint8"},
      {"float8_e5m2x2", "float8_e5m2x2", "uint8x2"},
      {"float16", "float16", "float16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype);
    vura::BufferVar a = Buffer("A", c.dtype, {Int(8)}, "shared");
    // The pointer is uint8 already, so neither flavour has a reason to re-type it and the buffer
    // is the only candidate for change.
    const Stmt body =
        Seq({vura::DeclBuffer::with_span(a, Pointer("p", "uint8", "shared"), std::nullopt),
             Eval(Load(a, {Int(0)}))});
    // Both flavours get the same body, which also shows that the first run leaves its input
    // unmodified for the second.
    for (auto [apply, expected] : {std::pair{&Bf16, c.bf16}, std::pair{&Fp8, c.fp8}}) {
      const PrimFunc out = apply(FuncOf({}, body));
      auto decl = tvm_ffi::AnyView(tvm_ffi::AnyView(BodyOf(out)).as<vura::SeqStmt>()->stmts[0])
                      .as<vura::DeclBuffer>();
      EXPECT_EQ(decl->buffer.ty_in_place().dtype->dtype.str(), expected);
      EXPECT_EQ(decl->buffer.ty_in_place().scope.str(), "shared");
      // The variable is kept exactly when its type stays the same. For bfloat16 under Fp8 both
      // sides are true, and under Bf16 both are false.
      EXPECT_EQ(decl->buffer.same_as(a), std::string(expected) == c.dtype);
    }
  }
}

TEST_F(StorageLegalize, PointersAreRetypedInParametersBindingsAndCalls) {
  ir::Var p = Pointer("p", "bfloat16", "shared"), h = Pointer("h", "float16", "global");
  // q is a pointer to bfloat16 and is re-typed; n is a bfloat16 value, which is not storage and
  // must keep its type.
  ir::Var q = Pointer("q", "bfloat16", "shared"), n = Var("n", "bfloat16");
  // The call's own type is a pointer to bfloat16 as well, so both the type and the argument p have
  // to change.
  const Expr address = ir::Call::with_metadata(
      ir::PointerType::new_(ir::PrimType::new_("bfloat16"), "shared"),
      ir::Op::get("vura.address_of"), {p}, tvm_ffi::ObjectRef(), {}, std::nullopt);
  const Stmt body = Seq({Bind(q, p), Eval(n), Eval(address)});
  const PrimFunc out = Bf16(FuncOf({p, h, n}, body));
  // Fatal, because the lines below index the parameters.
  ASSERT_EQ(out->params.size(), 3);
  EXPECT_FALSE(out->params[0].same_as(p));
  EXPECT_EQ(Repr(out->params[0]->ty),
            "ir.PointerType(span=None, element_type=uint16, storage_scope=\"shared\")");
  EXPECT_TRUE(out->params[1].same_as(h));
  EXPECT_TRUE(out->params[2].same_as(n));
  auto seq = tvm_ffi::AnyView(BodyOf(out)).as<vura::SeqStmt>();
  auto bind = tvm_ffi::AnyView(seq->stmts[0]).as<vura::Bind>();
  // The use of p must be the new parameter itself; the old variable would be unbound in the new
  // function.
  EXPECT_TRUE(bind->value.same_as(out->params[0]));
  EXPECT_EQ(Repr(bind->var->ty),
            "ir.PointerType(span=None, element_type=uint16, storage_scope=\"shared\")");
  // The bound variable is replaced together with its value, or a uint16 pointer would be bound to
  // a variable typed as a bfloat16 pointer.
  EXPECT_FALSE(bind->var.same_as(q));
  EXPECT_TRUE(tvm_ffi::AnyView(seq->stmts[1]).as<vura::Evaluate>()->value.same_as(n));
  auto call =
      tvm_ffi::AnyView(tvm_ffi::AnyView(seq->stmts[2]).as<vura::Evaluate>()->value).as<ir::Call>();
  EXPECT_EQ(Repr(call->ty),
            "ir.PointerType(span=None, element_type=uint16, storage_scope=\"shared\")");
  // Inside the call, too, the argument is the same object as the new parameter.
  EXPECT_TRUE(call->args[0].same_as(out->params[0]));
  // The float8 flavour keeps the bfloat16 pointer.
  EXPECT_TRUE(Fp8(FuncOf({p}, body))->params[0].same_as(p));
}

TEST_F(StorageLegalize, AttributesFollowTheRetypedVariables) {
  vura::BufferVar a = Buffer("A", "bfloat16", {Int(4)});
  vura::BufferVar f = Buffer("F", "float32", {Int(4)});
  ir::Var k = Var("k");
  const Stmt on_a = Attr(Any(a), "storage_alignment", Int(16), Eval(Load(a, {Int(0)})));
  const Stmt on_f = Attr(Any(f), "storage_alignment", Int(16), Eval(Load(f, {Int(0)})));
  const Stmt on_k = Attr(Any(k), "pragma", Int(1), Eval(k));
  // Only A is allocated. F needs no declaration because a float32 buffer may be used undeclared,
  // and k is an ordinary parameter.
  const PrimFunc out = Bf16(FuncOf({k}, Seq({vura::AllocBuffer::new_(a), on_a, on_f, on_k})));
  auto seq = tvm_ffi::AnyView(BodyOf(out)).as<vura::SeqStmt>();
  auto alloc = tvm_ffi::AnyView(seq->stmts[0]).as<vura::AllocBuffer>();
  // A re-typed buffer: the new variable, no span.
  auto attr_a = tvm_ffi::AnyView(seq->stmts[1]).as<vura::AttrStmt>();
  // The node is read as a general variable and the declaration holds a buffer variable, so the raw
  // object pointers are compared.
  EXPECT_EQ(attr_a->node.as<ir::Var>().get(), alloc->buffer.get());
  // A buffer seen unchanged has an entry mapping it to itself: rebuilt around it.
  auto attr_f = tvm_ffi::AnyView(seq->stmts[2]).as<vura::AttrStmt>();
  EXPECT_FALSE(attr_f.same_as(on_f));
  EXPECT_EQ(attr_f->node.as<ir::Var>().get(), f.get());
  // A variable never re-typed: the statement itself.
  EXPECT_TRUE(seq->stmts[3].same_as(on_k));
}

TEST_F(StorageLegalize, MaskedAccessesAreRebuiltOverTheNewBuffer) {
  vura::BufferVar a = Buffer("A", "float8_e4m3fn", {Int(16)});
  vura::BufferVar f = Buffer("F", "float32", {Int(16)});
  ir::Var x = Var("x", "float8_e4m3fn"), m = Var("m", "bool");
  // A masked store takes buffer, value, index and predicate; a masked load takes buffer, index and
  // predicate. The value is a plain float8 variable, so it has to be reinterpreted on the way in.
  const Expr store = Call("vura.masked_store", {a, x, Int(0), m}, "float8_e4m3fn");
  const Expr load = Call("vura.masked_load", {a, Int(3), m}, "float8_e4m3fn");
  const Expr plain = Call("vura.masked_store", {f, Float(1.0), Int(0), m}, "float32");
  const PrimFunc out =
      Fp8(FuncOf({}, Seq({vura::AllocBuffer::new_(a), Eval(store), Eval(load), Eval(plain)})));
  EXPECT_EQ(Repr(BodyOf(out)),
            "alloc_buffer(A)\n"
            "vura.masked_store(A, vura.reinterpret(x), 0, m)\n"
            "vura.masked_load(A, 3, m)\n"
            "vura.masked_store(F, float32(1.0), 0, m)");
  auto seq = tvm_ffi::AnyView(BodyOf(out)).as<vura::SeqStmt>();
  // k counts statements from the allocation at 0, so 1 is the store into A, 2 the load from A and
  // 3 the store into F.
  auto value_of = [&](int k) {
    return tvm_ffi::AnyView(tvm_ffi::AnyView(seq->stmts[k]).as<vura::Evaluate>()->value)
        .as<ir::Call>();
  };
  auto dtype_of = [](const ir::Call& call) {
    return tvm_ffi::AnyView(call->ty).as<ir::PrimType>()->dtype.str();
  };
  // The call was built with the element type as its own type; the rebuilt one yields no value.
  EXPECT_EQ(dtype_of(value_of(1)), "");  // void
  // Like a plain load, a masked load takes the storage type of the new buffer.
  EXPECT_EQ(dtype_of(value_of(2)), "uint8");
  EXPECT_EQ(tvm_ffi::AnyView(seq->stmts[0])
                .as<vura::AllocBuffer>()
                ->buffer.ty_in_place()
                .dtype->dtype.str(),
            "uint8");
  // A masked store is always rebuilt, even with nothing to change.
  EXPECT_FALSE(value_of(3).same_as(plain));
  EXPECT_EQ(dtype_of(value_of(3)), "");
}

TEST_F(StorageLegalize, Errors) {
  vura::BufferVar b = Buffer("B", "bfloat16", {Int(4)});
  vura::BufferVar f = Buffer("F", "float32", {Int(4)});
  ir::Var m = Var("m", "bool");
  struct Case {
    const char* name;
    PrimFunc func;
    const char* error;
  };
  // The masked rows use the float32 buffer, so no missing declaration gets in the way and the
  // argument count is what fails: two arguments where the load needs three, three where the store
  // needs four. The last row builds its attributes by hand because FuncOf can attach only a real
  // target.
  const Case cases[] = {
      {"a buffer parameter", FuncOf({b}, Eval(Int(0))),
       "ValueError: storage legalization must run after MakePackedAPI"},
      {"a load never declared", FuncOf({}, Eval(Load(b, {Int(0)}))),
       "ValueError: cannot find storage remap for buffer B"},
      {"a store never declared", FuncOf({}, Store(b, Float(0, "bfloat16"), {Int(0)})),
       "ValueError: cannot find storage remap for buffer B"},
      {"a masked load without predicate",
       FuncOf({}, Eval(Call("vura.masked_load", {f, Int(0)}, "float32"))),
       "ValueError: masked access requires a buffer, index, and predicate"},
      {"a masked store without index",
       FuncOf({}, Eval(Call("vura.masked_store", {f, Float(0), m}, "float32"))),
       "ValueError: masked access requires a buffer, index, and predicate"},
      {"a target that is no target",
       PrimFunc::with_metadata(
           {}, Eval(Int(0)), ir::Type(ir::TupleType::empty()),
           ir::DictAttrs::from_dictionary(tvm_ffi::Map{{Any("target"), Any("cuda")}}),
           std::nullopt),
       "TypeError: Cannot convert from type `ffi.String` to `target.Target`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { Bf16(c.func); }), c.error);
  }
  // A float32 buffer never declared is used as it is.
  const Stmt load = Eval(Load(f, {Int(0)}));
  // Only a buffer the flavour would re-type has to be declared first. For any other, the
  // undeclared access comes back as the same object.
  EXPECT_TRUE(BodyOf(Bf16(FuncOf({}, load))).same_as(load));
}

TEST_F(StorageLegalize, ANativeTargetGetsItsInputBack) {
  vura::BufferVar b = Buffer("B", "bfloat16", {Int(4)});
  struct Case {
    const char* target;
    LowPrecision family;
    bool native;
  };
  // The answer depends on both architecture and flavour: sm_80 handles bf16 natively and sm_75
  // does not, while for fp8 sm_89 does and sm_86 does not. rocm is not native for bf16.
  const Case cases[] = {
      {"cuda -arch=sm_80", LowPrecision::kBFloat16, true},
      {"cuda -arch=sm_75", LowPrecision::kBFloat16, false},
      {"cuda -arch=sm_89", LowPrecision::kFloat8, true},
      {"cuda -arch=sm_86", LowPrecision::kFloat8, false},
      {"rocm", LowPrecision::kBFloat16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The buffer parameter is refused only when the pass runs.
    const PrimFunc func = FuncOf({b}, Eval(Int(0)), c.target);
    // On a native target the function is returned before its parameters are looked at, so the
    // inner check runs and no error is raised. Otherwise the bfloat16 buffer parameter raises
    // first and the inner check is never reached. An empty error therefore means native.
    const std::string error = ErrorOf([&] {
      EXPECT_TRUE(passes::legalize::storage_legalize_prim_func(func, c.family).same_as(func));
    });
    EXPECT_EQ(error.empty(), c.native) << error;
  }
  // Without the host's query the target is not native.
  tvm_test::RemoveGlobal("tvm.support.nvcc.supports_bf16");
  // No buffer parameter this time, since the pass is now expected to run to its end on a target
  // that counted as native above.
  const PrimFunc func = FuncOf({}, Eval(Int(0)), "cuda -arch=sm_80");
  const PrimFunc out = Bf16(func);
  // Put back before the checks, because the host function is global and other tests rely on it.
  tvm_test::ReinstallHostFunction("tvm.support.nvcc.supports_bf16");
  // This tells a pass that ran from one that was skipped: a skipped one returns its input, one
  // that ran makes a new function even when nothing changed.
  EXPECT_FALSE(out.same_as(func));
  // Nothing to legalise: a new function around the same parameters and body.
  EXPECT_TRUE(BodyOf(out).same_as(BodyOf(func)));
}

TEST_F(StorageLegalize, ThePassObjectsRunInAHostPipeline) {
  vura::BufferVar a = Buffer("A", "bfloat16", {Int(4)});
  const PrimFunc func = FuncOf({}, Seq({vura::AllocBuffer::new_(a), Eval(Load(a, {Int(0)}))}));
  // The pass is handed over as an object and run by the host, with an empty configuration, instead
  // of being called from C++. The body must print as it does for a direct call, with no
  // reinterpretation around the load.
  const Any run =
      tvm_test::CallGlobal("testhost.RunPass", {Any(passes::legalize::bf16_storage_legalize_pass()),
                                                Any(func), Any(tvm_ffi::Map()), Any(false)});
  EXPECT_EQ(Repr(BodyOf(run.as<PrimFunc>())), "alloc_buffer(A)\nT.evaluate(A[0])");
}

}  // namespace
}  // namespace storage_legalize_test
