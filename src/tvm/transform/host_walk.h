// What the host walks when a pass hands it values (an analyzer query, a
// binding, a structural comparison): the distinct expressions and
// statements under them, variables and literals aside, each node several
// parents share counted once. Asked at every host call a pass makes, so
// the common expression kinds are walked through their fields in place and
// only other objects go through the structural framework.
#ifndef TALVEX_TVM_TRANSFORM_HOST_WALK_H_
#define TALVEX_TVM_TRANSFORM_HOST_WALK_H_

#include <cstdint>
#include <initializer_list>

#include "ffi/any.h"

namespace tvm::transform {

uint64_t handed_nodes(std::initializer_list<tvm_ffi::AnyView> handed);

}  // namespace tvm::transform

#endif  // TALVEX_TVM_TRANSFORM_HOST_WALK_H_
