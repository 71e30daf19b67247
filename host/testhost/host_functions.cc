// Registry of the test host's global functions and its fault switches.
#include "host_functions.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace testhost {
namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::Error;

struct Table {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const ffi_host::Body>, std::less<>> bodies;
  std::set<std::string, std::less<>> wrong_kind;
  // Whether `wrong_kind` has a name: every host call asks, almost always
  // while none is set, and need not take the lock for that.
  std::atomic<bool> any_wrong_kind{false};
};

Table& TheTable() {
  static auto* table = new Table();  // lives for the process
  return *table;
}

bool WrongKindOn(std::string_view name) {
  Table& t = TheTable();
  if (!t.any_wrong_kind.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(t.mu);
  return t.wrong_kind.count(name) != 0;
}

Any OtherKind(const Any& result) {
  if (result.is_object()) return Any::Str("wrong kind");
  return Any::Object(ffi_host::MakeArray(std::span<const Any>()));
}

void Install(const std::string& name, std::shared_ptr<const ffi_host::Body> body) {
  ffi_host::RegisterGlobal(
      name,
      [name, body](Args args) {
        RecordCall(name, args);
        Any result = (*body)(args);
        return WrongKindOn(name) ? OtherKind(result) : result;
      },
      /*allow_override=*/true);
}

std::shared_ptr<const ffi_host::Body> Find(std::string_view name) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.bodies.find(name);
  if (it == t.bodies.end()) {
    throw Error("KeyError", "`" + std::string(name) + "` is not a test-host function");
  }
  return it->second;
}

}  // namespace

void RegisterHostFunction(std::string_view name, ffi_host::Body body) {
  auto shared = std::make_shared<const ffi_host::Body>(std::move(body));
  {
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mu);
    t.bodies[std::string(name)] = shared;
  }
  Install(std::string(name), shared);
}

void InstallHostFunctions(const std::vector<HostFunctionRow>& rows) {
  for (const HostFunctionRow& row : rows) RegisterHostFunction(row.name, row.body);
}

void ReinstallHostFunction(std::string_view name) { Install(std::string(name), Find(name)); }

void CheckHostFunction(std::string_view name) { Find(name); }

void SetWrongKind(std::string_view name, bool on) {
  Find(name);
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  if (on) {
    t.wrong_kind.insert(std::string(name));
  } else {
    t.wrong_kind.erase(std::string(name));
  }
  t.any_wrong_kind.store(!t.wrong_kind.empty(), std::memory_order_release);
}

void HideTypeKey(std::string_view key, bool hidden) {
  ffi_host::CallGlobal("ffi.testing.HideTypeKey", {Any::Str(key), Any::Bool(hidden)});
}

bool RemoveGlobal(std::string_view name) {
  return ffi_host::CallGlobal("ffi.FunctionRemoveGlobal", {Any::Str(name)}).as_bool();
}

void SetGlobalFault(std::string_view name, std::string_view kind, std::string_view message) {
  ffi_host::CallGlobal("ffi.testing.SetGlobalFault",
                       {Any::Str(name), Any::Str(kind), Any::Str(message)});
}

void ClearGlobalFault(std::string_view name) {
  ffi_host::CallGlobal("ffi.testing.ClearGlobalFault", {Any::Str(name)});
}

void RegisterSwitchGlobals() {
  ffi_host::RegisterGlobal("testhost.SetWrongKind", [](Args args) {
    ffi_host::CheckArgCount(args, 2, "testhost.SetWrongKind");
    SetWrongKind(Arg(args, 0).as_str(), Arg(args, 1).as_bool());
    return Any();
  });
  ffi_host::RegisterGlobal("testhost.ReinstallHostFunction", [](Args args) {
    ffi_host::CheckArgCount(args, 1, "testhost.ReinstallHostFunction");
    ReinstallHostFunction(Arg(args, 0).as_str());
    return Any();
  });
  // (node, field name, value): writes the field as a host whose setters
  // check no type would, to hand the library ill-typed nodes.
  ffi_host::RegisterGlobal("testhost.SetFieldUnchecked", [](Args args) {
    ffi_host::CheckArgCount(args, 3, "testhost.SetFieldUnchecked");
    build::SetFieldUnchecked(Arg(args, 0), Arg(args, 1).as_str(), Arg(args, 2));
    return Any();
  });
}

void RegisterTypeAttr(int32_t type_index, const char* attr, const Any& value) {
  TVMFFIByteArray name{attr, std::strlen(attr)};
  ffi_host::Check(TVMFFITypeRegisterAttr(type_index, &name, &value.raw()));
}

void RegisterTypeFunction(std::string_view type_key, const char* attr, ffi_host::Body body) {
  RegisterTypeAttr(ffi_host::TypeIndexOf(type_key), attr, Any::Object(ffi_host::MakeFunction(std::move(body))));
}

Any Arg(Args args, size_t i) { return Any::FromView(args[i]); }

Any ObjectArg(Args args, size_t i, std::string_view type_key, bool allow_none) {
  if (allow_none && args[i].type_index == kTVMFFINone) return Any();
  return ObjectArg(args, i, ArgKind(type_key), allow_none);
}

Any ObjectArg(Args args, size_t i, const ArgKind& kind, bool allow_none) {
  Any value = Arg(args, i);
  if (value.is_none() && allow_none) return value;
  if (!value.is_instance(kind.index)) {
    throw Error("TypeError", "Mismatched type on argument #" + std::to_string(i) +
                                 ": expected `" + std::string(kind.key) + "` but got `" +
                                 ffi_host::TypeName(value.raw()) + "`");
  }
  return value;
}

}  // namespace testhost
