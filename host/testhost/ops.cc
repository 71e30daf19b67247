// Operators and axes: objects the host keeps one of per name. Operators come
// from the rows below (later families add theirs), with their attributes as
// JSON text. Both kinds serialise as their name and come back as the kept
// object, so identity survives a JSON round trip.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "host_functions.h"
#include "talvex_testhost/build.h"

namespace testhost {
namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::Error;

struct OpRow {
  const char* name;
};

struct OpAttrRow {
  const char* op;
  const char* attr;
  const char* json_value;
};

// "testhost." operators carry attribute values no real operator has, for
// the library's handling of odd host answers.
const std::vector<OpRow>& OpRows() {
  static const std::vector<OpRow> rows = {
      {"prim.vscale"},
      {"prim.exp"},
      {"prim.sqrt"},
      {"prim.call_extern"},
      {"testhost.read_state"},
      {"testhost.effect_7"},
      {"testhost.effect_huge"},
      {"testhost.effect_text"},
      {"testhost.no_effect"},
      {"vura.copy"},
      {"vura.gemm"},
      {"testhost.elementwise"},
      {"testhost.category_number"},
      {"testhost.buffer_data"},
      {"vura.address_of"},
      {"vura.buffer_data"},
      {"vura.tvm_access_ptr"},
      {"vura.reinterpret"},
      {"prim.if_then_else"},
      {"vura.cuda_thread_rank"},
      {"vura.cuda.wgmma_noop_barrier"},
  };
  return rows;
}

// "TCallEffectKind": 1 pure, 2 reads state, 3 opaque (any larger value is at
// least as strong). "TVectorizable": whether a vector call may be split
// into lanes. "VURaOpCategory": "tile_primitive" for the operators a tile
// primitive call may apply.
const std::vector<OpAttrRow>& OpAttrRows() {
  static const std::vector<OpAttrRow> rows = {
      {"prim.exp", "TCallEffectKind", "1"},
      {"prim.exp", "TVectorizable", "true"},
      {"prim.sqrt", "TCallEffectKind", "1"},
      {"prim.sqrt", "TVectorizable", "true"},
      {"prim.call_extern", "TCallEffectKind", "3"},
      {"prim.call_extern", "TVectorizable", "0"},
      {"testhost.read_state", "TCallEffectKind", "2"},
      {"testhost.effect_7", "TCallEffectKind", "7"},
      {"testhost.effect_7", "TVectorizable", "5"},
      {"testhost.effect_huge", "TCallEffectKind", "4294967296"},
      {"testhost.effect_text", "TCallEffectKind", "\"opaque\""},
      {"testhost.effect_text", "TVectorizable", "\"yes\""},
      {"vura.copy", "VURaOpCategory", "\"tile_primitive\""},
      {"vura.gemm", "VURaOpCategory", "\"tile_primitive\""},
      {"testhost.elementwise", "VURaOpCategory", "\"elementwise\""},
      {"testhost.category_number", "VURaOpCategory", "7"},
  };
  return rows;
}

struct Interned {
  std::mutex mu;
  std::map<std::string, Any, std::less<>> ops;
  std::map<std::pair<std::string, std::string>, Any> op_attrs;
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

}  // namespace

void RegisterOperators() {
  Interned& t = Table();
  {
    std::lock_guard<std::mutex> lock(t.mu);
    for (const OpRow& row : OpRows()) t.ops.emplace(row.name, NamedNode("ir.Op", row.name));
  }
  for (const OpAttrRow& row : OpAttrRows()) {
    Any value = ffi_host::CallGlobal("ffi.json.Parse", {Any::Str(row.json_value)});
    std::lock_guard<std::mutex> lock(t.mu);
    t.op_attrs[{row.op, row.attr}] = value;
  }
  RegisterNameJson("ir.Op", &GetOp);
  RegisterNameJson("vura.Axis", &InternAxis);
}

void AddOperators(const std::vector<std::string>& names) {
  Interned& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  for (const std::string& name : names) {
    if (!t.ops.contains(name)) t.ops.emplace(name, NamedNode("ir.Op", name));
  }
}

Any GetOp(std::string_view name) {
  Interned& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.ops.find(name);
  if (it == t.ops.end()) {
    throw Error("ValueError", "Operator `" + std::string(name) + "` is not registered");
  }
  return it->second;
}

Any OpAttr(const Any& op, std::string_view attr) {
  std::string name = NameOf(op);
  Interned& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.op_attrs.find({name, std::string(attr)});
  return it == t.op_attrs.end() ? Any() : it->second;
}

Any InternAxis(std::string_view name) {
  Interned& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.axes.find(name);
  if (it == t.axes.end()) it = t.axes.emplace(std::string(name), NamedNode("vura.Axis", name)).first;
  return it->second;
}

}  // namespace testhost
