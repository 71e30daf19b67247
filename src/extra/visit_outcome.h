// What visiting one value ends in, and what a run or a walker reports.
#ifndef TALVEX_EXTRA_VISIT_OUTCOME_H_
#define TALVEX_EXTRA_VISIT_OUTCOME_H_

#include <cstdint>
#include <utility>

#include "ffi/any.h"
#include "ffi/error.h"
#include "ffi/object.h"

namespace tvm_ffi::extra {

// A run that stopped early, with the payload of the stop (None when the stop
// carried no value).
struct VisitInterrupt {
  Any payload;
};

// The outcome of visiting one value: go on, an interrupt with its payload, or
// a host error object. Chain links also answer "not handled" (they did not
// take the value); nothing else does.
class VisitOutcome {
 public:
  enum class Kind : uint8_t { kContinue, kInterrupt, kError, kNotHandled };

  VisitOutcome() noexcept = default;  // continue
  static VisitOutcome proceed() noexcept { return VisitOutcome(); }
  static VisitOutcome interrupt(Any payload) noexcept {
    return VisitOutcome(Kind::kInterrupt, payload.release());
  }
  // `error_object` is an "ffi.Error" object.
  static VisitOutcome error(ObjectRef error_object) noexcept {
    return VisitOutcome(Kind::kError, Any(std::move(error_object)).release());
  }
  static VisitOutcome error(const Error& e) { return error(e.to_object()); }
  static VisitOutcome not_handled() noexcept { return VisitOutcome(Kind::kNotHandled, TVMFFIAny{}); }

  // Moves are on every visited value's path: they stay inline.
  VisitOutcome(VisitOutcome&& other) noexcept
      : kind_(other.kind_), value_(std::exchange(other.value_, TVMFFIAny{})) {}
  VisitOutcome& operator=(VisitOutcome&& other) noexcept {
    if (this != &other) {
      release();
      kind_ = other.kind_;
      value_ = std::exchange(other.value_, TVMFFIAny{});
    }
    return *this;
  }
  VisitOutcome(const VisitOutcome&) = delete;
  VisitOutcome& operator=(const VisitOutcome&) = delete;
  ~VisitOutcome() { release(); }

  Kind kind() const noexcept { return kind_; }
  bool is_continue() const noexcept { return kind_ == Kind::kContinue; }
  bool is_interrupt() const noexcept { return kind_ == Kind::kInterrupt; }
  bool is_error() const noexcept { return kind_ == Kind::kError; }
  bool is_not_handled() const noexcept { return kind_ == Kind::kNotHandled; }

  // The interrupt's payload.
  AnyView payload() const noexcept { return AnyView(value_); }
  Any take_payload() noexcept { return Any::adopt(std::exchange(value_, TVMFFIAny{})); }
  // The error object (an owned reference).
  ObjectRef take_error() noexcept {
    return ObjectRef::adopt(std::exchange(value_, TVMFFIAny{}).v_obj);
  }
  TVMFFIObject* error_object() const noexcept { return value_.v_obj; }

 private:
  VisitOutcome(Kind kind, TVMFFIAny owned) noexcept : kind_(kind), value_(owned) {}
  void release() noexcept {
    if (value_.type_index >= kTVMFFIStaticObjectBegin) dec_ref(value_.v_obj);
  }

  Kind kind_ = Kind::kContinue;
  TVMFFIAny value_{};
};

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_VISIT_OUTCOME_H_
