#include "support/memo_switch.h"

namespace support {

// Weak: the library without its memos defines it again (memos_off.cc).
[[gnu::weak]] bool memos_on() noexcept { return true; }

}  // namespace support
