// The pass value helpers, the PrimFunc rebuilders, the leaving of constraint
// contexts and the typed downcasts, against the test host.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ffi/array.h"
#include "ffi/error.h"
#include "ffi/map.h"
#include "ffi/string.h"
#include "host_values.h"
#include "ir_values.h"
#include "lib_values.h"
#include "passes/frame/downcast.h"
#include "tvm/ir/call.h"
#include "tvm/ir/literal.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/vector.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"
#include "tvm/vura/tile_primitive.h"

namespace value_helpers_test {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
namespace utils = tvm::transform::utils;
using tvm_ffi::Any;
using tvm_ffi::DataType;
using tvm_ffi::ObjectRef;
using tvm_test::ErrorOf;
using tvm_test::Node;

// An object of `key` straight from the host's creator (fields unset): enough
// for kind tests.
ObjectRef Bare(std::string_view key) {
  // The host creates the object from its type information alone. A nonzero result means that an
  // error was raised on the host's side, which is then picked up and thrown here.
  const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(tvm_test::HostIndexOf(key));
  TVMFFIObjectHandle out = nullptr;
  if (info->metadata->creator(&out) != 0) throw tvm_ffi::Error::from_raised("creator");
  // Takes over the one reference the creator handed out without adding another, so the new object
  // has a use count of 1. The downcast tests below count on that.
  return ObjectRef::adopt(static_cast<TVMFFIObject*>(out));
}

ir::Expr ExprOf(const Any& value) { return value.as<ir::Expr>(); }
// The conversion checks the kind, so an expression that is not primitive is refused here and not
// later in the helper under test.
ir::PrimExpr Prim(const ObjectRef& expr) { return tvm_ffi::convert<ir::PrimExpr>(tvm_ffi::AnyView(expr)); }
// Declared ahead because the name supply test uses it before its definition. The default for
// `with_body` stands here and must not be repeated there.
vura::stmt::PrimFunc Func(std::vector<tvm_ffi::Map::Entry> attrs, bool with_body = true);

// ---------------------------------------------------------------- literals and kind tests

TEST(ValueHelpers, LiteralReaders) {
  struct Case {
    const char* label;
    Any expr;
    std::optional<int64_t> value;
    std::optional<std::string> dtype;
  };
  // The two readers differ in strictness. int_value looks only at the node's kind, while
  // int_dtype_and_value also needs the type to be exactly a PrimType: the row with a derived type
  // yields 5 from the first and nothing from the second. A node of a kind derived from IntImm
  // yields nothing from either. For false the value is a present 0, which is not the same as
  // absent.
  const Case cases[] = {
      {"int32 -1", tvm_test::IntImm("int32", -1), -1, "int32"},
      {"bool false", tvm_test::IntImm("bool", 0), 0, "bool"},
      {"type derived from PrimType",
       Node("ir.IntImm", {{"ty", Node("testhost.DerivedPrimType", {{"dtype", Any(DataType(kDLInt, 8))}})},
                          {"value", Any(int64_t{5})}}),
       5, std::nullopt},
      {"float", tvm_test::FloatImm("float32", 2.0), std::nullopt, std::nullopt},
      {"kind derived from IntImm",
       Node("testhost.DerivedIntImm", {{"ty", tvm_test::PrimType("int32")}, {"value", Any(int64_t{5})}}),
       std::nullopt, std::nullopt},
      {"variable", tvm_test::Var("x", "int32"), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(utils::int_value(ExprOf(c.expr)), c.value);
    auto both = utils::int_dtype_and_value(ExprOf(c.expr));
    // Stops this test on a mismatch, so that the dereferences of the expected dtype and value
    // below are reached only when the row has them.
    ASSERT_EQ(both.has_value(), c.dtype.has_value());
    if (both) {
      EXPECT_EQ(both->first.str(), *c.dtype);
      EXPECT_EQ(both->second, *c.value);
    }
  }
}

TEST(ValueHelpers, NoOpStatements) {
  struct Case {
    const char* label;
    Any stmt;
    bool no_op;
  };
  // A zero counts whatever the integer type, bool included, but a float 0.0 does not. The last row
  // has an integer zero inside a Bind, which shows that the statement itself must be an Evaluate.
  const Case cases[] = {
      {"int32 0", tvm_test::Evaluate(tvm_test::IntImm("int32", 0)), true},
      {"int64 0", tvm_test::Evaluate(tvm_test::IntImm("int64", 0)), true},
      {"bool false", tvm_test::Evaluate(tvm_test::IntImm("bool", 0)), true},
      {"1", tvm_test::Evaluate(tvm_test::IntImm("int32", 1)), false},
      {"float 0.0", tvm_test::Evaluate(tvm_test::FloatImm("float32", 0.0)), false},
      {"a bind", Node("vura.Bind", {{"var", tvm_test::Var("x", "int32")}, {"value", tvm_test::IntImm("int32", 0)}}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(utils::is_evaluate_zero(c.stmt.as<vura::Stmt>()), c.no_op);
  }
}

TEST(ValueHelpers, OpaqueExpressionsAndPointerTypes) {
  struct Case {
    const char* key;
    bool opaque;
  };
  const Case cases[] = {
      {"ir.OpaqueExpr", true},
      {"testhost.DerivedOpaqueExpr", true},
      {"ir.Var", false},
      {"vura.PrimFunc", false},          // depth 3 under "ir.BaseFunc"
      {"testhost.EarlyObject", false},  // an index below "ir.OpaqueExpr"'s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Wrapped without a check because several rows, such as "vura.PrimFunc", are not expressions
    // at all. The objects have unset fields, so the test may look at nothing but their kind.
    EXPECT_EQ(utils::is_opaque_expr(ir::Expr::unchecked(Bare(c.key))), c.opaque);
  }
  EXPECT_TRUE(utils::is_pointer_type(tvm_test::PointerType("float32", "shared").as<ir::Type>()));
  EXPECT_FALSE(utils::is_pointer_type(tvm_test::PrimType("float32").as<ir::Type>()));
}

TEST(ValueHelpers, StorageBytes) {
  struct Case {
    DataType dtype;
    uint64_t bytes;
  };
  // The size is bits times lanes, rounded up to whole bytes once at the end. Three lanes of int4
  // make 12 bits and so 2 bytes, where rounding each lane first would give 3. A single uint1 still
  // takes 1 byte, and zero lanes take 0.
  const Case cases[] = {{DataType(kDLUInt, 1), 1},     {DataType(kDLInt, 16), 2},
                        {DataType(kDLInt, 32, 4), 16}, {DataType(kDLInt, 32, 0), 0},
                        {DataType(kDLInt, 4, 3), 2},   {DataType(kDLFloat, 64, 8), 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype.str());
    EXPECT_EQ(utils::storage_bytes(ir::PrimType::from_dtype(c.dtype)), c.bytes);
  }
  // Negative lane counts mark scalable vectors, whose size is not known in advance, so an error is
  // expected in place of a number.
  for (int16_t lanes : {-1, -4}) {
    EXPECT_EQ(ErrorOf([&] { utils::storage_bytes(ir::PrimType::from_dtype(DataType(kDLInt, 32, lanes))); }),
              "ValueError: scalable vector has no fixed lane count");
  }
}

// ---------------------------------------------------------------- host calls

TEST(ValueHelpers, ConstHandleIsAReinterpretedUint64Literal) {
  // A handle is expected to be a call of the reinterpret operator on one uint64 literal, typed as
  // a pointer in "global" storage. The checks take the call apart from the outside in.
  ir::Expr handle = utils::const_handle(0);
  // Compares the exact type key and stops on a mismatch, because the static_cast that follows does
  // no check of its own. The same goes for the pointer type and its element type below.
  ASSERT_EQ(handle.type_key(), "ir.Call");
  const auto* call = static_cast<const ir::CallObj*>(handle.get());
  EXPECT_FALSE(call->span);
  EXPECT_EQ(ir::Op::unchecked(call->op).name().view(), "vura.reinterpret");
  ASSERT_EQ(call->ty.type_key(), "ir.PointerType");
  const auto* pointer = static_cast<const ir::PointerTypeObj*>(call->ty.get());
  EXPECT_EQ(pointer->storage_scope.view(), "global");
  ASSERT_EQ(pointer->element_type.type_key(), "ir.PrimType");
  // The element type must carry the dtype that a default-constructed DataType has.
  EXPECT_EQ(static_cast<const ir::PrimTypeObj*>(pointer->element_type.get())->dtype, DataType());
  ASSERT_EQ(call->args.size(), 1);
  ir::Expr literal = call->args[0];
  EXPECT_EQ(utils::int_dtype_and_value(literal), std::pair(DataType(kDLUInt, 64), int64_t{0}));
  // The two empty fields differ in form: the attributes are an undefined reference, while the type
  // list is an array of length 0.
  EXPECT_FALSE(call->attrs.defined());
  EXPECT_EQ(call->type_list.size(), 0);
}

TEST(ValueHelpers, GlobalNameSupplyReservesEveryFunctionName) {
  // Builds a module with one function per name, each keyed by its own GlobalVar. An empty list
  // gives a module without functions, used below as the control.
  auto module = [](std::vector<std::string> names) {
    std::vector<tvm_ffi::Map::Entry> functions;
    for (const std::string& name : names) {
      Any gvar = Node("ir.GlobalVar", {{"ty", tvm_test::MissingType()}, {"name", Any(name)}});
      functions.emplace_back(gvar, Any(Func({})));
    }
    return tvm_test::CallGlobal("testhost.IRModule", {Any(tvm_ffi::Map::from(functions))}).as<ir::IRModule>();
  };
  auto fresh = [](const ir::unique_name_supply::UniqueNameSupply& supply, std::string_view name) {
    // Copied into a std::string because the view points into the temporary returned by fresh_name,
    // which is gone at the end of the statement.
    return std::string(supply.fresh_name(name, false, true).view());
  };
  {
    // Records the calls of these two host functions, which shows how the supply is filled and not
    // only how it behaves. Two functions in the module must lead to one creation and two
    // reservations.
    tvm_test::Recording recording({"ir.UniqueNameSupply", "ir.UniqueNameSupply_ReserveName"});
    auto supply = utils::global_name_supply(module({"main", "helper"}));
    EXPECT_EQ(recording.names(), (std::vector<std::string>{"ir.UniqueNameSupply",
                                                           "ir.UniqueNameSupply_ReserveName",
                                                           "ir.UniqueNameSupply_ReserveName"}));
    EXPECT_EQ(recording.args(0)[0].as<tvm_ffi::String>().view(), "");
    // Call 0 is the creation of the supply, so index 1 is the first reservation, and this looks at
    // its third argument.
    EXPECT_FALSE(recording.args(1)[2].as<bool>());
    // A reserved name must not be handed out again. Which other name comes back is left open, so
    // the test does not depend on the host's numbering.
    EXPECT_NE(fresh(supply, "main"), "main");
    EXPECT_NE(fresh(supply, "helper"), "helper");
  }
  // With nothing reserved "main" is still free and comes back unchanged, so the different names
  // above are due to the reservations.
  EXPECT_EQ(fresh(utils::global_name_supply(module({})), "main"), "main");
  // The supply makes no further use of a reservation's answer here, yet its kind is still checked:
  // an answer that is not a string ends in a type error.
  EXPECT_EQ(tvm_test::ErrorWithWrongKind("ir.UniqueNameSupply_ReserveName",
                                         [&] { utils::global_name_supply(module({"main"})); }),
            "TypeError: Cannot convert from type `ffi.Array` to `ffi.String`");
}

TEST(ValueHelpers, CastsAndBinaryOperatorsThroughTheHost) {
  ir::PrimExpr x = Prim(tvm_lib::V("int32", "x")), y = Prim(tvm_lib::V("int32", "y"));
  ir::PrimExpr cast = utils::cast_prim_expr(x, ir::PrimType::new_("float32"));
  EXPECT_EQ(cast.type_key(), "prim.Cast");
  EXPECT_EQ(cast.dtype().str(), "float32");

  struct Case {
    const char* function;
    const char* key;
    const char* dtype;
  };
  // Each row names a host function and the node it must build from two int32 operands. The
  // comparison is the one whose result type differs from its operands, bool instead of int32.
  const Case cases[] = {{"prim._OpAdd", "prim.Add", "int32"},
                        {"prim._OpFloorDiv", "prim.FloorDiv", "int32"},
                        {"prim._OpLT", "prim.LT", "bool"},
                        {"prim.bitwise_and", "prim.BitwiseAnd", "int32"},
                        {"prim.right_shift", "prim.RShift", "int32"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    ir::PrimExpr e = utils::binary_op(c.function, x, y);
    EXPECT_EQ(e.type_key(), c.key);
    EXPECT_EQ(e.dtype().str(), c.dtype);
  }

  // The count is taken before the failing call and compared after it, so an operand reference kept
  // by mistake on the error path would show.
  const uint32_t x_uses = tvm_lib::Uses(x);
  EXPECT_EQ(ErrorOf([&] { utils::binary_op("prim._OpNope", x, y); }),
            "RuntimeError: Function prim._OpNope not found");
  EXPECT_EQ(tvm_lib::Uses(x), x_uses);
  const std::string not_prim = "TypeError: Cannot convert from type `ffi.String` to `TypedExpr<ir.PrimType>`";
  // Even when the host call itself succeeds, its answer must be a primitive expression. The cast
  // and the binary operators share this requirement, hence the single expected text.
  EXPECT_EQ(tvm_test::ErrorWithWrongKind("prim._OpAdd", [&] { utils::binary_op("prim._OpAdd", x, y); }),
            not_prim);
  EXPECT_EQ(tvm_test::ErrorWithWrongKind(
                "prim._cast", [&] { utils::cast_prim_expr(x, ir::PrimType::new_("float32")); }),
            not_prim);
}

// ---------------------------------------------------------------- PrimFunc rebuilders

vura::stmt::PrimFunc Func(std::vector<tvm_ffi::Map::Entry> attrs, bool with_body) {
  // The body is Evaluate(0) unless `with_body` is false, which stores None for the tests of the
  // missing-body error. The span is set so that the rebuilder tests have a real object to compare
  // by identity.
  Any body = tvm_test::Evaluate(tvm_test::IntImm("int32", 0));
  return Node("vura.PrimFunc",
              {{"ty", tvm_test::MissingType()},
               {"attrs", Node("ir.DictAttrs", {{"dict", Any(tvm_ffi::Map::from(attrs))}})},
               {"params", tvm_test::Array({tvm_test::Var("n", "int32")})},
               {"return_type", Node("ir.TupleType", {{"fields", tvm_test::Array({})}})},
               {"body", with_body ? body : Any()},
               {"span", tvm_test::Span(3)}})
      .as<vura::stmt::PrimFunc>();
}

// The attribute dictionary's keys in order, with the type name of each value.
std::vector<std::string> Attrs(const vura::stmt::PrimFunc& func) {
  // The order of the dictionary is kept on purpose, unlike in a sorted listing, since the tests
  // below check where a key ends up. Only type names are shown, so a changed value of the same
  // type is not visible here.
  std::vector<std::string> out;
  for (const auto& [key, value] : func->attrs->dict.items()) {
    out.push_back(std::string(key.as<tvm_ffi::String>().view()) + "=" + value.type_name());
  }
  return out;
}

TEST(PrimFuncRebuilders, NewBodySharesEveryOtherField) {
  vura::stmt::PrimFunc func = Func({{Any("target"), Any(int64_t{1})}});
  vura::Stmt body = tvm_test::Evaluate(tvm_test::IntImm("int32", 5)).as<vura::Stmt>();
  vura::stmt::PrimFunc rebuilt = utils::with_prim_func_body(func, body);
  // The rebuilder returns a new function, and the checks that follow compare handles: the new body
  // is the very object passed in, and the remaining fields are shared with the old function
  // instead of copied.
  EXPECT_FALSE(rebuilt.same_as(func));
  EXPECT_TRUE(rebuilt->body.ref().same_as(body));
  EXPECT_TRUE(rebuilt->ty.same_as(func->ty));
  EXPECT_TRUE(rebuilt->params.same_as(func->params));
  EXPECT_TRUE(rebuilt->attrs.same_as(func->attrs));
  EXPECT_TRUE(rebuilt->span.ref().same_as(func->span.ref()));
  EXPECT_TRUE(rebuilt->return_type.same_as(func->return_type));
  // A function without a body may be given one this way. The attribute rebuilders below are
  // stricter and refuse such a function.
  vura::stmt::PrimFunc bodiless = Func({}, false);
  EXPECT_TRUE(utils::with_prim_func_body(bodiless, body)->body.ref().same_as(body));
}

TEST(PrimFuncRebuilders, AnAttributeIsStoredLastAndOnce) {
  const Any target = tvm_test::Node("ir.DictAttrs", {{"dict", Any(tvm_ffi::Map())}});
  struct Case {
    const char* label;
    const char* key;
    Any value;
    std::vector<std::string> attrs;
  };
  // The old dictionary: "target" (inline key) and "global_symbol" (a string
  // object key).
  const Case cases[] = {
      {"new key, integer", "calling_conv", Any(int64_t{2}),
       {"target=int", "global_symbol=ffi.String", "calling_conv=int"}},
      {"new key, boolean", "vura.noalias", Any(true),
       {"target=int", "global_symbol=ffi.String", "vura.noalias=bool"}},
      {"replaced inline key, object", "target", target,
       {"global_symbol=ffi.String", "target=ir.DictAttrs"}},
      {"replaced long key, short string", "global_symbol", Any("main"),
       {"target=int", "global_symbol=ffi.String"}},
      {"new key, array", "vura.kernel_launch_params", Any(tvm_ffi::Array({Any("threadIdx.x")})),
       {"target=int", "global_symbol=ffi.String", "vura.kernel_launch_params=ffi.Array"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vura::stmt::PrimFunc func =
        Func({{Any("target"), Any(int64_t{1})}, {Any("global_symbol"), Any("kernel_fn")}});
    vura::stmt::PrimFunc rebuilt = utils::with_prim_func_attr(func, c.key, c.value);
    EXPECT_EQ(Attrs(rebuilt), c.attrs);
    // Compares the raw type index of the stored value with that of the given one. This is finer
    // than the names from Attrs, where a short string held in place and a string object both read
    // "ffi.String".
    EXPECT_EQ(Any(rebuilt->attrs->dict.at(Any(c.key))).raw().type_index, c.value.raw().type_index);
    EXPECT_TRUE(rebuilt->body.ref().same_as(func->body.ref()));
    EXPECT_EQ(Attrs(func).size(), 2u);  // the old function is untouched
  }
  // The missing body is reported although storing an attribute would not need it, and although the
  // dictionary is empty.
  EXPECT_EQ(ErrorOf([&] { utils::with_prim_func_attr(Func({}, false), "target", Any(1)); }),
            "RuntimeError: PrimFunc has no body");
}

TEST(PrimFuncRebuilders, RemovingAnAttribute) {
  vura::stmt::PrimFunc func = Func({{Any("target"), Any(int64_t{1})}, {Any("vura.is_host_func"), Any(true)},
                                    {Any("global_symbol"), Any("kernel_fn")}});
  vura::stmt::PrimFunc without = utils::without_prim_func_attr(func, "vura.is_host_func");
  // Taking out the middle entry leaves the other two in their former order.
  EXPECT_EQ(Attrs(without), (std::vector<std::string>{"target=int", "global_symbol=ffi.String"}));
  vura::stmt::PrimFunc absent = utils::without_prim_func_attr(func, "calling_conv");
  // Removing a key that is not there still yields a new function with new attributes of equal
  // content. A caller therefore cannot tell from identity whether anything was removed.
  EXPECT_FALSE(absent.same_as(func));
  EXPECT_FALSE(absent->attrs.same_as(func->attrs));
  EXPECT_EQ(Attrs(absent), Attrs(func));
  EXPECT_EQ(ErrorOf([&] { utils::without_prim_func_attr(Func({}, false), "target"); }),
            "RuntimeError: PrimFunc has no body");
}

// ---------------------------------------------------------------- constraint contexts

TEST(ConstraintContexts, EveryExitRunsInnermostFirstAndOneErrorSurvives) {
  struct Case {
    const char* label;
    bool body_fails;
    std::vector<bool> exit_fails;  // A, B, C in entry order
    std::string error;
  };
  // Exits run from the last entered to the first, here C, B, A, and one that fails does not keep
  // the rest from running. The first error raised is the one that survives: when B and A both
  // fail, B runs earlier and its error wins. An error from the body came before every exit, so it
  // takes precedence over all of theirs.
  const Case cases[] = {
      {"nothing fails", false, {false, false, false}, ""},
      {"B and A fail", false, {true, true, false}, "ValueError: exit B"},
      {"the body and A, B fail", true, {true, true, false}, "ValueError: body"},
      {"only C fails", false, {false, false, true}, "ValueError: exit C"},
      {"no exits", false, {}, ""},
      {"no exits, the body fails", true, {}, "ValueError: body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> calls;
    std::vector<tvm_ffi::Function> exits;
    for (size_t i = 0; i < c.exit_fails.size(); ++i) {
      const std::string name(1, static_cast<char>('A' + i));
      const bool fails = c.exit_fails[i];
      // The call list is shared by reference across the exits, while the name and the flag are
      // copied, since both are locals of one loop turn and the function runs after the loop. The
      // call is noted before the throw, so failing exits are listed too. The returned 7 must have
      // no effect.
      exits.push_back(tvm_ffi::Function::from_callable([&calls, name, fails](auto) -> Any {
        calls.push_back(name);
        if (fails) throw tvm_ffi::Error("ValueError", "exit " + name);
        return Any(int64_t{7});
      }));
    }
    std::vector<std::string> expected_calls;
    // Counts down from the size and uses i - 1, which keeps the unsigned index from wrapping below
    // zero: three exits give C, B, A, and none gives an empty list.
    for (size_t i = c.exit_fails.size(); i > 0; --i) expected_calls.emplace_back(1, static_cast<char>('A' + i - 1));
    if (c.body_fails) {
      // The helper has two forms. This one takes the body's error and throws it again after the
      // exits; the other takes the body's value and returns it if no exit failed.
      auto body_error = std::make_exception_ptr(tvm_ffi::Error("ValueError", "body"));
      EXPECT_EQ(ErrorOf([&] { utils::finish_constraint_contexts(body_error, std::move(exits)); }), c.error);
    } else {
      ir::Expr value = tvm_lib::I("int32", 3);
      // Taken before the call so that the check after the reset can show that no reference to the
      // value stays behind, whether the value was returned or lost to an exit's error.
      const uint32_t uses = tvm_lib::Uses(value);
      std::optional<ir::Expr> kept;
      EXPECT_EQ(ErrorOf([&] { kept = utils::finish_constraint_contexts(value, std::move(exits)); }), c.error);
      EXPECT_EQ(kept.has_value(), c.error.empty());
      if (kept) {
        EXPECT_TRUE(kept->same_as(value));
      }
      kept.reset();
      EXPECT_EQ(tvm_lib::Uses(value), uses);
    }
    EXPECT_EQ(calls, expected_calls);
  }
}

// ---------------------------------------------------------------- typed downcasts

struct DowncastRow {
  std::string_view key;
  std::optional<ObjectRef> (*cast)(const ObjectRef& node);
};

// Hides the target type behind ObjectRef. A refused cast stays an empty optional, and an accepted
// one moves its handle into the result, so exactly one reference is added to the node.
template <class T>
std::optional<ObjectRef> Downcast(const ObjectRef& node) {
  std::optional<T> typed = passes::frame::clone_downcast<T>(node);
  if (!typed) return std::nullopt;
  return ObjectRef(*std::move(typed));
}

template <class T>
constexpr DowncastRow Row() {
  // The key comes from the type's own container, so a row cannot pair one type's key with another
  // type's cast.
  return {T::ContainerType::kTypeKey, &Downcast<T>};
}

// The order has a use: the test below takes each row's successor as its foreign node. Neighbours
// must therefore be unrelated kinds, and so must the last row and the first.
constexpr DowncastRow kDowncastRows[] = {
    Row<ir::TensorRegion>(),    Row<vura::AllocBuffer>(),    Row<vura::AttrStmt>(),
    Row<vura::SeqStmt>(),       Row<ir::TensorLoad>(),       Row<tvm::prim::Ramp>(),
    Row<vura::DeclBuffer>(),    Row<vura::While>(),          Row<tvm::prim::Broadcast>(),
    Row<vura::AssertStmt>(),    Row<vura::Evaluate>(),       Row<vura::ScopeIdDefStmt>(),
    Row<tvm::prim::Shuffle>(),  Row<ir::TupleGetItem>(),     Row<vura::TileLayout>(),
    Row<tvm::prim::Let>(),      Row<ir::Call>(),             Row<vura::TilePrimitiveCall>(),
    Row<vura::Return>(),        Row<ir::Tuple>(),            Row<ir::Var>(),
    Row<vura::IfThenElse>(),    Row<vura::BufferStore>(),    Row<vura::Bind>(),
    Row<vura::For>(),
};
// Adding or dropping a row breaks the build until this count is changed too, so a kind cannot
// vanish from the test unnoticed.
static_assert(std::size(kDowncastRows) == 25);

TEST(TypedDowncasts, EveryKindTakesItsOwnNodesOnly) {
  for (size_t r = 0; r < std::size(kDowncastRows); ++r) {
    const DowncastRow& row = kDowncastRows[r];
    SCOPED_TRACE(std::string(row.key));
    ObjectRef own = Bare(row.key);
    std::optional<ObjectRef> present = row.cast(own);
    ASSERT_TRUE(present.has_value());
    EXPECT_TRUE(present->same_as(own));
    // One reference is held by `own` and one by `present`, so the accepted cast added exactly one.
    EXPECT_EQ(own.use_count(), 2u);
    // The remainder wraps the end of the table around: row 24 is tested against row 0.
    ObjectRef other = Bare(kDowncastRows[(r + 1) % std::size(kDowncastRows)].key);
    EXPECT_FALSE(row.cast(other).has_value());
    // A refused cast must give back any reference it took, leaving the count at 1.
    EXPECT_EQ(other.use_count(), 1u);
  }
}

TEST(TypedDowncasts, OnlyVariablesAcceptDerivedKinds) {
  struct Case {
    const char* key;
    std::optional<ObjectRef> (*cast)(const ObjectRef& node);
    bool present;
  };
  // The variable cast accepts a kind derived from Var, while For and Call demand the exact kind.
  // The last two rows check the limits of that allowance: an expression kind elsewhere in the
  // hierarchy is refused, whether it sits deeper than a direct child of the expression base or
  // beside Var.
  const Case cases[] = {
      {"testhost.DerivedVar", &Downcast<ir::Var>, true},
      {"testhost.DerivedFor", &Downcast<vura::For>, false},
      {"testhost.DerivedCall", &Downcast<ir::Call>, false},
      {"testhost.DerivedOpaqueExpr", &Downcast<ir::Var>, false},  // depth 3, not under "ir.Var"
      {"ir.OpaqueExpr", &Downcast<ir::Var>, false},              // depth 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ObjectRef node = Bare(c.key);
    EXPECT_EQ(c.cast(node).has_value(), c.present);
    // The cast's result was a temporary that ended with the previous statement, so the count is
    // back to 1 for accepted and refused nodes alike.
    EXPECT_EQ(node.use_count(), 1u);
  }
}

}  // namespace
}  // namespace value_helpers_test
