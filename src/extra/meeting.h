// Whether the object a walk meets now can be met again along another path.
//
// An object held by no more references than the walk's own (the parent's
// field, and the slot the walk read it into) has one parent: the walk meets
// it once, and keeping an answer for it is wasted work. Only the place that
// reads a child knows how many of its references are the walk's: the
// mutator dispatch and the visitor's field step say so here for the object
// they hand on, for as long as its answer is being made. A test of any other
// object (one a method copied or built) counts the references the caller
// says it holds.
#ifndef TALVEX_EXTRA_MEETING_H_
#define TALVEX_EXTRA_MEETING_H_

#include <cstdint>

#include "ffi/any.h"
#include "ffi/object.h"

namespace tvm_ffi::extra {

namespace detail {
struct Meeting {
  const TVMFFIObject* object;
  bool shared;
};
constinit inline thread_local Meeting t_meeting{nullptr, false};
}  // namespace detail

// The object met by a walk that holds `holders` of its references, for the
// scope's life (scopes nest; the outer meeting is restored at the end). The
// object the innermost meeting names already keeps that meeting's answer:
// the reader that handed it on knew its holders best (a rebuilt parent's
// copy holds the fields not yet mapped, for one).
// A walk that meets many objects may look the thread's meeting up once
// (`this_thread_meeting`) and hand it to the scopes and tests below.
class [[nodiscard]] MeetingScope {
 public:
  MeetingScope(const TVMFFIObject* object, uint32_t holders) noexcept
      : MeetingScope(&detail::t_meeting, object, holders) {}
  MeetingScope(detail::Meeting* thread_meeting, const TVMFFIObject* object, uint32_t holders) noexcept
      : meeting_(thread_meeting), outer_(*meeting_) {
    if (object != nullptr && object == outer_.object) return;
    *meeting_ = detail::Meeting{object, object != nullptr && strong_count(object) > holders};
  }
  MeetingScope(const MeetingScope&) = delete;
  MeetingScope& operator=(const MeetingScope&) = delete;
  ~MeetingScope() { *meeting_ = outer_; }

  // Whether the scope's object may be met again (as `may_meet_again` says).
  bool shared() const noexcept { return meeting_->shared; }

 private:
  detail::Meeting* meeting_;  // the thread's
  detail::Meeting outer_;
};

inline detail::Meeting* this_thread_meeting() noexcept { return &detail::t_meeting; }

// Whether `object` may be reached along another path: as the innermost
// meeting said when it is that meeting's object, else whether more than
// `holders` references hold it.
inline bool may_meet_again(const detail::Meeting& thread_meeting, const TVMFFIObject* object,
                           uint32_t holders) noexcept {
  if (object == nullptr) return false;
  if (object == thread_meeting.object) return thread_meeting.shared;
  return strong_count(object) > holders;
}
inline bool may_meet_again(const TVMFFIObject* object, uint32_t holders) noexcept {
  return may_meet_again(detail::t_meeting, object, holders);
}

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_MEETING_H_
