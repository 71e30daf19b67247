// Operators and axes: objects the host keeps one of per name. Operators come
// from the vocabulary (op_vocabulary.h) and the test-only rows below, each
// with its attributes; tests add operators and set attributes through
// "testhost.RegisterOp" and "testhost.SetOpAttr". Both kinds serialise as
// their name and come back as the kept object, so identity survives a JSON
// round trip.
#include <map>
#include <mutex>
#include <string>

#include "host_functions.h"
#include "op_vocabulary.h"
#include "talvex_testhost/build.h"

namespace testhost {
namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::Error;

// An attribute of a test-only operator as JSON text; an operator with no
// attribute has a row without one.
struct TestOpRow {
  const char* op;
  const char* attr;
  const char* json_value;
};

// "testhost." operators carry attribute values no real operator has, for
// the library's handling of odd host answers; "vura.copy" and "vura.gemm"
// are tile primitives under short names and "vura.cuda_thread_rank" is the
// underscore spelling of "vura.cuda.thread_rank".
const std::vector<TestOpRow>& TestOpRows() {
  static const std::vector<TestOpRow> rows = {
      {"prim.call_extern", "TVectorizable", "0"},
      {"testhost.read_state", "TCallEffectKind", "2"},
      {"testhost.effect_7", "TCallEffectKind", "7"},
      {"testhost.effect_7", "TVectorizable", "5"},
      {"testhost.effect_huge", "TCallEffectKind", "4294967296"},
      {"testhost.effect_text", "TCallEffectKind", "\"opaque\""},
      {"testhost.effect_text", "TVectorizable", "\"yes\""},
      {"testhost.no_effect", nullptr, nullptr},
      {"testhost.elementwise", "VURaOpCategory", "\"elementwise\""},
      {"testhost.category_number", "VURaOpCategory", "7"},
      {"testhost.buffer_data", nullptr, nullptr},
      {"vura.copy", "VURaOpCategory", "\"tile_primitive\""},
      {"vura.gemm", "VURaOpCategory", "\"tile_primitive\""},
      {"vura.cuda_thread_rank", "TCallEffectKind", "2"},
  };
  return rows;
}

struct OpEntry {
  Any op;
  std::map<std::string, Any, std::less<>> attrs;
};

struct Interned {
  std::mutex mu;
  std::map<std::string, OpEntry, std::less<>> ops;
  std::map<std::string, Any, std::less<>> axes;
};

Interned& Table() {
  static auto* table = new Interned();  // lives for the process
  return *table;
}

Any NamedNode(const char* key, std::string_view name) {
  return ffi_host::CallGlobal("ffi.MakeObjectFromPackedArgs",
                              {Any::Str(key), Any::Str("name"), Any::Str(name)});
}

std::string NameOf(const Any& node) { return std::string(build::Field(node, "name").as_str()); }

// The entry of `name`, made when there is none. Callers hold the lock.
OpEntry& EnsureOp(Interned& t, std::string_view name) {
  auto it = t.ops.find(name);
  if (it == t.ops.end()) {
    it = t.ops.emplace(std::string(name), OpEntry{NamedNode("ir.Op", name), {}}).first;
  }
  return it->second;
}

Error UnknownOp(std::string_view name) {
  return Error("ValueError", "Operator `" + std::string(name) + "` is not registered");
}

// Serialised as the name; read back as the object kept for that name.
void RegisterNameJson(const char* type_key, Any (*lookup)(std::string_view)) {
  RegisterTypeFunction(type_key, "__data_to_json__", [type_key](Args args) {
    ffi_host::CheckArgCount(args, 1, "__data_to_json__");
    return Any::Str(NameOf(ObjectArg(args, 0, type_key)));
  });
  RegisterTypeFunction(type_key, "__data_from_json__", [lookup](Args args) {
    ffi_host::CheckArgCount(args, 1, "__data_from_json__");
    return lookup(Arg(args, 0).as_str());
  });
}

Any RegisterOp(Args args) {
  ffi_host::CheckArgCount(args, 1, "testhost.RegisterOp");
  std::string name(Arg(args, 0).as_str());
  Interned& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  return EnsureOp(t, name).op;
}

// (operator name, attribute name, value): sets the attribute, or removes it
// when the value is None.
Any SetOpAttr(Args args) {
  ffi_host::CheckArgCount(args, 3, "testhost.SetOpAttr");
  std::string name(Arg(args, 0).as_str());
  std::string attr(Arg(args, 1).as_str());
  Any value = Arg(args, 2);
  Interned& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.ops.find(name);
  if (it == t.ops.end()) throw UnknownOp(name);
  if (value.is_none()) {
    it->second.attrs.erase(attr);
  } else {
    it->second.attrs[attr] = value;
  }
  return Any();
}

// (behaviour, operator name or None): a lowering rule of one argument, the
// call to lower, as a target registers under an attribute such as
// "cuda.FLowerIntrinsic". "decline" answers the call itself, "none" None,
// "fresh" a new call equal to it, and "replace" a call of the named operator
// with the same arguments and type.
Any LoweringRule(Args args) {
  ffi_host::CheckArgCount(args, 2, "testhost.LoweringRule");
  const std::string behaviour(Arg(args, 0).as_str());
  Any replacement_op;
  if (behaviour == "replace") replacement_op = GetOp(Arg(args, 1).as_str());
  if (behaviour != "decline" && behaviour != "none" && behaviour != "fresh" && behaviour != "replace") {
    throw Error("ValueError", "unknown lowering rule behaviour `" + behaviour + "`");
  }
  return Any::Object(ffi_host::MakeFunction([behaviour, replacement_op](Args rule_args) {
    ffi_host::CheckArgCount(rule_args, 1, "lowering rule");
    Any call = ObjectArg(rule_args, 0, "ir.Call");
    if (behaviour == "decline") return call;
    if (behaviour == "none") return Any();
    Any op = behaviour == "fresh" ? build::Field(call, "op") : replacement_op;
    return build::Node("ir.Call", {{"ty", build::Field(call, "ty")},
                                   {"op", op},
                                   {"args", build::Field(call, "args")},
                                   {"type_list", build::Array({})}});
  }));
}

}  // namespace

