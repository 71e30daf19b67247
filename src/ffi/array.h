// "ffi.Array": an immutable sequence of owned values, read in place (the
// host's layout) and built by the library itself.
#ifndef TALVEX_FFI_ARRAY_H_
#define TALVEX_FFI_ARRAY_H_

#include <initializer_list>
#include <span>
#include <vector>

#include "ffi/any.h"

namespace tvm_ffi {

class Array : public ObjectRef {
 public:
  Array();  // empty
  Array(std::initializer_list<Any> items) : Array(from(std::span<const Any>(items))) {}
  static Array from(std::span<const Any> items);
  static Array from(std::vector<Any>&& items);
  // Takes the values out of `items` (each is left None).
  static Array take(std::span<Any> items);
  // The caller guarantees that `ref` is an "ffi.Array".
  explicit Array(ObjectRef ref) noexcept : ObjectRef(std::move(ref)) {}

  int64_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // Borrowed views, valid while the array lives.
  AnyView operator[](int64_t i) const noexcept { return begin()[i]; }
  AnyView at(int64_t i) const;  // IndexError when out of range
  const AnyView* begin() const noexcept;
  const AnyView* end() const noexcept { return begin() + size(); }

 private:
  friend Array append_items(Array&& array, std::span<Any> items);  // array_take.h
  static Array allocate(size_t size);
};

// The items of the array object `array`, read in place (the host's layout:
// the header, then the sequence cell), valid while it lives: for a walk
// that meets many arrays.
inline std::span<const AnyView> items_of(const TVMFFIObject* array) noexcept {
  const auto* seq =
      reinterpret_cast<const TVMFFISeqCell*>(reinterpret_cast<const char*>(array) + sizeof(TVMFFIObject));
  return {static_cast<const AnyView*>(seq->data), static_cast<size_t>(seq->size)};
}

namespace detail {
// True when `v` is an "ffi.Array" whose every element passes `check`.
bool is_array_of(AnyView v, bool (*check)(AnyView));
}  // namespace detail

// An Array whose elements are all T (checked once, when the value enters).
template <class T>
class TypedArray : public Array {
 public:
  TypedArray() = default;
  // The caller guarantees that every element is a T.
  explicit TypedArray(Array items) noexcept : Array(std::move(items)) {}
  T operator[](int64_t i) const {
    return TypeTraits<T>::copy_from_any_view_after_check(Array::operator[](i));
  }
};

template <>
struct TypeTraits<Array> : ExactObjectTraits<Array, kTVMFFIArray> {
  static std::string type_str() { return "Array<Any>"; }
};

// Elements must pass T's strict check: an Array<int> holding a boolean is
// refused rather than copied.
template <class T>
struct TypeTraits<TypedArray<T>> {
  static std::string type_str() { return "Array<" + TypeTraits<T>::type_str() + ">"; }
  static bool check_any_strict(AnyView v) {
    return detail::is_array_of(v, [](AnyView e) { return TypeTraits<T>::check_any_strict(e); });
  }
  static TypedArray<T> copy_from_any_view_after_check(AnyView v) noexcept {
    return TypedArray<T>(TypeTraits<Array>::copy_from_any_view_after_check(v));
  }
  static std::optional<TypedArray<T>> try_cast_from_any_view(AnyView) noexcept {
    return std::nullopt;
  }
};

}  // namespace tvm_ffi

#endif  // TALVEX_FFI_ARRAY_H_
