// The test host's node registry: every type key, parents and depths, the
// structural kinds and field flags, creators, deleters and shallow copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace registry_test {
namespace {

using ffi_host::Any;
using ffi_host::ObjPtr;
namespace b = testhost::build;

// The index found for the key is used at once to fetch the type record. Callers read through the
// returned pointer without a null check, so pass only registered keys.
const TVMFFITypeInfo* Info(std::string_view key) {
  return TVMFFIGetTypeInfo(ffi_host::TypeIndexOf(key));
}

// Scans the fields array of this one type record and does not walk type_ancestors. Ask for a field
// under the type that declares it, as the flag rows do for "span" under ir.Expr. Returns null when
// no name matches.
const TVMFFIFieldInfo* OwnField(std::string_view key, std::string_view name) {
  const TVMFFITypeInfo* info = Info(key);
  for (int32_t i = 0; i < info->num_fields; ++i) {
    // Field names come as a pointer and a size, so they are compared by length and bytes, with no
    // need for a terminating zero.
    if (std::string_view(info->fields[i].name.data, info->fields[i].name.size) == name) {
      return &info->fields[i];
    }
  }
  return nullptr;
}

// The 96 type keys the front-end library looks up.
const std::vector<std::string_view> kLibraryKeys = {
    "ir.Expr", "ir.Type", "ir.BaseFunc", "vura.Stmt", "sym.Analyzer", "sym.ConstIntBound",
    "sym.ModularSet", "ir.IntSet", "ir.UniqueNameSupply", "target.Target", "transform.Pass",
    "transform.PassContext", "vura.transform.RemoveNoOpConfig",
    "vura.transform.StmtSimplifyConfig", "vura.transform.UnrollLoopConfig", "ir.IntImm",
    "ir.FloatImm", "ir.StringImm", "ir.PrimType", "ir.PointerType", "ir.TupleType",
    "ir.StringType", "ir.Var", "ir.GlobalVar", "ir.OpaqueExpr", "ir.Span", "ir.SequentialSpan",
    "ir.Call", "ir.Op", "ir.Range", "ir.Tuple", "ir.TupleGetItem", "ir.DictAttrs", "te.Reduce",
    "te.CommReducer", "vura.PrimFunc", "ir.IRModule", "prim.Ramp", "prim.Broadcast",
    "prim.Shuffle", "prim.Cast", "prim.Select", "prim.Let", "prim.Add", "prim.Sub", "prim.Mul",
    "prim.Div", "prim.Mod", "prim.FloorDiv", "prim.FloorMod", "prim.Min", "prim.Max", "prim.EQ",
    "prim.NE", "prim.LT", "prim.LE", "prim.GT", "prim.GE", "prim.And", "prim.Or", "prim.Not",
    "prim.BitwiseAnd", "prim.BitwiseOr", "prim.BitwiseXor", "prim.BitwiseNot", "prim.LShift",
    "prim.RShift", "vura.Bind", "vura.AttrStmt", "vura.SeqStmt", "vura.IfThenElse",
    "vura.AssertStmt", "vura.Evaluate", "vura.Return", "vura.Break", "vura.Continue", "vura.For",
    "vura.While", "vura.BufferType", "vura.TensorMapType", "vura.BufferStore", "vura.DeclBuffer",
    "vura.AllocBuffer", "ir.TensorLoad", "ir.TensorRegion", "vura.Layout", "vura.ComposeLayout",
    "vura.TileLayout", "vura.Axis", "vura.Iter", "vura.IterVar", "vura.ScopeIdDef",
    "vura.ScopeIdDefStmt", "vura.TilePrimitiveCall", "vura.DispatchContext",
    "vura.CallFFIKernelAttr"};

TEST(Registry, EveryLibraryKeyIsRegisteredWithMetadata) {
  // Ties the list to its stated length, so a key dropped by accident fails here; otherwise the
  // loop would just skip it unnoticed.
  ASSERT_EQ(kLibraryKeys.size(), 96u);
  for (std::string_view key : kLibraryKeys) {
    SCOPED_TRACE(std::string(key));
    const TVMFFITypeInfo* info = Info(key);
    // Fatal because the next three checks read through metadata. A failure here also ends the test
    // for the keys that follow.
    ASSERT_NE(info->metadata, nullptr);
    EXPECT_NE(info->metadata->creator, nullptr);
    EXPECT_GE(info->metadata->total_size, 24);
    EXPECT_NE(info->metadata->structural_eq_hash_kind, kTVMFFISEqHashKindUnsupported);
  }
}

TEST(Registry, ParentsAndDepths) {
  struct Row {
    std::string_view key, parent;
    int32_t depth;
  };
  // The depth is the number of ancestors, with ffi.Object itself at depth 0. For vura.PrimFunc the
  // depth is 3, and type_ancestors holds ffi.Object, ir.Expr and ir.BaseFunc in that order.
  const Row rows[] = {
      {"ir.Expr", "ffi.Object", 1},        {"ir.Type", "ffi.Object", 1},
      {"ir.Span", "ffi.Object", 1},        {"ir.IntSet", "ffi.Object", 1},
      {"vura.Stmt", "ffi.Object", 1},      {"vura.Layout", "ffi.Object", 1},
      {"transform.Pass", "ffi.Object", 1}, {"ir.Var", "ir.Expr", 2},
      {"ir.OpaqueExpr", "ir.Expr", 2},     {"ir.BaseFunc", "ir.Expr", 2},
      {"vura.PrimFunc", "ir.BaseFunc", 3}, {"ir.GlobalVar", "ir.Expr", 2},
      {"prim.Add", "ir.Expr", 2},          {"vura.For", "vura.Stmt", 2},
      {"ir.PrimType", "ir.Type", 2},       {"vura.BufferType", "ir.Type", 2},
      {"ir.SequentialSpan", "ir.Span", 2}, {"vura.TileLayout", "vura.Layout", 2},
      {"vura.ComposeLayout", "vura.Layout", 2},
      {"testhost.DerivedVar", "ir.Var", 3},
      {"testhost.DerivedCall", "ir.Call", 3},
      {"testhost.DerivedPrimType", "ir.PrimType", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.key));
    const TVMFFITypeInfo* info = Info(row.key);
    // Must hold before the parent lookup, which uses the expected depth as an index: depth 3 reads
    // type_ancestors[2], the direct parent.
    ASSERT_EQ(info->type_depth, row.depth);
    const TVMFFITypeInfo* parent = info->type_ancestors[row.depth - 1];
    EXPECT_EQ(std::string_view(parent->type_key.data, parent->type_key.size), row.parent);
    EXPECT_EQ(info->type_ancestors[0]->type_index, kTVMFFIObject);
  }
}

