/*
 * Measures an object graph: how many references lead to objects, how many objects there are, and
 * how many occurrences there would be if shared parts were written out at each use. The structural
 * walk classifies each object by its type, enters it or skips it, and settles its total once its
 * children are done. Totals of objects that may be met again are remembered by address, so a later
 * meeting adds the known number instead of walking again. A separate, smaller walk sizes
 * expressions and statements without entering shared ones. Occurrence sums saturate rather than
 * wrap.
 */
#include "extra/occurrences.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "extra/every_object_count.h"
#include "extra/meeting.h"
#include "extra/structural_visit.h"
#include "extra/visit_chain.h"
#include "ffi/type_answers.h"
#include "support/address_slot.h"
#include "support/checked_int.h"
#include "tvm/ir/node.h"

namespace tvm_ffi::extra {
namespace {

using support::checked::saturating_add;

// Answer bits stored per type index. kAsked is part of every answer, so a zero slot in the table
// means the type was not asked yet. A type that is kept and counted, for instance, stores 1 + 4 +
// 8 = 13.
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
    // An answer of 0 means no leaf, 1 a leaf counted as one object, and anything above 1 a leaf
    // counted as two.
    answer |= leaf > 1 ? kLeaf | kLeafOfTwo : kLeaf;
  } else if (count.detached != nullptr && count.detached(index)) {
    answer |= kDetached;
  } else {
    // `kept` and `counted` are called without a null test, unlike the other predicates, so both
    // must be set before a walk gets here.
    if (count.kept(index)) answer |= kKept;
    if (count.counted(index)) answer |= kCounted;
    if (count.whole != nullptr && count.whole(index)) answer |= kWhole;
    if (count.marked != nullptr && count.marked(index)) answer |= kMarked;
  }
  if (in_table && tvm_ffi::known_type_info(index) != nullptr) {
    // Grows just far enough for this index; the slots between are filled with 0, which reads as
    // not asked.
    if (slot >= count.classes.size()) count.classes.resize(slot + 1, 0);
    count.classes[slot] = answer;
  }
  return answer;
}

// The walk, pre-order with a frame per value it enters, so that what the
// value's children added is known when they are done. Every value arrives
// through the field or hook that holds it, whose meeting says whether
// another path may reach it.
struct CountWalker {
  enum class Entered : uint8_t {
    kPlain,     // nothing to do after the children
    kDetached,  // its occurrences given back
    kMeasured,  // kept when shared, and measured when whole
  };
  // State saved on entering a value: `before` is the occurrence total before the value itself was
  // counted. descend pushes one frame and after_children pops one, so a path that skips the
  // children must not push.
  struct Frame {
    uint64_t before;
    Entered entered;
    bool shared;
    bool whole;
  };
  OccurrenceCount* count;
  std::vector<Frame>* frames;
  const ThreadParts* thread;

  WalkDecision descend(Entered entered, uint64_t before, bool shared = false, bool whole = false) {
    frames->push_back(Frame{before, entered, shared, whole});
    return WalkDecision::descend();
  }

  WalkDecision dispatch_walk(AnyView value, uint32_t /*kind*/) {
    if (value.is_none()) return WalkDecision::skip_children();
    if (!value.is_object()) {
      // A value that is no object is entered only when its type has a visit hook; it adds to none
      // of the totals itself.
      if (!has_registered_visit_hook(value.type_index())) return WalkDecision::skip_children();
      return descend(Entered::kPlain, 0);
    }
    OccurrenceCount& c = *count;
    // Counted on each arrival, ahead of every early return, so skipped types and repeated meetings
    // are included.
    ++c.references;
    const uint16_t answers = classify(c, value.type_index());
    if ((answers & kSkipped) != 0) return WalkDecision::skip_children();
    if ((answers & kLeaf) != 0) {
      // Counted but not entered: once, however many paths reach it.
      if (may_meet_again(*thread->meeting, value.object(), 1)) {
        // The stored 0 only marks the leaf as seen. A leaf that cannot be met again needs no
        // entry.
        if (c.counts.find(value.object()) != nullptr) return WalkDecision::skip_children();
        c.counts.set(value.object(), 0);
      }
      c.objects += (answers & kLeafOfTwo) != 0 ? 2 : 1;
      return WalkDecision::skip_children();
    }
    if ((answers & kDetached) != 0) {
      // Entered at its first meeting, its own occurrences given back, so
      // that every path to it counts nothing.
      if (c.counts.find(value.object()) != nullptr) return WalkDecision::skip_children();
      // Recorded before its children are walked, so later arrivals stop above. Only occurrences
      // are given back afterwards; objects, references and distinct counts found underneath stay.
      c.counts.set(value.object(), 0);
      ++c.objects;
      return descend(Entered::kDetached, c.occurrences);
    }
    const bool shared = (answers & kKept) != 0 && may_meet_again(*thread->meeting, value.object(), 1);
    if (shared) {
      // A repeat adds the whole known total but no new object. With 3 occurrences under a shared
      // node, two meetings bring the total to 6 while `objects` grows for the first only.
      if (const uint64_t* known = c.counts.find(value.object())) {
        c.occurrences = saturating_add(c.occurrences, *known);
        return WalkDecision::skip_children();
      }
    }
    // Taken before the node's own occurrence is added, so the node is part of its own total. From
    // 10, a counted node whose children add 4 ends at 15, and `under` becomes 5.
    const uint64_t before = c.occurrences;
    ++c.objects;
    if ((answers & kCounted) != 0) {
      c.occurrences = saturating_add(before, 1);
      ++c.distinct;
      if ((answers & kMarked) != 0) ++c.marked_distinct;
    }
    const bool whole = (answers & kWhole) != 0;
    if (!shared && !whole) return descend(Entered::kPlain, before);
    return descend(Entered::kMeasured, before, shared, whole);
  }

