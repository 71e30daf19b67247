/*
 * Builds IR objects for the tests through the host's global functions instead of the library's
 * constructors, and switches faults in that host on and off. Node passes a type key and named
 * fields to the reflection creator, and the small builders nest calls to it. Node and CallGlobal
 * both end in CallWith, which looks the function up by name for each call. The host is registered
 * during static initialization, before a test can use any of this. A fault or hidden key stays in
 * force until the matching call undoes it, so tests that share a process must restore it.
 */
#include "host_values.h"

#include <vector>

#include "ffi/array.h"
#include "ffi/function.h"

extern "C" int TalvexTestHostInit(void);

namespace tvm_test {
namespace {

// Registers the test host before any test runs (and keeps it linked).
const bool kHostReady = [] {
  // An exception thrown here, during static initialization, ends the process, so no test can run
  // against a host that is only partly set up.
  if (TalvexTestHostInit() != 0) throw tvm_ffi::Error::from_raised("TalvexTestHostInit");
  return true;
}();

Any CallWith(std::string_view name, const std::vector<Any>& args) {
  // The views borrow from args, which must outlive the call; it does, as the caller holds the
  // vector.
  std::vector<tvm_ffi::AnyView> views(args.begin(), args.end());
  return tvm_ffi::Function::get_global_required(name).call(views);
}

// The search starts at the most derived type and climbs to the root, because a type's table lists
// only the fields it declares itself. The direct parent is the last ancestor: at depth 2 it is
// type_ancestors[1], then type_ancestors[0] at depth 1, and depth 0 ends the loop. A name found in
// a derived type hides the same name higher up.
const TVMFFIFieldInfo* FindField(const TVMFFITypeInfo* info, std::string_view name) {
  for (const TVMFFITypeInfo* t = info; t != nullptr;
       t = t->type_depth > 0 ? t->type_ancestors[t->type_depth - 1] : nullptr) {
    for (int32_t i = 0; i < t->num_fields; ++i) {
      if (std::string_view(t->fields[i].name.data, t->fields[i].name.size) == name) {
        return &t->fields[i];
      }
    }
  }
  return nullptr;
}

}  // namespace

Any CallGlobal(std::string_view name, std::initializer_list<Any> args) {
  return CallWith(name, std::vector<Any>(args));
}

int32_t HostIndexOf(std::string_view key) {
  TVMFFIByteArray bytes{key.data(), key.size()};
  int32_t index = -1;
  if (TVMFFITypeKeyToIndex(&bytes, &index) != 0) throw tvm_ffi::Error::from_raised("lookup");
  return index;
}

Any Node(std::string_view key, Fields fields) {
  // The packed form is the key followed by alternating names and values. An integer constant, for
  // example, gives five entries: "ir.IntImm", "ty", its type, "value" and the number.
  std::vector<Any> packed{Any(key)};
  for (const auto& [name, value] : fields) {
    packed.emplace_back(name);
    packed.push_back(value);
  }
  return CallWith("ffi.MakeObjectFromPackedArgs", packed);
}

Any Field(const Any& node, std::string_view name) {
  TVMFFIObject* obj = node.object();
  const TVMFFIFieldInfo* field = FindField(TVMFFIGetTypeInfo(obj->type_index), name);
  if (field == nullptr) throw tvm_ffi::Error("AttributeError", "no field " + std::string(name));
  TVMFFIAny out{};
  // Offsets count from the start of the object header, hence the cast to char* before adding.
  if (field->getter(reinterpret_cast<char*>(obj) + field->offset, &out) != 0) {
    throw tvm_ffi::Error::from_raised("field getter");
  }
  // The getter hands over a reference that already belongs to the caller. adopt takes it without
  // adding another, which would keep the object alive forever.
  return Any::adopt(out);
}

Any Array(std::initializer_list<Any> items) { return Any(tvm_ffi::Array(items)); }

Any PrimType(std::string_view dtype) {
  return Node("ir.PrimType", {{"dtype", Any(tvm_ffi::DataType::parse(dtype))}});
}

// The type node is made anew on each call, so two constants of the same dtype have equal types but
// not the same type object. Tests of type identity must take the type from the expression itself.
Any IntImm(std::string_view dtype, int64_t value) {
  return Node("ir.IntImm", {{"ty", PrimType(dtype)}, {"value", Any(value)}});
}

Any FloatImm(std::string_view dtype, double value) {
  return Node("ir.FloatImm", {{"ty", PrimType(dtype)}, {"value", Any(value)}});
}

Any StringImm(std::string_view value) {
  return Node("ir.StringImm", {{"ty", Node("ir.StringType", {})}, {"value", Any(value)}});
}

Any Var(std::string_view name, std::string_view dtype) {
  return Node("ir.Var", {{"ty", PrimType(dtype)}, {"name", Any(name)}});
}

Any ExprOfType(std::string_view key, Any ty) { return Node(key, {{"ty", std::move(ty)}}); }

Any VarOfType(std::string_view key, Any ty) {
  return Node(key, {{"ty", std::move(ty)}, {"name", Any("v")}});
}

Any Span(int32_t line) {
  return Node("ir.Span", {{"line", Any(int64_t{line})},
                          {"column", Any(1)},
                          {"end_line", Any(int64_t{line})},
                          {"end_column", Any(9)}});
}

Any MissingType() { return CallGlobal("ir.TypeMissing"); }

Any PointerType(std::string_view dtype, std::string_view scope) {
  return Node("ir.PointerType", {{"element_type", PrimType(dtype)}, {"storage_scope", Any(scope)}});
}

// The type is filled in field by field, without the library's normalization, so every value must
// already be in stored form: a real scope, an alignment of 64 and a factor of 1. Layout and span
// are left to the creator's defaults.
Any BufferVar(std::string_view name, std::string_view dtype, std::string_view scope) {
  Any type = Node("vura.BufferType", {{"dtype", PrimType(dtype)},
                                      {"scope", Any(scope)},
                                      {"shape", Array({IntImm("int32", 16)})},
                                      {"strides", Array({})},
                                      {"elem_offset", IntImm("int32", 0)},
                                      {"data_alignment", Any(64)},
                                      {"offset_factor", Any(1)},
                                      {"allocated_addr", Array({})}});
  return Node("ir.Var", {{"ty", type}, {"name", Any(name)}});
}

Any CallOf(std::string_view op_name, Any ty) {
  return Node("ir.Call", {{"ty", std::move(ty)},
                          {"op", CallGlobal("ir.GetOp", {Any(op_name)})},
                          {"args", Array({})},
                          {"type_list", Array({})}});
}

Any Evaluate(Any value) { return Node("vura.Evaluate", {{"value", std::move(value)}}); }

void HideTypeKey(std::string_view key, bool hidden) {
  CallGlobal("ffi.testing.HideTypeKey", {Any(key), Any(hidden)});
}

// The result tells whether there was a function to remove, so a test can stop when its premise
// does not hold.
bool RemoveGlobal(std::string_view name) {
  return CallGlobal("ffi.FunctionRemoveGlobal", {Any(name)}).as<bool>();
}

void ReinstallHostFunction(std::string_view name) {
  CallGlobal("testhost.ReinstallHostFunction", {Any(name)});
}

void SetGlobalFault(std::string_view name, std::string_view kind, std::string_view message) {
  CallGlobal("ffi.testing.SetGlobalFault", {Any(name), Any(kind), Any(message)});
}

void ClearGlobalFault(std::string_view name) { CallGlobal("ffi.testing.ClearGlobalFault", {Any(name)}); }

void SetFieldUnchecked(const Any& node, std::string_view field, const Any& value) {
  CallGlobal("testhost.SetFieldUnchecked", {node, Any(field), value});
}

void SetWrongKind(std::string_view name, bool on) {
  CallGlobal("testhost.SetWrongKind", {Any(name), Any(on)});
}

bool StructurallyEqual(const Any& lhs, const Any& rhs) {
  // The flags let free variables match by position instead of by identity, and include tensor
  // contents in the comparison.
  return CallGlobal("ffi.StructuralEqual", {lhs, rhs, Any(true), Any(false)}).as<bool>();
}

}  // namespace tvm_test
