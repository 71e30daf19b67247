#include "tvm/transform/host_walk.h"

#include <vector>

#include "extra/occurrences.h"
#include "ffi/object.h"
#include "support/checked_int.h"
#include "tvm/ir/operands.h"

namespace tvm::transform {
namespace {

using tvm_ffi::AnyView;

// The nodes a walk of one object of another kind meets, through the
// structural framework.
uint64_t other_nodes(AnyView value) {
  tvm_ffi::extra::OccurrenceCount count(&tvm_ffi::extra::counted_occurrence_kind,
                                        &tvm_ffi::extra::leaf_occurrence_kind);
  count.kept = &tvm_ffi::extra::every_kind;
  tvm_ffi::extra::count_occurrences(count, value);
  return count.distinct;
}

}  // namespace

// The handed values' nodes, each shared one once; objects of other kinds
// through the structural framework.
uint64_t handed_nodes(std::initializer_list<AnyView> handed) {
  uint64_t nodes = 0;
  std::vector<const TVMFFIObject*> roots;
  for (const AnyView& value : handed) {
    if (value.is_object()) {
      roots.push_back(value.object());
    } else if (!value.is_none()) {
      nodes = support::checked::saturating_add(nodes, other_nodes(value));
    }
  }
  ir::walk_operands(
      std::move(roots),
      [](void* count, const TVMFFIObject*) {
        ++*static_cast<uint64_t*>(count);
        return false;
      },
      [](void* count, const TVMFFIObject* object) {
        auto& n = *static_cast<uint64_t*>(count);
        n = support::checked::saturating_add(
            n, other_nodes(AnyView(tvm_ffi::ObjectRef::borrow(const_cast<TVMFFIObject*>(object)))));
        return false;
      },
      &nodes);
  return nodes;
}

}  // namespace tvm::transform
