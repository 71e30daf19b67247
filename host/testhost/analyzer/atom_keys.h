// The keys by which an analyzer finds the atom a host expression is: values
// that ffi.StructuralEqual finds equal (free variables not mapped) get equal
// keys, and most values that differ get different ones. A value's key is
// made from the keys of what it holds, so each object is keyed once in the
// life of the analyzer, however many atoms hold it and however deep it lies:
// keying an atom costs what is new in it.
//
// Besides its key, a value gets an identity where equality is decided by
// what its parts are alone: values built from scalars, strings, arrays,
// shapes, variables and instances equal only to themselves, and nodes
// compared field by field, with no definition region, map, one-to-one
// paired node or comparison hook anywhere below. Two such values are
// structurally equal exactly when their identities are equal; a value's
// identity is found from its parts' identities, so it costs what is new in
// the value. Other values have no identity (0).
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
  struct Found {
    uint64_t key;
    uint64_t identity;  // 0: none
  };
  Found Of(const ffi_host::Any& value) {
    Key key = KeyOf(value.raw());
    return {key.exact, key.identity};
  }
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
    uint64_t identity = 0;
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
  // `identified_type`: the type index an identity is made under; -1 for
  // none.
  Key FieldsKey(const TypeRule& rule, uint64_t seed, TVMFFIObject* obj, bool defines, int32_t identified_type);
  const TypeRule& RuleOf(int32_t type_index);
  uint64_t Ordinal() { return next_ordinal_++; }
  // The identity of a value made of `parts` (each nonzero).
  uint64_t Identity(std::vector<uint64_t> parts);
  uint64_t UniqueIdentity() { return next_identity_++; }

  struct PartsHash {
    size_t operator()(const std::vector<uint64_t>& parts) const;
  };

  std::unordered_map<TVMFFIObject*, Entry> memo_;
  std::vector<TypeRule> rules_;  // by type index
  uint64_t next_ordinal_ = 1;
  std::unordered_map<std::vector<uint64_t>, uint64_t, PartsHash> identities_;
  uint64_t next_identity_ = 1;
};

}  // namespace testhost::analyzer

#endif  // TALVEX_TESTHOST_ANALYZER_ATOM_KEYS_H_
