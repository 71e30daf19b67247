#include "support/call_cache.h"

#include <cstddef>
#include <cstdint>

#include "support/stack_guard.h"

namespace support {
namespace {

// Trivially constructed and destroyed, so that a scope closing while the
// thread exits still finds them.
thread_local constinit size_t t_call_depth = 0;
thread_local constinit detail::CallCacheSlot* t_kept = nullptr;

}  // namespace

CallScope::CallScope() noexcept {
  // The host's stack lent to this call is measured from here.
  if (t_call_depth++ == 0) detail::begin_call(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
}

CallScope::~CallScope() {
  if (--t_call_depth != 0) return;
  // Releasing a cache may fill another (a table handed back on its way
  // out): the list is taken whole until nothing is left.
  while (detail::CallCacheSlot* slot = t_kept) {
    t_kept = nullptr;
    while (slot != nullptr) {
      detail::CallCacheSlot* next = slot->next;
      slot->next = nullptr;
      slot->release(slot);
      slot = next;
    }
  }
  detail::end_call();  // hands back the stack segments
}

bool in_call() noexcept { return t_call_depth != 0; }

void detail::keep_until_call_ends(CallCacheSlot* slot) noexcept {
  slot->next = t_kept;
  t_kept = slot;
}

}  // namespace support
