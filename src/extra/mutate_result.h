// What mutating one value answers: a new value, "unchanged" (the input
// stays), an error, or, from a closure chain or a var-remap lookup, "not
// handled" (no closure took the value, no record exists).
#ifndef TALVEX_EXTRA_MUTATE_RESULT_H_
#define TALVEX_EXTRA_MUTATE_RESULT_H_

#include <cstdint>
#include <cstring>
#include <utility>

#include "ffi/any.h"
#include "ffi/object.h"

namespace tvm_ffi::extra {

// The type index of the unchanged marker where a result crosses the callback
// table as a 16-byte value.
inline constexpr int32_t kUnchangedMarker = 13;

// Values that hold no reference and have no children: copied bit for bit.
inline constexpr bool is_plain_index(int32_t type_index) noexcept {
  return type_index < kTVMFFIRawStr || type_index == kTVMFFISmallStr ||
         type_index == kTVMFFISmallBytes || type_index == kUnchangedMarker;
}

// An object index with a null pointer: outside the ABI, refused wherever a
// value enters the mapping.
inline bool is_null_object(AnyView value) noexcept {
  return value.type_index() >= kTVMFFIStaticObjectBegin && value.raw().v_obj == nullptr;
}

// Same type index, second word and payload: for objects, the same object.
inline bool identical(const TVMFFIAny& a, const TVMFFIAny& b) noexcept {
  return std::memcmp(&a, &b, sizeof(TVMFFIAny)) == 0;
}

class MutateResult {
 public:
  enum class Kind : uint8_t { kValue, kUnchanged, kError, kNotHandled };

  static MutateResult value(Any v) noexcept { return MutateResult(Kind::kValue, v.release()); }
  static MutateResult unchanged() noexcept { return MutateResult(Kind::kUnchanged, TVMFFIAny{}); }
  // `error_object` is an "ffi.Error" object.
  static MutateResult error(ObjectRef error_object) noexcept {
    return MutateResult(Kind::kError, Any(std::move(error_object)).release());
  }
  static MutateResult not_handled() noexcept {
    return MutateResult(Kind::kNotHandled, TVMFFIAny{});
  }
  // An owned answer in its 16-byte form: index 13 is unchanged, 67 an error.
  static MutateResult from_raw(const TVMFFIAny& owned) noexcept {
    if (owned.type_index == kUnchangedMarker) return unchanged();
    if (owned.type_index == kTVMFFIError) return MutateResult(Kind::kError, owned);
    return MutateResult(Kind::kValue, owned);
  }

  // One result per mapped value: moves stay inline.
  MutateResult(MutateResult&& other) noexcept
      : kind_(other.kind_), cell_(std::exchange(other.cell_, TVMFFIAny{})) {}
  MutateResult& operator=(MutateResult&& other) noexcept {
    if (this != &other) {
      release();
      kind_ = other.kind_;
      cell_ = std::exchange(other.cell_, TVMFFIAny{});
    }
    return *this;
  }
  MutateResult(const MutateResult&) = delete;
  MutateResult& operator=(const MutateResult&) = delete;
  ~MutateResult() { release(); }

  Kind kind() const noexcept { return kind_; }
  bool is_value() const noexcept { return kind_ == Kind::kValue; }
  bool is_unchanged() const noexcept { return kind_ == Kind::kUnchanged; }
  bool is_error() const noexcept { return kind_ == Kind::kError; }
  bool is_not_handled() const noexcept { return kind_ == Kind::kNotHandled; }

  // The value (kValue) or the error object (kError); None otherwise.
  const TVMFFIAny& raw() const noexcept { return cell_; }
  AnyView view() const noexcept { return AnyView(cell_); }
  Any take_value() noexcept { return Any::adopt(std::exchange(cell_, TVMFFIAny{})); }
  ObjectRef take_error() noexcept {
    return ObjectRef::adopt(std::exchange(cell_, TVMFFIAny{}).v_obj);
  }
  // The 16-byte form handed across the callback table (owned by the receiver).
  TVMFFIAny into_raw() && noexcept {
    if (kind_ == Kind::kUnchanged || kind_ == Kind::kNotHandled) {
      TVMFFIAny marker{};
      marker.type_index = kUnchangedMarker;
      return marker;
    }
    return std::exchange(cell_, TVMFFIAny{});
  }

 private:
  MutateResult(Kind kind, TVMFFIAny owned) noexcept : kind_(kind), cell_(owned) {}
  void release() noexcept {
    if (cell_.type_index >= kTVMFFIStaticObjectBegin) dec_ref(cell_.v_obj);
  }

  Kind kind_;
  TVMFFIAny cell_;
};

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_MUTATE_RESULT_H_
