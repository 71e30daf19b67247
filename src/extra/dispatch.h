// The walker interface: a walker answers one decision per visited value, and
// the walk carries it out in pre-order or post-order.
#ifndef TALVEX_EXTRA_DISPATCH_H_
#define TALVEX_EXTRA_DISPATCH_H_

#include <concepts>
#include <cstdint>
#include <utility>

#include "ffi/any.h"
#include "ffi/error.h"
#include "ffi/object.h"

namespace tvm_ffi::extra {

enum class WalkStep : uint8_t {
  kDescend = 0,       // visit the value's children
  kSkipChildren = 1,  // go on without them
  kStop = 2,          // stop the run; payload None
  kStopWith = 3,      // stop the run with a payload
  kFail = 4,          // end the run with an error
  kNotHandled = 5,    // as kDescend; only pre-order dispatch walkers answer it
};

class WalkDecision {
 public:
  static WalkDecision descend() noexcept { return WalkDecision(WalkStep::kDescend, Any()); }
  static WalkDecision skip_children() noexcept {
    return WalkDecision(WalkStep::kSkipChildren, Any());
  }
  static WalkDecision stop() noexcept { return WalkDecision(WalkStep::kStop, Any()); }
  static WalkDecision stop_with(Any payload) noexcept {
    return WalkDecision(WalkStep::kStopWith, std::move(payload));
  }
  // `error_object` is an "ffi.Error" object.
  static WalkDecision fail(ObjectRef error_object) noexcept {
    return WalkDecision(WalkStep::kFail, Any(std::move(error_object)));
  }
  static WalkDecision fail(const Error& e) { return fail(e.to_object()); }
  static WalkDecision not_handled() noexcept { return WalkDecision(WalkStep::kNotHandled, Any()); }

  WalkStep step() const noexcept { return step_; }
  // The payload of kStopWith or the error object of kFail.
  Any take_value() noexcept { return std::move(value_); }

 private:
  WalkDecision(WalkStep step, Any value) noexcept : step_(step), value_(std::move(value)) {}

  WalkStep step_;
  Any value_;
};

// A walker: its decision for a value visited under a definition-region kind.
template <class W>
concept WalkDispatch = requires(W& w, AnyView v, uint32_t kind) {
  { w.dispatch_walk(v, kind) } -> std::same_as<WalkDecision>;
};

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_DISPATCH_H_
