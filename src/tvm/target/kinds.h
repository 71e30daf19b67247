// The host's target kind; its fields ("keys", "host") are read by name. The
// handle and its operations are in target.h.
#ifndef TALVEX_TVM_TARGET_KINDS_H_
#define TALVEX_TVM_TARGET_KINDS_H_

#include "tvm/ir/node.h"

namespace tvm::target {

struct TargetObj {
  TALVEX_IR_PAYLOAD(Target)
  TVMFFIObject header;
};

}  // namespace tvm::target

#endif  // TALVEX_TVM_TARGET_KINDS_H_
