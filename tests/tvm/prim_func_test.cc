// Functions and modules: the derived function type as the host receives it,
// and the unique names of a module.
#include <gtest/gtest.h>

#include <string>

#include "ir_values.h"
#include "tvm/ir/module.h"
#include "tvm/ir/narrow.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/prim_func.h"
#include "tvm/vura/stmt_nodes.h"
#include "tvm/vura/tile_primitive.h"

namespace prim_func_test {
namespace {

using namespace tvm_lib;
using tvm::ir::IRModule;
using tvm::vura::stmt::PrimFunc;
using tvm_test::Any;
using tvm_test::Field;

// Builds a body of two statements: a store of 1.0 at index (0, 1), then a `vura.copy` call with
// the buffer and `x` as arguments. Two indices are used, so the buffer passed in should have two
// dimensions. The store is what makes a function with this body impure.
tvm::vura::Stmt StoreAndTileCall(const tvm::ir::Var& buf, const tvm::ir::Var& x) {
  tvm::vura::Stmt store = tvm::vura::BufferStore::with_span(buf, F("float32", 1.0), {I("int32", 0), I("int32", 1)},
                                                            std::nullopt);
  tvm::vura::Stmt call = tvm::vura::TilePrimitiveCall::from_fields(
      tvm::ir::Op::get("vura.copy"), tvm_ffi::Array{tvm_ffi::Any(buf), tvm_ffi::Any(x)}, tvm_ffi::Array(),
      tvm_ffi::Map(), {}, tvm::ir::narrow<tvm::vura::ExecScope>(HostExecScope(3)), std::nullopt);
  return tvm::vura::SeqStmt::with_span({store, call}, std::nullopt);
}

TEST(PrimFuncs, DerivedTypeReachesTheHost) {
  tvm::ir::Var n = V("int32", "n");
  // The literal 16 carries a span, which its int64 form keeps.
  Expr sixteen = tvm::ir::make_node<tvm::ir::IntImm>(SpanAt(6), tvm::ir::Type(tvm::ir::PrimType::new_("int32")),
                                                     tvm_ffi::Any(int64_t{16}));
  tvm::ir::Var buf = Buffer("A", "float32", {sixteen, n});
  tvm::ir::Var ptr = Pointer("p");
  tvm::ir::Var x = V("float16", "x");
  tvm::ir::Type missing = tvm::ir::Type::missing();
  // The parameters and `missing` are built before the recorder, so host calls made for them are
  // not in the list. The body is built after it, as an argument of the call below, so a listed
  // host function called while building it would show up in the expected names.
  tvm_test::Recording rec({"relax.FuncType", "relax.ShapeExpr", "relax.TensorType", "prim.Cast", "relax.AnyType",
                           "s_tir.analysis.is_pure_function", "ir.TypeMissing"});
  PrimFunc func = PrimFunc::with_metadata({buf, ptr, x}, StoreAndTileCall(buf, x), missing,
                                          tvm::ir::DictAttrs::empty(), std::nullopt);
  // One cast for `n` (16 is a literal), the shape, the tensor type, the
  // pointer's type, the return type (an empty tuple needs no host call),
  // the provisional function's missing type, purity, the function type.
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"prim.Cast", "relax.ShapeExpr", "relax.TensorType",
                                                   "relax.AnyType", "ir.TypeMissing",
                                                   "s_tir.analysis.is_pure_function", "relax.FuncType"}));
  // The function type is requested last, because it needs the finished parameter types, the return
  // type and the purity. With seven recorded calls this is index 6. The assertions on sizes stop
  // the test before an index could run past the end.
  tvm_ffi::Array func_type_args = rec.args(rec.count() - 1);
  ASSERT_EQ(func_type_args.size(), 4);
  auto params = func_type_args[0].as<tvm_ffi::Array>();
  ASSERT_EQ(params.size(), 3);

  // The buffer: a tensor type over (16:int64, int64(n)) of float32.
  Any tensor(params[0]);
  EXPECT_EQ(tensor.type_name(), "relax.TensorType");
  EXPECT_EQ(Field(tensor, "dtype").as<DataType>(), DataType(kDLFloat, 32));
  EXPECT_EQ(Field(tensor, "ndim").as<int64_t>(), 2);
  auto shape = Field(Field(tensor, "shape"), "values").as<tvm_ffi::Array>();
  ASSERT_EQ(shape.size(), 2);
  EXPECT_EQ(shape[0].type_name(), "ir.IntImm");
  // The literal was int32 and arrives as an int64 literal, with no `prim.Cast` around it. The
  // extent `n` is not a literal, so it gets the cast instead.
  EXPECT_EQ(DTypeOf(shape[0].as<Expr>()), DataType(kDLInt, 64));
  EXPECT_EQ(Field(Any(shape[0]), "value").as<int64_t>(), 16);
  EXPECT_EQ(Field(Any(shape[0]), "span").object(), Field(Any(sixteen), "span").object());
  EXPECT_EQ(shape[1].type_name(), "prim.Cast");
  EXPECT_EQ(DTypeOf(shape[1].as<Expr>()), DataType(kDLInt, 64));
  // The cast wraps the variable itself rather than a copy, so the type still refers to the `n`
  // that the buffer was declared with.
  EXPECT_EQ(Field(Any(shape[1]), "value").object(), n.ObjectRef::get());

  EXPECT_EQ(params[1].type_name(), "relax.AnyType");  // the pointer
  // A scalar parameter contributes its type unchanged, which is why no recorded call belongs to
  // `x`.
  EXPECT_EQ(params[2].object(), x->ty.ObjectRef::get());        // the scalar's own type
  // The stored return type is an empty tuple type; the native one a fresh one.
  EXPECT_EQ(func_type_args[1].type_name(), "ir.TupleType");
  EXPECT_NE(func_type_args[1].object(), func->return_type.ObjectRef::get());
  EXPECT_FALSE(func_type_args[2].as<bool>());  // the body stores into a buffer
  EXPECT_TRUE(func_type_args[3].is_none());

  EXPECT_EQ(func->ty.type_key(), "relax.FuncType");
  EXPECT_EQ(KeyOf(func->return_type), "ir.TupleType");
  EXPECT_EQ(static_cast<const tvm::ir::TupleTypeObj*>(func->return_type.get())->fields.size(), 0);

  // An int64 extent is used as it is.
  tvm::ir::Var m = V("int64", "m");
  // A second recorder watches the shape call alone. Its first argument is the array of extents,
  // and the element must be `m` itself: already int64, it needs neither a new literal nor a cast.
  tvm_test::Recording shapes({"relax.ShapeExpr"});
  PrimFunc::with_metadata({Buffer("B", "int8", {m})}, tvm::vura::Evaluate::from_i64(0), missing,
                          tvm::ir::DictAttrs::empty(), std::nullopt);
  EXPECT_EQ(shapes.args(0)[0].as<tvm_ffi::Array>()[0].object(), m.ObjectRef::get());
  // This looks back at `func`, the function with the store, not at the one just built. The false
  // answer given to the type constructor is also what the finished type reports.
  EXPECT_EQ(Field(Any(func->ty), "purity").as<bool>(), false);
}

