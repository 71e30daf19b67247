// Variable mentions through analyzer nodes and host object graphs.
#include "analyzer/mentions.h"

#include "analyzer/reflect.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost::analyzer {

bool Mentions::operator()(Expr e) {
  auto it = memo_.find(e);
  if (it != memo_.end()) return it->second;
  bool found = false;
  if (e->kind == Kind::kVar) {
    found = vars_.count(e->host.as_obj()) != 0;
  } else if (e->kind == Kind::kAtom) {
    // Starts empty for each atom; the lasting answer goes into memo_ under the atom.
    std::unordered_set<TVMFFIObject*> seen;
    found = InHost(e->host.raw(), seen);
  } else {
    for (Expr op : e->ops) found = found || ffi_host::GuardRecursion([&] { return (*this)(op); });
  }
  memo_.emplace(e, found);
  return found;
}

bool Mentions::InHost(const TVMFFIAny& value, std::unordered_set<TVMFFIObject*>& seen) {
  if (value.type_index < kTVMFFIStaticObjectBegin || value.v_obj == nullptr) return false;
  TVMFFIObject* obj = value.v_obj;
  if (vars_.count(obj) != 0) return true;
  // An object met before was either searched without a hit or is still being searched, so it adds
  // nothing here. This also ends cycles and keeps shared objects from being walked twice.
  if (!seen.insert(obj).second) return false;
  return ffi_host::GuardRecursion([&] { return InHostChildren(value.type_index, obj, seen); });
}

bool Mentions::InHostChildren(int32_t type_index, TVMFFIObject* obj,
                              std::unordered_set<TVMFFIObject*>& seen) {
  bool found = false;
  ForEachChild(type_index, obj, [&](const TVMFFIAny& child) {
    // Each child overwrites found, so the walk has to stop at the first hit or a later child would
    // hide it.
    found = InHost(child, seen);
    return !found;
  });
  return found;
}

}  // namespace testhost::analyzer
