// Pointer value-type rewriting: which variables are re-typed and to what,
// the rewritten accesses (vector loads, lane extractions, element ramps),
// the option switches, and the refusals.
#include "passes/storage/pointer_value_type_rewrite.h"

#include <gtest/gtest.h>

#include <string>

#include "host_values.h"
#include "passes/storage/value_type_rewrite.h"
#include "storage_fixtures.h"
#include "tvm/ir/arrays.h"
#include "tvm/vura/prim_func.h"

namespace pointer_value_type_rewrite_test {
namespace {

using namespace storage_test;  // NOLINT: the storage tests' vocabulary
using passes::storage::ValueTypeRewriteOptions;
using tvm::vura::stmt::PrimFunc;

class PointerValueTypeRewrite : public StorageTest {};

// Takes the options of the pass itself unless a test hands in others. Among other things they
// settle whether buffer parameters may be re-typed and whether accesses are rewritten along with
// the variables.
Any Rewrite(const Any& func, const ValueTypeRewriteOptions& options =
                                 passes::storage::kPointerValueTypeRewriteOptions) {
  return Any(
      passes::storage::pointer_value_type_rewrite_with_options(func.as<PrimFunc>(), options));
}

// The options storage planning ends with.
constexpr ValueTypeRewriteOptions kStoragePlanning = passes::storage::kStorageRewriteRetypeOptions;

// The rewrite leaves quotients such as 64 / 4 unfolded, so a test that wants the number folds it
// here. The analyzer is new on each call and carries no bounds over from another expression.
Any Simplified(const Any& expr) {
  Any analyzer = tvm_test::CallGlobal("sym.Analyzer");
  return tvm_test::CallGlobal("sym.AnalyzerSimplify", {analyzer, expr, Any(int64_t{2})});
}

// `for k in range(16)` around the statements.
Any Loop(const Any& k, std::vector<Any> body) {
  // Sixteen rounds, so that four-lane accesses at k * 4 cover a buffer of 64 elements exactly.
  return For(k, I32(0), I32(16), Seq(std::move(body)));
}
// Four consecutive elements from a start that is a multiple of 4 for any k, which is what lets an
// access count as one whole float32x4 element. k = 3 reads elements 12 to 15, that is vector 3.
Any Vec4(const Any& k) { return Ramp(Mul(k, I32(4)), 1, 4); }

TEST_F(PointerValueTypeRewrite, AlignedVectorReadsMakeAVectorBuffer) {
  Any k = Var("k");
  Any a = Buffer("A", {I32(64)});
  Any out_buffer = Buffer("B", {I32(64)});
  // A is read and B is written at the same ramp, so both parameters qualify and the load and the
  // store are each rewritten.
  Any body = Loop(k, {Store(out_buffer, Load(a, {Vec4(k)}, "float32x4"), {Vec4(k)})});
  Any out = Rewrite(Func({a, out_buffer}, body));
  Any new_a = Item(At(out, "params"), 0);
  EXPECT_FALSE(Same(new_a, a));
  EXPECT_EQ(At(new_a, "name").as<tvm_ffi::String>().str(), "A");
  EXPECT_EQ(TypeOf(new_a), "Buffer((64 / 4), float32x4, \"global\")");
  EXPECT_EQ(Repr(Simplified(Item(At(At(new_a, "ty"), "shape"), 0))), "16");
  // The ramps have become scalar indices, because one index now names a whole vector. The quotient
  // stays unfolded here too; for k = 3 it is 12 / 4 = 3.
  EXPECT_EQ(Repr(At(out, "body")),
            "for k in range(16):\n"
            "  B[(k * 4) / 4] = A[(k * 4) / 4]");
  EXPECT_EQ(TypeOf(Item(At(out, "params"), 1)), "Buffer((64 / 4), float32x4, \"global\")");
  // The value keeps the type it had before the rewrite: four lanes, now read as one element.
  EXPECT_EQ(Repr(At(At(At(At(out, "body"), "body"), "value"), "ty")), "float32x4");

  // The pass object runs the same rewrite.
  Any pass = Any(passes::storage::pointer_value_type_rewrite_pass());
  EXPECT_EQ(Repr(RunPass(pass, Func({a, out_buffer}, body))), Repr(out));
}

TEST_F(PointerValueTypeRewrite, VariablesThatKeepTheirTypes) {
  Any k = Var("k"), x = Var("x", "int32");
  Any b30 = Buffer("A", {I32(30)});
  Any two_bases = Buffer("T", {I32(64)});
  Any misaligned = Buffer("M", {I32(64)});
  struct Case {
    const char* name;
    Any func;
    ValueTypeRewriteOptions options;
  };
  Any int_load = Load(two_bases, {Vec4(k)}, "int32x4");
  // Each case breaks one condition for re-typing. 30 elements would leave 2 over after whole
  // vectors. Under storage planning's options the access itself is the aligned ramp of the test
  // above, so it is the option that keeps the parameter's type. The ramp at k * 4 + 2 covers
  // elements 2 to 5 for k = 0 and so straddles two vectors, and float32 and int32 accesses ask for
  // different element types.
  const Case cases[] = {
      {"an extent of 30 is no multiple of 4",
       Func({b30}, Loop(k, {Eval(Load(b30, {Vec4(k)}, "float32x4"))})),
       passes::storage::kPointerValueTypeRewriteOptions},
      {"buffer parameters under storage planning's options",
       Func({misaligned}, Loop(k, {Eval(Load(misaligned, {Vec4(k)}, "float32x4"))})),
       kStoragePlanning},
      {"a second access type of a ramp at 2 mod 4",
       Func({misaligned}, Loop(k, {Eval(Load(misaligned, {Vec4(k)}, "float32x4")),
                                   Eval(Load(misaligned, {Ramp(Add(Mul(k, I32(4)), I32(2)), 1, 4)},
                                             "float32x4"))})),
       passes::storage::kPointerValueTypeRewriteOptions},
      {"float32 and int32 accesses",
       Func({two_bases}, Loop(k, {Eval(Load(two_bases, {Vec4(k)}, "float32x4")), Eval(int_load)})),
       passes::storage::kPointerValueTypeRewriteOptions},
      {"a scalable access", Func({misaligned}, Eval(Load(misaligned, {x}, "float32xvscalex4"))),
       passes::storage::kPointerValueTypeRewriteOptions},
      {"no access at all", Func({misaligned, x}, Eval(x)),
       passes::storage::kPointerValueTypeRewriteOptions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Any out = Rewrite(c.func, c.options);
    // Identity is checked, not equal text: when no variable changes, the body and the parameter
    // must be the objects that went in.
    EXPECT_TRUE(Same(At(out, "body"), At(c.func, "body")));
    EXPECT_TRUE(Same(Item(At(out, "params"), 0), Item(At(c.func, "params"), 0)));
  }
}

TEST_F(PointerValueTypeRewrite, ScalarReadsOfAVectorBufferReadOneLane) {
  Any k = Var("k");
  Any a = Buffer("A", {I32(64)});
  Any lane2 = Load(a, {Add(Mul(k, I32(4)), I32(2))});
  // The vector load is what makes A a float32x4 buffer; the two scalar loads then have to be
  // expressed through it. Each of them has a lane that can be proved constant.
  Any body = Loop(k, {Eval(Load(a, {Vec4(k)}, "float32x4")), Eval(lane2), Eval(Load(a, {I32(7)}))});
  Any out = Rewrite(Func({a}, body));
  // A scalar read fetches the whole vector and picks one lane. Index k * 4 + 2 is lane 2 of vector
  // k, and index 7 is lane 3 of vector 7 / 4 = 1.
  EXPECT_EQ(Repr(At(out, "body")),
            "for k in range(16):\n"
            "  T.evaluate(A[(k * 4) / 4])\n"
            "  T.evaluate(shuffle([A[((k * 4) + 2) / 4]], [2]))\n"
            "  T.evaluate(shuffle([A[7 / 4]], [3]))");
}

TEST_F(PointerValueTypeRewrite, IndicesOfAFourLaneElement) {
  // A float32 buffer re-typed to float32x4: lane factor 4.
  Any i = Var("i");
  auto buffer = tvm_test::As<tvm::vura::BufferVar>(Buffer("A", {I32(64)}));
  auto retyped = tvm_test::As<tvm::vura::BufferVar>(Buffer("A", {I32(16)}, {.dtype = "float32x4"}));
  passes::storage::RewriteRecords records;
  // The record is written by hand: the new variable, then the element type before and after. No
  // scan of a function decides here whether the buffer may be re-typed, so indices that do not fit
  // the new type also reach the rewriter.
  records.set(buffer,
              {retyped, tvm_ffi::DataType(kDLFloat, 32, 1), tvm_ffi::DataType(kDLFloat, 32, 4)});
  passes::storage::VectorTypeRewriter rewriter(
      records, {}, tvm_test::As<tvm::analysis::Analyzer>(tvm_test::CallGlobal("sym.Analyzer")),
      true);
  struct Case {
    Any index;
    std::string rewritten;  // the index, then the lane; or the error
  };
  // Eight lanes from i * 8 span two vectors: for i = 1 elements 8 to 15 are vectors 2 and 3, which
  // (8 / 8) * 2 and two lanes give. Two lanes are no whole vector, so that ramp is refused. A
  // scalar index needs a lane that is the same for all i: i * 8 + 2 is at lane 2, but i * 2 + 1 is
  // at lane 1 or 3, and for plain i nothing is known.
  const Case cases[] = {
      {Vec4(i), "(i * 4) / 4"},
      {Ramp(Mul(i, I32(8)), 1, 8), "ramp(((i * 8) / 8) * 2, 1, 2)"},
      {Add(Mul(i, I32(8)), I32(2)), "((i * 8) + 2) / 4 lane 2"},
      {I32(7), "7 / 4 lane 3"},
      {Ramp(Mul(i, I32(8)), 2, 4), "ramp(i * 8, 2, 4)"},
      {Ramp(Mul(i, I32(8)), 1, 2),
       "ValueError: ramp lane count is incompatible with rewritten buffer type"},
      {Add(Mul(i, I32(2)), I32(1)),
       "ValueError: scalar access alignment is incompatible with rewritten buffer type"},
      {i, "ValueError: scalar access alignment is incompatible with rewritten buffer type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Repr(c.index));
    std::string outcome;
    // A rewritten index and a refusal end in the same string, so one table can hold both outcomes.
    // The lane is set just for a scalar index inside a vector and is appended in that case alone.
    try {
      passes::storage::RewrittenAccess access = rewriter.rewrite_access(
          buffer, tvm::ir::typed_array(std::vector{tvm_test::As<tvm::ir::PrimExpr>(c.index)}));
      EXPECT_TRUE(access.buffer.same_as(retyped));
      outcome = Repr(Any(access.indices[0]));
      if (access.lane) outcome += " lane " + std::to_string(*access.lane);
    } catch (const tvm_ffi::Error& e) {
      outcome = e.kind() + ": " + e.message();
    }
    EXPECT_EQ(outcome, c.rewritten);
  }

  // A write of one lane of an element cannot be expressed.
  Any lane2 = Add(Mul(i, I32(4)), I32(2));
  Any value = tvm_test::FloatImm("float32", 0.0);
  // All three accesses point at lane 2 of a vector. A plain load could wrap a shuffle around the
  // vector it reads; a store has no result to wrap, and the masked load is refused as well.
  const std::pair<Any, std::string> writes[] = {
      {Store(buffer, value, {lane2}), "ValueError: a buffer store cannot use a scalar shuffle"},
      {Eval(CallOp("vura.masked_store", {buffer, value, lane2, Int("bool", 1)})),
       "ValueError: a masked vector store cannot be rewritten into a scalar shuffle"},
      {Eval(CallOp("vura.masked_load", {buffer, lane2, Int("bool", 1)}, "float32")),
       "ValueError: a masked vector load cannot be rewritten into a scalar shuffle"},
  };
  for (const auto& [write, error] : writes) {
    SCOPED_TRACE(Repr(write));
    // The lambda captures this reference and not the structured binding itself, which C++ allows
    // only from C++20 on.
    const Any& stmt = write;
    EXPECT_EQ(ErrorOf([&] { passes::frame::run(rewriter, stmt); }), error);
  }
}

TEST_F(PointerValueTypeRewrite, WithoutAccessRewritesOnlyTheVariablesChange) {
  Any k = Var("k");
  Any a = Buffer("A", {I32(64)}, {.scope = "shared"});
  Any load = Load(a, {Vec4(k)}, "float32x4");
  Any body = Seq({Alloc(a), Loop(k, {Eval(load)})});
  ValueTypeRewriteOptions options = kStoragePlanning;
  // With this switch off the variable is re-typed and put into its uses, but indices are left
  // alone.
  options.retype_accesses = false;
  Any out = At(Rewrite(Func({}, body), options), "body");
  Any new_a = At(Item(At(out, "stmts"), 0), "buffer");
  EXPECT_EQ(TypeOf(new_a), "Buffer((64 / 4), float32x4, \"shared\")");
  // The load has to follow to the allocation's new variable even so. Its index is still the ramp
  // over float32 elements, not a vector index, so whoever turns the switch off has to deal with
  // the indices afterwards.
  Any new_load = At(At(At(Item(At(out, "stmts"), 1), "body"), "value"), "buffer");
  EXPECT_TRUE(Same(new_load, new_a));
  EXPECT_EQ(Repr(At(At(At(Item(At(out, "stmts"), 1), "body"), "value"), "indices")),
            "[ramp(k * 4, 1, 4)]");
}

TEST_F(PointerValueTypeRewrite, AViewCountsForItsBufferAndIsRetypedAlike) {
  Any k = Var("k");
  Any a = Buffer("A", {I32(64)}, {.scope = "shared"});
  Any view = Buffer("V", {I32(32)}, {.scope = "shared"});
  Any data = CallOp("vura.buffer_data", {a}, "int64");
  // A itself is never accessed: the vector load goes through V, and V's data is A's. The access
  // must therefore count for A, and both must get the same element type. The allocation has to
  // come before the declaration, as a view of an undeclared buffer is refused.
  Any body = Seq({Alloc(a), Decl(view, data), Loop(k, {Eval(Load(view, {Vec4(k)}, "float32x4"))})});
  Any out = At(Rewrite(Func({}, body), kStoragePlanning), "body");
  EXPECT_EQ(TypeOf(At(Item(At(out, "stmts"), 0), "buffer")),
            "Buffer((64 / 4), float32x4, \"shared\")");
  Any decl = Item(At(out, "stmts"), 1);
  EXPECT_EQ(TypeOf(At(decl, "buffer")), "Buffer((32 / 4), float32x4, \"shared\")");
  EXPECT_EQ(At(At(decl, "buffer"), "name").as<tvm_ffi::String>().str(), "V");
  // The view's data follows the allocation's new variable.
  EXPECT_EQ(Repr(At(decl, "data")), "A_data");
  // Asking for a buffer's data yields the same object each time, so identity proves that the view
  // points at the new allocation; text could not, since the name A has not changed.
  EXPECT_TRUE(Same(At(decl, "data"),
                   tvm_test::CallGlobal("vura.BufferData", {At(Item(At(out, "stmts"), 0), "buffer")})));
  EXPECT_EQ(Repr(Item(At(out, "stmts"), 2)), "for k in range(16):\n  T.evaluate(V[(k * 4) / 4])");
}

TEST_F(PointerValueTypeRewrite, ABufferTakesTheBaseTypeItIsAccessedAs) {
  // Declared as int32x4, accessed through a pointer to float32x4.
  Any a = Buffer("A", {I32(16)}, {.dtype = "int32x4"});
  // The accessed type is carried by this argument's own type, as the call has no other place to
  // state it. It has four lanes like the declared int32x4, so the base type is what has to change.
  Any annotation = CallOp("vura.type_annotation", {}, "float32x4");
  Any access = Call("vura.tvm_access_ptr", {annotation, a, I32(8), I32(16), I32(1)},
                    tvm_test::PointerType("float32x4", "global"));
  // The buffer also stands as the node of an attribute, outside any access. That reference must
  // move to the new variable too, or the statement would name a buffer that the function no longer
  // declares.
  Any body = tvm_test::Node(
      "vura.AttrStmt",
      {{"node", a}, {"attr_key", Any("pragma_import")}, {"value", I32(0)}, {"body", Eval(access)}});
  Any out = Rewrite(Func({a}, body));
  Any new_a = Item(At(out, "params"), 0);
  // With four lanes before and after, the extent stays 16 and is not divided; for the same reason
  // the arguments 8 and 16 of the access below are unchanged.
  EXPECT_EQ(TypeOf(new_a), "Buffer((16), float32x4, \"global\")");
  Any new_body = At(out, "body");
  EXPECT_TRUE(Same(At(new_body, "node"), new_a));
  Any call = At(At(new_body, "body"), "value");
  EXPECT_EQ(Repr(call),
            "vura.tvm_access_ptr(vura.type_annotation(), A_data, 8, 16, 1)");
  EXPECT_EQ(Repr(At(Item(At(call, "args"), 0), "ty")), "float32x4");
  EXPECT_TRUE(Same(Item(At(call, "args"), 1), tvm_test::CallGlobal("vura.BufferData", {new_a})));
  EXPECT_EQ(Repr(At(At(call, "ty"), "element_type")), "float32x4");
}

TEST_F(PointerValueTypeRewrite, Refusals) {
  Any k = Var("k"), x = Var("x");
  Any a = Buffer("A", {I32(8), I32(8)});
  Any flat = Buffer("F", {I32(8)});
  Any p = Pointer("p", "float32");
  // A pointer whose element type is void gives no type to record as a declaration. An access
  // through it is therefore reported as coming before the declaration, although it is a parameter.
  Any untyped = tvm_test::Node(
      "ir.Var", {{"ty", tvm_test::Node("ir.PointerType", {{"element_type", tvm_test::PrimType("")},
                                                          {"storage_scope", Any("global")}})},
                 {"name", Any("v")}});
  Any view = Buffer("V", {I32(8)});
  // Neither a parameter nor allocated anywhere, so the view that takes its data has no declared
  // source.
  Any other = Buffer("O", {I32(8)});
  Any annotation = CallOp("vura.type_annotation", {}, "float32");
  struct Case {
    const char* name;
    Any func;
    std::string error;
  };
  // Most refusals are the rewrite's own ValueErrors. The last is a TypeError from converting the
  // argument: a masked store takes buffer, value, index and predicate in that order, and a buffer
  // variable in the index position is no primitive-typed expression. Leaving out the predicate is
  // caught by the argument count before that.
  const Case cases[] = {
      {"a pointer bound twice",
       Func({x}, Seq({BindStmt(p, Call("vura.reinterpret", {x}, At(p, "ty"))),
                      BindStmt(p, Call("vura.reinterpret", {x}, At(p, "ty")))})),
       "ValueError: array declaration of p occurred multiple times"},
      {"an access through a pointer to void",
       Func({untyped},
            Eval(Call("vura.tvm_access_ptr", {annotation, untyped, I32(0), I32(4), I32(1)},
                      At(untyped, "ty")))),
       "ValueError: load/store of buffer v occurred before its declaration"},
      {"a vector first index", Func({a}, Eval(Load(a, {Ramp(k, 1, 4), I32(0)}, "float32x4"))),
       "ValueError: only the last index of a buffer access may be vector-valued"},
      {"a view of an undeclared buffer",
       Func({}, Decl(view, CallOp("vura.buffer_data", {other}, "int64"))),
       "ValueError: buffer alias source was not declared"},
      {"two lanes read from a scalar buffer at a scalar index",
       Func({flat}, Eval(Load(flat, {k}, "float32x2"))),
       "ValueError: buffer access lane count is incompatible with its element type"},
      {"a masked store without its mask",
       Func({flat},
            Eval(CallOp("vura.masked_store", {flat, tvm_test::FloatImm("float32", 1.0), k}))),
       "ValueError: masked access requires a buffer, index, and predicate"},
      {"a masked store whose index is a buffer",
       Func({flat}, Eval(CallOp("vura.masked_store",
                                {flat, tvm_test::FloatImm("float32", 1.0), flat, Int("bool", 1)}))),
       "TypeError: Cannot convert from type `ir.Var` to `TypedExpr<ir.PrimType>`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { Rewrite(c.func); }), c.error);
  }
}

}  // namespace
}  // namespace pointer_value_type_rewrite_test
