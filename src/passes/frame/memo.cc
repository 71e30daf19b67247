#include "passes/frame/memo.h"

#include <utility>

#include "extra/occurrences.h"
#include "passes/frame/mutator.h"
#include "support/checked_int.h"
#include "support/large_block.h"
#include "support/memo_switch.h"
#include "tvm/ir/node_net.h"
#include "tvm/ir/type_index.h"

namespace passes::frame {

// ---------------------------------------------------------------- kinds worth keeping
namespace memo_detail {

// A type index names one type for the life of the process, so the answer
// tested first holds for every later object of it; threads that test an
// index at once store the same answer.
std::atomic<uint8_t> kind_worth_by_index[kKindsRemembered];

namespace {

uint8_t test_kind(int32_t index) {
  using tvm::ir::Kind;
  using tvm::ir::is_kind;
  if (is_kind(index, Kind::Var) || is_kind(index, Kind::IntImm) || is_kind(index, Kind::FloatImm) ||
      is_kind(index, Kind::StringImm)) {
    return kKindNotWorth;
  }
  if (is_kind(index, Kind::Expr) || is_kind(index, Kind::Stmt)) return kKindWorth;
  return kKindNotWorth | kOtherObject;
}

}  // namespace

uint8_t test_kind_class(int32_t index) noexcept {
  const uint8_t tested = test_kind(index);
  if (static_cast<uint32_t>(index) < kKindsRemembered) {
    kind_worth_by_index[static_cast<uint32_t>(index)].store(tested, std::memory_order_relaxed);
  }
  return tested;
}

}  // namespace memo_detail

// ---------------------------------------------------------------- the table
// One entry per object and channel, found by open addressing. An entry is
// made at the object's first meeting and holds a reference to it, so that
// its address is not taken by another object while the table lives; the
// answer it keeps is the last one kept, with the version and kind it was
// made under.
class MemoTable {
 public:
  static constexpr uint64_t kNotMeasured = ~uint64_t{0};

  struct Entry {
    tvm_ffi::ObjectRef object;  // none: an empty slot
    uint8_t channel = 0;
    bool has_answer = false;
    bool unchanged = false;
    uint8_t region = 0;
    uint64_t version = 0;
    uint64_t walk_size = kNotMeasured;  // a walk's size up to the shared nodes below
    tvm_ffi::Any value;
  };

  Entry* find(const TVMFFIObject* object, uint8_t channel) noexcept {
    if (slots_.empty()) return nullptr;
    Entry& slot = slot_of(object, channel);
    return slot.object.get() != nullptr ? &slot : nullptr;
  }

  // The entry of `object`, made when there is none; true when it was made.
  std::pair<Entry*, bool> find_or_make(const TVMFFIObject* object, uint8_t channel) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    Entry& slot = slot_of(object, channel);
    if (slot.object.get() != nullptr) return {&slot, false};
    slot.object = tvm_ffi::ObjectRef::borrow(const_cast<TVMFFIObject*>(object));
    slot.channel = channel;
    ++used_;
    return {&slot, true};
  }

  // Empties the table; what it held is released after it is empty.
  void clear() noexcept {
    support::LargeVector<Entry> held = std::move(slots_);
    slots_ = {};
    used_ = 0;
  }

 private:
  static uint64_t hash_of(const TVMFFIObject* object, uint8_t channel) noexcept {
    uint64_t x = reinterpret_cast<uintptr_t>(object) ^ channel;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
  }

  Entry& slot_of(const TVMFFIObject* object, uint8_t channel) noexcept {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash_of(object, channel) & mask;; i = (i + 1) & mask) {
      Entry& slot = slots_[i];
      if (slot.object.get() == nullptr || (slot.object.get() == object && slot.channel == channel)) return slot;
    }
  }

  void grow() {
    support::LargeVector<Entry> old = std::move(slots_);
    slots_ = support::LargeVector<Entry>(old.empty() ? kSmallest : old.size() * 2);
    for (Entry& entry : old) {
      if (entry.object.get() == nullptr) continue;
      Entry& slot = slot_of(entry.object.get(), entry.channel);
      slot = std::move(entry);
    }
  }

  // A first table under 1 KB: the allocator serves a larger block by first
  // merging the small blocks freed so far, which costs more than a small
  // table's growth.
  static constexpr size_t kSmallest = 16;
  static_assert(kSmallest * sizeof(Entry) < 1024);
  support::LargeVector<Entry> slots_;  // the size is zero or a power of two
  size_t used_ = 0;
};

void MemoTableDeleter::operator()(MemoTable* table) const noexcept {
  if (table == nullptr) return;
  table->clear();
  delete table;
}

namespace {

MemoTable& table_of(MemoTablePtr& table) {
  if (!table) table.reset(new MemoTable());
  return *table;
}

}  // namespace

// ---------------------------------------------------------------- a mutator's answers
namespace detail {

bool memo_keeps(Mutator& mutator, tvm_ffi::AnyView node, uint32_t kind) noexcept {
  const Memo& memo = mutator.type().memo;
  if (memo.use == MemoUse::kNone || !node.is_object()) return false;
  if (memo.kinds == MemoKinds::kOutsideRegions && kind != 0) return false;
  if (mutator.memo_state().meets_again == 0 &&
      !tvm_ffi::extra::may_meet_again(*mutator.thread_meeting(), node.object(), 1)) {
    return false;
  }
  // A state-free answer is kept for a node of any kind: a variable's or a
  // type's answer costs a lookup, and keeping it saves as much.
  if (memo.version == nullptr) return true;
  if (memo.objects == MemoObjects::kEveryObject) return object_worth_keeping(node.type_index());
  return kind_worth_keeping(node.type_index());
}

namespace {

// The version an answer is made and taken under: the one a call gives, else
// the type's (none for a state-free type).
struct AnswerVersion {
  const VersionRef* given;
  StateVersion declared;

