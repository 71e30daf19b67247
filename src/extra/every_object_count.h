// The walk of every_object_measure (extra/occurrences.h), made at every
// pass call that builds past the net's floor: the fields of each type that
// the structural framework would read are located once per walk from the
// host's field information (by the storage their static type and size name)
// and read in place, arrays and maps read as their hooks read them, and
// only other objects go through the framework. It meets the
// values in the framework's order and counts exactly what the framework's
// walk counts.
#ifndef TALVEX_EXTRA_EVERY_OBJECT_COUNT_H_
#define TALVEX_EXTRA_EVERY_OBJECT_COUNT_H_

#include "extra/occurrences.h"
#include "ffi/any.h"

namespace tvm_ffi::extra {

// Whether `count` counts every object as every_object_measure makes it
// (and no optional measure), so that count_every_object may take it.
bool counts_every_object(const OccurrenceCount& count) noexcept;

// count_occurrences for such a count.
void count_every_object(OccurrenceCount& count, AnyView root);

// count_occurrences through the structural framework alone.
void count_occurrences_structurally(OccurrenceCount& count, AnyView root);

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_EVERY_OBJECT_COUNT_H_
