#include "analyzer/reflect.h"

namespace testhost::analyzer {

void ForEachField(TVMFFIObject* obj, const std::function<bool(std::string_view, ffi_host::Any)>& visit) {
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

}  // namespace testhost::analyzer