  bool state_free() const noexcept { return given == nullptr && declared == nullptr; }
  uint64_t now(Mutator& mutator) const {
    return given != nullptr ? given->call(given->version) : declared(mutator);
  }
};

MutateResult answer_kept_or_made(Mutator& mutator, tvm_ffi::AnyView node, uint32_t kind, MemoChannel channel,
                                 AnswerVersion version, RewriteRef rewrite) {
  const Memo& memo = mutator.type().memo;
  Mutator::MemoState& state = mutator.memo_state();
  const bool state_free = version.state_free();
  const uint64_t before = state_free ? state.free_version : version.now(mutator);
  if (before == kNothingKept) return rewrite.call(rewrite.rewrite);
  // The node net counts the meetings again of expressions and statements (a
  // state-free memo keeps the answers for other kinds too): a node met
  // once costs nothing, however many references others hold to it.
  const bool counted = !state_free || kind_worth_keeping(node.type_index());
  const TVMFFIObject* object = node.object();
  const auto region = static_cast<uint8_t>(kind & 3);
  const auto lane = static_cast<uint8_t>(channel);
  const bool any_version = memo.reuse == MemoReuse::kAnyVersion;
  auto [entry, first] = table_of(state.table).find_or_make(object, lane);
  if (!first && counted) count_kept_meeting();
  if (!first) {
    // Without memos a kept answer is made again, and counted as a walk again.
    if (entry->has_answer && entry->region == region && (any_version || entry->version == before) &&
        support::memos_on()) {
      if (entry->unchanged) return MutateResult::unchanged();
      return MutateResult::value(entry->value);
    }
    // Walked again, which costs about as much as the first walk.
    if (counted) {
      if (entry->walk_size == MemoTable::kNotMeasured) entry->walk_size = tvm_ffi::extra::unshared_size(node);
      tvm::ir::NodeNet::count_nodes(entry->walk_size);
    }
  }
  MutateResult result = rewrite.call(rewrite.rewrite);
  if (!result.is_value() && !result.is_unchanged()) return result;
  // A state-free answer holds under the remap records its own rewrite made.
  uint64_t kept_under = before;
  if (state_free) {
    kept_under = state.free_version;
  } else if (version.now(mutator) != before) {
    return result;
  }
  // The rewrite met other nodes, and the table may have grown (or been
  // emptied) meanwhile.
  MemoTable::Entry* kept = table_of(state.table).find_or_make(object, lane).first;
  kept->has_answer = true;
  kept->region = region;
  kept->version = kept_under;
  kept->unchanged = result.is_unchanged();
  kept->value = result.is_unchanged() ? tvm_ffi::Any() : tvm_ffi::Any(result.view());
  return result;
}

}  // namespace

MutateResult memo_kept(Mutator& mutator, tvm_ffi::AnyView node, uint32_t kind, MemoChannel channel,
                       RewriteRef rewrite) {
  const AnswerVersion declared{nullptr, mutator.type().memo.version};
  return answer_kept_or_made(mutator, node, kind, channel, declared, rewrite);
}

MutateResult memo_kept_under(Mutator& mutator, tvm_ffi::AnyView node, uint32_t kind, MemoChannel channel,
                             VersionRef version, RewriteRef rewrite) {
  return answer_kept_or_made(mutator, node, kind, channel, AnswerVersion{&version, nullptr}, rewrite);
}

}  // namespace detail

void count_kept_meeting(uint64_t replayed) {
  tvm::ir::NodeNet::count_nodes(support::checked::saturating_add(1, replayed));
}

void count_meeting_again(tvm_ffi::AnyView node) {
  tvm::ir::NodeNet::count_nodes(support::checked::saturating_add(1, tvm_ffi::extra::unshared_size(node)));
}

void forget_memo(Mutator& mutator) noexcept {
  if (MemoTablePtr& table = mutator.memo_state().table) table->clear();
}

MeetAgainScope::MeetAgainScope(Mutator& mutator) noexcept : mutator_(mutator) {
  ++mutator_.memo_state().meets_again;
}
MeetAgainScope::~MeetAgainScope() { --mutator_.memo_state().meets_again; }

// ---------------------------------------------------------------- read-only walks
VisitMemo::VisitMemo() noexcept = default;
VisitMemo::VisitMemo(VisitMemo&&) noexcept = default;
VisitMemo& VisitMemo::operator=(VisitMemo&&) noexcept = default;
VisitMemo::~VisitMemo() = default;

bool VisitMemo::walked_under(tvm_ffi::AnyView value, uint64_t stamp) const noexcept {
  if (!table_ || !support::memos_on()) return false;
  const MemoTable::Entry* entry = table_->find(value.object(), 0);
  return entry != nullptr && entry->has_answer && entry->version == stamp;
}

void VisitMemo::start_walk(tvm_ffi::AnyView value) {
  auto [entry, first] = table_of(table_).find_or_make(value.object(), 0);
  if (first) return;
  if (entry->walk_size == MemoTable::kNotMeasured) entry->walk_size = tvm_ffi::extra::unshared_size(value);
  tvm::ir::NodeNet::count_nodes(entry->walk_size);
}

void VisitMemo::walked(tvm_ffi::AnyView value, uint64_t stamp) {
  MemoTable::Entry* entry = table_of(table_).find_or_make(value.object(), 0).first;
  entry->has_answer = true;
  entry->version = stamp;
}

}  // namespace passes::frame
