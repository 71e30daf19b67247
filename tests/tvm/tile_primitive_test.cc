// Tile primitives: scope codes, scope-id definitions, tile primitive calls
// and the fields read at fixed offsets of host containers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "ir_values.h"
#include "tvm/ir/narrow.h"
#include "tvm/prim/binary.h"
#include "tvm/vura/tile_primitive.h"

namespace tile_primitive_test {
namespace {

using namespace tvm_lib;
using tvm::ir::PrimExpr;
using tvm::ir::PrimVar;
using tvm::vura::ExecScope;
using tvm::vura::ScopeBinding;
using tvm::vura::ScopeIdDef;
using tvm::vura::ScopeKind;
using tvm::vura::TilePrimitiveCall;

// The parameters are in the reverse order of V, so that the dtype can default to int32. The handle
// is narrowed through AnyView, whose as throws a TypeError when the value does not fit the
// requested type.
PrimVar PV(std::string_view name, std::string_view dtype = "int32") {
  return tvm_ffi::AnyView(V(dtype, name)).as<PrimVar>();
}
PrimExpr PI(int64_t value, std::string_view dtype = "int32") {
  return tvm_ffi::AnyView(I(dtype, value)).as<PrimExpr>();
}
// Narrowing checks the object but not the code in it. Scope(9) can therefore be built, and the
// refusal comes only when its name is asked for.
ExecScope Scope(int32_t kind) { return tvm::ir::narrow<ExecScope>(HostExecScope(kind)); }

TEST(ScopeCodes, NamesAndRefusals) {
  EXPECT_EQ(ScopeKind::name(2), "cluster");
  EXPECT_EQ(ScopeKind::name(5), "warp");
  EXPECT_EQ(ScopeKind::name(6), "thread");
  // The codes with a name run from 2 to 6, so 1 and 7 are the nearest values on either side. An
  // unknown code must throw instead of indexing outside the names.
  for (int32_t code : {0, 1, 7, -1}) {
    EXPECT_EQ(tvm_test::ErrorOf([&] { ScopeKind::name(code); }), "ValueError: unknown ScopeKind value " + std::to_string(code));
  }
  // A binding code names two scopes at once. The codes 0 and 9 are accepted and 10 is the first
  // one past the end.
  EXPECT_EQ(ScopeBinding::name_pair(0), std::make_pair(std::string_view("kernel"), std::string_view("cluster")));
  EXPECT_EQ(ScopeBinding::name_pair(9), std::make_pair(std::string_view("cluster"), std::string_view("cta_pair")));
  EXPECT_EQ(tvm_test::ErrorOf([] { ScopeBinding::name_pair(10); }), "ValueError: unknown ScopeBinding value 10");
  EXPECT_EQ(Scope(4).name(), "warpgroup");
  EXPECT_EQ(tvm_test::ErrorOf([] { Scope(9).name(); }), "ValueError: unknown ScopeKind value 9");
}

// An object of a type registered under a key of the test's own, whose type
// information gives `size` bytes (0: no size at all); the object itself
// always holds a scope-kind code at byte 24.
struct ForeignObject {
  TVMFFIObject header;
  // This field has to follow the header directly, since its place at byte 24 is what the scope
  // handle reads.
  int32_t code;
};

// Registered once per key: the runtime takes a type's metadata only once.
int32_t ForeignType(const std::string& key, int32_t size) {
  // The map outlives a single test, so a key used again gets its first index back. The size given
  // with a later call for the same key is ignored.
  static std::map<std::string, int32_t> registered;
  auto [entry, fresh] = registered.try_emplace(key, 0);
  if (fresh) {
    TVMFFIByteArray bytes{key.data(), key.size()};
    // The -1 asks the runtime to choose the type index. The type sits at depth 1, directly below
    // the root object type.
    entry->second = TVMFFITypeGetOrAllocIndex(&bytes, -1, 1, 0, 0, kTVMFFIObject);
    TVMFFITypeMetadata meta{{nullptr, 0}, nullptr, size, kTVMFFISEqHashKindUnsupported};
    // Size 0 skips the registration altogether. The type then has no metadata, which is not the
    // same as metadata that states a size of zero.
    if (size > 0) TVMFFITypeRegisterMetadata(entry->second, &meta);
  }
  return entry->second;
}

tvm_ffi::ObjectRef Foreign(const std::string& key, int32_t size, int32_t code) {
  int32_t index = ForeignType(key, size);
  // The full struct is allocated whatever size the type claims. A refusal therefore comes from the
  // type's metadata, and the code at byte 24 is real memory in every case.
  auto* obj = static_cast<ForeignObject*>(std::calloc(1, sizeof(ForeignObject)));
  // The deleter can be called for the end of the strong references and for the end of the weak
  // ones. The memory may go only with the weak flag, because weak references still need the
  // header. The strong stage has nothing to do, as the struct holds no resources.
  tvm_ffi::init_object_header(&obj->header, index, [](void* self, int flags) {
    if ((flags & kTVMFFIObjectDeleterFlagBitMaskWeak) != 0) std::free(self);
  });
  obj->code = code;
  return tvm_ffi::ObjectRef::adopt(&obj->header);
}

// Hosts register their execution scope under keys of their own: any object
// with room for the code at byte 24 is taken for one, whatever its key.
TEST(ScopeCodes, ExecutionScopeIsAnyObjectWithRoomForItsCode) {
  struct Case {
    const char* key;
    int32_t size;
    std::string expected_error;
  };
  // The code takes 4 bytes from byte 24, so 28 is the smallest size that has room for it and 24 is
  // refused. An unknown size is accepted, since nothing speaks against it.
  const Case cases[] = {
      {"test.HostExecScope", 32, ""},
      {"test.ExactlyRoomForTheCode", 28, ""},
      {"test.ScopeOfUnknownSize", 0, ""},
      {"test.HeaderOnly", 24, "TypeError: Cannot convert from type `test.HeaderOnly` to `ExecScope`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    tvm_ffi::ObjectRef object = Foreign(c.key, c.size, 5);
    // For the refused type narrow throws before the inner comparison runs, so the outer one sees
    // just the conversion error.
    EXPECT_EQ(tvm_test::ErrorOf([&] { EXPECT_EQ(tvm::ir::narrow<ExecScope>(object).name(), "warp"); }),
              c.expected_error);
    // A handle made without the check is checked again before the read.
    EXPECT_EQ(tvm_test::ErrorOf([&] { ExecScope::unchecked(object).kind(); }), c.expected_error);
  }
  // The number 5 is a valid scope code, but a bare integer is not a scope: the value must be an
  // object that holds the code.
  EXPECT_EQ(tvm_test::ErrorOf([] { tvm_ffi::AnyView(tvm_ffi::Any(int64_t{5})).as<ExecScope>(); }),
            "TypeError: Cannot convert from type `int` to `ExecScope`");

  // The key is the one registered in the table above, now with code 3. It shows that a call takes
  // such a foreign scope and still reads its name.
  TilePrimitiveCall call = TilePrimitiveCall::from_fields(
      tvm::ir::Op::get("vura.copy"), tvm_ffi::Array(), tvm_ffi::Array(), tvm_ffi::Map(), {},
      tvm::ir::narrow<ExecScope>(Foreign("test.HostExecScope", 32, 3)), std::nullopt);
  EXPECT_EQ(call->exec_scope.name(), "cta");
}

TEST(ScopeIdDefs, ConstructorChecksInOrder) {
  using Exprs = std::optional<std::vector<PrimExpr>>;
  struct Case {
    const char* name;
    std::vector<PrimVar> vars;
    // No value means the extents are deferred, while an empty vector means they are known and
    // there are none. The "empty" and "deferred" rows keep the two apart.
    Exprs extents;
    int32_t binding;
    Exprs preferred;
    std::string expected_error;
  };
  // Some rows break two rules at once to fix the order of the checks. "binding first" also has two
  // variables for one extent, yet the binding is reported. "deferred pair" also carries preferred
  // extents, yet the number of variables is reported. Preferred extents need not match the
  // variables in number: one variable with two of them passes.
  const Case cases[] = {
      {"two dimensions", {PV("a"), PV("b")}, Exprs{{PI(2), PI(4)}}, 4, std::nullopt, ""},
      {"preferred extents", {PV("a")}, Exprs{{PI(2)}}, 7, Exprs{{PI(2), PI(3)}}, ""},
      {"empty", {}, Exprs{std::vector<PrimExpr>{}}, 0, std::nullopt, ""},
      {"deferred", {PV("a")}, std::nullopt, 2, std::nullopt, ""},
      {"count", {PV("a"), PV("b")}, Exprs{{PI(2), PI(4), PI(8)}}, 4, std::nullopt,
       "ValueError: number of ScopeIdDef variables (2) does not match its extents (3)"},
      {"deferred pair", {PV("a"), PV("b")}, std::nullopt, 2, Exprs{{PI(2)}},
       "ValueError: a deferred ScopeIdDef must define exactly one variable"},
      {"deferred preferred", {PV("a")}, std::nullopt, 2, Exprs{{PI(2)}},
       "ValueError: a deferred ScopeIdDef cannot carry preferred extents"},
      {"binding first", {PV("a"), PV("b")}, Exprs{{PI(2)}}, 12, std::nullopt, "ValueError: unknown ScopeBinding value 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = tvm_test::ErrorOf([&] {
      ScopeIdDef def = ScopeIdDef::new_(c.vars, c.extents, c.binding, c.preferred);
      EXPECT_EQ(def->binding, c.binding);
      EXPECT_EQ(def->extents.defined(), c.extents.has_value());
      EXPECT_EQ(def->preferred_extents.defined(), c.preferred.has_value());
    });
    EXPECT_EQ(error, c.expected_error);
  }
}

TEST(ScopeIdDefs, FusedExtent) {
  ScopeIdDef one = ScopeIdDef::new_({PV("a")}, std::vector<PrimExpr>{PI(4)}, 1, std::nullopt);
  // With one dimension there is nothing to multiply, so the extent itself comes back and not a
  // product with 1.
  EXPECT_TRUE(one.fused_extent().same_as(one->extent_array()->operator[](0)));

  ScopeIdDef three = ScopeIdDef::new_({PV("a"), PV("b"), PV("c")}, std::vector<PrimExpr>{PI(4), PI(8), PI(2)}, 1,
                                      std::nullopt);
  PrimExpr product = three.fused_extent();  // (4 * 8) * 2, unfolded
  // The check is fatal because the cast below is valid only for a binary node.
  ASSERT_EQ(KeyOf(product), "prim.Mul");
  const auto& outer = *static_cast<const tvm::prim::BinaryOpObj*>(product.get());
  EXPECT_EQ(KeyOf(outer.lhs), "prim.Mul");
  // The last extent is the right operand of the outer product, so the fusing runs from left to
  // right and 4 * 8 is the inner product. It is the same object as in the definition, not a copy.
  EXPECT_TRUE(outer.rhs.same_as(three->extent_array()->operator[](2)));

  struct Case {
    ScopeIdDef def;
    std::string expected_error;
  };
  // The definitions are built outside ErrorOf, so the constructor must accept all three. Extents
  // of mixed types are refused only when they are multiplied.
  const Case cases[] = {
      {ScopeIdDef::new_({PV("a")}, std::nullopt, 1, std::nullopt), "ValueError: a deferred ScopeIdDef has no fused extent"},
      {ScopeIdDef::new_({}, std::vector<PrimExpr>{}, 1, std::nullopt), "ValueError: cannot fuse an empty ScopeIdDef"},
      {ScopeIdDef::new_({PV("a"), PV("b")}, std::vector<PrimExpr>{PI(4), PI(8, "int64")}, 1, std::nullopt),
       "TypeError: mismatched binary operand types: int32 vs. int64"},
  };
  for (const Case& c : cases) EXPECT_EQ(tvm_test::ErrorOf([&] { c.def.fused_extent(); }), c.expected_error);
}

TilePrimitiveCall CallOf(std::string_view op, tvm_ffi::Any dispatch = {}) {
  return TilePrimitiveCall::from_fields(tvm::ir::Op::get(op), tvm_ffi::Array{tvm_ffi::Any(V("int32", "x"))},
                                        tvm_ffi::Array(), tvm_ffi::Map(), std::move(dispatch), Scope(5), SpanAt(4));
}

TEST(TilePrimitiveCalls, OnlyTilePrimitiveOperators) {
  struct Case {
    const char* op;
    std::string expected_error;
  };
  const std::string refused = "ValueError: only tile primitive ops can be used in vura.TilePrimitiveCall";
  // A missing category and a category of another kind end in the same refusal. A category that is
  // a number fails earlier, when it is read as an optional string, and so gives a conversion
  // error.
  const Case cases[] = {
      {"vura.copy", ""},
      {"prim.exp", refused},  // no category
      {"testhost.elementwise", refused},
      {"testhost.category_number", "TypeError: Cannot convert from type `int` to `Optional<ffi.String>`"},
  };
  for (const Case& c : cases) EXPECT_EQ(tvm_test::ErrorOf([&] { CallOf(c.op); }), c.expected_error) << c.op;
}

TEST(TilePrimitiveCalls, LayoutAndCopies) {
  TilePrimitiveCall call = CallOf("vura.gemm");
  // No dispatch: type index 0 and zero bytes.
  const auto* raw = reinterpret_cast<const unsigned char*>(call.get()) + 64;
  for (int k = 0; k < 16; ++k) EXPECT_EQ(raw[k], 0) << k;
  EXPECT_EQ(call->workspace_count(), 0);
  EXPECT_EQ(call->exec_scope.name(), "warp");

  TilePrimitiveCall named = CallOf("vura.gemm", tvm_ffi::Any("ss_variant"));
  tvm_ffi::Array args{tvm_ffi::Any(V("int32", "y"))};
  tvm_ffi::Map config{{tvm_ffi::Any("k"), tvm_ffi::Any(int64_t{1})}};
  // Recording starts only after named has been built, because building it asks for the operator's
  // attribute too. The one call counted below thus belongs to copy_with.
  tvm_test::Recording rec({"ir.OpGetAttr"});
  // Only args and config are replaced. The other fields are shared with the old call, which the
  // same_as checks below confirm.
  TilePrimitiveCall copy = TilePrimitiveCall::copy_with(named, args, config);
  EXPECT_EQ(rec.count(), 1);  // the operator is asked about again
  EXPECT_TRUE(copy->op.same_as(named->op));
  EXPECT_TRUE(copy->workspace.same_as(named->workspace));
  EXPECT_TRUE(copy->exec_scope.same_as(named->exec_scope));
  EXPECT_TRUE(copy->span.ref().same_as(named->span.ref()));
  EXPECT_EQ(copy->dispatch.as<tvm_ffi::String>(), "ss_variant");
  EXPECT_TRUE(copy->args.same_as(args));
  EXPECT_TRUE(copy->config.same_as(config));
}

TEST(TilePrimitiveCalls, WorkspaceMustBeAnArrayToBeCounted) {
  // The third argument, the workspace, is a map here and the constructor takes it without
  // complaint. Its type is checked only when the entries are counted.
  TilePrimitiveCall call = TilePrimitiveCall::from_fields(
      tvm::ir::Op::get("vura.copy"), tvm_ffi::Array(), tvm_ffi::Map(), tvm_ffi::Map(), {}, Scope(3), std::nullopt);
  EXPECT_EQ(tvm_test::ErrorOf([&] { call->workspace_count(); }),
            "TypeError: Cannot convert from type `ffi.Map` to `Array<Any>`");
  TilePrimitiveCall two = TilePrimitiveCall::from_fields(
      tvm::ir::Op::get("vura.copy"), tvm_ffi::Array(), tvm_ffi::Array{tvm_ffi::Any(V("int32")), tvm_ffi::Any(V("int32"))},
      tvm_ffi::Map(), {}, Scope(3), std::nullopt);
  EXPECT_EQ(two->workspace_count(), 2);
}

}  // namespace
}  // namespace tile_primitive_test
