// TVM FFI values: `AnyView` borrows a 16-byte value cell, `Any` owns one.
//
// Conversions to C++ types follow TVM FFI's protocol: each target type T
// specialises `TypeTraits<T>` with four operations
//   type_str()                          the name used in conversion messages
//   check_any_strict(v)                 v already is a T, no conversion needed
//   copy_from_any_view_after_check(v)   the T of v (only after the check)
//   try_cast_from_any_view(v)           a converted T, or nullopt
// and `convert<T>` combines them, failing with the TypeError
// "Cannot convert from type `<given>` to `<type_str>`".
// This header covers the plain kinds (int64_t, bool, double, DataType,
// DLDevice, void*), Any and std::optional<T>; String, Array, Map, Function,
// Error and ObjectRef bring their own traits beside their classes.
#ifndef TALVEX_FFI_ANY_H_
#define TALVEX_FFI_ANY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ffi/c_api.h"
#include "ffi/dtype.h"
#include "ffi/object.h"

namespace tvm_ffi {

class Any;
class AnyView;
class String;

template <class T>
struct TypeTraits;

namespace detail {

// Queries shared by AnyView and Any.
class AnyCell {
 public:
  int32_t type_index() const noexcept { return cell_.type_index; }
  bool is_none() const noexcept { return cell_.type_index == kTVMFFINone; }
  bool is_object() const noexcept { return cell_.type_index >= kTVMFFIStaticObjectBegin; }
  // The object held, or nullptr for any other kind.
  TVMFFIObject* object() const noexcept { return is_object() ? cell_.v_obj : nullptr; }
  const TVMFFIAny& raw() const noexcept { return cell_; }
  // TVM FFI's name of the value's kind: "None", "int", "bool", "float",
  // "void*", "DataType", "Device", "ffi.String" (small strings too), ...,
  // or the type key of an object.
  std::string type_name() const;

  template <class T>
  T as() const;
  template <class T>
  std::optional<T> try_as() const;

 protected:
  AnyCell() noexcept : cell_{} {}
  TVMFFIAny cell_;
};

}  // namespace detail

class AnyView : public detail::AnyCell {
 public:
  AnyView() noexcept = default;
  // A cell holding an object rvalue reference is viewed as that object.
  AnyView(const TVMFFIAny& cell) noexcept;
  AnyView(const Any& value) noexcept;
  AnyView(const ObjectRef& obj) noexcept;  // a null reference is None
  AnyView(const String& s) noexcept;
  AnyView(std::nullptr_t) noexcept {}
  AnyView(bool v) noexcept;
  AnyView(int v) noexcept : AnyView(static_cast<int64_t>(v)) {}
  AnyView(int64_t v) noexcept;
  AnyView(double v) noexcept;
  AnyView(DataType v) noexcept;
  AnyView(DLDevice v) noexcept;
  // Pointers would silently become booleans.
  template <class T>
  AnyView(T*) = delete;
  static AnyView opaque_ptr(void* p) noexcept;
};
static_assert(sizeof(AnyView) == sizeof(TVMFFIAny));

class Any : public detail::AnyCell {
 public:
  Any() noexcept = default;
  Any(const Any& other) noexcept;
  Any(Any&& other) noexcept;
  Any& operator=(const Any& other) noexcept;
  Any& operator=(Any&& other) noexcept;
  ~Any();

  // Owned copy of a view: objects get a new reference, raw C strings and
  // byte arrays are copied into strings and bytes.
  explicit Any(AnyView view);
  Any(const ObjectRef& obj) noexcept;  // a null reference is None
  Any(ObjectRef&& obj) noexcept;
  Any(const String& s) noexcept;
  Any(String&& s) noexcept;
  Any(std::nullptr_t) noexcept {}
  Any(bool v) noexcept { cell_ = AnyView(v).raw(); }
  Any(int v) noexcept { cell_ = AnyView(v).raw(); }
  Any(int64_t v) noexcept { cell_ = AnyView(v).raw(); }
  Any(double v) noexcept { cell_ = AnyView(v).raw(); }
  Any(DataType v) noexcept { cell_ = AnyView(v).raw(); }
  Any(DLDevice v) noexcept { cell_ = AnyView(v).raw(); }
  Any(std::string_view s);
  Any(const char* s) : Any(std::string_view(s)) {}
  Any(const std::string& s) : Any(std::string_view(s)) {}
  template <class T>
  Any(T*) = delete;
  static Any opaque_ptr(void* p) noexcept;

