// Makes nodes of one kind from a fixed list of fields, for host functions
// that build many nodes of a few kinds (the layout model's index
// arithmetic). The node is the one "ffi.MakeObjectFromPackedArgs" makes
// from the same fields: the kind's creator, the given fields through their
// setters, every other field its default. The kind's type information and
// field slots are looked up once, when the maker is made.
#ifndef TALVEX_TESTHOST_NODE_MAKER_H_
#define TALVEX_TESTHOST_NODE_MAKER_H_

#include <initializer_list>
#include <string_view>
#include <vector>

#include "tvm_ffi_rt/host.h"

namespace testhost {

class NodeMaker {
 public:
  // The type lookup's error for an unknown kind; a TypeError for a field
  // the kind does not have or for a field left out that has no default.
  NodeMaker(std::string_view key, std::initializer_list<std::string_view> fields);

  // The values in the order of the fields given to the constructor.
  ffi_host::Any Make(std::initializer_list<ffi_host::Any> values) const;

 private:
  const TVMFFITypeInfo* info_ = nullptr;
  std::vector<const TVMFFIFieldInfo*> given_;
  std::vector<const TVMFFIFieldInfo*> defaulted_;
};

}  // namespace testhost

#endif  // TALVEX_TESTHOST_NODE_MAKER_H_