TEST(PrimFuncs, PurityIgnoresTheAttributes) {
  tvm::ir::Var x = V("int32", "x");
  tvm::vura::Stmt body = tvm::vura::Evaluate::new_(x);
  // One attribute is enough to tell the two functions apart: the finished one has it, the
  // provisional one handed to the purity analysis must not.
  tvm::ir::DictAttrs attrs = tvm::ir::DictAttrs::from_dictionary(
      tvm_ffi::Map{{tvm_ffi::Any("global_symbol"), tvm_ffi::Any("main")}});
  tvm_test::Recording rec({"s_tir.analysis.is_pure_function"});
  PrimFunc func = PrimFunc::with_metadata({x}, body, tvm::ir::PrimType::new_("int32"), attrs, SpanAt(1));
  // The analysis needs a function object before the function type exists, so it is given a
  // provisional one. Its attributes are empty and its type is the missing type.
  Any provisional(rec.args(0)[0]);
  EXPECT_EQ(Field(Field(provisional, "attrs"), "dict").as<tvm_ffi::Map>().size(), 0);
  EXPECT_EQ(Field(provisional, "ty").type_name(), "ir.Type");
  EXPECT_FALSE(rec.args(0)[1].as<bool>());
  // Evaluating a variable has no side effect, so the answer is true here, in contrast to the body
  // with the buffer store.
  EXPECT_TRUE(Field(Any(func->ty), "purity").as<bool>());
  EXPECT_TRUE(func->attrs.same_as(attrs));
  EXPECT_EQ(Field(Any(func->ty), "ret").type_name(), "ir.PrimType");

  // A copy keeps the span, attributes and return type and derives again.
  PrimFunc copy = PrimFunc::copy_with(func, func->params, body);
  // The count goes from one to two, so the copy asked for purity again. Parameters and body are
  // the same as before, but nothing is carried over from the old function's type, which is why the
  // two type objects differ below.
  EXPECT_EQ(rec.count(), 2);
  EXPECT_TRUE(copy->span.ref().same_as(func->span.ref()));
  EXPECT_TRUE(copy->return_type.same_as(func->return_type));
  EXPECT_FALSE(copy->ty.same_as(func->ty));
}

