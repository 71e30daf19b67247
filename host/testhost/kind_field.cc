/*
 * Resolves a field name to its reflection record once, in the constructor, so that a later read
 * needs only a getter call, after a kind check in Read.
 */
#include "kind_field.h"

#include <string>

namespace testhost {

using ffi_host::Any;
using ffi_host::Error;

// name_ stays a view of the caller's characters, which must outlive this object; a string literal
// does.
KindField::KindField(std::string_view kind, std::string_view field)
    : name_(field), kind_(ffi_host::TypeIndexOf(kind)) {
  const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(kind_);
  // The nearest level wins. At depth 2 this searches the kind itself, then type_ancestors[1], and
  // stops before the root at index 0.
  for (int32_t d = info->type_depth; d >= 1 && field_ == nullptr; --d) {
    const TVMFFITypeInfo* level = d < info->type_depth ? info->type_ancestors[d] : info;
    for (int32_t i = 0; i < level->num_fields && field_ == nullptr; ++i) {
      if (std::string_view(level->fields[i].name.data, level->fields[i].name.size) == field) field_ = &level->fields[i];
    }
  }
  if (field_ == nullptr) {
    throw Error("AttributeError", "`" + std::string(kind) + "` has no field `" + std::string(field) + "`");
  }
}

Any KindField::Read(const Any& node) const {
  if (!node.is_instance(kind_)) return ffi_host::GetField(node, name_);
  return ReadOwn(node);
}

Any KindField::ReadOwn(const Any& node) const {
  TVMFFIAny out{};
  ffi_host::Check(field_->getter(reinterpret_cast<char*>(node.as_obj()) + field_->offset, &out));
  return Any::Adopt(out);
}

}  // namespace testhost