TEST(Registry, TestKindsForKindTests) {
  const TVMFFITypeInfo* derived_var = Info("testhost.DerivedVar");
  EXPECT_EQ(derived_var->type_ancestors[1]->type_index, ffi_host::TypeIndexOf("ir.Expr"));
  EXPECT_EQ(derived_var->type_ancestors[2]->type_index, ffi_host::TypeIndexOf("ir.Var"));
  EXPECT_GT(ffi_host::TypeIndexOf("testhost.DerivedCall"), ffi_host::TypeIndexOf("ir.Call"));
  // EarlyObject has to sit before ir.Expr yet still inside the object range, which gives kind
  // tests an object whose index is lower than that of the expression base type.
  EXPECT_LT(ffi_host::TypeIndexOf("testhost.EarlyObject"), ffi_host::TypeIndexOf("ir.Expr"));
  EXPECT_GE(ffi_host::TypeIndexOf("testhost.EarlyObject"), kTVMFFIStaticObjectBegin);
}

TEST(Registry, StructuralKindsAndDefinitionRegions) {
  struct KindRow {
    std::string_view key;
    int32_t kind;
  };
  // The kind decides how two nodes compare. Tree nodes compare field by field, a unique instance
  // compares by address, and a free variable is matched through the place that defines it.
  const KindRow kinds[] = {
      {"ir.Var", kTVMFFISEqHashKindFreeVar},        {"prim.Add", kTVMFFISEqHashKindTreeNode},
      {"vura.For", kTVMFFISEqHashKindTreeNode},     {"ir.IntImm", kTVMFFISEqHashKindConstTreeNode},
      {"ir.Op", kTVMFFISEqHashKindUniqueInstance},  {"ir.GlobalVar", kTVMFFISEqHashKindTreeNode},
  };
  for (const KindRow& row : kinds) {
    EXPECT_EQ(Info(row.key)->metadata->structural_eq_hash_kind, row.kind) << row.key;
  }
  struct FlagRow {
    std::string_view key, field;
    int64_t flag;
  };
  // The definition flags mark fields that introduce variables. A loop, a binding and a let define
  // only the variable in the field, while the params of a function are a recursive definition.
  // Ignored fields take no part in structural equality or hashing.
  const FlagRow flags[] = {
      {"ir.Expr", "span", kTVMFFIFieldFlagBitMaskSEqHashIgnore},
      {"vura.Stmt", "span", kTVMFFIFieldFlagBitMaskSEqHashIgnore},
      {"ir.Var", "name", kTVMFFIFieldFlagBitMaskSEqHashIgnore},
      {"vura.For", "loop_var", kTVMFFIFieldFlagBitMaskSEqHashDefNonRecursive},
      {"vura.Bind", "var", kTVMFFIFieldFlagBitMaskSEqHashDefNonRecursive},
      {"prim.Let", "var", kTVMFFIFieldFlagBitMaskSEqHashDefNonRecursive},
      {"vura.PrimFunc", "params", kTVMFFIFieldFlagBitMaskSEqHashDefRecursive},
  };
  for (const FlagRow& row : flags) {
    const TVMFFIFieldInfo* f = OwnField(row.key, row.field);
    ASSERT_NE(f, nullptr) << row.key << "." << row.field;
    // A bit test and not an equality, since a field may carry other flags as well.
    EXPECT_NE(f->flags & row.flag, 0) << row.key << "." << row.field;
  }
  // The counterpart of the ir.Var row: renaming a variable keeps it structurally equal, but the
  // name of a global variable counts.
  EXPECT_EQ(OwnField("ir.GlobalVar", "name")->flags & kTVMFFIFieldFlagBitMaskSEqHashIgnore, 0);
}

