// bf16 and fp8 compute legalisation, applied directly and as a host
// pipeline runs the pass objects: promoted local buffers, narrowed stores
// (evaluated bit for bit against the reference converter), promoted
// expressions, re-typed lets, bindings, calls and reducers, the buffers
// whose storage is seen raw, and the errors.
#include "passes/legalize/compute_legalize.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "float_reference.h"
#include "host_values.h"
#include "legalize_fixtures.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/vector.h"
#include "tvm/te/reduce.h"
#include "tvm/vura/buffer_nodes.h"

namespace compute_legalize_test {
namespace {

using namespace legalize_test;  // NOLINT: the legalisation tests' vocabulary
namespace prim = tvm::prim;

PrimFunc Bf16(const PrimFunc& func) { return passes::legalize::bf16_compute_legalize(func); }
// The default promotes to float16. The error cases pass int32 and the pipeline test float32
// instead.
PrimFunc Fp8(const PrimFunc& func, const char* promote = "float16") {
  return passes::legalize::fp8_compute_legalize(func, tvm_ffi::String(promote));
}
// Wraps the statement in a function and takes the legalised body back out. Tests may use same_as
// on the result, because a statement without anything to promote comes back as the same object.
Stmt Bf16Body(const Stmt& body) { return BodyOf(Bf16(Func(body, ""))); }

template <class T>
T As(const tvm_ffi::ObjectRef& node) {
  return tvm_ffi::AnyView(node).as<T>();
}
template <class T>
T As(const Any& node) {
  return node.as<T>();
}
// Needs an expression of primitive type. Lanes are part of the text, as in float32x4, and void
// gives an empty string.
std::string DtypeOf(const Expr& e) { return As<ir::PrimType>(e->ty)->dtype.str(); }
// The statements of a sequence.
std::vector<Stmt> Stmts(const Stmt& body) {
  // The body must be a sequence. Only its direct statements are listed, so positions match those
  // in the Seq a test builds, provided no statement is added or dropped.
  std::vector<Stmt> out;
  auto seq = As<vura::SeqStmt>(body);
  for (int64_t i = 0; i < seq->stmts.size(); ++i) out.push_back(seq->stmts[i]);
  return out;
}
Expr ValueOf(const Stmt& eval) { return As<vura::Evaluate>(eval)->value; }
// A store built field by field, as a host may hold one the validating
// constructor refuses.
Stmt RawStore(const vura::BufferVar& buffer, const Expr& value, std::vector<Expr> indices) {
  // The indices are copied into Any values first, because the array is built from those and then
  // viewed as typed.
  std::vector<Any> items(indices.begin(), indices.end());
  // make_node fills in the fields without the check that value and buffer types agree. The value
  // is still converted to a primitive expression, so only a type mismatch can get through.
  return ir::make_node<vura::BufferStore>(
      ir::OptionalRef<ir::Span>(), buffer, tvm_ffi::convert<ir::PrimExpr>(tvm_ffi::AnyView(value)),
      tvm_ffi::TypedArray<ir::PrimExpr>(tvm_ffi::Array::from(std::move(items))));
}
// Searches the printed form, so any name that contains the text counts as a hit as well.
bool Mentions(const Stmt& body, std::string_view text) {
  return Repr(body).find(text) != std::string::npos;
}

class ComputeLegalize : public frame_test::NoLeaks {};

TEST_F(ComputeLegalize, ALocalBufferIsPromotedWithoutConversion) {
  vura::BufferVar a = Buffer("A", "bfloat16", {Int(4)}, "local");
  // The allocation in the body is what makes A local. Its storage type can change because the
  // definition and the accesses are rewritten together.
  const Stmt body = Seq({
      vura::AllocBuffer::new_(a),
      Store(a, Float(1.5, "bfloat16"), {Int(0)}),
      Store(a, Add(Load(a, {Int(0)}), Load(a, {Int(0)})), {Int(1)}),
  });
  const Stmt out = Bf16Body(body);
  // With the storage itself in float32, neither loads nor stores need the bit manipulation that
  // converts between formats.
  EXPECT_FALSE(Mentions(out, "reinterpret")) << Repr(out);
  const std::vector<Stmt> stmts = Stmts(out);
  auto alloc = As<vura::AllocBuffer>(stmts[0]);
  // The type belongs to the buffer variable, so promotion needs a new variable. Name and scope
  // carry over, and the later accesses must all name this same object.
  EXPECT_FALSE(alloc->buffer.same_as(a));
  EXPECT_EQ(alloc->buffer->name.str(), "A");
  EXPECT_EQ(alloc->buffer.ty_in_place().dtype->dtype.str(), "float32");
  EXPECT_EQ(alloc->buffer.ty_in_place().scope.str(), "local");
  auto literal = As<vura::BufferStore>(stmts[1]);
  EXPECT_TRUE(literal->buffer.same_as(alloc->buffer));
  EXPECT_EQ(DtypeOf(literal->value), "float32");
  EXPECT_EQ(As<ir::FloatImm>(literal->value)->value, 1.5);
  auto sum = As<vura::BufferStore>(stmts[2]);
  EXPECT_TRUE(sum->buffer.same_as(alloc->buffer));
  auto add = As<prim::Add>(sum->value);
  EXPECT_EQ(DtypeOf(sum->value), "float32");
  auto load = As<ir::TensorLoad>(add->lhs);
  EXPECT_TRUE(load->buffer.same_as(alloc->buffer));
  EXPECT_EQ(DtypeOf(load), "float32");
  EXPECT_FALSE(load->span.has_value());
}

TEST_F(ComputeLegalize, AFloat32SumStoredIntoAParameterBufferIsNarrowedBitForBit) {
  // B has no allocation in the body, so its storage type is fixed from outside and the value has
  // to be narrowed at the store.
  vura::BufferVar b = Buffer("B", "bfloat16", {Int(4)});
  ir::Var x = Var("x", "float32"), y = Var("y", "float32");
  const Expr sum = Add(x, y);
  const Stmt out = Bf16Body(Store(b, Cast("bfloat16", sum), {Int(0)}));
  auto store = As<vura::BufferStore>(out);
  EXPECT_TRUE(store->buffer.same_as(b));
  EXPECT_EQ(DtypeOf(store->value), "bfloat16");
  // The stored value is the sum's bits converted; the sum is float32
  // arithmetic, computed here.
  float_reference::Program program(store->value, sum);
  // The values aim at the edges of the conversion. bfloat16 steps by 0.0078125 just above 1, so
  // 1.00390625 and 1.01171875 lie exactly half way between two neighbours, and 1.00390636 lies
  // just above half way. 1e-40 and -2.9e-39 are subnormal, and 3.3895e38 is close to the largest
  // bfloat16, so adding it to itself overflows to infinity.
  const float values[] = {0.0f,      -0.0f,      1.0f,      -1.5f,       3.14159265f, 1e-40f,
                          6.5e4f,    3.3895e38f, 1.0e-3f,   1.00390625f, 1.01171875f, INFINITY,
                          -INFINITY, NAN,        0.333333f, 1.00390636f, -2.9e-39f};
  int failures = 0;
  for (float lhs : values) {
    for (float rhs : values) {
      // Pairing each value with 0.0 also feeds the value itself to the conversion. Negative zero
      // survives only when added to itself.
      const float total = lhs + rhs;
      const uint64_t bits = std::bit_cast<uint32_t>(total);
      const uint64_t expected = float_reference::Encode(
          float_reference::kBF16, float_reference::Decode(float_reference::kF32, bits));
      // Bits are compared, not floats, so the sign of zero and the exact NaN pattern count too,
      // and a NaN result can be equal to the expected one.
      const uint64_t got = program.Run(bits);
      // The counter rises for each mismatch, but only the first five are printed. std::hex affects
      // the bit patterns alone; the two operands still print as decimals.
      if (got != expected && ++failures <= 5) {
        ADD_FAILURE() << std::hex << lhs << " + " << rhs << ": 0x" << got << ", expected 0x"
                      << expected;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST_F(ComputeLegalize, CopiesAndOtherTypesAreLeftAlone) {
  vura::BufferVar b = Buffer("B", "bfloat16", {Int(4)}), c = Buffer("C", "bfloat16", {Int(4)});
  vura::BufferVar h = Buffer("H", "float16", {Int(4)});
  ir::Var i = Var("i");
  const Stmt body = Seq({
      Store(c, Load(b, {i}), {i}),                                   // a copy: no promotion
      Store(h, Add(Load(h, {i}), Float(1.0, "float16")), {Int(0)}),  // float16 stays
      Eval(Add(i, Int(1))),
  });
  // Identity of the whole body shows that no node was rebuilt, which is stronger than equal text.
  EXPECT_TRUE(Bf16Body(body).same_as(body));
  // The float8 flavour leaves bfloat16 alone as well.
  const Stmt sum = Store(b, Add(Load(b, {i}), Load(c, {i})), {i});
  EXPECT_TRUE(BodyOf(Fp8(Func(sum, ""))).same_as(sum));
}

TEST_F(ComputeLegalize, ExpressionsArePromoted) {
  vura::BufferVar b = Buffer("B", "bfloat16", {Int(4)});
  vura::BufferVar v = Buffer("V", "bfloat16x4", {Int(4)});
  ir::Var z = Var("z", "float32x4"), w = Var("w", "bfloat16"), k = Var("k", "bool");
  // Shuffle indices count through the lanes of all vectors in turn: p holds 0 and 1, q holds 2 and
  // 3. Indices 0 and 3 therefore pick the first lane of p and the last of q, and two indices give
  // a result of two lanes.
  const Expr shuffle = prim::Shuffle::with_span(
      tvm_ffi::TypedArray<ir::PrimExpr>(tvm_ffi::Array::from(
          std::vector<Any>{Any(Var("p", "bfloat16x2")), Any(Var("q", "bfloat16x2"))})),
      tvm_ffi::TypedArray<Expr>(tvm_ffi::Array::from(std::vector<Any>{Any(Int(0)), Any(Int(3))})),
      std::nullopt);
  struct Case {
    const char* name;
    Expr input;
    const char* type;  // of the result
    const char* kind;  // of the result
  };
  // Results of the family become float32 with their lanes kept. Comparisons still give bool, since
  // only their operands are promoted. Both casts remain casts, even where operand and target are
  // float32 in the end, as with z, which was float32x4 from the start.
  const Case cases[] = {
      {"sum of loads", Add(Load(b, {Int(0)}), Load(b, {Int(1)})), "float32", "prim.Add"},
      {"maximum", Max(Load(b, {Int(0)}), w), "float32", "prim.Max"},
      {"comparison", Lt(Load(b, {Int(0)}), Load(b, {Int(1)})), "bool", "prim.LT"},
      {"vector comparison", Ge(Load(v, {Int(0)}), Load(v, {Int(1)})), "boolx4", "prim.GE"},
      {"cast to the family", Cast("bfloat16x4", z), "float32x4", "prim.Cast"},
      {"cast from the family", Cast("float32", w), "float32", "prim.Cast"},
      {"select", Select(k, w, Load(b, {Int(0)})), "float32", "prim.Select"},
      {"broadcast", Broadcast(w, 4), "float32x4", "prim.Broadcast"},
      {"literal", Float(0.1, "bfloat16"), "float32", "ir.FloatImm"},
      {"shuffle", shuffle, "float32x2", "prim.Shuffle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The evaluation keeps its place as the whole body, so its value can be read back directly for
    // each case.
    const Expr out = ValueOf(Bf16Body(Eval(c.input)));
    EXPECT_EQ(DtypeOf(out), c.type);
    EXPECT_EQ(tvm_ffi::AnyView(out).type_name(), c.kind);
    EXPECT_FALSE(out->span.has_value());
  }
  // Operands are converted by bit manipulation; the condition stays.
  auto select = As<prim::Select>(ValueOf(Bf16Body(Eval(Select(k, w, w)))));
  // The condition is bool and outside the family, so the very same object must be passed on.
  EXPECT_TRUE(select->condition.same_as(k));
  EXPECT_EQ(As<ir::Op>(As<ir::Call>(select->true_value)->op).name().str(), "vura.reinterpret");
  // The literal keeps its 64-bit value, not the nearest bfloat16.
  EXPECT_EQ(As<ir::FloatImm>(ValueOf(Bf16Body(Eval(Float(0.1, "bfloat16")))))->value, 0.1);
  // A shuffle's indices stay the same array.
  EXPECT_TRUE(As<prim::Shuffle>(ValueOf(Bf16Body(Eval(shuffle))))
                  ->indices.same_as(As<prim::Shuffle>(shuffle)->indices));
  // float8 literals take the promote type object itself.
  auto literal =
      As<ir::FloatImm>(ValueOf(BodyOf(Fp8(Func(Eval(Float(0.5, "float8_e4m3fn")), "")))));
  EXPECT_EQ(DtypeOf(literal), "float16");
  EXPECT_EQ(literal->value, 0.5);
}

TEST_F(ComputeLegalize, LetsAndBindingsRetypeTheirVariables) {
  ir::Var x = Var("x", "bfloat16"), y = Var("y", "bfloat16"), t = Var("t", "bfloat16");
  // The product becomes float32, so t has to follow. A new variable is made for it, and the uses
  // in the body must name that one, or they would refer to a variable that nothing binds.
  const Expr let = Let(t, Mul(x, y), Add(t, Float(1.0, "bfloat16")));
  auto out = As<prim::Let>(ValueOf(Bf16Body(Eval(let))));
  EXPECT_FALSE(out->var.same_as(t));
  EXPECT_EQ(out->var->name.str(), "t");
  EXPECT_EQ(DtypeOf(out->var), "float32");
  EXPECT_EQ(DtypeOf(out->value), "float32");
  auto body = As<prim::Add>(out->body);
  EXPECT_TRUE(body->lhs.same_as(out->var));
  EXPECT_EQ(DtypeOf(body->rhs), "float32");
  EXPECT_FALSE(out->span.has_value());

  ir::Var v = Var("v", "bfloat16"), n = Var("n");
  const Stmt int_bind = Bind(n, Int(3));
  // A Bind has no body of its own: the new variable for v must reach the statements after it in
  // the sequence. x is bound nowhere here, so its value is converted where v is bound.
  const std::vector<Stmt> stmts =
      Stmts(Bf16Body(Seq({Bind(v, x), int_bind, Eval(Add(v, v)), Eval(n)})));
  auto bind = As<vura::Bind>(stmts[0]);
  EXPECT_FALSE(bind->var.same_as(v));
  EXPECT_EQ(bind->var->name.str(), "v");
  EXPECT_EQ(DtypeOf(bind->var), "float32");
  // The integer binding has nothing to promote, so the same statement object is reused between
  // rewritten neighbours.
  EXPECT_TRUE(stmts[1].same_as(int_bind));
  auto use = As<prim::Add>(ValueOf(stmts[2]));
  EXPECT_TRUE(use->lhs.same_as(bind->var));
  EXPECT_TRUE(use->rhs.same_as(bind->var));
}

TEST_F(ComputeLegalize, CallsAreRetypedAndTheirStringArgumentsKept) {
  ir::Var x = Var("x", "bfloat16x4"), i = Var("i");
  // The callee name is a string and not a primitive expression, so the rewriting of arguments has
  // to let it through as it is.
  const Expr name = tvm_test::StringImm("f").as<Expr>();
  const Expr call = Call("prim.call_extern", {name, x, i}, "bfloat16x4");
  auto out = As<ir::Call>(ValueOf(Bf16Body(Eval(call))));
  // The result type is promoted with its four lanes kept, along with the bfloat16 argument. The
  // integer argument stays the same object.
  EXPECT_EQ(DtypeOf(out), "float32x4");
  EXPECT_TRUE(out->args[0].same_as(name));
  EXPECT_EQ(DtypeOf(out->args[1]), "float32x4");
  EXPECT_TRUE(out->args[2].same_as(i));
  EXPECT_TRUE(out->type_list.empty());
  // Nothing of the family: the same call.
  const Expr plain = Call("prim.call_extern", {name, i}, "int32");
  EXPECT_TRUE(ValueOf(Bf16Body(Eval(plain))).same_as(plain));
  // A reinterpretation sees its operand's own bits and keeps its type.
  ir::Var w = Var("w", "bfloat16");
  // Promoting w first would put a 32-bit operand under a 16-bit result, so the operand of this
  // call must not be touched.
  const Expr reinterpret = Call("vura.reinterpret", {w}, "uint16");
  EXPECT_TRUE(ValueOf(Bf16Body(Eval(reinterpret))).same_as(reinterpret));
}

TEST_F(ComputeLegalize, MaskedAccessesUseThePromotedBufferAndNarrowStores) {
  // Only A is allocated in the body, so A is promoted and B keeps its storage type. The two calls
  // below thus cover both situations.
  vura::BufferVar a = Buffer("A", "bfloat16", {Int(8)}), b = Buffer("B", "bfloat16", {Int(8)});
  ir::Var m = Var("m", "bool"), f = Var("f", "float32");
  const Stmt body = Seq({
      vura::AllocBuffer::new_(a),
      Eval(Call("vura.masked_load", {a, Int(1), m}, "bfloat16")),
      Eval(Call("vura.masked_store", {b, f, Int(2), m}, "bfloat16")),
  });
  const std::vector<Stmt> stmts = Stmts(Bf16Body(body));
  auto alloc = As<vura::AllocBuffer>(stmts[0]);
  auto load = As<ir::Call>(ValueOf(stmts[1]));
  EXPECT_TRUE(load->args[0].same_as(alloc->buffer));
  // Loading from the promoted buffer gives float32, so the type of the call must change along with
  // its first argument.
  EXPECT_EQ(DtypeOf(load), "float32");
  auto store = As<ir::Call>(ValueOf(stmts[2]));
  EXPECT_TRUE(store->args[0].same_as(b));
  // The stored value is the second argument. It arrives as float32 and is narrowed, because B
  // still holds bfloat16.
  EXPECT_EQ(DtypeOf(store->args[1]), "bfloat16");
  EXPECT_EQ(DtypeOf(store), "");  // void
}

TEST_F(ComputeLegalize, AReducerIsRetypedToItsIdentityValues) {
  ir::Var x = Var("x", "bfloat16"), y = Var("y", "bfloat16");
  // The reducer is put together by field name. Position k in lhs, rhs and identity_element belongs
  // together, and the result is written in terms of the lhs and rhs variables.
  const Any reducer = tvm_test::Node(
      "te.CommReducer", {{"lhs", tvm_test::Array({Any(x)})},
                         {"rhs", tvm_test::Array({Any(y)})},
                         {"result", tvm_test::Array({Any(Add(x, y))})},
                         {"identity_element", tvm_test::Array({Any(Float(0, "bfloat16"))})}});
  // The reducer is not part of an expression here: it is reached as the node of the attribute
  // statement.
  const Stmt attr = Attr(reducer, "reduce_scope", Int(0), Eval(Int(0)));
  auto out = As<vura::AttrStmt>(Bf16Body(attr));
  auto rebuilt = out->node.as<tvm::te::CommReducer>();
  // The variables are replaced by float32 ones of the same name, matching the promoted identity
  // value. The combining expression must use these new variables, or the reducer would refer to
  // ones it no longer lists.
  EXPECT_FALSE(rebuilt.same_as(reducer.as<tvm::te::CommReducer>()));
  EXPECT_EQ(DtypeOf(rebuilt->lhs[0]), "float32");
  EXPECT_EQ(DtypeOf(rebuilt->rhs[0]), "float32");
  EXPECT_EQ(rebuilt->lhs[0]->name.str(), "x");
  EXPECT_EQ(DtypeOf(rebuilt->identity_element[0]), "float32");
  auto combined = As<prim::Add>(rebuilt->result[0]);
  EXPECT_TRUE(combined->lhs.same_as(rebuilt->lhs[0]));
  EXPECT_TRUE(combined->rhs.same_as(rebuilt->rhs[0]));
  // A reducer over float32 is rebuilt all the same, with the same variables.
  ir::Var p = Var("p", "float32"), q = Var("q", "float32");
  const Any plain =
      tvm_test::Node("te.CommReducer", {{"lhs", tvm_test::Array({Any(p)})},
                                        {"rhs", tvm_test::Array({Any(q)})},
                                        {"result", tvm_test::Array({Any(Add(p, q))})},
                                        {"identity_element", tvm_test::Array({Any(Float(0))})}});
  auto same = As<vura::AttrStmt>(Bf16Body(Attr(plain, "reduce_scope", Int(0), Eval(Int(0)))))
                  ->node.as<tvm::te::CommReducer>();
  EXPECT_FALSE(same.same_as(plain.as<tvm::te::CommReducer>()));
  // The identity value is float32 already, so p has the right type and is kept, although the
  // reducer around it is a new object.
  EXPECT_TRUE(same->lhs[0].same_as(p));
}

TEST_F(ComputeLegalize, BuffersSeenRawKeepTheirType) {
  vura::BufferVar a = Buffer("A", "bfloat16", {Int(4)});
  vura::BufferVar c = Buffer("C", "bfloat16", {Int(4)});
  ir::Var p = Pointer("p", "bfloat16", "global");
  // This call hands out a pointer to the storage of A as bfloat16. With A promoted, whoever reads
  // through that pointer would find float32 data.
  const Expr data = ir::Call::with_metadata(
      ir::PointerType::new_(ir::PrimType::new_("bfloat16"), "global"),
      ir::Op::get("vura.buffer_data"), {a}, tvm_ffi::ObjectRef(), {}, std::nullopt);
  // Both allocations come before the statement that exposes A, so whether to promote A has to be
  // settled from the whole body before its allocation is rewritten. C is only loaded and named by
  // an attribute, neither of which shows its raw storage.
  const Stmt body = Seq({
      vura::AllocBuffer::new_(a),
      vura::AllocBuffer::new_(c),
      Eval(data),
      Store(a, Load(a, {Int(0)}), {Int(1)}),
      Eval(Load(c, {Int(0)})),
      Attr(Any(c), "storage_alignment", Int(16), Eval(p)),
  });
  const std::vector<Stmt> stmts = Stmts(Bf16Body(body));
  EXPECT_TRUE(stmts[0].same_as(As<vura::SeqStmt>(body)->stmts[0]));  // A stays bfloat16
  // With A unpromoted, this store is a plain copy within one bfloat16 buffer, so it comes back as
  // the same object.
  EXPECT_TRUE(stmts[3].same_as(As<vura::SeqStmt>(body)->stmts[3]));
  auto promoted = As<vura::AllocBuffer>(stmts[1])->buffer;
  EXPECT_EQ(promoted.ty_in_place().dtype->dtype.str(), "float32");
  EXPECT_TRUE(As<ir::TensorLoad>(ValueOf(stmts[4]))->buffer.same_as(promoted));
  auto attr = As<vura::AttrStmt>(stmts[5]);
  // The attribute holds the buffer as a plain node, outside the loads and stores, and must still
  // be pointed at the new definition.
  EXPECT_EQ(attr->node.as<ir::Var>().get(), promoted.get());
  EXPECT_FALSE(attr->span.has_value());
}

TEST_F(ComputeLegalize, EveryUseNamesTheBufferItsDefinitionDeclares) {
  ir::Var i = Var("i");
  // A promoted buffer (it is loaded) also read through a region.
  vura::BufferVar a = Buffer("A", "bfloat16", {Int(4)});
  // The region covers all four elements of A and names the buffer in a field of its own, so it is
  // a use besides loads and stores that has to follow the new definition.
  const Any region = tvm_test::Node(
      "ir.TensorRegion", {{"ty", Any(ir::PrimType::new_("bfloat16"))},
                          {"buffer", Any(a)},
                          {"region", tvm_test::Array({Any(ir::Range::from_min_extent_with_span(
                                         Int(0), Int(4), std::nullopt))})}});
  // The region is placed between the allocation and the load, so it is rewritten before the load
  // is reached.
  const std::vector<Stmt> promoted = Stmts(Bf16Body(
      Seq({vura::AllocBuffer::new_(a), Eval(region.as<Expr>()), Eval(Load(a, {Int(0)}))})));
  auto copy = As<vura::AllocBuffer>(promoted[0])->buffer;
  EXPECT_FALSE(copy.same_as(a));
  EXPECT_TRUE(As<ir::TensorRegion>(ValueOf(promoted[1]))->buffer.same_as(copy));

  // A buffer whose shape the legaliser rewrites gets a new definition that
  // keeps the family's type; loads, stores and declarations all follow it.
  vura::BufferVar r = Buffer("R", "bfloat16", {Cast("int32", Float(4, "bfloat16"))});
  const Stmt body = Seq({
      vura::AllocBuffer::new_(r),
      Store(r, Float(2, "bfloat16"), {i}),
      Eval(Load(r, {i})),
      vura::DeclBuffer::with_span(r, Pointer("q", "bfloat16", "global"), std::nullopt),
  });
  const std::vector<Stmt> stmts = Stmts(Bf16Body(body));
  auto defined = As<vura::AllocBuffer>(stmts[0])->buffer;
  EXPECT_FALSE(defined.same_as(r));
  EXPECT_EQ(defined.ty_in_place().dtype->dtype.str(), "bfloat16");
  auto store = As<vura::BufferStore>(stmts[1]);
  // The store must follow the new definition even though the element type did not change. The old
  // variable would be left without an allocation.
  EXPECT_TRUE(store->buffer.same_as(defined));
  EXPECT_EQ(DtypeOf(store->value), "bfloat16");  // the float32 literal narrowed
  EXPECT_TRUE(As<ir::TensorLoad>(ValueOf(stmts[2]))->buffer.same_as(defined));
  EXPECT_TRUE(As<vura::DeclBuffer>(stmts[3])->buffer.same_as(defined));
}

TEST_F(ComputeLegalize, Errors) {
  vura::BufferVar b = Buffer("B", "bfloat16", {Int(4)});
  vura::BufferVar e = Buffer("E", "float8_e4m3fn", {Int(4)});
  ir::Var m = Var("m", "bool");
  // One identity value with an empty rhs: looking up the matching rhs variable runs past the end
  // of the array.
  const Any bad_identity = tvm_test::Node(
      "te.CommReducer", {{"lhs", tvm_test::Array({Any(Var("x", "bfloat16"))})},
                         {"rhs", tvm_test::Array({})},
                         {"result", tvm_test::Array({})},
                         {"identity_element", tvm_test::Array({Any(Float(0, "bfloat16"))})}});
  // The lhs variable is a pointer, which cannot be given a promoted primitive type. Both arrays
  // have an entry here, so the failure is about the kind of variable and not the count.
  const Any pointer_variable = tvm_test::Node(
      "te.CommReducer", {{"lhs", tvm_test::Array({Any(Pointer("p", "float32", "global"))})},
                         {"rhs", tvm_test::Array({Any(Var("y"))})},
                         {"result", tvm_test::Array({})},
                         {"identity_element", tvm_test::Array({Any(Float(0, "bfloat16"))})}});
  struct Case {
    const char* name;
    PrimFunc func;
    bool fp8;
    const char* error;
  };
  // A value stored into bfloat16 may be of that type or of the promote type, so float16 is
  // refused; RawStore is needed to build such a store at all. int32 parses as a type name, and the
  // error appears once a float8 sum, literal or cast has to be promoted to it. The target case
  // puts a string where a target object belongs.
  const Case cases[] = {
      {"a float16 value stored into bfloat16",
       Func(RawStore(b, Cast("float16", Load(b, {Int(1)})), {Int(0)}), ""), false,
       "TypeError: stored value does not have the configured promoted dtype"},
      {"a promote type without a float format",
       Func(Eval(Add(Load(e, {Int(0)}), Load(e, {Int(1)}))), ""), true,
       "TypeError: unsupported floating-point dtype int32"},
      {"a float literal with that promote type", Func(Eval(Float(1, "float8_e5m2")), ""), true,
       "TypeError: unsupported floating-point dtype int32"},
      {"a cast with that promote type", Func(Eval(Cast("float8_e5m2", Var("f", "float32"))), ""),
       true, "TypeError: unsupported floating-point dtype int32"},
      {"a target that is no target",
       FuncWithAttrs(Eval(Int(0)), tvm_ffi::Map{{Any("target"), Any("cuda")}}), false,
       "TypeError: Cannot convert from type `ffi.String` to `target.Target`"},
      {"a masked load without its last argument",
       Func(Eval(Call("vura.masked_load", {b}, "bfloat16")), ""), false,
       "IndexError: Array get index out of bound"},
      {"a reducer with fewer variables than identity values",
       Func(Attr(bad_identity, "reduce_scope", Int(0), Eval(Int(0))), ""), false,
       "IndexError: Array get index out of bound"},
      {"a reducer variable that is not primitive",
       Func(Attr(pointer_variable, "reduce_scope", Int(0), Eval(Int(0))), ""), false,
       "TypeError: Cannot convert from type `ir.Var` to `TypedVar<ir.PrimType>`"},
      {"a scalable cast to the family",
       Func(Eval(Cast("bfloat16xvscalex4", Var("s", "float32xvscalex4"))), ""), false,
       "TypeError: compute legalization requires a fixed lane count, not a scalable vector"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag picks the flavour, and each float8 case runs with int32 as its promote type.
    const std::string error = ErrorOf([&] { c.fp8 ? Fp8(c.func, "int32") : Bf16(c.func); });
    // Only the first line is compared. Without a line break, find returns npos and substr keeps
    // the whole text.
    EXPECT_EQ(error.substr(0, error.find('\n')), c.error);
  }
}

TEST_F(ComputeLegalize, ANativeTargetGetsItsInputBack) {
  vura::BufferVar b = Buffer("B", "bfloat16", {Int(4)});
  vura::BufferVar e = Buffer("E", "float8_e5m2", {Int(4)});
  // The body has a sum of each family, so both flavours have something to promote. An unchanged
  // result can then only come from the target.
  const Stmt body = Seq({Eval(Add(Load(b, {Int(0)}), Load(b, {Int(1)}))),
                         Eval(Add(Load(e, {Int(0)}), Load(e, {Int(1)})))});
  struct Case {
    const char* target;
    bool fp8;
    bool native;
  };
  // For bfloat16 the border lies between sm_75 and sm_80, for float8 between sm_86 and sm_89. The
  // rocm target is not native for bfloat16.
  const Case cases[] = {
      {"cuda -arch=sm_80", false, true},
      {"cuda -arch=sm_75", false, false},
      {"cuda -arch=sm_89", true, true},
      {"cuda -arch=sm_86", true, false},
      {"rocm", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const PrimFunc func = Func(body, c.target);
    const PrimFunc out = c.fp8 ? Fp8(func) : Bf16(func);
    // Checked in both directions: a native target returns the very function it was given, and the
    // others must return a new function with a new body.
    EXPECT_EQ(out.same_as(func), c.native);
    EXPECT_EQ(BodyOf(out).same_as(body), c.native);
  }
  // Without the host's query the target is not native.
  tvm_test::RemoveGlobal("tvm.support.nvcc.get_compute_version");
  // The same target counted as native in the first case above, so a changed function here is due
  // to the removed query alone.
  const PrimFunc func = Func(body, "cuda -arch=sm_80");
  const PrimFunc out = Bf16(func);
  // The registration is shared by the whole process, so it is put back for the tests that run
  // later.
  tvm_test::ReinstallHostFunction("tvm.support.nvcc.get_compute_version");
  EXPECT_FALSE(out.same_as(func));
}

TEST_F(ComputeLegalize, ThePassObjectsRunInAHostPipeline) {
  vura::BufferVar b = Buffer("B", "bfloat16", {Int(4)});
  vura::BufferVar e = Buffer("E", "float8_e4m3fn", {Int(4)});
  // One sum of each family: each pass promotes its own and leaves the other alone, so the two
  // direct results differ.
  const PrimFunc func = Func(Seq({Eval(Add(Load(b, {Int(0)}), Load(b, {Int(1)}))),
                                  Eval(Add(Load(e, {Int(0)}), Load(e, {Int(1)})))}),
                             "");
  auto run = [&](const tvm::transform::Pass& pass) {
    return tvm_test::CallGlobal("testhost.RunPass",
                                {Any(pass), Any(func), Any(tvm_ffi::Map()), Any(false)});
  };
  struct Case {
    tvm::transform::Pass pass;
    PrimFunc direct;
    const char* name;
  };
  // The float8 pass is made with float32, not with the float16 default of the helper, so a pass
  // that lost its option would give a different text.
  const Case cases[] = {
      {passes::legalize::bf16_compute_legalize_pass(), Bf16(func), "vura.BF16ComputeLegalize"},
      {passes::legalize::fp8_compute_legalize_pass(tvm_ffi::String("float32")),
       Fp8(func, "float32"), "vura.FP8ComputeLegalize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tvm_test::Field(tvm_test::Field(Any(c.pass), "pass_info"), "name")
                  .as<tvm_ffi::String>()
                  .str(),
              c.name);
    // The host run builds its own nodes, so the bodies are compared as text.
    EXPECT_EQ(Repr(BodyOf(run(c.pass).as<PrimFunc>())), Repr(BodyOf(c.direct)));
  }
  // A promote type that does not parse fails at every run, not when the
  // pass is made.
  const auto pass = passes::legalize::fp8_compute_legalize_pass(tvm_ffi::String("not_a_dtype"));
  // The expected message is taken from parsing the name directly, so the test does not depend on
  // its wording.
  const std::string parse_error = ErrorOf([] { ir::PrimType::new_("not_a_dtype"); });
  // An empty message would match as a prefix of anything, and the loop below would then prove
  // nothing.
  ASSERT_FALSE(parse_error.empty());
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only the beginning is compared, since the message may be longer after passing through the
    // host. The second round shows that a failed run does not change how the next one fails.
    EXPECT_EQ(ErrorOf([&] { run(pass); }).substr(0, parse_error.size()), parse_error);
  }
}

}  // namespace
}  // namespace compute_legalize_test
