// Index narrowing: ForceNarrowIndexToInt32 (every index to int32) and
// NarrowDataType (to a width the analyzer proves safe), applied through the
// library's functions and as the host's pipeline runs their pass objects.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../../support/small_stack.h"
#include "host_values.h"
#include "legalize_fixtures.h"
#include "passes/legalize/index_narrowing.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/vector.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/iter_var.h"
#include "tvm/vura/loops.h"

namespace index_narrowing_test {
namespace {

using namespace legalize_test;  // NOLINT: the legalisation tests' vocabulary
using passes::legalize::force_narrow_index_to_int32_prim_func;
using passes::legalize::narrow_data_type_prim_func;
using tvm_ffi::AnyView;
using tvm_test::CallGlobal;
using tvm_test::Field;
using tvm_test::StructurallyEqual;

// An empty fixture: it adds nothing of its own, so a test here gets whatever set-up and tear-down
// NoLeaks brings.
class IndexNarrowing : public frame_test::NoLeaks {};

// Gives every test function the same empty return type and empty attributes, so tests differ only
// in parameters and body. Parameter order matters: the tests find narrowed parameters by their
// position in this list.
PrimFunc FuncOf(std::vector<ir::Var> params, const Stmt& body) {
  return PrimFunc::with_metadata(std::move(params), body, ir::Type(ir::TupleType::empty()),
                                 ir::DictAttrs::empty(), std::nullopt);
}

// Reads the type stored on the node itself, so it shows what the pass left there and not what the
// operands would suggest. Vector types print with their lanes, as in int32x4.
std::string DtypeOf(const tvm_ffi::ObjectRef& expr) {
  return tvm_ffi::convert<ir::PrimType>(AnyView(tvm_ffi::convert<Expr>(AnyView(expr))->ty))
      ->dtype.str();
}

// Int without a dtype serves as the int32 literal in these tests; this helper marks the literals
// that narrowing is expected to act on.
Expr I64(int64_t value) { return Int(value, "int64"); }

// The one statement of an Evaluate body, after ForceNarrowIndexToInt32.
Expr NarrowedValue(const Expr& value) {
  // The value stands in an Evaluate with no parameters, loops or buffers around it, so a change
  // can come only from how the pass treats the expression itself, outside an index position.
  Stmt body = BodyOf(force_narrow_index_to_int32_prim_func(FuncOf({}, Eval(value))));
  return AnyView(body).as<vura::Evaluate>()->value;
}

// Checks both edges of the int32 range, and that signed int64 literals are the ones replaced.
TEST_F(IndexNarrowing, Int64LiteralsBecomeInt32WhereverTheyStand) {
  struct Case {
    int64_t value;
    const char* error;  // empty: narrowed
  };
  // The range is inclusive at both ends: 2^31 - 1 and -2^31 narrow, and one step beyond either is
  // refused. The two sides fail with different messages, so they are spelled out separately. The
  // constant 2147483648 does not fit in int and already has a wider type, so negating it does not
  // overflow.
  const Case cases[] = {
      {5, ""},
      {2147483647, ""},
      {-2147483648, ""},
      {2147483648, "ValueError: int64 index literal does not fit in int32"},
      {-2147483649, "ValueError: literal value -2147483649 is outside the range of int32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Expr literal = I64(c.value);
    // A refused literal yields no expression to inspect, so the loop moves on once the message has
    // been compared.
    if (*c.error != '\0') {
      EXPECT_EQ(ErrorOf([&] { NarrowedValue(literal); }), c.error);
      continue;
    }
    Expr narrowed = NarrowedValue(literal);
    ASSERT_TRUE(AnyView(narrowed).try_as<ir::IntImm>().has_value());
    // Narrowing builds a new literal with the same value and leaves the input node as it was; the
    // new one carries no span.
    EXPECT_FALSE(narrowed.same_as(literal));
    EXPECT_EQ(DtypeOf(narrowed), "int32");
    EXPECT_EQ(AnyView(narrowed).as<ir::IntImm>()->value_i64(), c.value);
    EXPECT_FALSE(narrowed->span.has_value());
  }
  // same_as compares object identity, so these literals must come back as the very same node, not
  // as an equal copy. uint64 is as wide as int64 yet is left alone because it is unsigned.
  for (const char* kept : {"int32", "uint64", "int16"}) {
    SCOPED_TRACE(kept);
    Expr literal = Int(7, kept);
    EXPECT_TRUE(NarrowedValue(literal).same_as(literal));
  }
}

// A loop variable cannot change type in place: the pass makes a new variable, and the bounds and
// each use in the body have to move to it together.
TEST_F(IndexNarrowing, Int64LoopBecomesInt32WithItsUses) {
  ir::Var i = Var("i", "int64");
  vura::BufferVar a = Buffer("A", "float32", {Int(1024)});
  // The index i + 1 mixes the loop variable with an int64 literal, so both operands must narrow
  // for the sum to be int32.
  const Stmt body = Loop(i, I64(0), I64(1024), Store(a, Float(1), {Add(i, I64(1))}));
  Stmt narrowed = BodyOf(force_narrow_index_to_int32_prim_func(FuncOf({a}, body)));
  const auto loop = AnyView(narrowed).as<vura::For>();
  EXPECT_FALSE(loop->loop_var.same_as(i));
  EXPECT_EQ(loop->loop_var->name.str(), "i");
  EXPECT_EQ(DtypeOf(loop->loop_var), "int32");
  EXPECT_EQ(DtypeOf(loop->min), "int32");
  EXPECT_EQ(DtypeOf(loop->extent), "int32");
  const auto store = AnyView(loop->body).as<vura::BufferStore>();
  EXPECT_EQ(DtypeOf(store->indices[0]), "int32");
  const auto sum = AnyView(store->indices[0]).as<tvm::prim::Add>();
  // Equal name and dtype would not be enough. The body must hold the same variable object that the
  // loop binds, or the use would refer to a variable nothing defines.
  EXPECT_TRUE(sum->lhs.same_as(loop->loop_var));
}

// Here the variable is bound by the axis of an AttrStmt and not by a loop, so the axis, the extent
// value and the body all have to agree on one new variable.
TEST_F(IndexNarrowing, ThreadScopesNarrowTheirAxisValueAndBody) {
  for (const char* key : {"thread_extent", "virtual_thread"}) {
    SCOPED_TRACE(key);
    ir::Var tx = Var("tx", "int64");
    ir::Var n = Var("n", "int64");
    vura::BufferVar a = Buffer("A", "int32", {Int(64)});
    Any axis = ThreadIterVar(tx, "threadIdx.x");
    // Inside the scope a bound int64 variable is narrowed and re-types the
    // binding that reads it.
    const Stmt body = Attr(axis, key, I64(64),
                           Seq({Bind(n, tx), Store(a, Int(0), {Cast("int32", n)})}));
    Stmt narrowed = BodyOf(force_narrow_index_to_int32_prim_func(FuncOf({a}, body)));
    const auto attr = AnyView(narrowed).as<vura::AttrStmt>();
    auto new_axis = tvm_ffi::convert<vura::IterVar>(attr->node.view());
    // The axis is rebuilt around the int32 variable, while its thread tag must survive unchanged.
    EXPECT_FALSE(new_axis.same_as(axis.as<tvm_ffi::ObjectRef>()));
    EXPECT_EQ(DtypeOf(new_axis->var()), "int32");
    EXPECT_EQ(new_axis->thread_tag().str(), "threadIdx.x");
    EXPECT_EQ(DtypeOf(attr->value), "int32");
    // The input index was a cast of n to int32. Once n is int32 itself the cast has nothing to do,
    // and the index prints as plain n.
    EXPECT_EQ(Repr(attr->body), "n = tx\nA[n] = 0");
    const auto bind = AnyView(AnyView(attr->body).as<vura::SeqStmt>()->stmts[0]).as<vura::Bind>();
    EXPECT_EQ(DtypeOf(bind->var), "int32");
    // The binding reads the new axis variable directly, with no cast in between; this is why n
    // could take the type int32.
    EXPECT_TRUE(bind->value.same_as(new_axis->var()));
  }
}

// The buffer is defined by the allocation inside the body, not by a parameter, so its replacement
// must be carried from that statement to the later store and load.
TEST_F(IndexNarrowing, Int64ShapedAllocationWithItsStoresAndLoads) {
  vura::BufferVar b = Buffer("B", "float32", {I64(128)}, "shared");
  ir::Var j = Var("j", "int64");
  const Stmt body = Seq({vura::AllocBuffer::new_(b),
                         Loop(j, I64(0), I64(128), Store(b, Load(b, {j}), {j}))});
  Stmt narrowed = BodyOf(force_narrow_index_to_int32_prim_func(FuncOf({}, body)));
  const auto seq = AnyView(narrowed).as<vura::SeqStmt>();
  const auto alloc = AnyView(seq->stmts[0]).as<vura::AllocBuffer>();
  // The shape is part of the buffer's type, so narrowing the extent 128 to int32 means a new
  // buffer variable.
  EXPECT_FALSE(alloc->buffer.same_as(b));
  EXPECT_EQ(DtypeOf(alloc->buffer.ty_in_place().shape[0]), "int32");
  const auto store = AnyView(AnyView(seq->stmts[1]).as<vura::For>()->body).as<vura::BufferStore>();
  // The store and the load must both name the buffer that the allocation now defines; a leftover
  // reference to the old b would have no allocation.
  EXPECT_TRUE(store->buffer.same_as(alloc->buffer));
  EXPECT_EQ(DtypeOf(store->indices[0]), "int32");
  const auto load = AnyView(store->value).as<ir::TensorLoad>();
  EXPECT_TRUE(load->buffer.same_as(alloc->buffer));
  EXPECT_EQ(DtypeOf(load->indices[0]), "int32");
}

TEST_F(IndexNarrowing, ScalarParametersNarrowAndTheirUsesFollow) {
  ir::Var n = Var("n", "int64");
  ir::Var m = Var("m", "int32");
  ir::Var u = Var("u", "uint64");
  ir::Var i = Var("i", "int64");
  // The shape refers to the parameter n, so replacing n forces a new buffer parameter as well,
  // even though its float32 elements do not change.
  vura::BufferVar a = Buffer("A", "float32", {n});
  const Stmt body = Loop(i, I64(0), n, Store(a, Float(0), {i}));
  const PrimFunc func = FuncOf({n, m, u, a}, body);
  const PrimFunc narrowed = force_narrow_index_to_int32_prim_func(func);
  ASSERT_EQ(narrowed->params.size(), 4);
  const ir::Var new_n = narrowed->params[0];
  EXPECT_FALSE(new_n.same_as(n));
  EXPECT_EQ(new_n->name.str(), "n");
  EXPECT_EQ(DtypeOf(new_n), "int32");
  // An int32 or unsigned parameter is passed through as the same object, next to neighbours that
  // are replaced.
  EXPECT_TRUE(narrowed->params[1].same_as(m));
  EXPECT_TRUE(narrowed->params[2].same_as(u));
  // The buffer's shape names the new n, and so does the loop's extent.
  auto new_a = tvm_ffi::convert<vura::BufferVar>(AnyView(narrowed->params[3]));
  EXPECT_FALSE(new_a.same_as(a));
  EXPECT_TRUE(new_a.ty_in_place().shape[0].same_as(new_n));
  const auto loop = AnyView(BodyOf(narrowed)).as<vura::For>();
  EXPECT_TRUE(loop->extent.same_as(new_n));
  EXPECT_TRUE(AnyView(loop->body).as<vura::BufferStore>()->buffer.same_as(new_a));
  // The function's type is derived again from the new parameters.
  EXPECT_FALSE(StructurallyEqual(Any(narrowed->ty), Any(func->ty)));
  // copy_with, given the new parameters and body, derives the type to compare against, so the test
  // need not write that type out.
  EXPECT_TRUE(StructurallyEqual(
      Any(narrowed->ty),
      Any(PrimFunc::copy_with(func, narrowed->params, BodyOf(narrowed))->ty)));
}

// Narrowing indices must not change the element type of a caller's buffer, so a parameter that
// holds wide signed integers is an error and is not silently retyped.
TEST_F(IndexNarrowing, WideSignedBufferParametersAreRefused) {
  struct Case {
    const char* dtype;
    const char* error;
  };
  // int33 shows that the limit is more than 32 signed bits, not int64 alone. The unsigned and
  // floating 64-bit buffers pass, so width by itself is no ground for refusal.
  const Case cases[] = {
      {"int64",
       "TypeError: buffer parameter A has dtype int64; ForceNarrowIndexToInt32 only narrows "
       "indices"},
      {"int33",
       "TypeError: buffer parameter A has dtype int33; ForceNarrowIndexToInt32 only narrows "
       "indices"},
      {"uint64", ""},
      {"float64", ""},
      {"int32", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype);
    vura::BufferVar a = Buffer("A", c.dtype, {Int(4)});
    // The body never touches the buffer and has nothing to narrow, so a refusal can come only from
    // the parameter list.
    const PrimFunc func = FuncOf({a}, Eval(Int(0)));
    EXPECT_EQ(ErrorOf([&] { force_narrow_index_to_int32_prim_func(func); }), c.error);
  }
}

// Even with nothing to narrow the result is a new function object, though it shares the old body
// and the old parameter array. Callers cannot use identity of the function to detect a change.
TEST_F(IndexNarrowing, AlwaysANewFunction) {
  const PrimFunc func = FuncOf({Var("m", "int32")}, Eval(Int(0)));
  const PrimFunc narrowed = force_narrow_index_to_int32_prim_func(func);
  EXPECT_FALSE(narrowed.same_as(func));
  EXPECT_TRUE(BodyOf(narrowed).same_as(BodyOf(func)));
  EXPECT_TRUE(narrowed->params.same_as(func->params));
  // FuncOf needs a body, so the function without one is put together field by field from an
  // existing function.
  const PrimFunc empty = PrimFunc::from_complete_fields(std::nullopt, func->ty, func->attrs,
                                                        func->params, func->return_type, std::nullopt);
  EXPECT_EQ(ErrorOf([&] { force_narrow_index_to_int32_prim_func(empty); }),
            "RuntimeError: PrimFunc has no body");
}

// The expression hooks in default mode, as a value (outside every index
// position) and as a store's index.
TEST_F(IndexNarrowing, ExpressionHooksInDefaultMode) {
  // The variables i, n and v are int64 and j is int32, so expressions that combine them have
  // operands whose types may disagree after narrowing. No loop or parameter binds them, so each
  // result depends on the expression's position alone.
  ir::Var i = Var("i", "int64"), n = Var("n", "int64"), j = Var("j", "int32");
  ir::Var v = Var("v", "int64");
  const Expr c = Lt(j, Int(4));
  // as_index selects where the expression stands, which decides whether int64 variables may
  // narrow; dtype is the expected type of the whole result.
  struct Case {
    const char* name;
    Expr expr;
    bool as_index;
    const char* narrowed;
    const char* dtype;
  };
  // A 32-bit shift amount may be at most 31, hence min(3, 31). For clz the count must stay that of
  // the 64-bit value: for i = 1 the 32-bit count is 31, and (31 - 32) + 64 gives 63, the count on
  // 64 bits. In the let, the literal 5 narrows first, so v and both its uses become int32 even
  // outside an index.
  const Case cases[] = {
      {"a sum of int64 variables in an index", Add(i, n), true, "i + n", "int32"},
      {"an int64 variable outside an index keeps its type", Add(i, I64(1)), false, "i + int64(1)", "int64"},
      {"a shift of a narrowed operand clamps its amount",
       tvm::transform::utils::binary_op("prim.left_shift", ir::PrimExpr::unchecked(i),
                                        ir::PrimExpr::unchecked(I64(3))),
       true, "i << min(3, 31)", "int32"},
      {"a comparison in a select's condition narrows", Select(Lt(i, I64(5)), j, Int(0)), false,
       "select(i < 5, j, 0)", "int32"},
      {"a comparison outside a condition does not", Select(c, Cast("int32", Lt(i, I64(5))), j),
       true, "select(j < 4, cast(int32, i < int64(5)), j)", "int32"},
      {"a select's values meet at the wider type",
       tvm::prim::Select::from_complete_fields(std::nullopt, ir::PrimType::new_("int32"),
                                               ir::PrimExpr::unchecked(c), ir::PrimExpr::unchecked(j),
                                               ir::PrimExpr::unchecked(i)),
       false,
       "select(j < 4, cast(int64, j), i)", "int64"},
      {"a let follows its narrowed value", Let(v, I64(5), Mul(v, v)), false,
       "let v = 5 in v * v", "int32"},
      {"if_then_else values meet at the wider type", Call("prim.if_then_else", {c, j, i}, "int64"),
       false, "prim.if_then_else(j < 4, cast(int64, j), i)", "int64"},
      {"pow is typed as its first argument", Call("vura.pow", {i, I64(2)}, "int64"), true,
       "vura.pow(i, 2)", "int32"},
      {"clz counts as before narrowing", Call("prim.clz", {i}, "int32"), true,
       "(prim.clz(i) - 32) + 64", "int32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A holds int32, so it is accepted as a parameter, and storing a 0 there needs no cast that
    // could blur the result.
    vura::BufferVar a = Buffer("A", "int32", {Int(16)});
    const Stmt body = c.as_index ? Store(a, Int(0), {c.expr}) : Eval(c.expr);
    const Stmt narrowed = BodyOf(force_narrow_index_to_int32_prim_func(FuncOf({a}, body)));
    // The expression is read back from the place it was put in, the index or the evaluated value.
    const Expr result = c.as_index ? AnyView(narrowed).as<vura::BufferStore>()->indices[0]
                                   : AnyView(narrowed).as<vura::Evaluate>()->value;
    EXPECT_EQ(Repr(result), c.narrowed);
    EXPECT_EQ(DtypeOf(result), c.dtype);
  }
}

// What the default mode does that may surprise, kept on purpose: data
// literals narrow too (and are cast back by the store), a vector value
// stored into a wider buffer stays uncast, and a thread binding's domain is
// not cast with its loop variable.
TEST_F(IndexNarrowing, DefaultModeKeepsItsStatedSurprises) {
  // A stored int64 literal narrows as well, and the store casts it back.
  vura::BufferVar wide = Buffer("W", "int64", {Int(8)}, "local");
  // W is allocated in the body because an int64 buffer passed as a parameter would be refused
  // before the store was reached.
  const Expr five = I64(5);
  const Stmt stored = Seq({vura::AllocBuffer::new_(wide), Store(wide, five, {Int(0)})});
  const auto seq = AnyView(BodyOf(force_narrow_index_to_int32_prim_func(FuncOf({}, stored))))
                       .as<vura::SeqStmt>();
  const auto store = AnyView(seq->stmts[1]).as<vura::BufferStore>();
  // The literal makes a round trip, int64 to int32 and back to int64, so it ends with its old type
  // and value but as a different node.
  EXPECT_FALSE(store->value.same_as(five));
  EXPECT_EQ(DtypeOf(store->value), "int64");
  EXPECT_EQ(Repr(store->value), "int64(5)");

  // A vector value stored into a wider buffer stays uncast.
  vura::BufferVar wide_vector = Buffer("V", "int64", {Int(8)}, "local");
  // The ramp covers the indices 0, 1, 2 and 3, matching the four lanes of the broadcast value.
  const Stmt vector_store = Seq(
      {vura::AllocBuffer::new_(wide_vector),
       vura::BufferStore::with_span(
           wide_vector, Broadcast(I64(3), 4),
           {tvm::prim::Ramp::with_span(Int(0), Int(1), Int(4), std::nullopt)}, std::nullopt)});
  const auto vseq = AnyView(BodyOf(force_narrow_index_to_int32_prim_func(FuncOf({}, vector_store))))
                        .as<vura::SeqStmt>();
  // The scalar store above ends at int64; here the lanes stay int32 although the elements of V are
  // int64.
  EXPECT_EQ(DtypeOf(AnyView(vseq->stmts[1]).as<vura::BufferStore>()->value), "int32x4");

  // A thread binding's domain is not cast with its loop variable.
  ir::Var tx = Var("tx", "int64");
  auto binding = vura::IterVar::with_metadata(
      ir::Range::from_min_extent_with_span(I64(0), I64(32), std::nullopt), tx,
      vura::IterVarType{1}, "threadIdx.x", std::nullopt);
  // The loop and its binding share tx. Replacing tx by an int32 variable leaves the binding with
  // an int64 domain, and building that IterVar raises the error expected below.
  const Stmt bound_loop =
      vura::For::with_metadata(tx, I64(0), I64(32), vura::THREAD_BINDING, Eval(Int(0)), binding,
                               tvm_ffi::Map(), std::nullopt, std::nullopt);
  EXPECT_EQ(ErrorOf([&] { force_narrow_index_to_int32_prim_func(FuncOf({}, bound_loop)); }),
            "TypeError: IterVar domain extent type must match its variable type");
}

// ---------------------------------------------------------------- NarrowDataType

TEST_F(IndexNarrowing, NarrowDataTypeNarrowsWhatTheAnalyzerProves) {
  ir::Var i = Var("i", "int64");
  // An int64 buffer is accepted as a parameter here, unlike in ForceNarrowIndexToInt32, since this
  // pass keeps data types as they are.
  vura::BufferVar a = Buffer("A", "int64", {I64(1024)});
  const Stmt simple = Loop(i, I64(0), I64(1024), Store(a, I64(0), {i}));
  // i reaches 1023, so the product reaches 1023 * 2^32 = 4393751543808, far beyond int32. One
  // variable has one type, so the index use of i stays wide too.
  const Stmt i_wide = Loop(i, I64(0), I64(1024),
                           Store(a, Mul(i, I64(int64_t{1} << 32)), {i}));
  struct Case {
    const char* name;
    Stmt body;
    int64_t target_bits;
    const char* loop_var_dtype;
  };
  // The bound 1024 is below the int16 limit of 32767, so the same loop narrows at 16 bits as well
  // as at 32.
  const Case cases[] = {
      {"i bounded by 1024 at 32 bits", simple, 32, "int32"},
      {"i also in i * 2^32", i_wide, 32, "int64"},
      {"i bounded by 1024 at 16 bits", simple, 16, "int16"},
      {"64 bits", simple, 64, "int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrimFunc func = FuncOf({a}, c.body);
    const PrimFunc narrowed = narrow_data_type_prim_func(func, c.target_bits);
    EXPECT_FALSE(narrowed.same_as(func));
    // The parameter array must be the same object, so the int64 shape of A stays as written; only
    // variables bound inside the body are retyped here.
    EXPECT_TRUE(narrowed->params.same_as(func->params));
    const auto loop = AnyView(BodyOf(narrowed)).as<vura::For>();
    EXPECT_EQ(DtypeOf(loop->loop_var), c.loop_var_dtype);
    EXPECT_EQ(DtypeOf(loop->extent), c.loop_var_dtype);
    const auto store = AnyView(loop->body).as<vura::BufferStore>();
    // The index is the loop variable itself, so the loop's new type reaches the store without a
    // cast.
    EXPECT_TRUE(store->indices[0].same_as(loop->loop_var));
  }
}

TEST_F(IndexNarrowing, NarrowDataTypeAt64BitsSelectsNoLiteral) {
  ir::Var i = Var("i", "int64");
  vura::BufferVar a = Buffer("A", "int64", {I64(16)});
  const Stmt body = Loop(i, I64(0), I64(16), Store(a, I64(7), {Add(i, I64(1))}));
  const PrimFunc func = FuncOf({a}, body);
  // same_as asks for the identical body object: at 64 bits there is nothing to change, so nothing
  // is rebuilt.
  EXPECT_TRUE(BodyOf(narrow_data_type_prim_func(func, 64)).same_as(body));
  // At 32 bits the index literal narrows with i; the stored value is data.
  const Stmt narrowed = BodyOf(narrow_data_type_prim_func(func, 32));
  // int32 literals print bare and other widths carry their dtype, so this text alone shows that
  // the 16 and the 1 narrowed while the 7 did not.
  EXPECT_EQ(Repr(narrowed), "for i in range(16):\n  A[i + 1] = int64(7)");
  const auto store = AnyView(AnyView(narrowed).as<vura::For>()->body).as<vura::BufferStore>();
  EXPECT_EQ(DtypeOf(store->indices[0]), "int32");
  EXPECT_EQ(DtypeOf(AnyView(store->indices[0]).as<tvm::prim::Add>()->rhs), "int32");
  EXPECT_EQ(DtypeOf(store->value), "int64");
}

TEST_F(IndexNarrowing, NarrowDataTypeRefusesUnreadableThreadScopes) {
  ir::Var tx = Var("tx", "int64");
  // The two bad scopes fail differently: this one has an axis without a tag, the next passes a
  // plain variable where an IterVar is needed.
  const Stmt untagged = Attr(ThreadIterVar(tx, ""), "thread_extent", I64(32), Eval(tx));
  const Stmt not_an_axis = Attr(Any(tx), "virtual_thread", I64(32), Eval(tx));
  EXPECT_EQ(ErrorOf([&] { narrow_data_type_prim_func(FuncOf({}, untagged), 32); }),
            "ValueError: thread extent requires a tagged IterVar");
  EXPECT_EQ(ErrorOf([&] { narrow_data_type_prim_func(FuncOf({}, not_an_axis), 32); }),
            "TypeError: Cannot convert from type `ir.Var` to `vura.IterVar`");
  // Any other key binds nothing: tx stays unselected.
  const Stmt other = Attr(ThreadIterVar(tx, ""), "pragma", I64(32), Eval(tx));
  // The same untagged axis is accepted under another key, so the tag is demanded only where the
  // key opens a thread scope.
  EXPECT_TRUE(BodyOf(narrow_data_type_prim_func(FuncOf({}, other), 32)).same_as(other));
  // A tagged axis bounded by a 32-bit extent narrows at 64 bits too.
  const Stmt tagged = Attr(ThreadIterVar(tx, "threadIdx.x"), "thread_extent", Int(32), Eval(tx));
  // tx is declared int64 and the target is 64, yet it becomes int32: the type of the extent limits
  // the width as well as target_bits.
  const Stmt narrowed = BodyOf(narrow_data_type_prim_func(FuncOf({}, tagged), 64));
  EXPECT_EQ(DtypeOf(AnyView(AnyView(narrowed).as<vura::AttrStmt>()->body).as<vura::Evaluate>()->value),
            "int32");
}

TEST_F(IndexNarrowing, TargetBitsOutsideOneTo64AreRefused) {
  const PrimFunc func = FuncOf({}, Eval(Int(0)));
  // The last value is 288. Cut to 8 bits it would read as 32 and -1 would read as 255, so the
  // check has to see the full integer.
  for (int64_t bits : {int64_t{0}, int64_t{65}, int64_t{-1}, int64_t{256 + 32}}) {
    SCOPED_TRACE(bits);
    const std::string error =
        "ValueError: target_bits must be between 1 and 64, got " + std::to_string(bits);
    EXPECT_EQ(ErrorOf([&] { narrow_data_type_prim_func(func, bits); }), error);
    // The pass factory refuses the width at once, before there is a function to run on.
    EXPECT_EQ(ErrorOf([&] { passes::legalize::narrow_data_type(bits); }), error);
  }
}

TEST_F(IndexNarrowing, BothPassObjectsAreNarrowDataTypeAndRunInTheHost) {
  ir::Var i = Var("i", "int64");
  vura::BufferVar a = Buffer("A", "float32", {Int(1024)});
  const PrimFunc func = FuncOf({a}, Loop(i, I64(0), I64(1024), Store(a, Float(0), {i})));
  struct Case {
    const char* name;
    tvm::transform::Pass pass;
    PrimFunc expected;
  };
  // The expected functions come from the direct calls, so the pass objects are compared with
  // behaviour that the tests above pin down in detail.
  const Case cases[] = {
      {"ForceNarrowIndexToInt32", passes::legalize::force_narrow_index_to_int32(),
       force_narrow_index_to_int32_prim_func(func)},
      {"NarrowDataType", passes::legalize::narrow_data_type(32), narrow_data_type_prim_func(func, 32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Field(Field(Any(c.pass), "pass_info"), "name").as<tvm_ffi::String>().str(),
              "vura.NarrowDataType");
    Any run = CallGlobal("testhost.RunPass", {Any(c.pass), Any(func), Any(), Any(false)});
    // Each run makes its own new loop variable, so the two results can match in structure but not
    // by identity.
    EXPECT_TRUE(StructurallyEqual(run, Any(c.expected)));
    // Without this check, two runs that both left the loop untouched would compare equal and pass.
    EXPECT_EQ(DtypeOf(AnyView(BodyOf(tvm_ffi::convert<PrimFunc>(run.view()))).as<vura::For>()->loop_var),
              "int32");
  }
}

}  // namespace

namespace {

TEST_F(IndexNarrowing, DeepBodiesNarrowOnASmallStack) {
  SKIP_DEEP_WALKS();
  // The two sizes stress different recursions: kTerms the nesting of one index expression, kLoops
  // the nesting of statements.
  constexpr int kLoops = 400, kTerms = 2000;
  ir::Var x = Var("x", "int64");
  vura::BufferVar a = Buffer("A", "float32", {Int(4)});
  Expr index = x;
  // Each step puts the previous sum on the left, so the expression grows as one deep chain rather
  // than a balanced tree.
  for (int k = 0; k < kTerms; ++k) index = Add(index, I64(k % 3));
  Stmt shallow_loops = Store(a, Float(0), {index});
  Stmt deep_loops = Eval(Int(0));
  for (int k = 0; k < kLoops; ++k) {
    // Only the first four rounds wrap the store in a loop, which keeps the deep index under few
    // statements; the other nest gets all 400 loops.
    shallow_loops = k < 4 ? Loop(Var("i", "int64"), I64(0), I64(4), shallow_loops) : shallow_loops;
    deep_loops = Loop(Var("i", "int64"), I64(0), I64(4), deep_loops);
  }
  // The starting text differs from the empty string checked afterwards, so a walk that never ran
  // counts as a failure.
  std::string force_error = "not run", narrow_error = "not run";
  std::optional<PrimFunc> forced, narrowed;
  // The lambda writes to these locals by reference, so they may be read only once the thread's
  // work is done. Asserting afterwards also lets ASSERT_EQ leave the test itself and not just the
  // lambda.
  test_support::OnThread(test_support::kSmallStack, [&] {
    force_error = ErrorOf([&] {
      forced = force_narrow_index_to_int32_prim_func(FuncOf({a}, Seq({shallow_loops, deep_loops})));
    });
    narrow_error = ErrorOf([&] { narrowed = narrow_data_type_prim_func(FuncOf({a}, deep_loops), 32); });
  });
  ASSERT_EQ(force_error, "");
  ASSERT_EQ(narrow_error, "");
  // Nothing in deep_loops reads its loop variables, and NarrowDataType leaves the extent at int64
  // although 4 would fit. The optional may be dereferenced here because the empty error text was
  // asserted first.
  EXPECT_EQ(DtypeOf(AnyView(BodyOf(*narrowed)).as<vura::For>()->extent), "int64");
  // Statement 1 is the deep nest. ForceNarrowIndexToInt32 narrows its loop variable even though no
  // use asks for it.
  EXPECT_EQ(DtypeOf(AnyView(AnyView(BodyOf(*forced)).as<vura::SeqStmt>()->stmts[1]).as<vura::For>()->loop_var),
            "int32");
}

}  // namespace
}  // namespace index_narrowing_test
