#include "tvm/transform/host_walk.h"

#include <vector>

#include "extra/occurrences.h"
#include "ffi/object.h"
#include "ffi/type_answers.h"
#include "support/address_set.h"
#include "support/checked_int.h"
#include "tvm/ir/call.h"
#include "tvm/ir/node.h"
#include "tvm/prim/binary.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/logical.h"
#include "tvm/vura/buffer_nodes.h"

namespace tvm::transform {
namespace {

using ir::Kind;
using ir::is_kind;
using tvm_ffi::AnyView;

// How a walk goes through a node of a type index: a leaf it does not count,
// a kind whose operands it reads in place, or another object, counted
// through the structural framework.
enum class HandedKind : uint8_t { kLeaf, kBinary, kUnary, kCast, kSelect, kLoad, kCall, kOther };

constexpr Kind kBinaryKinds[] = {Kind::Add, Kind::Sub,   Kind::Mul,        Kind::Div,       Kind::Mod,
                                 Kind::FloorDiv, Kind::FloorMod, Kind::Min, Kind::Max,    Kind::EQ,
                                 Kind::NE,  Kind::LT,    Kind::LE,         Kind::GT,        Kind::GE,
                                 Kind::And, Kind::Or,    Kind::BitwiseAnd, Kind::BitwiseOr, Kind::BitwiseXor,
                                 Kind::LShift, Kind::RShift};

HandedKind classify(int32_t index) {
  if (is_kind(index, Kind::Var) || is_kind(index, Kind::IntImm) || is_kind(index, Kind::FloatImm) ||
      is_kind(index, Kind::StringImm)) {
    return HandedKind::kLeaf;
  }
  for (Kind kind : kBinaryKinds) {
    if (index == ir::type_index(kind)) return HandedKind::kBinary;
  }
  if (index == ir::type_index(Kind::Not) || index == ir::type_index(Kind::BitwiseNot)) return HandedKind::kUnary;
  if (index == ir::type_index(Kind::Cast)) return HandedKind::kCast;
  if (index == ir::type_index(Kind::Select)) return HandedKind::kSelect;
  if (index == ir::type_index(Kind::TensorLoad)) return HandedKind::kLoad;
  if (index == ir::type_index(Kind::Call)) return HandedKind::kCall;
  return HandedKind::kOther;
}

struct HandedKinds;
HandedKind handed_kind(int32_t index) {
  return tvm_ffi::TypeAnswers<HandedKinds, HandedKind>::get(index, [&] { return classify(index); });
}

const TVMFFIObject* object_of(const tvm_ffi::ObjectRef& ref) {
  return reinterpret_cast<const TVMFFIObject*>(ref.get());
}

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
  template <class Array>
  void push_all(const Array& items) {
    for (AnyView item : items) {
      if (item.is_object()) push(item.object());
    }
  }
  void other(AnyView value) {
    tvm_ffi::extra::OccurrenceCount count(&tvm_ffi::extra::counted_occurrence_kind,
                                          &tvm_ffi::extra::leaf_occurrence_kind);
    count.kept = &tvm_ffi::extra::every_kind;
    tvm_ffi::extra::count_occurrences(count, value);
    nodes_ = support::checked::saturating_add(nodes_, count.distinct);
  }
  void step(const TVMFFIObject* object) {
    const HandedKind kind = handed_kind(object->type_index);
    if (kind == HandedKind::kLeaf) return;
    if (tvm_ffi::strong_count(object) > 1 && !met_.insert(object)) return;
    if (kind == HandedKind::kOther) {
      other(AnyView(tvm_ffi::ObjectRef::borrow(const_cast<TVMFFIObject*>(object))));
      return;
    }
    ++nodes_;
    switch (kind) {
      case HandedKind::kBinary: {
        const auto* node = reinterpret_cast<const prim::BinaryOpObj*>(object);
        push(object_of(node->lhs));
        push(object_of(node->rhs));
        return;
      }
      case HandedKind::kUnary: push(object_of(reinterpret_cast<const prim::UnaryOpObj*>(object)->operand)); return;
      case HandedKind::kCast: push(object_of(reinterpret_cast<const prim::CastObj*>(object)->value)); return;
      case HandedKind::kSelect: {
        const auto* node = reinterpret_cast<const prim::SelectObj*>(object);
        push(object_of(node->condition));
        push(object_of(node->true_value));
        push(object_of(node->false_value));
        return;
      }
      case HandedKind::kLoad: push_all(reinterpret_cast<const ir::TensorLoadObj*>(object)->indices); return;
      case HandedKind::kCall: push_all(reinterpret_cast<const ir::CallObj*>(object)->args); return;
      default: return;
    }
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