  // Closes the innermost open frame, so calls must come in the reverse order of the descents.
  void after_children(AnyView value) {
    const Frame frame = frames->back();
    frames->pop_back();
    OccurrenceCount& c = *count;
    if (frame.entered == Entered::kDetached) {
      c.occurrences = frame.before;
      return;
    }
    if (frame.entered != Entered::kMeasured) return;
    // Cannot wrap: a detached value underneath resets the total to what it was at its own entry,
    // which is never below this frame's `before`.
    const uint64_t under = c.occurrences - frame.before;
    if (frame.shared) c.counts.set(value.object(), under);
    if (frame.whole) {
      c.whole_max = std::max(c.whole_max, under);
      // Only the part above the free allowance is added. With whole_free at 100, a total of 130
      // adds 30 and a total of 100 adds nothing.
      if (under > c.whole_free) c.whole_beyond = saturating_add(c.whole_beyond, under - c.whole_free);
    }
  }
};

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

// Linear probing: gives the key's slot, or the empty slot where it belongs. The table must not be
// empty, and its size must be a power of two for the mask to work. The loop ends because `set`
// keeps at least half of the slots free.
size_t KnownCounts::slot_of(const TVMFFIObject* key) const noexcept {
  const size_t mask = slots_.size() - 1;
  size_t i = support::address_slot(key, mask);
  while (slots_[i].key != nullptr && slots_[i].key != key) i = (i + 1) & mask;
  return i;
}

const uint64_t* KnownCounts::find(const TVMFFIObject* key) const noexcept {
  // Needed before slot_of, whose mask would be computed from a size of zero.
  if (slots_.empty()) return nullptr;
  const Slot& slot = slots_[slot_of(key)];
  return slot.key != nullptr ? &slot.count : nullptr;
}

// Adds or overwrites an entry. Growth moves the slots, so a pointer obtained from `find` must not
// be used after this call.
void KnownCounts::set(const TVMFFIObject* key, uint64_t count) {
  // Keeps the table at most half full. With 64 slots and 32 keys held, (32 + 1) * 2 = 66 exceeds
  // 64 and the table doubles to 128.
  if ((held_.size() + 1) * 2 > slots_.size()) {
    // The larger table is installed first because slot_of probes slots_; each old entry is then
    // placed again under the new mask.
    support::LargeVector<Slot> old = std::exchange(slots_, support::LargeVector<Slot>(std::max<size_t>(64, slots_.size() * 2)));
    for (const Slot& slot : old) {
      if (slot.key != nullptr) slots_[slot_of(slot.key)] = slot;
    }
  }
  Slot& slot = slots_[slot_of(key)];
  // One reference per distinct key keeps the object alive, so its address cannot be reused by
  // another object that would then match this entry. The length of held_ also serves as the number
  // of entries.
  if (slot.key == nullptr) held_.push_back(ObjectRef::borrow(const_cast<TVMFFIObject*>(key)));
  slot = Slot{key, count};
}

void count_occurrences(OccurrenceCount& count, AnyView root) {
  if (counts_every_object(count)) {
    count_every_object(count, root);
    return;
  }
  count_occurrences_structurally(count, root);
}

// Adds to the totals already in `count` and resets nothing.
void count_occurrences_structurally(OccurrenceCount& count, AnyView root) {
  std::vector<CountWalker::Frame> frames;
  const ThreadParts thread = this_thread_parts();
  // The walker holds bare pointers to these locals, so they must live until the run returns.
  CountWalker walker{&count, &frames, &thread};
  into_run_result(run_structural_visitor(root, &walker, pre_order_table<CountWalker>()));
}

namespace {

struct UnsharedSize {
  // Compared by address so that the root is entered even when it is itself shared.
  const TVMFFIObject* root;
  uint64_t size = 0;
};

VisitOutcome count_unshared(VisitContext<UnsharedSize>& ctx, AnyView value) {
  if (!value.is_object()) {
    if (value.is_none() || !has_registered_visit_hook(value.type_index())) return VisitOutcome::proceed();
    return ctx.visit_children();
  }
  UnsharedSize& size = ctx.state_mut();
  // Other objects are passed through uncounted, and without the sharing test.
  if (!is_expr_or_stmt(value.type_index())) return ctx.visit_children();
  size.size = saturating_add(size.size, 1);
  // The node was counted just above, so a shared one adds 1 per arrival and nothing for what lies
  // under it. A root holding one shared expression in two fields gives 1 + 1 + 1 = 3.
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

// Every type is both counted and kept, so each object is an occurrence and shared ones have their
// totals remembered.
OccurrenceCount every_object_measure() {
  OccurrenceCount count(&every_kind);
  count.kept = &every_kind;
  return count;
}

// Counts arrivals at objects, the root's own included. In the structural walk an object held twice
// adds 2, but what it holds is counted once, as the second arrival stops there.
uint64_t input_references(AnyView root) {
  OccurrenceCount count = every_object_measure();
  count_occurrences(count, root);
  return count.references;
}

}  // namespace tvm_ffi::extra
