// Declared field types: the JSON graph reader, the constructor and the field
// setters refuse a value of the wrong kind (object kind, optional or not,
// elements of typed arrays and maps) with a TypeError naming the node's
// kind, the field and the kind found; the declared types are published in
// the field metadata.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace typed_fields_test {
namespace {

using ffi_host::Any;
using ffi_host::CallGlobal;
using ffi_host::Error;
namespace b = testhost::build;

// A JSON graph whose root is its last node.
std::string Graph(const std::vector<std::string>& nodes) {
  std::string text = "{\"root_index\":" + std::to_string(nodes.size() - 1) + ",\"nodes\":[";
  for (size_t i = 0; i < nodes.size(); ++i) text += (i == 0 ? "" : ",") + nodes[i];
  return text + "]}";
}

// "Kind: message" of the call's error, "" when it succeeded.
template <class F>
std::string ErrorOf(F body) {
  try {
    body();
  } catch (const Error& e) {
    return e.text();
  }
  return "";
}

// Nodes 0 to 3 of every graph below: none, an int32 type, the literal 0 of
// it and an evaluation of that literal.
const std::vector<std::string> kCommon = {
    R"({"type":"None"})",
    R"({"type":"ir.PrimType","data":{"span":0,"dtype":"int32"}})",
    R"({"type":"int","data":0})",
    R"({"type":"ir.IntImm","data":{"span":0,"ty":1,"value":2}})",
    R"({"type":"vura.Evaluate","data":{"span":0,"value":3}})",
};

std::string WithCommon(std::vector<std::string> nodes) {
  std::vector<std::string> all = kCommon;
  all.insert(all.end(), nodes.begin(), nodes.end());
  return Graph(all);
}

TEST(TypedFields, IllTypedGraphsAreRefusedAtLoad) {
  struct Case {
    const char* what;
    std::vector<std::string> nodes;  // after the common ones (0 to 4)
    std::string error;
  };
  const Case cases[] = {
      {"function parameters holding a string",
       {R"({"type":"ir.Type","data":{"span":0}})", R"({"type":"ffi.Map","data":[]})",
        R"({"type":"ir.DictAttrs","data":{"dict":6}})", R"({"type":"ffi.String","data":"x"})",
        R"({"type":"vura.PrimFunc","data":{"span":0,"ty":5,"attrs":7,"params":8,"return_type":5,"body":4}})"},
       "TypeError: Field `params` of `vura.PrimFunc` expects `Array<ir.Var>` but got `ffi.String`"},
      {"a store's buffer holding an array",
       {R"({"type":"ffi.Array","data":[]})",
        R"({"type":"vura.BufferStore","data":{"span":0,"buffer":5,"value":3,"indices":5}})"},
       "TypeError: Field `buffer` of `vura.BufferStore` expects `ir.Var` but got `ffi.Array`"},
      {"a sequence's statements holding a type",
       {R"({"type":"vura.SeqStmt","data":{"span":0,"stmts":1}})"},
       "TypeError: Field `stmts` of `vura.SeqStmt` expects `Array<vura.Stmt>` but got `ir.PrimType`"},
      {"attributes holding an array",
       {R"({"type":"ffi.Array","data":[4]})", R"({"type":"ir.DictAttrs","data":{"dict":5}})"},
       "TypeError: Field `dict` of `ir.DictAttrs` expects `Map<ffi.String, Any>` but got `ffi.Array`"},
      {"an array with an element of the wrong kind",
       {R"({"type":"ffi.Array","data":[4,1]})", R"({"type":"vura.SeqStmt","data":{"span":0,"stmts":5}})"},
       "TypeError: Field `stmts` of `vura.SeqStmt` expects `Array<vura.Stmt>` but got `ir.PrimType` as "
       "element 1"},
      {"a map with a key of the wrong kind",
       {R"({"type":"ffi.Map","data":[2,4]})", R"({"type":"ir.DictAttrs","data":{"dict":5}})"},
       "TypeError: Field `dict` of `ir.DictAttrs` expects `Map<ffi.String, Any>` but got `int` as a key"},
      {"an inherited field holding none",
       {R"({"type":"prim.Add","data":{"span":0,"ty":0,"lhs":3,"rhs":3}})"},
       "TypeError: Field `ty` of `prim.Add` expects `ir.Type` but got `None`"},
      {"an optional field holding an expression",
       {R"({"type":"prim.EQ","data":{"span":0,"ty":1,"lhs":3,"rhs":3}})",
        R"({"type":"vura.IfThenElse","data":{"span":0,"condition":5,"then_branch":4,"else_branch":3}})"},
       "TypeError: Field `else_branch` of `vura.IfThenElse` expects `Optional<vura.Stmt>` but got `ir.IntImm`"},
      {"a callee that is neither an operator nor an expression",
       {R"({"type":"ffi.Array","data":[]})", R"({"type":"ffi.String","data":"f"})",
        R"({"type":"ir.Call","data":{"span":0,"ty":1,"op":6,"args":5,"attrs":0,"type_list":5}})"},
       "TypeError: Field `op` of `ir.Call` expects `Variant<ir.Op, ir.Expr>` but got `ffi.String`"},
      {"a string field holding an expression",
       {R"({"type":"ir.Var","data":{"span":0,"ty":1,"name":3}})"},
       "TypeError: Field `name` of `ir.Var` expects `ffi.String` but got `ir.IntImm`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = WithCommon(c.nodes);
    EXPECT_EQ(ErrorOf([&] { CallGlobal("ffi.FromJSONGraphString", {Any::Str(text)}); }), c.error) << text;
  }
  // The common nodes alone load.
  EXPECT_EQ(ErrorOf([&] { CallGlobal("ffi.FromJSONGraphString", {Any::Str(WithCommon({}))}); }), "");
}

// "ffi.MakeObjectFromPackedArgs" of `key` with `fields`.
Any Make(std::string_view key, const std::vector<std::pair<std::string_view, Any>>& fields) {
  std::vector<Any> packed = {Any::Str(key)};
  for (const auto& [name, value] : fields) {
    packed.push_back(Any::Str(name));
    packed.push_back(value);
  }
  return CallGlobal("ffi.MakeObjectFromPackedArgs", std::span<const Any>(packed));
}

TEST(TypedFields, ConstructorsAndSettersRefuseWrongKinds) {
  Any i32 = b::PrimType("int32");
  Any zero = b::IntImm("int32", 0);
  Any stmt = b::Evaluate(zero);
  Any derived_var = b::Node("testhost.DerivedVar", {{"ty", i32}, {"name", Any::Str("v")}});
  Any grid = b::Map({{Any::Str("x"), b::Array({zero, i32})}});
  struct Case {
    const char* what;
    std::string_view key;
    std::vector<std::pair<std::string_view, Any>> fields;
    std::string error;  // "" when the node is made
  };
  const Case cases[] = {
      {"derived kinds are accepted", "vura.SeqStmt", {{"stmts", b::Array({stmt, b::Seq({stmt, stmt})})}}, ""},
      {"an optional reference may be none", "vura.IfThenElse",
       {{"condition", zero}, {"then_branch", stmt}, {"else_branch", Any()}}, ""},
      {"a derived variable is a parameter", "vura.PrimFunc", {{"params", b::Array({derived_var})},
       {"ty", b::Node("ir.Type", {})}, {"attrs", b::Node("ir.DictAttrs", {{"dict", b::Map({})}})},
       {"return_type", i32}, {"body", stmt}}, ""},
      {"an element of the wrong kind", "vura.SeqStmt", {{"stmts", b::Array({stmt, i32})}},
       "TypeError: Field `stmts` of `vura.SeqStmt` expects `Array<vura.Stmt>` but got `ir.PrimType` as element 1"},
      {"a value of a map of arrays", "vura.DispatchContext",
       {{"split_first", grid}},
       "TypeError: Field `split_first` of `vura.DispatchContext` expects `Map<ffi.String, Array<ir.Expr>>` "
       "but got `ir.PrimType` as element 1 of a value"},
      {"a non-string dispatch variant", "vura.TilePrimitiveCall", {{"dispatch", Any::Int(1)}},
       "TypeError: Field `dispatch` of `vura.TilePrimitiveCall` expects `Optional<ffi.String>` but got `int`"},
      {"a list is not an array", "vura.SeqStmt", {{"stmts", CallGlobal("ffi.List", {stmt, stmt})}},
       "TypeError: Field `stmts` of `vura.SeqStmt` expects `Array<vura.Stmt>` but got `ffi.List`"},
  };
  // Fields are set in the order given, before missing ones are looked for,
  // so the refused cases need not give every field.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ErrorOf([&] { Make(c.key, c.fields); }), c.error);
  }

  // A setter called on a node refuses the value and leaves the field as it was.
  Any seq = b::Seq({stmt, stmt});
  Any stmts = b::Field(seq, "stmts");
  EXPECT_EQ(ErrorOf([&] { b::SetField(seq, "stmts", Any::Str("x")); }),
            "TypeError: Field `stmts` of `vura.SeqStmt` expects `Array<vura.Stmt>` but got `ffi.String`");
  Any setter = CallGlobal("ffi.MakeFieldSetter", {Any::Str("vura.SeqStmt"), Any::Str("stmts")});
  EXPECT_EQ(ErrorOf([&] { ffi_host::Call(setter.as_obj(), {seq, b::Array({zero})}); }),
            "TypeError: Field `stmts` of `vura.SeqStmt` expects `Array<vura.Stmt>` but got `ir.IntImm` as "
            "element 0");
  EXPECT_EQ(b::Field(seq, "stmts").as_obj(), stmts.as_obj());
}

// The test host publishes each field's declared type as the type schema of
// its metadata, and the static type index of an array field is the array's.
TEST(TypedFields, DeclaredTypesAreInTheFieldMetadata) {
  struct Case {
    std::string_view key;
    std::string_view field;
    std::string schema;
    int32_t static_type_index;
  };
  const Case cases[] = {
      {"vura.PrimFunc", "params", R"({"type":"ffi.Array","args":[{"type":"ir.Var"}]})", kTVMFFIArray},
      {"vura.IfThenElse", "else_branch", R"({"type":"Optional","args":[{"type":"vura.Stmt"}]})", kTVMFFIAny},
      {"ir.DictAttrs", "dict", R"({"type":"ffi.Map","args":[{"type":"ffi.String"},{"type":"Any"}]})",
       kTVMFFIObject},
      {"ir.Call", "op", R"({"type":"Variant","args":[{"type":"ir.Op"},{"type":"ir.Expr"}]})", kTVMFFIObject},
      {"ir.Var", "name", R"({"type":"ffi.String"})", kTVMFFIAny},
      {"vura.For", "kind", R"({"type":"int"})", kTVMFFIInt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "." + std::string(c.field));
    const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(ffi_host::TypeIndexOf(c.key));
    const TVMFFIFieldInfo* found = nullptr;
    for (int32_t i = 0; i < info->num_fields; ++i) {
      if (std::string_view(info->fields[i].name.data, info->fields[i].name.size) == c.field) found = &info->fields[i];
    }
    ASSERT_NE(found, nullptr);
    Any metadata = CallGlobal("ffi.json.Parse", {Any::Str(std::string_view(found->metadata.data, found->metadata.size))});
    EXPECT_EQ(ffi_host::MapGet(metadata.as_obj(), Any::Str("type_schema"))->as_str(), c.schema);
    EXPECT_EQ(found->field_static_type_index, c.static_type_index);
  }
}

}  // namespace
}  // namespace typed_fields_test
