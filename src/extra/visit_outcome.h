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
    return VisitOutcome(Kind::kInterrupt, std::move(payload));
  }
  // `error_object` is an "ffi.Error" object.
  static VisitOutcome error(ObjectRef error_object) noexcept {
    return VisitOutcome(Kind::kError, Any(std::move(error_object)));
  }
  static VisitOutcome error(const Error& e) { return error(e.to_object()); }
  static VisitOutcome not_handled() noexcept { return VisitOutcome(Kind::kNotHandled, Any()); }

  Kind kind() const noexcept { return kind_; }
  bool is_continue() const noexcept { return kind_ == Kind::kContinue; }
  bool is_interrupt() const noexcept { return kind_ == Kind::kInterrupt; }
  bool is_error() const noexcept { return kind_ == Kind::kError; }
  bool is_not_handled() const noexcept { return kind_ == Kind::kNotHandled; }

  // The interrupt's payload.
  const Any& payload() const noexcept { return value_; }
  Any take_payload() noexcept { return std::move(value_); }
  // The error object (an owned reference).
  ObjectRef take_error() noexcept { return ObjectRef::adopt(value_.release().v_obj); }
  TVMFFIObject* error_object() const noexcept { return value_.object(); }

 private:
  VisitOutcome(Kind kind, Any value) noexcept : kind_(kind), value_(std::move(value)) {}

  Kind kind_ = Kind::kContinue;
  Any value_;
};

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_VISIT_OUTCOME_H_
