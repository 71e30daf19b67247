#include "extra/occurrences.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "extra/meeting.h"
#include "extra/visit_chain.h"
#include "ffi/type_answers.h"
#include "support/address_slot.h"
#include "support/checked_int.h"
#include "tvm/ir/node.h"

namespace tvm_ffi::extra {
namespace {

using support::checked::saturating_add;

enum : uint16_t {
  kAsked = 1,
  kSkipped = 2,
  kKept = 4,
  kCounted = 8,
  kWhole = 16,
  kDetached = 32,
  kLeaf = 64,
  kLeafOfTwo = 128,
  kMarked = 256,
};

// The table covers the indices a host hands out in practice; past it a type
// is asked each time.
constexpr int32_t kClassSlots = 1 << 16;

// The answers for `index`, asked in the order the walk needs them (of a
// skipped type, nothing more). An index the host has no type information
// for is not kept.
uint16_t classify(OccurrenceCount& count, int32_t index) {
  const bool in_table = index >= 0 && index < kClassSlots;
  const auto slot = static_cast<size_t>(index);
  if (in_table && slot < count.classes.size() && count.classes[slot] != 0) return count.classes[slot];
  uint16_t answer = kAsked;
  const uint8_t leaf = count.leaf_objects != nullptr ? count.leaf_objects(index) : 0;
  if (count.skipped != nullptr && count.skipped(index)) {
    answer |= kSkipped;
  } else if (leaf != 0) {
    answer |= leaf > 1 ? kLeaf | kLeafOfTwo : kLeaf;
  } else if (count.detached != nullptr && count.detached(index)) {
    answer |= kDetached;
  } else {
    if (count.kept(index)) answer |= kKept;
    if (count.counted(index)) answer |= kCounted;
    if (count.whole != nullptr && count.whole(index)) answer |= kWhole;
    if (count.marked != nullptr && count.marked(index)) answer |= kMarked;
  }
  if (in_table && tvm_ffi::known_type_info(index) != nullptr) {
    if (slot >= count.classes.size()) count.classes.resize(slot + 1, 0);
    count.classes[slot] = answer;
  }
  return answer;
}

// An object of a detached kind: entered at its first meeting, its own
// occurrences given back, so that every path to it counts nothing.
VisitOutcome enter_detached(VisitContext<OccurrenceCount>& ctx, AnyView value) {
  OccurrenceCount& count = ctx.state_mut();
  if (count.counts.find(value.object()) != nullptr) return VisitOutcome::proceed();
  count.counts.set(value.object(), 0);
  ++count.objects;
  const uint64_t before = count.occurrences;
  VisitOutcome outcome = ctx.visit_children();
  ctx.state_mut().occurrences = before;
  return outcome;
}

// An object counted but not entered: once, however many paths reach it.
VisitOutcome count_leaf(OccurrenceCount& count, AnyView value, uint16_t answers) {
  if (may_meet_again(value.object(), 1)) {
    if (count.counts.find(value.object()) != nullptr) return VisitOutcome::proceed();
    count.counts.set(value.object(), 0);
  }
  count.objects += (answers & kLeafOfTwo) != 0 ? 2 : 1;
  return VisitOutcome::proceed();
}

// Each value through the callback chain, whose error context the
// count's failures carry.
VisitOutcome count_value(VisitContext<OccurrenceCount>& ctx, AnyView value) {
  if (value.is_none()) return VisitOutcome::proceed();
  if (!value.is_object()) {
    if (!has_registered_visit_hook(value.type_index())) return VisitOutcome::proceed();
    return ctx.visit_children();
  }
  OccurrenceCount& count = ctx.state_mut();
  ++count.references;
  const uint16_t answers = classify(count, value.type_index());
  if ((answers & kSkipped) != 0) return VisitOutcome::proceed();
  if ((answers & kLeaf) != 0) return count_leaf(count, value, answers);
  if ((answers & kDetached) != 0) return enter_detached(ctx, value);
  const bool shared = (answers & kKept) != 0 && may_meet_again(value.object(), 1);
  if (shared) {
    if (const uint64_t* known = count.counts.find(value.object())) {
      count.occurrences = saturating_add(count.occurrences, *known);
      return VisitOutcome::proceed();
    }
  }
  const uint64_t before = count.occurrences;
  ++count.objects;
  if ((answers & kCounted) != 0) {
    count.occurrences = saturating_add(before, 1);
    ++count.distinct;
    if ((answers & kMarked) != 0) ++count.marked_distinct;
  }
  VisitOutcome outcome = ctx.visit_children();
  if (!outcome.is_continue()) return outcome;
  if (shared || (answers & kWhole) != 0) {
    OccurrenceCount& after = ctx.state_mut();
    const uint64_t under = after.occurrences - before;
    if (shared) after.counts.set(value.object(), under);
    if ((answers & kWhole) != 0) {
      after.whole_max = std::max(after.whole_max, under);
      if (under > after.whole_free) after.whole_beyond = saturating_add(after.whole_beyond, under - after.whole_free);
    }
  }
  return outcome;
}

}  // namespace

bool every_kind(int32_t) { return true; }

bool is_expr_or_stmt(int32_t index) {
  return tvm::ir::is_kind(index, tvm::ir::Kind::Expr) || tvm::ir::is_kind(index, tvm::ir::Kind::Stmt);
}

bool counted_occurrence_kind(int32_t index) { return is_expr_or_stmt(index); }

bool leaf_occurrence_kind(int32_t index) {
  using tvm::ir::Kind;
  using tvm::ir::is_kind;
  return is_kind(index, Kind::Var) || is_kind(index, Kind::IntImm) || is_kind(index, Kind::FloatImm) ||
         is_kind(index, Kind::StringImm) || is_kind(index, Kind::Type) || is_kind(index, Kind::Span) ||
         is_kind(index, Kind::Op);
}

size_t KnownCounts::slot_of(const TVMFFIObject* key) const noexcept {
  const size_t mask = slots_.size() - 1;
  size_t i = support::address_slot(key, mask);
  while (slots_[i].key != nullptr && slots_[i].key != key) i = (i + 1) & mask;
  return i;
}

const uint64_t* KnownCounts::find(const TVMFFIObject* key) const noexcept {
  if (slots_.empty()) return nullptr;
  const Slot& slot = slots_[slot_of(key)];
  return slot.key != nullptr ? &slot.count : nullptr;
}

void KnownCounts::set(const TVMFFIObject* key, uint64_t count) {
  if ((held_.size() + 1) * 2 > slots_.size()) {
    support::LargeVector<Slot> old = std::exchange(slots_, support::LargeVector<Slot>(std::max<size_t>(64, slots_.size() * 2)));
    for (const Slot& slot : old) {
      if (slot.key != nullptr) slots_[slot_of(slot.key)] = slot;
    }
  }
  Slot& slot = slots_[slot_of(key)];
  if (slot.key == nullptr) held_.push_back(ObjectRef::borrow(const_cast<TVMFFIObject*>(key)));
  slot = Slot{key, count};
}

void count_occurrences(OccurrenceCount& count, AnyView root) {
  VisitCallbacks counter(std::move(count), catch_all(&count_value));
  visit_root(counter, root);
  count = std::move(counter).into_state();
}

namespace {

struct UnsharedSize {
  const TVMFFIObject* root;
  uint64_t size = 0;
};

VisitOutcome count_unshared(VisitContext<UnsharedSize>& ctx, AnyView value) {
  if (!value.is_object()) {
    if (value.is_none() || !has_registered_visit_hook(value.type_index())) return VisitOutcome::proceed();
    return ctx.visit_children();
  }
  UnsharedSize& size = ctx.state_mut();
  if (!is_expr_or_stmt(value.type_index())) return ctx.visit_children();
  size.size = saturating_add(size.size, 1);
  if (value.object() != size.root && may_meet_again(value.object(), 1)) return VisitOutcome::proceed();
  return ctx.visit_children();
}

}  // namespace

uint64_t unshared_size(AnyView root) {
  if (!root.is_object()) return 0;
  VisitCallbacks walk(UnsharedSize{root.object()}, catch_all(&count_unshared));
  visit_root(walk, root);
  return std::move(walk).into_state().size;
}

OccurrenceCount input_measure() {
  OccurrenceCount count(&every_kind);
  count.kept = &every_kind;
  return count;
}

uint64_t input_references(AnyView root) {
  OccurrenceCount count = input_measure();
  count_occurrences(count, root);
  return count.references;
}

}  // namespace tvm_ffi::extra
