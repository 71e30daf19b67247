// The setters of registered fields, each checking its field's declared type.
// A setter receives only the field's address and the value, so every field
// has its own entry point, which finds its field's record by its slot.
#include <array>
#include <utility>

#include "field_access.h"
#include "tvm_ffi_rt/host.h"

namespace testhost {
namespace {

struct TypedField {
  const char* name;
  int32_t offset;
  FieldStore store;
  const DeclaredType* type;
};

constexpr int kTypedFieldSlots = 512;
std::array<TypedField, kTypedFieldSlots> g_typed_fields{};
int g_next_typed_field = 0;

[[noreturn]] void Refuse(const TypedField& f, void* addr, const TVMFFIAny& value) {
  // The field lies `offset` bytes after its node's header.
  const auto* node = reinterpret_cast<const TVMFFIObject*>(static_cast<char*>(addr) - f.offset);
  throw ffi_host::Error("TypeError", std::string("Field `") + f.name + "` of `" +
                                         ffi_host::TypeName(node->type_index) + "` expects `" +
                                         f.type->text() + "` but got " + f.type->Refusal(value));
}

// The guarded body captures one pointer, which std::function holds without
// allocating: a setter runs for every field of every node read.
int SetTyped(const TypedField& f, void* addr, const TVMFFIAny* value) {
  struct Call {
    const TypedField& field;
    void* addr;
    const TVMFFIAny& value;
  } call{f, addr, *value};
  return ffi_host::Guard([&call] {
    if (!call.field.type->Accepts(call.value)) Refuse(call.field, call.addr, call.value);
    call.field.store(call.addr, call.value);
  });
}

template <int N>
int TypedSlot(void* addr, const TVMFFIAny* value) {
  return SetTyped(g_typed_fields[N], addr, value);
}

template <int... N>
constexpr std::array<TVMFFIFieldSetter, sizeof...(N)> MakeTypedSlots(std::integer_sequence<int, N...>) {
  return {&TypedSlot<N>...};
}

constexpr auto kTypedSlots = MakeTypedSlots(std::make_integer_sequence<int, kTypedFieldSlots>());

}  // namespace

TVMFFIFieldSetter TypedFieldSetter(const char* name, int32_t offset, FieldKind kind,
                                   const DeclaredType* type) {
  if (g_next_typed_field >= kTypedFieldSlots) {
    throw ffi_host::Error("InternalError", std::string("no setter slot left for field `") + name + "`");
  }
  int slot = g_next_typed_field++;
  g_typed_fields[slot] = {name, offset, KindInfo(kind).store, type};
  return kTypedSlots[slot];
}

}  // namespace testhost