TEST(PrimFuncs, DerivationErrors) {
  // The buffer type is assembled field by field, and the `unchecked` conversions let a
  // pointer-typed expression take the place of an extent. The mistake therefore surfaces while the
  // function type is derived, which is the step under test.
  tvm::ir::Var bad_shape = BufferOfType(
      "B", tvm::vura::BufferType::unchecked(tvm::ir::make_node<tvm::vura::BufferType>(
               std::nullopt, tvm::ir::PrimType::new_("float32"), tvm_ffi::String("global"),
               tvm::ir::typed_array(std::vector<tvm::ir::PrimExpr>{tvm::ir::PrimExpr::unchecked(PointerTyped())}),
               tvm_ffi::TypedArray<tvm::ir::PrimExpr>(), tvm::ir::PrimExpr::unchecked(I("int32", 0)), 64, 1,
               tvm_ffi::ObjectRef(), tvm_ffi::TypedArray<tvm::ir::PrimExpr>())));
  // Its int32 extent needs a cast, a shape and a tensor type. If derivation went on past the bad
  // parameter, at least one of the recorded host functions would be called.
  tvm::ir::Var later = Buffer("C", "float32", {V("int32", "m")});
  tvm::vura::Stmt body = tvm::vura::Evaluate::from_i64(0);
  {
    // The block limits the recorder's lifetime to this one check, so it is gone before the host
    // functions are made to misbehave below.
    tvm_test::Recording rec({"relax.ShapeExpr", "relax.TensorType", "prim.Cast"});
    EXPECT_EQ(tvm_test::ErrorOf([&] {
                PrimFunc::with_metadata({bad_shape, later}, body, tvm::ir::Type::missing(), tvm::ir::DictAttrs::empty(),
                                        std::nullopt);
              }),
              "TypeError: buffer shape must have a primitive type");
    EXPECT_EQ(rec.count(), 0);  // nothing asked for that parameter or the next
  }
  // Each row names a host function that is made to answer with a value of the wrong kind, and the
  // message names the native type the answer had to become: a type, an expression or a bool.
  const tvm_test::WrongKindCase cases[] = {
      {"relax.FuncType", "TypeError: Cannot convert from type `ffi.String` to `ir.Type`"},
      {"relax.ShapeExpr", "TypeError: Cannot convert from type `ffi.String` to `ir.Expr`"},
      {"s_tir.analysis.is_pure_function", "TypeError: Cannot convert from type `ffi.Array` to `bool`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tvm_test::ErrorWithWrongKind(c.function, [&] {
                // The parameter has to be a buffer here. The shape function is called for a
                // buffer's extents, so without one the second row would have nothing to fail.
                PrimFunc::with_metadata({later}, body, tvm::ir::Type::missing(), tvm::ir::DictAttrs::empty(),
                                        std::nullopt);
              }),
              c.expected_error)
        << c.function;
  }
  // A tuple return type with fields is kept; its native type is any-type.
  tvm::ir::Type pair = tvm::ir::make_node<tvm::ir::TupleType>(
      std::nullopt, tvm::ir::typed_array(std::vector<tvm::ir::Type>{tvm::ir::PrimType::new_("int32"),
                                                                     tvm::ir::PrimType::new_("int32")}));
  PrimFunc func = PrimFunc::with_metadata({}, body, pair, tvm::ir::DictAttrs::empty(), std::nullopt);
  EXPECT_TRUE(func->return_type.same_as(pair));
  EXPECT_EQ(Field(Any(func->ty), "ret").type_name(), "relax.AnyType");
}

// Each call builds a new function, so two results can be told apart by `same_as` although their
// contents agree. The return type is the one that a module's function map takes as its value.
tvm::ir::BaseFunc EmptyFunc() {
  return PrimFunc::with_metadata({}, tvm::vura::Evaluate::from_i64(0), tvm::ir::Type::missing(),
                                 tvm::ir::DictAttrs::empty(), std::nullopt);
}

// The three fields come from the host, so the helper asks the host for an empty module and copies
// them out. The return value is an array of its own handles, made while `host_module` still keeps
// the module alive, so it remains usable afterwards.
std::array<tvm_ffi::ObjectRef, 3> HostFields() {
  Any host_module = tvm_test::CallGlobal("testhost.IRModule", {Any(tvm_ffi::Map())});
  const auto& obj = *static_cast<const tvm::ir::IRModuleObj*>(host_module.as<IRModule>().get());
  return obj.host_fields;
}

