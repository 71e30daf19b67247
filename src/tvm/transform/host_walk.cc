#include "tvm/transform/host_walk.h"

#include <vector>

#include "extra/occurrences.h"
#include "ffi/object.h"
#include "support/address_set.h"
#include "support/checked_int.h"
#include "tvm/ir/operands.h"

namespace tvm::transform {
namespace {

using tvm_ffi::AnyView;

// The nodes of `root` and below, each shared one once (`met`), onto
// `count`; objects of other kinds through the structural framework.
class HandedWalk {
 public:
  void add(AnyView root) {
    if (!root.is_object()) {
      if (!root.is_none()) other(root);
      return;
    }
    push(root.object());
    while (!stack_.empty()) {
      const TVMFFIObject* object = stack_.back();
      stack_.pop_back();
      step(object);
    }
  }
  uint64_t nodes() const { return nodes_; }

 private:
  void push(const TVMFFIObject* object) {
    if (object != nullptr) stack_.push_back(object);
  }
  void other(AnyView value) {
    tvm_ffi::extra::OccurrenceCount count(&tvm_ffi::extra::counted_occurrence_kind,
                                          &tvm_ffi::extra::leaf_occurrence_kind);
    count.kept = &tvm_ffi::extra::every_kind;
    tvm_ffi::extra::count_occurrences(count, value);
    nodes_ = support::checked::saturating_add(nodes_, count.distinct);
  }
  void step(const TVMFFIObject* object) {
    const ir::OperandForm form = ir::operand_form(object->type_index);
    if (form == ir::OperandForm::kLeaf) return;
    if (tvm_ffi::strong_count(object) > 1 && !met_.insert(object)) return;
    if (form == ir::OperandForm::kOther) {
      other(AnyView(tvm_ffi::ObjectRef::borrow(const_cast<TVMFFIObject*>(object))));
      return;
    }
    ++nodes_;
    ir::push_operands(
        object, [](void* walk, const TVMFFIObject* operand) { static_cast<HandedWalk*>(walk)->push(operand); },
        this);
  }

  std::vector<const TVMFFIObject*> stack_;
  support::AddressSet met_;  // the handed values keep what they hold alive
  uint64_t nodes_ = 0;
};

}  // namespace

uint64_t handed_nodes(std::initializer_list<AnyView> handed) {
  HandedWalk walk;
  for (const AnyView& value : handed) walk.add(value);
  return walk.nodes();
}

}  // namespace tvm::transform
