#include "tvm/transform/reflected_field.h"

#include <string>

#include "ffi/error.h"

namespace tvm::transform {
namespace {

const TVMFFIFieldInfo* find_own_field(const TVMFFITypeInfo& info, std::string_view name) {
  for (int32_t i = 0; i < info.num_fields; ++i) {
    const TVMFFIFieldInfo& field = info.fields[i];
    if (std::string_view(field.name.data, field.name.size) == name) return &field;
  }
  return nullptr;
}

const TVMFFIFieldInfo* find_field(const TVMFFITypeInfo& info, std::string_view name) {
  if (const TVMFFIFieldInfo* own = find_own_field(info, name)) return own;
  for (int32_t depth = info.type_depth - 1; depth >= 0; --depth) {
    const TVMFFITypeInfo* ancestor = info.type_ancestors[depth];
    if (ancestor == nullptr) continue;
    if (const TVMFFIFieldInfo* inherited = find_own_field(*ancestor, name)) return inherited;
  }
  return nullptr;
}

}  // namespace

tvm_ffi::Any read_reflected_field(const tvm_ffi::ObjectRef& obj, std::string_view name) {
  const TVMFFITypeInfo& info = tvm_ffi::type_info(obj.type_index());
  const TVMFFIFieldInfo* field = find_field(info, name);
  if (field == nullptr || field->getter == nullptr) {
    throw tvm_ffi::Error("TypeError", "Cannot find reflected field `" + std::string(name) +
                                          "` in type `" + obj.type_key() + "`");
  }
  TVMFFIAny out{};
  if (field->getter(reinterpret_cast<char*>(obj.get()) + field->offset, &out) != 0) {
    throw tvm_ffi::Error::from_raised("reflected field getter");
  }
  return tvm_ffi::Any::adopt(out);
}

}  // namespace tvm::transform
