#include "node_maker.h"

#include <algorithm>
#include <string>

namespace testhost {
namespace {

using ffi_host::Any;
using ffi_host::Error;

std::string_view NameOf(const TVMFFIFieldInfo* f) { return {f->name.data, f->name.size}; }
std::string_view KeyOfInfo(const TVMFFITypeInfo* info) { return {info->type_key.data, info->type_key.size}; }

// Every field of the kind, its ancestors' first.
std::vector<const TVMFFIFieldInfo*> FieldsOfKind(const TVMFFITypeInfo* info) {
  std::vector<const TVMFFIFieldInfo*> out;
  for (int32_t d = 1; d <= info->type_depth; ++d) {
    const TVMFFITypeInfo* level = d < info->type_depth ? info->type_ancestors[d] : info;
    for (int32_t i = 0; i < level->num_fields; ++i) out.push_back(&level->fields[i]);
  }
  return out;
}

void SetFieldValue(TVMFFIObject* obj, const TVMFFIFieldInfo* f, const Any& value) {
  void* addr = reinterpret_cast<char*>(obj) + f->offset;
  if ((f->flags & kTVMFFIFieldFlagBitSetterIsFunctionObj) != 0) {
    ffi_host::Call(static_cast<TVMFFIObject*>(f->setter), {Any::OpaquePtr(addr), value});
    return;
  }
  ffi_host::Check(reinterpret_cast<TVMFFIFieldSetter>(f->setter)(addr, &value.raw()));
}

Any DefaultOf(const TVMFFIFieldInfo* f) {
  if ((f->flags & kTVMFFIFieldFlagBitMaskDefaultFromFactory) != 0) {
    return ffi_host::Call(f->default_value_or_factory.v_obj, std::initializer_list<Any>{});
  }
  return Any::FromView(f->default_value_or_factory);
}

}  // namespace

NodeMaker::NodeMaker(std::string_view key, std::initializer_list<std::string_view> fields)
    : info_(TVMFFIGetTypeInfo(ffi_host::TypeIndexOf(key))) {
  if (info_ == nullptr || info_->metadata == nullptr || info_->metadata->creator == nullptr) {
    throw Error("TypeError", "Type `" + std::string(key) + "` does not support reflection creation");
  }
  std::vector<const TVMFFIFieldInfo*> all = FieldsOfKind(info_);
  for (std::string_view name : fields) {
    auto found = std::find_if(all.begin(), all.end(), [&](const TVMFFIFieldInfo* f) { return NameOf(f) == name; });
    if (found == all.end()) {
      throw Error("TypeError", "Type `" + std::string(key) + "` has no field `" + std::string(name) + "`");
    }
    given_.push_back(*found);
  }
  for (const TVMFFIFieldInfo* f : all) {
    if (std::find(given_.begin(), given_.end(), f) != given_.end()) continue;
    if ((f->flags & kTVMFFIFieldFlagBitMaskHasDefault) == 0) {
      throw Error("TypeError", "Required field `" + std::string(NameOf(f)) + "` not set in type `" +
                                   std::string(KeyOfInfo(info_)) + "`");
    }
    defaulted_.push_back(f);
  }
}

Any NodeMaker::Make(std::initializer_list<Any> values) const {
  if (values.size() != given_.size()) {
    throw Error("InternalError", "NodeMaker of `" + std::string(KeyOfInfo(info_)) + "` takes " +
                                     std::to_string(given_.size()) + " values, not " +
                                     std::to_string(values.size()));
  }
  TVMFFIObjectHandle out = nullptr;
  ffi_host::Check(info_->metadata->creator(&out));
  Any node = Any::Object(ffi_host::ObjPtr::Adopt(static_cast<TVMFFIObject*>(out)));
  const Any* value = values.begin();
  for (const TVMFFIFieldInfo* f : given_) SetFieldValue(node.as_obj(), f, *value++);
  for (const TVMFFIFieldInfo* f : defaulted_) SetFieldValue(node.as_obj(), f, DefaultOf(f));
  return node;
}

}  // namespace testhost
