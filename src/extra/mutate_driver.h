// The framework default of mutation: what every driver (a pass mutator, a
// closure-chain mapper) does with a value its own code does not rewrite. The
// value goes to its type's host hook when one is registered; a plain value
// comes back as a copy; a free variable or DAG node met before gets the
// answer recorded for it; any other object is rebuilt from a shallow copy
// whose reflected fields are mapped one by one through the driver again, and
// kept only when a field changed.
#ifndef TALVEX_EXTRA_MUTATE_DRIVER_H_
#define TALVEX_EXTRA_MUTATE_DRIVER_H_

#include <cstdint>

#include "extra/meeting.h"
#include "extra/structural_mutate.h"

namespace tvm_ffi::extra {

// How a driver maps one field value: its own dispatch under the field's kind,
// made the run's kind for the call, with in-place change not permitted. The
// answer is raw (unchanged not resolved) and carries the value's context.
using FieldMapStep = MutateResult (*)(void* state, AnyView value, uint32_t kind);

// A driver as the default path sees it: its state (the run's driver), its
// per-field step, and whether its step leaves every plain value (an integer,
// a data type, a short string, None...) as it is, so that a field holding one
// needs no step at all.
struct MutationDriver {
  void* state;
  FieldMapStep dispatch_field;
  bool plain_values_unchanged = false;
  detail::Meeting* thread_meeting = nullptr;  // extra/meeting.h; null: looked up here
};

// The default for one value under `kind`, in-place change permitted by
// `inplace`; errors gain the value's context.
MutateResult default_mutate_driver(const MutationDriver& driver, AnyView value, uint32_t kind,
                                   bool inplace);
// The same, errors without the value's context.
MutateResult default_mutate_driver_impl(const MutationDriver& driver, AnyView value,
                                        uint32_t kind, bool inplace);
// The hook of the value's type, if any, called with the driver's state
// exposed to the host: not handled when the type has no hook.
MutateResult call_registered_hook(const MutationDriver& driver, AnyView value, uint32_t kind,
                                  bool inplace);
}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_MUTATE_DRIVER_H_