void RegisterOperators() {
  Interned& t = Table();
  {
    std::lock_guard<std::mutex> lock(t.mu);
    for (const OpRow& row : OpVocabulary()) {
      auto& attrs = EnsureOp(t, row.name).attrs;
      attrs["TCallEffectKind"] = Any::Int(row.effect);
      if (row.vectorizable) attrs["TVectorizable"] = Any::Bool(true);
      if (row.category != nullptr) attrs["VURaOpCategory"] = Any::Str(row.category);
    }
  }
  for (const TestOpRow& row : TestOpRows()) {
    Any value;
    if (row.attr != nullptr) value = ffi_host::CallGlobal("ffi.json.Parse", {Any::Str(row.json_value)});
    std::lock_guard<std::mutex> lock(t.mu);
    OpEntry& entry = EnsureOp(t, row.op);
    if (row.attr != nullptr) entry.attrs[row.attr] = value;
  }
  RegisterNameJson("ir.Op", &GetOp);
  RegisterNameJson("vura.Axis", &InternAxis);
  InstallHostFunctions({{"testhost.RegisterOp", &RegisterOp},
                        {"testhost.SetOpAttr", &SetOpAttr},
                        {"testhost.LoweringRule", &LoweringRule}});
}

void AddOperators(const std::vector<std::string>& names) {
  Interned& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  for (const std::string& name : names) EnsureOp(t, name);
}

Any GetOp(std::string_view name) {
  Interned& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.ops.find(name);
  if (it == t.ops.end()) throw UnknownOp(name);
  return it->second.op;
}

Any OpAttr(const Any& op, std::string_view attr) {
  std::string name = NameOf(op);
  Interned& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.ops.find(name);
  if (it == t.ops.end()) return Any();
  auto found = it->second.attrs.find(attr);
  return found == it->second.attrs.end() ? Any() : found->second;
}

Any InternAxis(std::string_view name) {
  Interned& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.axes.find(name);
  if (it == t.axes.end()) it = t.axes.emplace(std::string(name), NamedNode("vura.Axis", name)).first;
  return it->second;
}

}  // namespace testhost
