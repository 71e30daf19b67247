// Linked only into the library the tests run without memos
// (talvex_frontend_memos_off): every memo makes its answer again.
#include "support/memo_switch.h"

namespace support {

bool memos_on() noexcept { return false; }

}  // namespace support
