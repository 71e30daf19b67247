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
  static WalkDecision descend() noexcept { return WalkDecision(WalkStep::kDescend, TVMFFIAny{}); }
  static WalkDecision skip_children() noexcept {
    return WalkDecision(WalkStep::kSkipChildren, TVMFFIAny{});
  }
  static WalkDecision stop() noexcept { return WalkDecision(WalkStep::kStop, TVMFFIAny{}); }
  static WalkDecision stop_with(Any payload) noexcept {
    return WalkDecision(WalkStep::kStopWith, payload.release());
  }
  // `error_object` is an "ffi.Error" object.
  static WalkDecision fail(ObjectRef error_object) noexcept {
    return WalkDecision(WalkStep::kFail, Any(std::move(error_object)).release());
  }
  static WalkDecision fail(const Error& e) { return fail(e.to_object()); }
  static WalkDecision not_handled() noexcept {
    return WalkDecision(WalkStep::kNotHandled, TVMFFIAny{});
  }

  // One decision per visited value: moves stay inline.
  WalkDecision(WalkDecision&& other) noexcept
      : step_(other.step_), value_(std::exchange(other.value_, TVMFFIAny{})) {}
  WalkDecision(const WalkDecision&) = delete;
  WalkDecision& operator=(const WalkDecision&) = delete;
  ~WalkDecision() {
    if (value_.type_index >= kTVMFFIStaticObjectBegin) dec_ref(value_.v_obj);
  }

  WalkStep step() const noexcept { return step_; }
  // The payload of kStopWith or the error object of kFail.
  Any take_value() noexcept { return Any::adopt(std::exchange(value_, TVMFFIAny{})); }

 private:
  WalkDecision(WalkStep step, TVMFFIAny owned) noexcept : step_(step), value_(owned) {}

  WalkStep step_;
  TVMFFIAny value_;
};

// A walker: its decision for a value visited under a definition-region kind.
template <class W>
concept WalkDispatch = requires(W& w, AnyView v, uint32_t kind) {
  { w.dispatch_walk(v, kind) } -> std::same_as<WalkDecision>;
};

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_DISPATCH_H_
