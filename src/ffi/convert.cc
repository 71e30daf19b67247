// TVM FFI's names of value kinds and the conversions of the plain kinds.
#include <array>

#include "ffi/any.h"
#include "ffi/error.h"

namespace tvm_ffi {
namespace {

// TVM FFI's names of the plain kinds, by type index. Small strings and small
// bytes are named as their object forms.
constexpr std::array<std::string_view, 13> kPlainKindNames = {
    "None",                // 0
    "int",                 // 1
    "bool",                // 2
    "float",               // 3
    "void*",               // 4
    "DataType",            // 5
    "Device",              // 6
    "DLTensor*",           // 7
    "const char*",         // 8
    "TVMFFIByteArray*",    // 9
    "ObjectRValueRef",     // 10
    "ffi.String",          // 11
    "ffi.Bytes",           // 12
};

// The cast of kinds that convert from nothing but themselves.
template <class T>
std::optional<T> exact_kind_only(AnyView v) {
  // The copy reads its field without looking at the kind, so it may only follow a strict check
  // that passed.
  if (TypeTraits<T>::check_any_strict(v)) return TypeTraits<T>::copy_from_any_view_after_check(v);
  return std::nullopt;
}

// Both kinds keep their value in v_int64, which lets the int, bool and float casts below read that
// one field once this test holds.
bool is_int_or_bool(AnyView v) {
  return v.type_index() == kTVMFFIInt || v.type_index() == kTVMFFIBool;
}

}  // namespace

// The type index is the position in the table, so the order of the names there must follow the
// index values. Index 3 gives "float" and 12 gives "ffi.Bytes"; 13 and above, and negative
// indices, are outside the table and go to type_key.
std::string detail::AnyCell::type_name() const {
  int32_t index = cell_.type_index;
  if (index >= 0 && static_cast<size_t>(index) < kPlainKindNames.size()) {
    return std::string(kPlainKindNames[index]);
  }
  return type_key(index);
}

// Throws on both paths. The message is built while `value` is still viewed, so the error owns its
// text and needs nothing from the cell later.
void throw_conversion_error(AnyView value, const std::string& expected_type) {
  Error error("TypeError",
              "Cannot convert from type `" + value.type_name() + "` to `" + expected_type + "`");
  // Only an object can be held by a reference, so it becomes the error's subject. A plain value,
  // such as an int, is described by the message alone.
  if (value.is_object()) throw std::move(error).about(ObjectRef::borrow(value.object()));
  throw error;
}

// ---------------------------------------------------------------- int64_t
std::string TypeTraits<int64_t>::type_str() { return "int"; }
// Strict means the stored kind itself: a bool cell fails here, although the cast below accepts it.
bool TypeTraits<int64_t>::check_any_strict(AnyView v) noexcept {
  return v.type_index() == kTVMFFIInt;
}
// As with the other unchecked copies, the strict check must have passed first. On a float cell
// this would read the bits of the double as an integer.
int64_t TypeTraits<int64_t>::copy_from_any_view_after_check(AnyView v) noexcept {
  return v.raw().v_int64;
}
// A bool cell holding 1 gives the integer 1. A float is refused even when it is whole: 2.0 gives
// nullopt, so no fraction is dropped silently.
std::optional<int64_t> TypeTraits<int64_t>::try_cast_from_any_view(AnyView v) noexcept {
  if (is_int_or_bool(v)) return v.raw().v_int64;
  return std::nullopt;
}

// ---------------------------------------------------------------- bool
std::string TypeTraits<bool>::type_str() { return "bool"; }
bool TypeTraits<bool>::check_any_strict(AnyView v) noexcept {
  return v.type_index() == kTVMFFIBool;
}
bool TypeTraits<bool>::copy_from_any_view_after_check(AnyView v) noexcept {
  return v.raw().v_int64 != 0;
}
// An int converts by being nonzero: 0 gives false, while 1 and -5 both give true. Floats and None
// give nullopt.
std::optional<bool> TypeTraits<bool>::try_cast_from_any_view(AnyView v) noexcept {
  if (is_int_or_bool(v)) return v.raw().v_int64 != 0;
  return std::nullopt;
}

// ---------------------------------------------------------------- double
std::string TypeTraits<double>::type_str() { return "float"; }
bool TypeTraits<double>::check_any_strict(AnyView v) noexcept {
  return v.type_index() == kTVMFFIFloat;
}
double TypeTraits<double>::copy_from_any_view_after_check(AnyView v) noexcept {
  return v.raw().v_float64;
}
// The float kind is tested first because its value lies in v_float64, while ints and bools are
// converted by value, so 3 gives 3.0. Integers beyond 2^53 in magnitude can round:
// 9007199254740993 becomes 9007199254740992.
std::optional<double> TypeTraits<double>::try_cast_from_any_view(AnyView v) noexcept {
  if (v.type_index() == kTVMFFIFloat) return v.raw().v_float64;
  if (is_int_or_bool(v)) return static_cast<double>(v.raw().v_int64);
  return std::nullopt;
}

// ---------------------------------------------------------------- void*
std::string TypeTraits<void*>::type_str() { return "void*"; }
bool TypeTraits<void*>::check_any_strict(AnyView v) noexcept {
  return v.type_index() == kTVMFFIOpaquePtr;
}
void* TypeTraits<void*>::copy_from_any_view_after_check(AnyView v) noexcept {
  return v.raw().v_ptr;
}
// None gives a filled optional holding a null pointer, and a refused kind gives an empty optional.
// Callers must therefore test the optional, not the pointer, to learn whether the conversion
// worked.
std::optional<void*> TypeTraits<void*>::try_cast_from_any_view(AnyView v) noexcept {
  if (v.type_index() == kTVMFFIOpaquePtr) return v.raw().v_ptr;
  if (v.is_none()) return static_cast<void*>(nullptr);
  return std::nullopt;
}

// ---------------------------------------------------------------- DataType
std::string TypeTraits<DataType>::type_str() { return "DataType"; }
bool TypeTraits<DataType>::check_any_strict(AnyView v) noexcept {
  return v.type_index() == kTVMFFIDataType;
}
DataType TypeTraits<DataType>::copy_from_any_view_after_check(AnyView v) noexcept {
  return DataType(v.raw().v_dtype);
}
// Text is not parsed here: a string cell holding "int32" gives nullopt. DataType::parse is the
// separate way in from text.
std::optional<DataType> TypeTraits<DataType>::try_cast_from_any_view(AnyView v) noexcept {
  return exact_kind_only<DataType>(v);
}

// ---------------------------------------------------------------- DLDevice
std::string TypeTraits<DLDevice>::type_str() { return "Device"; }
bool TypeTraits<DLDevice>::check_any_strict(AnyView v) noexcept {
  return v.type_index() == kTVMFFIDevice;
}
DLDevice TypeTraits<DLDevice>::copy_from_any_view_after_check(AnyView v) noexcept {
  return v.raw().v_device;
}
std::optional<DLDevice> TypeTraits<DLDevice>::try_cast_from_any_view(AnyView v) noexcept {
  return exact_kind_only<DLDevice>(v);
}

}  // namespace tvm_ffi
