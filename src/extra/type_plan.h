// What the structural walks need of a type, read from the host's type
// information once per type index and thread instead of at every node: its
// structural kind and the reflected fields they follow.
#ifndef TALVEX_EXTRA_TYPE_PLAN_H_
#define TALVEX_EXTRA_TYPE_PLAN_H_

#include <cstdint>
#include <vector>

#include "extra/structural_common.h"
#include "ffi/c_api.h"

namespace tvm_ffi::extra {

struct TypePlan {
  const TVMFFITypeInfo* info;
  int32_t structural_kind;  // kTVMFFISEqHashKindUnsupported without metadata
  // The fields not flagged 0x8, ancestors' first, in the walks' order.
  std::vector<const TVMFFIFieldInfo*> fields;
  // Every field has a getter and an offset inside the object, so a read
  // needs no checks.
  bool reads_unchecked;
  // The levels' field arrays and the metadata when the plan was made: the
  // host may register more later, which the next use notices.
  std::vector<std::pair<const TVMFFIFieldInfo*, int32_t>> levels;
  const TVMFFITypeMetadata* metadata;
  // The thread's run in which the plan was last found current.
  uint64_t checked_in_run;
};

// Starts a new run of structural walks on the calling thread: each plan is
// checked against the host's type information once per run (the first time
// the run asks for it) instead of at every node.
void begin_type_plan_run() noexcept;

// The plan of an object type index; null when the host has no type
// information for it. A plan stays valid while the caller's walk runs, even
// when a newer plan of the type replaces it.
const TypePlan* type_plan(int32_t type_index);

// The kind the fields of an object of the plan's type are read under: a
// free variable's fields under a non-recursive definition are outside it.
inline uint32_t fields_def_region(const TypePlan& plan, uint32_t kind) noexcept {
  return plan.structural_kind == kTVMFFISEqHashKindFreeVar && kind == kDefRegionNonRecursive
             ? kDefRegionNone
             : kind;
}

// Reads field `field` of `obj`, an object of the plan's type, as
// read_reflected_field does, its checks skipped when the plan vouches for
// every field.
bool read_planned_field(const TypePlan& plan, TVMFFIObject* obj, const TVMFFIFieldInfo& field,
                        TraversalPhase phase, TVMFFIAny& slot, ObjectRef& error);

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_TYPE_PLAN_H_