TEST(Registry, InitIsIdempotent) {
  EXPECT_EQ(TalvexTestHostInit(), 0);
  // The repeated call has to report success too, so callers need not track whether the host is
  // already set up.
  EXPECT_EQ(TalvexTestHostInit(), 0);
}

// A node whose fields hold one reference of each storing kind.
struct Holder {
  Any ty = b::PrimType("int32");
  Any span = b::Node("ir.Span", {{"line", Any::Int(1)}, {"column", Any::Int(2)},
                                 {"end_line", Any::Int(1)}, {"end_column", Any::Int(9)}});
  // Strings of up to seven bytes are stored inside the value itself. Only a longer one is a heap
  // object with a reference count that Counts can read.
  Any kind = Any::Str("a string longer than seven bytes");
  Any node_value = b::Node("ir.StringType", {});
  Any body = b::Evaluate(b::IntImm("int32", 0));
  Any value = b::IntImm("int32", 1);
  // Builds a new node on each call that refers to the five counted fields, so one live result adds
  // one reference to each of them.
  Any attr() const {
    return b::Node("vura.AttrStmt", {{"span", span}, {"node", node_value}, {"attr_key", kind},
                                     {"value", value}, {"body", body}});
  }
  // The tests compare these numbers only with earlier results of the same method, so their
  // absolute size does not matter. The order gives meaning to the index printed on failure: 1 is
  // kind, 4 is body.
  std::vector<uint32_t> Counts() const {
    return {span.as_objptr().use_count(), kind.as_objptr().use_count(),
            node_value.as_objptr().use_count(), value.as_objptr().use_count(),
            body.as_objptr().use_count()};
  }
};

TEST(Registry, DeleterReleasesEveryReferenceByKind) {
  Holder h;
  std::vector<uint32_t> before = h.Counts();
  {
    Any node = h.attr();
    std::vector<uint32_t> held = h.Counts();
    // Exactly one more each: a missing reference would leave the node with a dangling field, an
    // extra one would never be released.
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(held[i], before[i] + 1) << i;
  }
  EXPECT_EQ(h.Counts(), before);
}

