// The variable remap of a mutation run: what became of each free variable
// and DAG node met so far, keyed by the object's identity.
#ifndef TALVEX_EXTRA_STRUCTURAL_VAR_REMAP_H_
#define TALVEX_EXTRA_STRUCTURAL_VAR_REMAP_H_

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "extra/mutate_result.h"
#include "ffi/any.h"
#include "ffi/object.h"

namespace tvm_ffi::extra {

class StructuralVarRemap {
 public:
  StructuralVarRemap() = default;
  StructuralVarRemap(StructuralVarRemap&&) noexcept = default;
  StructuralVarRemap(const StructuralVarRemap&) = delete;
  StructuralVarRemap& operator=(const StructuralVarRemap&) = delete;
  ~StructuralVarRemap() { clear(); }

  // The recorded value (a new reference; it may be the unchanged marker, index
  // 13), not handled when there is no record, or an error for a key that is
  // not an object.
  MutateResult get(AnyView key) const;
  // Records `value` for `key`, replacing an earlier record; the remap keeps
  // references of its own. Returns the error of a bad key, else null.
  ObjectRef set(AnyView key, const TVMFFIAny& value);
  // Releases every key and value.
  void clear() noexcept;
  size_t size() const noexcept { return entries_.size(); }

 private:
  struct AddressHash {
    size_t operator()(const TVMFFIObject* p) const noexcept {
      uint64_t x = reinterpret_cast<uintptr_t>(p);
      x ^= x >> 33;
      x *= 0xff51afd7ed558ccdULL;
      x ^= x >> 33;
      return static_cast<size_t>(x);
    }
  };
  // The key holds one strong reference to its object, the value one when it
  // is an object.
  std::unordered_map<TVMFFIObject*, TVMFFIAny, AddressHash> entries_;
};

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_STRUCTURAL_VAR_REMAP_H_
