// Builders of IR nodes by reflection.
#include "talvex_testhost/build.h"

#include <cstring>
#include <string>
#include <utility>

namespace testhost::build {

using ffi_host::Error;

// Builds IR nodes by packing a type key and its field names and values into one call of a global
// constructor function. The builders below go through Node and nest: a typed constant first builds
// its type node, and lists become array nodes. Binary, Let and TensorLoad read the result type
// back from their operands with Field, so those operands must already carry a "ty". SetField and
// SetFieldUnchecked change a finished node in place, so whoever shares that node sees the change.
Any Node(std::string_view key, Fields fields) {
  std::vector<Any> packed;
  // One slot for the type key, then a name and a value per field: two fields make five.
  packed.reserve(1 + 2 * fields.size());
  packed.push_back(Any::Str(key));
  for (const auto& [name, value] : fields) {
    packed.push_back(Any::Str(name));
    packed.push_back(value);
  }
  return ffi_host::CallGlobal("ffi.MakeObjectFromPackedArgs", std::span<const Any>(packed));
}

Any Field(const Any& node, std::string_view name) { return ffi_host::GetField(node, name); }

void SetField(const Any& node, std::string_view name, const Any& value) {
  const TVMFFIFieldInfo& f = ffi_host::RequireField(node, name);
  // The test host's fields all have plain C setters.
  auto setter = reinterpret_cast<TVMFFIFieldSetter>(f.setter);
  ffi_host::Check(setter(reinterpret_cast<char*>(node.as_obj()) + f.offset, &value.raw()));
}

// The setter is skipped and the size alone picks the case, so the caller must name a reference or
// value cell, not a number of pointer size, and pass a value the field may hold.
void SetFieldUnchecked(const Any& node, std::string_view name, const Any& value) {
  const TVMFFIFieldInfo& f = ffi_host::RequireField(node, name);
  char* addr = reinterpret_cast<char*>(node.as_obj()) + f.offset;
  if (f.size == sizeof(TVMFFIObject*)) {
    // The copy's reference passes to the field; a value that is no object stores null.
    TVMFFIObject* owned = value.is_object() ? Any(value).Release().v_obj : nullptr;
    TVMFFIObject* old = std::exchange(*reinterpret_cast<TVMFFIObject**>(addr), owned);
    // Dropped last: when old and new are the same object, the reference just taken keeps it alive.
    if (old != nullptr) TVMFFIObjectDecRef(old);
  } else if (f.size == sizeof(TVMFFIAny)) {
    TVMFFIAny old = std::exchange(*reinterpret_cast<TVMFFIAny*>(addr), Any(value).Release());
    Any released = Any::Adopt(old);
  } else {
    throw Error("TypeError", "field `" + std::string(name) + "` holds no reference or value cell");
  }
}

std::string_view KeyOf(const Any& value) {
  const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(value.type_index());
  // A type index with no info gives an empty view; otherwise the view points into the type info
  // and copies nothing.
  return info == nullptr ? std::string_view() : std::string_view(info->type_key.data, info->type_key.size);
}

Any Array(std::vector<Any> items) {
  return Any::Object(ffi_host::MakeArray(std::span<const Any>(items)));
}

Any Map(std::vector<std::pair<Any, Any>> entries) {
  return Any::Object(ffi_host::MakeMap(std::span<const std::pair<Any, Any>>(entries)));
}

Any PrimType(std::string_view dtype) { return Node("ir.PrimType", {{"dtype", Any::DType(dtype)}}); }

Any IntImm(std::string_view dtype, int64_t value) {
  return Node("ir.IntImm", {{"ty", PrimType(dtype)}, {"value", Any::Int(value)}});
}

Any FloatImm(std::string_view dtype, double value) {
  return Node("ir.FloatImm", {{"ty", PrimType(dtype)}, {"value", Any::Float(value)}});
}

Any StringImm(std::string_view value) {
  return Node("ir.StringImm", {{"ty", Node("ir.StringType", {})}, {"value", Any::Str(value)}});
}

// Each call makes a separate variable, even under a name used before; AnalyzerState, for one,
// tells variables apart by object, not by name.
Any Var(std::string_view name, std::string_view dtype) {
  return Node("ir.Var", {{"ty", PrimType(dtype)}, {"name", Any::Str(name)}});
}

namespace {

bool IsBooleanResult(std::string_view key) {
  // A key absent from this list gets the type of its left operand in Binary.
  static const std::string_view kKeys[] = {"prim.EQ", "prim.NE", "prim.LT", "prim.LE",
                                           "prim.GT", "prim.GE", "prim.And", "prim.Or"};
  for (std::string_view k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace

Any Binary(std::string_view key, Any lhs, Any rhs) {
  // The right operand's type is not read, so nothing here notices operands that disagree.
  Any ty = Field(lhs, "ty");
  if (IsBooleanResult(key)) {
    DLDataType t = Field(ty, "dtype").as_dtype();
    // The lane count is kept: comparing 4-lane float32 values gives an 8-bit bool with 4 lanes.
    ty = Node("ir.PrimType", {{"dtype", Any::DType(DLDataType{kDLBool, 8, t.lanes})}});
  }
  return Node(key, {{"ty", ty}, {"lhs", lhs}, {"rhs", rhs}});
}

Any Let(Any var, Any value, Any body) {
  return Node("prim.Let", {{"ty", Field(body, "ty")}, {"var", var}, {"value", value}, {"body", body}});
}

Any Call(std::string_view op_name, std::vector<Any> args, Any ty) {
  Any op = ffi_host::CallGlobal("ir.GetOp", {Any::Str(op_name)});
  return Node("ir.Call", {{"ty", ty}, {"op", op}, {"args", Array(std::move(args))}, {"type_list", Array({})}});
}

Any BufferVar(std::string_view name, std::string_view dtype, std::vector<Any> shape,
              std::string_view scope) {
  // The element type is stored as an ir.PrimType node under "dtype", where TensorLoad finds it;
  // the fields after the shape are the same for every buffer made here.
  Any type = Node("vura.BufferType", {{"dtype", PrimType(dtype)},
                                      {"scope", Any::Str(scope)},
                                      {"shape", Array(std::move(shape))},
                                      {"strides", Array({})},
                                      {"elem_offset", IntImm("int32", 0)},
                                      {"data_alignment", Any::Int(64)},
                                      {"offset_factor", Any::Int(1)},
                                      {"allocated_addr", Array({})}});
  return Node("ir.Var", {{"ty", type}, {"name", Any::Str(name)}});
}

Any TensorLoad(Any buffer, std::vector<Any> indices) {
  // Reads the buffer's type and then its element type, so `buffer` must be a variable like those
  // BufferVar makes; the indices do not change the result type.
  Any elem = Field(Field(buffer, "ty"), "dtype");
  return Node("ir.TensorLoad", {{"ty", elem}, {"buffer", buffer}, {"indices", Array(std::move(indices))}});
}

Any Evaluate(Any value) { return Node("vura.Evaluate", {{"value", value}}); }

Any Seq(std::vector<Any> stmts) { return Node("vura.SeqStmt", {{"stmts", Array(std::move(stmts))}}); }

Any Bind(Any var, Any value) { return Node("vura.Bind", {{"var", var}, {"value", value}}); }

Any BufferStore(Any buffer, Any value, std::vector<Any> indices) {
  return Node("vura.BufferStore",
              {{"buffer", buffer}, {"value", value}, {"indices", Array(std::move(indices))}});
}

Any For(Any loop_var, Any min, Any extent, Any body) {
  return Node("vura.For", {{"loop_var", loop_var},
                           {"min", min},
                           {"extent", extent},
                           {"kind", Any::Int(0)},
                           {"body", body},
                           {"annotations", Map({})}});
}

Any IfThenElse(Any condition, Any then_branch, Any else_branch) {
  return Node("vura.IfThenElse",
              {{"condition", condition}, {"then_branch", then_branch}, {"else_branch", else_branch}});
}

Any PrimFunc(std::vector<Any> params, Any body) {
  Any ret = Node("ir.TupleType", {{"fields", Array({})}});
  // The function's type is whatever ir.TypeMissing returns and is not worked out from the
  // parameters; the return type is an empty tuple.
  return Node("vura.PrimFunc", {{"ty", ffi_host::CallGlobal("ir.TypeMissing", std::span<const Any>())},
                                {"attrs", Node("ir.DictAttrs", {{"dict", Map({})}})},
                                {"params", Array(std::move(params))},
                                {"return_type", ret},
                                {"body", body}});
}

}  // namespace testhost::build