TEST(Registry, ShallowCopyTakesNewReferences) {
  Holder h;
  std::vector<uint32_t> before = h.Counts();
  Any node = h.attr();
  TVMFFIByteArray name{"__ffi_shallow_copy__", 20};
  const TVMFFITypeAttrColumn* col = TVMFFIGetTypeAttrColumn(&name);
  ASSERT_NE(col, nullptr);
  // The column starts at begin_index and not at type 0, so the offset has to be subtracted: with a
  // begin_index of 64, type 70 would be slot 6.
  const TVMFFIAny& fn = col->data[node.type_index() - col->begin_index];
  ASSERT_EQ(fn.type_index, kTVMFFIFunction);
  {
    Any copy = ffi_host::Call(fn.v_obj, {node});
    EXPECT_NE(copy.as_obj(), node.as_obj());
    EXPECT_EQ(copy.type_index(), node.type_index());
    // Children are shared and not cloned, so the copy must hold the very same body object.
    EXPECT_EQ(b::Field(copy, "body").as_obj(), h.body.as_obj());
    EXPECT_EQ(b::Field(copy, "attr_key").as_str(), h.kind.as_str());
    std::vector<uint32_t> held = h.Counts();
    // Two more than at the start, one for the original node and one for the copy.
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(held[i], before[i] + 2) << i;
  }
  // The copy is already gone here, so dropping the original must bring the counts back to where
  // they began.
  node = Any();
  EXPECT_EQ(h.Counts(), before);
  EXPECT_THROW(ffi_host::Call(fn.v_obj, {Any::Int(1)}), ffi_host::Error);
}

TEST(Registry, SettersConvertOrRefuse) {
  struct Case {
    std::string_view key, field;
    Any value;
    std::string_view error_kind;  // empty: accepted
  };
  // The kind of error separates a wrong type from a wrong value. 1 << 40 is an integer but too
  // large for the index field, hence ValueError, while the string "1" is not parsed and gives
  // TypeError. None is accepted for span but not for ty, and an integer is accepted for a float
  // field.
  const Case cases[] = {
      {"ir.PrimType", "dtype", Any::Str("float16x4"), ""},
      {"ir.PrimType", "dtype", Any::Int(3), "TypeError"},
      {"ir.Var", "name", Any::Int(3), "TypeError"},
      {"ir.TupleGetItem", "index", Any::Int(int64_t{1} << 40), "ValueError"},
      {"ir.TupleGetItem", "index", Any::Str("1"), "TypeError"},
      {"ir.Expr", "ty", Any(), "TypeError"},
      {"ir.Expr", "span", Any(), ""},
      {"ir.FloatImm", "value", Any::Int(2), ""},
      {"vura.DispatchContext", "flag", Any::Float(1.0), "TypeError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "." + std::string(c.field));
    const TVMFFITypeInfo* info = Info(c.key);
    TVMFFIObjectHandle obj = nullptr;
    ASSERT_EQ(info->metadata->creator(&obj), 0);
    // The creator hands over an object that already carries one reference. Adopt takes that
    // reference over without adding another, so the object is freed at the end of the iteration.
    ObjPtr node = ObjPtr::Adopt(static_cast<TVMFFIObject*>(obj));
    const TVMFFIFieldInfo* f = OwnField(c.key, c.field);
    ASSERT_NE(f, nullptr);
    auto setter = reinterpret_cast<TVMFFIFieldSetter>(f->setter);
    // The setter works on the address of the field, not of the object, and reports failure through
    // its return code instead of throwing.
    int rc = setter(static_cast<char*>(obj) + f->offset, &c.value.raw());
    if (c.error_kind.empty()) {
      EXPECT_EQ(rc, 0);
    } else {
      ASSERT_NE(rc, 0);
      try {
        // Turns the error left behind by the failed setter into an exception, so that its kind can
        // be read.
        ffi_host::ThrowRaised();
      } catch (const ffi_host::Error& e) {
        EXPECT_EQ(e.kind(), c.error_kind);
      }
    }
  }
}

}  // namespace
}  // namespace registry_test