  // Takes over an owned cell (a call result, a getter's output).
  static Any adopt(const TVMFFIAny& owned) noexcept;
  // Gives the owned cell up to the caller; this becomes None.
  TVMFFIAny release() noexcept;
  AnyView view() const noexcept { return AnyView(cell_); }
};
static_assert(sizeof(Any) == sizeof(TVMFFIAny));

// ---------------------------------------------------------------- conversion
[[noreturn]] void throw_conversion_error(AnyView value, const std::string& expected_type);

template <class T>
std::optional<T> try_convert(AnyView value) {
  if (TypeTraits<T>::check_any_strict(value)) {
    return TypeTraits<T>::copy_from_any_view_after_check(value);
  }
  return TypeTraits<T>::try_cast_from_any_view(value);
}

template <class T>
T convert(AnyView value) {
  if (std::optional<T> converted = try_convert<T>(value)) return *std::move(converted);
  throw_conversion_error(value, TypeTraits<T>::type_str());
}

template <class T>
T detail::AnyCell::as() const {
  return convert<T>(AnyView(cell_));
}

template <class T>
std::optional<T> detail::AnyCell::try_as() const {
  return try_convert<T>(AnyView(cell_));
}

// Plain kinds. A boolean converts to an integer (0 or 1) and to a float, an
// integer to a boolean (non-zero is true) and to a float, None to void*.
#define TALVEX_FFI_DECLARE_TRAITS(T)                                  \
  template <>                                                         \
  struct TypeTraits<T> {                                              \
    static std::string type_str();                                    \
    static bool check_any_strict(AnyView v) noexcept;                 \
    static T copy_from_any_view_after_check(AnyView v) noexcept;      \
    static std::optional<T> try_cast_from_any_view(AnyView v) noexcept; \
  };
TALVEX_FFI_DECLARE_TRAITS(int64_t)
TALVEX_FFI_DECLARE_TRAITS(bool)
TALVEX_FFI_DECLARE_TRAITS(double)
TALVEX_FFI_DECLARE_TRAITS(void*)
TALVEX_FFI_DECLARE_TRAITS(DataType)
TALVEX_FFI_DECLARE_TRAITS(DLDevice)
#undef TALVEX_FFI_DECLARE_TRAITS

template <>
struct TypeTraits<Any> {
  static std::string type_str() { return "Any"; }
  static bool check_any_strict(AnyView) noexcept { return true; }
  static Any copy_from_any_view_after_check(AnyView v) { return Any(v); }
  static std::optional<Any> try_cast_from_any_view(AnyView v) { return Any(v); }
};

// The strict test, copy and (absent) cast of a handle type whose values are
// objects of exactly one type index; the handle specialises TypeTraits by
// deriving from this and adding its type_str().
template <class Handle, int32_t kTypeIndex>
struct ExactObjectTraits {
  static bool check_any_strict(AnyView v) noexcept { return v.type_index() == kTypeIndex; }
  static Handle copy_from_any_view_after_check(AnyView v) noexcept {
    return Handle(ObjectRef::borrow(v.object()));
  }
  static std::optional<Handle> try_cast_from_any_view(AnyView) noexcept { return std::nullopt; }
};

// Any object; None is not an object.
template <>
struct TypeTraits<ObjectRef> {
  static std::string type_str() { return "ffi.Object"; }
  static bool check_any_strict(AnyView v) noexcept { return v.is_object(); }
  static ObjectRef copy_from_any_view_after_check(AnyView v) noexcept {
    return ObjectRef::borrow(v.object());
  }
  static std::optional<ObjectRef> try_cast_from_any_view(AnyView) noexcept { return std::nullopt; }
};

// None is the empty optional; anything else converts as T.
template <class T>
struct TypeTraits<std::optional<T>> {
  static std::string type_str() { return "Optional<" + TypeTraits<T>::type_str() + ">"; }
  static bool check_any_strict(AnyView v) {
    return v.is_none() || TypeTraits<T>::check_any_strict(v);
  }
  static std::optional<T> copy_from_any_view_after_check(AnyView v) {
    if (v.is_none()) return std::nullopt;
    return TypeTraits<T>::copy_from_any_view_after_check(v);
  }
  static std::optional<std::optional<T>> try_cast_from_any_view(AnyView v) {
    if (std::optional<T> converted = TypeTraits<T>::try_cast_from_any_view(v)) {
      return std::optional<T>(*std::move(converted));
    }
    return std::nullopt;
  }
};

}  // namespace tvm_ffi

#endif  // TALVEX_FFI_ANY_H_
