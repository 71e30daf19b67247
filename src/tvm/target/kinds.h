// The host's target kind; its fields ("keys", "host") are read by name.
#ifndef TALVEX_TVM_TARGET_KINDS_H_
#define TALVEX_TVM_TARGET_KINDS_H_

#include "tvm/ir/node.h"

namespace tvm::target {
TALVEX_IR_HEADER_ONLY_KIND(Target)
}  // namespace tvm::target

#endif  // TALVEX_TVM_TARGET_KINDS_H_
