/*
 * Walks the values a host object holds, using the type table's field getters for ordinary objects
 * and direct element access for containers. ForEachChild falls back on ForEachField, and a false
 * from the callback ends either walk early.
 */
#include "analyzer/reflect.h"

namespace testhost::analyzer {

void ForEachField(TVMFFIObject* obj, const std::function<bool(std::string_view, ffi_host::Any)>& visit) {
  // The last ancestor entry is the direct parent, so the walk climbs one level at a time and ends
  // after the root at depth 0.
  for (const TVMFFITypeInfo* info = TVMFFIGetTypeInfo(obj->type_index); info != nullptr;
       info = info->type_depth > 0 ? info->type_ancestors[info->type_depth - 1] : nullptr) {
    for (int32_t i = 0; i < info->num_fields; ++i) {
      const TVMFFIFieldInfo& f = info->fields[i];
      TVMFFIAny out{};
      ffi_host::Check(f.getter(reinterpret_cast<char*>(obj) + f.offset, &out));
      if (!visit(std::string_view(f.name.data, f.name.size), ffi_host::Any::Adopt(out))) return;
    }
  }
}

void ForEachChild(int32_t type_index, TVMFFIObject* obj, const std::function<bool(const TVMFFIAny&)>& visit) {
  switch (type_index) {
    case kTVMFFIArray:
    case kTVMFFIList:
      for (int64_t i = 0; i < ffi_host::ArraySize(obj); ++i) {
        if (!visit(ffi_host::ArrayAt(obj, i))) return;
      }
      return;
    case kTVMFFIMap:
    case kTVMFFIDict:
      for (const auto& [k, v] : ffi_host::MapItems(obj)) {
        if (!visit(k.raw()) || !visit(v.raw())) return;
      }
      return;
    default:
      // The raw view borrows from `field`, so a visitor must not count on it after returning.
      ForEachField(obj, [&](std::string_view, const ffi_host::Any& field) { return visit(field.raw()); });
  }
}

}  // namespace testhost::analyzer
