// The keys by which an analyzer finds the atom a host expression is: values
// that ffi.StructuralEqual finds equal (free variables not mapped) get equal
// keys, and most values that differ get different ones. A value's key is
// made from the keys of what it holds, so each object is keyed once in the
// life of the analyzer, however many atoms hold it and however deep it lies:
// keying an atom costs what is new in it.
//
// Every object keyed is remembered, with a reference to it, until the
// analyzer goes: an address is never reused for another object while its
// key is remembered. Keys never follow addresses: an object equal only to
// itself (an unpaired variable, a unique instance) is keyed by the order in
// which the analyzer first met it.
#ifndef TALVEX_TESTHOST_ANALYZER_ATOM_KEYS_H_
#define TALVEX_TESTHOST_ANALYZER_ATOM_KEYS_H_

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tvm_ffi_rt/host.h"

namespace testhost::analyzer {

class AtomKeys {
 public:
  uint64_t Of(const ffi_host::Any& value) { return KeyOf(value.raw()).exact; }
  // The objects remembered.
  size_t size() const { return memo_.size(); }

 private:
  // Two keys of one value: `exact` tells apart variables by which object
  // they are, `loose` by their type only. Where a value holds a definition
  // region, its variables may be paired with others, so its exact key is
  // its loose key.
  struct Key {
    uint64_t exact = 0;
    uint64_t loose = 0;
    bool defines = false;
  };
  struct Entry {
    ffi_host::Any object;  // kept alive while its key is remembered
    Key key;
  };
  // How the objects of one type are compared.
  struct TypeRule {
    bool ready = false;
    int32_t kind = 0;
    bool opaque = false;  // compared by a hook of its own: keyed by type alone
    bool defines = false;
    std::vector<const TVMFFIFieldInfo*> fields;  // those compared
  };

  Key KeyOf(const TVMFFIAny& v);
  Key ObjectKey(int32_t type_index, TVMFFIObject* obj);
  Key FieldsKey(const TypeRule& rule, uint64_t seed, TVMFFIObject* obj, bool defines);
  const TypeRule& RuleOf(int32_t type_index);
  uint64_t Ordinal() { return next_ordinal_++; }

  std::unordered_map<TVMFFIObject*, Entry> memo_;
  std::vector<TypeRule> rules_;  // by type index
  uint64_t next_ordinal_ = 1;
};

}  // namespace testhost::analyzer

#endif  // TALVEX_TESTHOST_ANALYZER_ATOM_KEYS_H_
