// Reflection helpers shared by the runtime's serialisation and structural
// services.
#ifndef TVM_FFI_RT_REFLECTION_H_
#define TVM_FFI_RT_REFLECTION_H_

#include <atomic>
#include <string_view>
#include <vector>

#include "tvm_ffi_rt/host.h"

namespace ffirt {

// Fields in walk order: ancestors from depth 1 up to the parent, then the
// type's own, each in registration order.
std::vector<const TVMFFIFieldInfo*> AllFields(const TVMFFITypeInfo* info);
std::string_view FieldName(const TVMFFIFieldInfo* f);
std::string_view TypeKey(const TVMFFITypeInfo* info);
// A type-attribute entry of this type, or nullptr when absent or None.
const TVMFFIAny* TypeAttr(const char* column, int32_t type_index);

// A type-attribute column by name for the services that ask it of every
// object they meet: looked up until it exists, then kept (the registry never
// removes a column, and a column's view follows its registrations).
class TypeAttrColumnRef {
 public:
  explicit constexpr TypeAttrColumnRef(std::string_view name) : name_(name) {}
  // The entry of this type, or nullptr when absent or None.
  const TVMFFIAny* Get(int32_t type_index);

 private:
  std::string_view name_;
  std::atomic<const TVMFFITypeAttrColumn*> column_{nullptr};
};
// A default instance, by the creator or the "__ffi_new__" attribute.
ffi_host::ObjPtr CreateEmpty(const TVMFFITypeInfo* info);
ffi_host::Any GetField(TVMFFIObject* obj, const TVMFFIFieldInfo* f);
void SetField(TVMFFIObject* obj, const TVMFFIFieldInfo* f, const TVMFFIAny& value);
// The field's default value (the factory is called when flagged).
ffi_host::Any FieldDefault(const TVMFFIFieldInfo* f);
// A new object with the named fields set and the others defaulted.
ffi_host::ObjPtr MakeObjectFromFields(const TVMFFITypeInfo* info, ffi_host::Args name_values);

}  // namespace ffirt

#endif  // TVM_FFI_RT_REFLECTION_H_