// Entries go into the map without a check on names. Two global variables that are both called
// "main" are different keys, and it is the module's constructor that has to object.
tvm::ir::FunctionMap Functions(std::initializer_list<std::pair<tvm::ir::GlobalVar, tvm::ir::BaseFunc>> entries) {
  std::vector<tvm_ffi::Map::Entry> items;
  for (const auto& [gvar, func] : entries) items.emplace_back(gvar, func);
  return tvm::ir::FunctionMap(tvm_ffi::Map::from(items));
}

TEST(Modules, NamesAreUnique) {
  // `main` and `main2` share a name but are separate objects. The tests below depend on this
  // difference between a variable's identity and its name.
  tvm::ir::GlobalVar main = tvm::ir::GlobalVar::with_span("main", std::nullopt);
  tvm::ir::GlobalVar main2 = tvm::ir::GlobalVar::with_span("main", std::nullopt);
  tvm::ir::GlobalVar helper = tvm::ir::GlobalVar::with_span("helper", std::nullopt);
  tvm::ir::BaseFunc f = EmptyFunc(), g = EmptyFunc();

  IRModule empty = IRModule::with_metadata(Functions({}), HostFields());
  EXPECT_EQ(empty->global_vars_by_name.size(), 0);
  EXPECT_EQ(tvm_test::ErrorOf([&] { IRModule::with_metadata(Functions({{main, f}, {main2, g}}), HostFields()); }),
            "ValueError: duplicate global function name main");

  // Kept in a variable, unlike in the calls above, so that the updated module can be compared with
  // it field by field.
  std::array<tvm_ffi::ObjectRef, 3> host_fields = HostFields();
  IRModule mod = IRModule::with_metadata(Functions({{main, f}}), host_fields);
  EXPECT_TRUE(mod->global_vars_by_name.get(tvm_ffi::String("main"))->same_as(main));

  // The key is the variable already in the module, so this replaces its function: the size stays
  // at 1 and no duplicate is reported, although the name "main" is already indexed.
  IRModule replaced = IRModule::update_function_owned(mod, main, g);
  EXPECT_EQ(replaced->functions.size(), 1);
  EXPECT_TRUE(replaced->functions.get(main)->same_as(g));
  EXPECT_TRUE(mod->functions.get(main)->same_as(f));  // the old module is unchanged
  // An update changes functions and names; the host's three fields are passed on as the same
  // objects.
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(replaced->host_fields[k].same_as(host_fields[k]));

  IRModule added = IRModule::update_function_owned(replaced, helper, f);
  EXPECT_EQ(added->functions.size(), 2);
  EXPECT_TRUE(added->global_vars_by_name.get(tvm_ffi::String("helper"))->same_as(helper));
  // `main2` is not a key of the module, so this counts as an addition, not a replacement. Its name
  // is already taken by `main`, hence the error.
  EXPECT_EQ(tvm_test::ErrorOf([&] { IRModule::update_function_owned(added, main2, f); }),
            "ValueError: duplicate global function name main");

  // The host reads the module it was given.
  Any host_view(added);
  // The two names are "main" and "helper". The refused update just before has left no trace in
  // `added`.
  EXPECT_EQ(Field(host_view, "global_vars_by_name").as<tvm_ffi::Map>().size(), 2);
}

// A host that cannot build the name index faults with the message of a map
// made from entries, even when the module has no function.
TEST(Modules, NameIndexThatTheHostCannotBuild) {
  tvm::ir::GlobalVar main = tvm::ir::GlobalVar::with_span("main", std::nullopt);
  tvm::ir::FunctionMap none = Functions({});
  tvm::ir::FunctionMap one = Functions({{main, EmptyFunc()}});
  // Everything that needs a working `ffi.Map` is prepared before the fault is set: both function
  // maps, and the host's fields, whose helper passes a map to the host. Made later, these would
  // fail in place of the module's name index.
  std::array<tvm_ffi::ObjectRef, 3> host_fields = HostFields();
  tvm_test::SetGlobalFault("ffi.Map", "InternalError", "no maps today");
  for (const tvm::ir::FunctionMap& functions : {none, one}) {
    EXPECT_EQ(tvm_test::ErrorOf([&] { IRModule::with_metadata(functions, host_fields); }),
              "RuntimeError: ffi.Map() failed to construct a map");
  }
  // The fault is global state and would otherwise reach the tests that run after this one. The
  // expectations above do not end the test early, so this line runs even when one of them fails.
  tvm_test::ClearGlobalFault("ffi.Map");
}

}  // namespace
}  // namespace prim_func_test
