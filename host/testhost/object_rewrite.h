// Rewriting a graph of host objects by replacing some of them: what
// "vura.Specialize" and "s_tir.RenewDefs" share. A node is rebuilt by its
// reflected fields (through "ffi.MakeObjectFromPackedArgs"), an array,
// list, map or dict as a new container, only when something in it changed;
// every object is rewritten once, so a shared object stays shared.
#ifndef TALVEX_TESTHOST_OBJECT_REWRITE_H_
#define TALVEX_TESTHOST_OBJECT_REWRITE_H_

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tvm_ffi_rt/host.h"

namespace testhost {

struct FieldValue {
  const TVMFFIFieldInfo* info;
  ffi_host::Any value;
};

// The reflected fields of `obj`, its base kinds' first.
std::vector<FieldValue> FieldsOf(TVMFFIObject* obj);
bool IsContainer(const ffi_host::Any& value);
// The elements of an array or list, the keys and values of a map or dict.
std::vector<ffi_host::Any> ItemsOf(const ffi_host::Any& value);

class ObjectRewriter {
 public:
  // `replaced`: objects and what stands for them; `renewed`: objects rebuilt
  // (as new objects) even when nothing in them changed.
  explicit ObjectRewriter(std::unordered_map<TVMFFIObject*, ffi_host::Any> replaced,
                          std::unordered_set<TVMFFIObject*> renewed = {});

  ffi_host::Any Rewrite(const ffi_host::Any& value);

 private:
  ffi_host::Any RewriteObject(const ffi_host::Any& value, TVMFFIObject* obj);

  std::unordered_set<TVMFFIObject*> renewed_;
  std::unordered_map<TVMFFIObject*, ffi_host::Any> rewritten_;  // replacements first
};

}  // namespace testhost

#endif  // TALVEX_TESTHOST_OBJECT_REWRITE_H_
