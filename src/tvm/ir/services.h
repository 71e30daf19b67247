// Service kinds of the "ir." family that only go back to host functions:
// integer sets and unique-name supplies.
#ifndef TALVEX_TVM_IR_SERVICES_H_
#define TALVEX_TVM_IR_SERVICES_H_

#include "tvm/ir/node.h"

namespace tvm::ir {
TALVEX_IR_HEADER_ONLY_KIND(IntSet)
}  // namespace tvm::ir

namespace tvm::ir::unique_name_supply {
TALVEX_IR_HEADER_ONLY_KIND(UniqueNameSupply)
}  // namespace tvm::ir::unique_name_supply

#endif  // TALVEX_TVM_IR_SERVICES_H_
