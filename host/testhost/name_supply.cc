// Unique-name supplies of the test host: "ir.UniqueNameSupply" objects hold
// a prefix and the set of names in use (the kind's reflected layout has no
// fields; the library only hands the object back).
//
// "ir.UniqueNameSupply_ReserveName" (supply, name, add_prefix) marks the
// name (with the prefix in front when asked) as used and returns it.
// "ir.UniqueNameSupply_FreshName" (supply, name, add_prefix, add_underscore)
// returns the name (prefixed when asked) if it is free, else the first free
// one of name + k for k = 1, 2, ..., with "_" before k when asked, and marks
// it as used.
#include <mutex>
#include <set>
#include <string>

#include "host_functions.h"
#include "state_object.h"

namespace testhost {
namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::CheckArgCount;

struct NameSupplyState {
  std::mutex mu;
  std::string prefix;
  std::set<std::string, std::less<>> used;
};

constexpr std::string_view kKey = "ir.UniqueNameSupply";

NameSupplyState& StateOf(Args args) { return StateArg<NameSupplyState>(args, 0, kKey); }

Any NewSupply(Args args) {
  CheckArgCount(args, 1, "ir.UniqueNameSupply");
  auto* state = new NameSupplyState{{}, std::string(Arg(args, 0).as_str()), {}};
  return NewStateObject(kKey, state, &DestroyState<NameSupplyState>);
}

Any ReserveName(Args args) {
  CheckArgCount(args, 3, "ir.UniqueNameSupply_ReserveName");
  NameSupplyState& state = StateOf(args);
  std::string name(Arg(args, 1).as_str());
  bool add_prefix = Arg(args, 2).as_bool();
  std::lock_guard<std::mutex> lock(state.mu);
  if (add_prefix) name = state.prefix + name;
  state.used.insert(name);
  return Any::Str(name);
}

Any FreshName(Args args) {
  CheckArgCount(args, 4, "ir.UniqueNameSupply_FreshName");
  NameSupplyState& state = StateOf(args);
  std::string base(Arg(args, 1).as_str());
  bool add_prefix = Arg(args, 2).as_bool();
  bool add_underscore = Arg(args, 3).as_bool();
  std::lock_guard<std::mutex> lock(state.mu);
  if (add_prefix) base = state.prefix + base;
  std::string name = base;
  for (int64_t k = 1; state.used.count(name) != 0; ++k) {
    name = base + (add_underscore ? "_" : "") + std::to_string(k);
  }
  state.used.insert(name);
  return Any::Str(name);
}

}  // namespace

void RegisterNameSupplies() {
  InstallHostFunctions({
      {"ir.UniqueNameSupply", &NewSupply},
      {"ir.UniqueNameSupply_ReserveName", &ReserveName},
      {"ir.UniqueNameSupply_FreshName", &FreshName},
  });
}

}  // namespace testhost
