// One module that holds every kind the library builds, written to the test
// host's JSON graph and read back structurally equal.
#include <gtest/gtest.h>

#include <string>

#include "ir_values.h"
#include "tvm/ir/module.h"
#include "tvm/ir/narrow.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/logical.h"
#include "tvm/prim/vector.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/buffer_var.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/prim_func.h"
#include "tvm/vura/stmt_nodes.h"
#include "tvm/vura/tile_primitive.h"

namespace roundtrip_test {
namespace {

using namespace tvm_lib;
using tvm::ir::make_node;
using tvm::ir::PrimExpr;
using tvm::vura::Stmt;
namespace ir = tvm::ir;
namespace prim = tvm::prim;
namespace vura = tvm::vura;

PrimExpr P(const Expr& e) { return ir::narrow<PrimExpr>(e); }
// The element type has to be written at the call, since it cannot be deduced from a braced list.
// The vector is taken by value and moved on, so the list is not copied a second time here.
template <class T>
tvm_ffi::TypedArray<T> Arr(std::vector<T> items) {
  return ir::typed_array(std::move(items));
}

// Every arithmetic, comparison and logical kind with a constructor.
Expr Arithmetic(const ir::Var& n) {
  // A function instead of one shared value, so each operand asks for its own literal.
  auto two = [] { return I("int32", 2); };
  // This is ((n * 2) - 2) + (n / 2). Every operand is int32, because the binary constructors
  // reject operands of different types; the next statement wraps the result in max and min under
  // the same rule.
  Expr e = prim::Add::with_span(prim::Sub::with_span(prim::Mul::with_span(n, two(), {}), two(), {}),
                                prim::Div::with_span(n, two(), {}), {});
  e = prim::Min::with_span(prim::Max::with_span(e, prim::FloorDiv::with_span(n, two(), {}), {}),
                           prim::FloorMod::with_span(n, two(), {}), {});
  // A conjunction takes two operands, so the six comparisons are nested to the right, each giving
  // the bool that `And` requires. The condition can never hold, since n < 2 and n > 2 exclude each
  // other; what counts is that each kind occurs in the tree.
  Expr cmp = prim::And::with_span(
      prim::Not::with_span(prim::EQ::with_span(n, two(), {}), {}),
      prim::And::with_span(prim::NE::with_span(n, two(), {}),
                           prim::And::with_span(prim::LT::with_span(n, two(), {}),
                                                prim::And::with_span(prim::LE::with_span(n, two(), {}),
                                                                     prim::And::with_span(prim::GT::with_span(n, two(), {}),
                                                                                          prim::GE::with_span(n, two(), {}), {}),
                                                                     {}),
                                                {}),
                           {}),
      {});
  // `w` is bound to `n` and used in the let's body. It is int32, so the let has the same type as
  // `e`, the other value of the select.
  ir::Var w = V("int32", "w");
  Expr let = prim::Let::with_span(w, n, prim::Add::with_span(w, two(), {}), {});
  return prim::Select::with_span(cmp, e, let, SpanAt(3));
}

// Vector kinds, casts, calls and tuples, evaluated.
Stmt VectorsAndCalls(const ir::Var& n) {
  // The ramp is 0, 1, 2, 3. The shuffle indexes the two 4-lane vectors as one run of 8: index 1 is
  // the ramp's second lane, and index 6 is lane 2 of the broadcast, that is `n`. Two indices give
  // two lanes, which is why the cast below targets int64x2.
  Expr ramp = prim::Ramp::with_span(I("int32", 0), I("int32", 1), I("int32", 4), {});
  Expr broadcast = prim::Broadcast::with_span(n, I("int32", 4), {});
  Expr shuffle = prim::Shuffle::with_span(Arr<PrimExpr>({P(ramp), P(broadcast)}),
                                          Arr<Expr>({I("int32", 1), I("int32", 6)}), {});
  Expr cast = prim::Cast::with_span(ir::PrimType::new_("int64x2"), shuffle, {});
  // The starting node is filled in by hand, so its type must be given and must match the cast's
  // int64x2. Passing the same operand to `copy_with` then sends the node through the library's own
  // rebuild.
  Expr flipped = prim::BitwiseNot::copy_with(
      make_node<prim::BitwiseNot>(std::nullopt, ir::Type(ir::PrimType::new_("int64x2")), P(cast)), P(cast));
  ir::Tuple tuple = ir::Tuple::with_span({flipped, ir::StringImm::new_("tag")}, {});
  // Field 0 of the tuple is `flipped`; the string is field 1. The starting node has a missing
  // type, and the copy is made over the same tuple.
  Expr item = ir::TupleGetItem::copy_with(
      make_node<ir::TupleGetItem>(std::nullopt, ir::Type::missing(), Expr(tuple), int32_t{0}), tuple);
  // A variable of its own, distinct from the one under which the module later stores its function,
  // although both are named "helper".
  ir::GlobalVar helper = ir::GlobalVar::with_span("helper", std::nullopt);
  vura::CallFFIKernelAttr launch = make_node<vura::CallFFIKernelAttr>(tvm_ffi::ObjectRef(ir::StringImm::new_("grid")));
  ir::Call call = ir::Call::with_metadata(ir::PrimType::new_("int32"), helper, {item}, launch, {}, {});
  return vura::Evaluate::new_(call);
}

Stmt Loop(const vura::BufferVar& a, const ir::Var& x) {
  ir::Var i = V("int32", "i");
  ir::Range dom = ir::Range::from_min_extent_with_span(I("int32", 0), I("int32", 16), {});
  vura::IterVar thread = vura::IterVar::with_metadata(dom, V("int32", "t"), vura::IterVarType{1}, "threadIdx.x", {});
  // The body is A[i, 0] = A[i, 0] + x * 0.5. The load, `x` and the literal must agree on float32
  // for the two operators to accept them, so a caller has to pass a float32 `x`.
  Expr load = ir::TensorLoad::from_buffer_with_span(a, {i, I("int32", 0)}, {});
  Stmt store = vura::BufferStore::with_span(a, prim::Add::with_span(load, prim::Mul::with_span(x, F("float32", 0.5), {}), {}), {i, I("int32", 0)}, {});
  // Unlike a plain serial loop, this one fills the optional fields as well: the thread variable,
  // an explicit step of 1 and a span. They are thus part of what has to survive the round trip.
  return vura::For::with_metadata(i, I("int32", 0), I("int64", 16), vura::THREAD_BINDING, store, thread,
                                  tvm_ffi::Map(), I("int32", 1), SpanAt(9));
}

Stmt TilePrimitives(const vura::BufferVar& a, const ir::Var& n) {
  vura::ScopeIdDef def = vura::ScopeIdDef::new_({ir::narrow<ir::PrimVar>(V("int32", "warp"))},
                                                std::vector<PrimExpr>{P(I("int32", 4))}, 4, std::nullopt);
  Stmt def_stmt = make_node<vura::ScopeIdDefStmt>(std::nullopt, def);
  ir::Range whole = ir::Range::from_min_extent_with_span(I("int32", 0), I("int32", 16), {});
  // One range per dimension of the buffer, both from 0 with extent 16. The node is built directly,
  // so its type stays missing.
  ir::TensorRegion region = make_node<ir::TensorRegion>(std::nullopt, ir::Type::missing(), a,
                                                        Arr<ir::Range>({whole, whole}));
  tvm_ffi::Map config{{tvm_ffi::Any("vec"), tvm_ffi::Any(int64_t{4})}};
  // One scope object serves both the call and the dispatch context, which also stores its name. In
  // the graph the two therefore refer to the same execution scope.
  vura::ExecScope warp = ir::narrow<vura::ExecScope>(HostExecScope(5));
  Stmt call = vura::TilePrimitiveCall::from_fields(ir::Op::get("vura.copy"),
                                                   tvm_ffi::Array{tvm_ffi::Any(region), tvm_ffi::Any(n)},
                                                   tvm_ffi::Array(), config, tvm_ffi::Any("async"), warp, {});
  // The fields are given by position, so their order and exact types have to follow the node's
  // constructor. The casts such as `uint8_t{0}` and the explicit empty maps are there to fit it.
  // The target object comes from the host.
  vura::DispatchContext context = make_node<vura::DispatchContext>(
      tvm_test::CallGlobal("target.Target", {tvm_test::Any("cuda")}).as<tvm_ffi::ObjectRef>(), warp, tvm_ffi::Map(),
      tvm_ffi::Map(), uint8_t{0}, tvm_ffi::Map(), tvm_ffi::ObjectRef(), tvm_ffi::Map(), tvm_ffi::Map(),
      tvm_ffi::String(warp.name()));
  // The context is attached as the attribute's node, and the scope definition comes before the
  // call within the annotated sequence.
  return vura::AttrStmt::with_span(tvm_ffi::Any(context), "tile_dispatch", I("int32", 0),
                                   vura::SeqStmt::with_span({def_stmt, call}, {}), {});
}

// Declarations, allocations, branches, assertions and the kinds only
// passes build field by field.
Stmt Buffers(const vura::BufferVar& a, const ir::Var& n, const Expr& condition, int64_t limit) {
  vura::BufferVar s = Buffer("S", "float32", {I("int32", 64)}, "shared");
  vura::BufferType tmem_type = vura::BufferType::normalize_and_allocate(
      "tmem", ir::PrimType::new_("float32"), {I("int32", 128)}, {}, std::nullopt, 16, 0, {}, {I("int32", 0)}, {});
  // `t` is derived from `s` with another name and the tmem type, so one variable yields a second
  // one without a separate creation.
  vura::BufferVar t = vura::buffer::with_name_and_type(s, "T", tmem_type);
  // The declaration ties `t` to the data of `a`, whereas `s` gets an allocation of its own in the
  // next statement.
  Stmt decl = vura::DeclBuffer::with_span(t, vura::buffer::data(a), {});
  Stmt alloc = vura::AllocBuffer::new_(s);
  // `limit` is used here and nowhere else, so two modules built with different limits differ in
  // one literal deep in the tree.
  Stmt assertion = vura::AssertStmt::new_(prim::LT::with_span(n, I("int32", limit), {}), "ValueError", "n is too big");
  // The condition is on `n` and the body does nothing, so this loop would not end for a positive
  // `n`. The tree is compared and serialized, not run.
  Stmt loop = make_node<vura::While>(std::nullopt, P(prim::GT::with_span(n, I("int32", 0), {})),
                                     vura::Evaluate::from_i64(0));
  Stmt ret = make_node<vura::Return>(std::nullopt, Expr(I("int32", 0)));
  // Both branches are present: the declaration and allocation when the condition holds, the return
  // otherwise.
  Stmt branch = vura::IfThenElse::with_span(condition, vura::SeqStmt::with_span({decl, alloc}, {}), ret, {});
  return vura::SeqStmt::with_span({assertion, loop, branch}, {});
}

// Builds a complete module from scratch on each call, with new variables throughout. Two calls
// with the same limit give modules that are equal in structure but share none of these variables,
// which is what the comparison with a twin needs.
ir::IRModule WholeModule(int64_t limit = 100) {
  ir::Var n = V("int32", "n");
  vura::TileLayout layout = Tile({Iter(16, 1, "m"), Iter(16, 16, "m")}, {Iter(2, 1, "warpid")}, {{"m", I("int32", 0)}});
  // The second extent is the variable `n`, so the buffer's type refers to a parameter. The same
  // `n` is passed to the body's builders and listed among the parameters of `main`.
  vura::BufferType a_type = vura::BufferType::normalize_and_allocate(
      "global", ir::PrimType::new_("float32"), {I("int32", 16), n}, {}, std::nullopt, 0, 0, layout, {}, SpanAt(1));
  vura::BufferVar a = BufferOfType("A", a_type);
  ir::Var p = Pointer("p"), x = V("float32", "x");
  ir::Var v = V("int32", "v");
  // The bind comes first because the condition handed to `Buffers` reads `v`.
  Stmt body = vura::SeqStmt::with_span(
      {vura::Bind::with_span(v, Arithmetic(n), {}), VectorsAndCalls(n), Loop(a, x), TilePrimitives(a, n),
       Buffers(a, n, prim::EQ::with_span(v, I("int32", 1), {}), limit)},
      {});
  tvm::ir::DictAttrs attrs = tvm::ir::DictAttrs::from_dictionary(
      tvm_ffi::Map{{tvm_ffi::Any("global_symbol"), tvm_ffi::Any("main")}});
  // With a missing return type the function's return type is derived, while `helper` below states
  // int32. The module thus has one function of each sort.
  vura::stmt::PrimFunc main = vura::stmt::PrimFunc::with_metadata({a, p, x, n}, body, ir::Type::missing(), attrs, {});
  vura::stmt::PrimFunc helper = vura::stmt::PrimFunc::with_metadata(
      {}, vura::Evaluate::from_i64(0), ir::PrimType::new_("int32"), ir::DictAttrs::empty(), {});

  tvm_test::Any host_module = tvm_test::CallGlobal("testhost.IRModule", {tvm_test::Any(tvm_ffi::Map())});
  auto host_fields = static_cast<const ir::IRModuleObj*>(host_module.as<ir::IRModule>().get())->host_fields;
  ir::GlobalVar main_var = ir::GlobalVar::with_span("main", {});
  // `main_var` is mapped to `helper` at first, as a placeholder. The first update replaces that
  // entry with `main`, the second adds `helper` under its own name, so the module passes through
  // both kinds of update and ends with two functions.
  ir::IRModule mod = ir::IRModule::with_metadata(
      ir::FunctionMap(tvm_ffi::Map{{tvm_ffi::Any(main_var), tvm_ffi::Any(helper)}}), host_fields);
  mod = ir::IRModule::update_function_owned(mod, main_var, main);
  return ir::IRModule::update_function_owned(mod, ir::GlobalVar::with_span("helper", {}), helper);
}

TEST(JsonGraph, WholeModuleRoundTrips) {
  tvm_test::Any mod(WholeModule());
  // The text is the full graph of the module, and the second argument is left as none.
  std::string text = tvm_test::CallGlobal("ffi.ToJSONGraphString", {mod, tvm_test::Any()}).as<tvm_ffi::String>().str();
  tvm_test::Any back = tvm_test::CallGlobal("ffi.FromJSONGraphString", {tvm_test::Any(text)});
  // A different object must come back. Otherwise the structural comparison would be of the module
  // with itself and would prove nothing.
  EXPECT_NE(back.object(), mod.object());
  EXPECT_TRUE(tvm_test::StructurallyEqual(mod, back));

  // Every key here must be produced by one of the builders above, so an entry added to the list
  // needs a node of that kind in `WholeModule`.
  const char* kinds[] = {
      "ir.IntImm", "ir.FloatImm", "ir.StringImm", "ir.PrimType", "ir.PointerType", "ir.TupleType",
      "ir.StringType", "ir.Var", "ir.GlobalVar", "ir.Call", "ir.Range", "ir.Tuple", "ir.TupleGetItem",
      "ir.DictAttrs", "vura.PrimFunc", "ir.IRModule", "prim.Ramp", "prim.Broadcast", "prim.Shuffle",
      "prim.Cast", "prim.Select", "prim.Let", "prim.Add", "prim.Sub", "prim.Mul", "prim.Div",
      "prim.FloorDiv", "prim.FloorMod", "prim.Min", "prim.Max", "prim.EQ", "prim.NE", "prim.LT",
      "prim.LE", "prim.GT", "prim.GE", "prim.And", "prim.Not", "prim.BitwiseNot", "vura.Bind",
      "vura.AttrStmt", "vura.SeqStmt", "vura.IfThenElse", "vura.AssertStmt", "vura.Evaluate",
      "vura.Return", "vura.For", "vura.While", "vura.BufferType", "vura.BufferStore", "vura.DeclBuffer",
      "vura.AllocBuffer", "ir.TensorLoad", "ir.TensorRegion", "vura.TileLayout", "vura.Axis", "vura.Iter",
      "vura.IterVar", "vura.ScopeIdDef", "vura.ScopeIdDefStmt", "vura.TilePrimitiveCall",
      "vura.DispatchContext", "vura.CallFFIKernelAttr", "ir.Op",
  };
  for (const char* kind : kinds) {
    // The quotes are part of the search, so a key cannot be satisfied by a longer one: "ir.Tuple"
    // is not found inside "ir.TupleType", nor "vura.ScopeIdDef" inside "vura.ScopeIdDefStmt". The
    // streamed kind tells which key is absent.
    EXPECT_NE(text.find("\"" + std::string(kind) + "\""), std::string::npos) << kind;
  }

  // The comparison sees a change deep inside: a twin is equal, a module
  // with another literal in one assertion is not.
  EXPECT_TRUE(tvm_test::StructurallyEqual(tvm_test::Any(WholeModule()), back));
  // The assertion reads n < 101 here and n < 100 in `back`; the rest is built the same way.
  EXPECT_FALSE(tvm_test::StructurallyEqual(tvm_test::Any(WholeModule(101)), back));
}

}  // namespace
}  // namespace roundtrip_test
