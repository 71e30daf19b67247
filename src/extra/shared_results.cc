#include "extra/shared_results.h"

#include <algorithm>
#include <utility>

#include "extra/occurrences.h"
#include "extra/structural_mutate.h"
#include "support/call_cache.h"
#include "support/checked_int.h"
#include "tvm/ir/node_net.h"

namespace tvm_ffi::extra {
namespace {

// Kinds take the low two bits of an entry's kind-and-generation word.
constexpr uint64_t kKindMask = 3;
// An index at most this large is kept for the thread's next run; a larger
// one is freed with its run.
constexpr size_t kLargestKept = size_t{1} << 20;
constexpr size_t kSmallest = 64;
// Filter bits per index slot.
constexpr size_t kFilterBitsPerSlot = 4;
constexpr uint64_t kNoSlot = ~uint64_t{0};

uint64_t hash_of(const TVMFFIObject* object, uint32_t kind) noexcept {
  uint64_t x = reinterpret_cast<uintptr_t>(object) ^ kind;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

// An index slot: the entry's number plus one in the low half, the high half
// of the object's hash in the high half (0 is an empty slot).
uint64_t slot_value(uint64_t hash, size_t entry) noexcept {
  return (hash & 0xffffffff00000000ULL) | (static_cast<uint64_t>(entry) + 1);
}
size_t entry_of(uint64_t slot) noexcept { return static_cast<size_t>(slot & 0xffffffffULL) - 1; }
bool same_tag(uint64_t slot, uint64_t hash) noexcept { return ((slot ^ hash) >> 32) == 0; }

size_t filter_words(size_t slots) noexcept { return slots * kFilterBitsPerSlot / 64; }

void release_result(const TVMFFIAny& result) noexcept {
  if (result.type_index >= kTVMFFIStaticObjectBegin) dec_ref(result.v_obj);
}

}  // namespace

void SharedResults::count_meeting_again(AnyView value) {
  tvm::ir::NodeNet::count_nodes(support::checked::saturating_add(1, unshared_size(value)));
}

SharedResults::Tables& SharedResults::kept_tables() noexcept { return support::call_cache<Tables>(); }

SharedResults::SharedResults() {
  Tables& kept = kept_tables();
  index_ = std::move(kept.index);
  filter_ = std::move(kept.filter);
  entries_ = std::move(kept.entries);
  if (index_.empty()) {
    index_.assign(kSmallest, 0);
    filter_.assign(filter_words(kSmallest), 0);
  }
}

SharedResults::~SharedResults() {
  // Emptied before anything is released: a release may start a nested run.
  empty_index_and_filter();
  support::LargeVector<Entry> filled = std::move(entries_);
  // Kept only for the call under way (support/call_cache.h).
  const bool keep = support::in_call();
  Tables& kept = kept_tables();
  if (keep && index_.size() <= kLargestKept && index_.size() > kept.index.size()) {
    kept.index = std::move(index_);
    kept.filter = std::move(filter_);
  }
  for (const Entry& entry : filled) {
    release_result(entry.result);
    dec_ref(entry.object);
  }
  filled.clear();
  if (keep && filled.capacity() <= kLargestKept && filled.capacity() > kept.entries.capacity()) {
    kept.entries = std::move(filled);
  }
}

void SharedResults::empty_index_and_filter() noexcept {
  // A run that filled a good part of the index empties it whole; a small one
  // empties its own slots, the last kept first: each is then the end of its
  // probe sequence, so the ones before it are still found.
  if (entries_.size() * 8 >= index_.size()) {
    std::fill(index_.begin(), index_.end(), 0);
  } else {
    for (size_t i = entries_.size(); i-- > 0;) {
      const Entry& entry = entries_[i];
      *slot_of(entry.object, static_cast<uint32_t>(entry.kind_generation & kKindMask),
               hash_of(entry.object, static_cast<uint32_t>(entry.kind_generation & kKindMask))) = 0;
    }
  }
  if (entries_.size() * 8 >= filter_.size()) {
    std::fill(filter_.begin(), filter_.end(), 0);
  } else {
    const size_t mask = filter_.size() * 64 - 1;
    for (const Entry& entry : entries_) {
      const size_t bit = hash_of(entry.object, static_cast<uint32_t>(entry.kind_generation & kKindMask)) & mask;
      filter_[bit / 64] = 0;
    }
  }
}

bool SharedResults::holds(uint64_t slot, const TVMFFIObject* object, uint32_t kind,
                          uint64_t hash) const noexcept {
  if (!same_tag(slot, hash)) return false;
  const Entry& entry = entries_[entry_of(slot)];
  return entry.object == object && (entry.kind_generation & kKindMask) == kind;
}

uint64_t* SharedResults::slot_of(const TVMFFIObject* object, uint32_t kind, uint64_t hash) noexcept {
  const size_t mask = index_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint64_t& slot = index_[i];
    if (slot == 0 || holds(slot, object, kind, hash)) return &slot;
  }
}

void SharedResults::insert_filter(uint64_t hash) noexcept {
  const size_t bit = hash & (filter_.size() * 64 - 1);
  filter_[bit / 64] |= uint64_t{1} << (bit % 64);
}

void SharedResults::grow() {
  ++table_version_;
  const size_t slots = index_.size() * 2;
  index_.assign(slots, 0);
  filter_.assign(filter_words(slots), 0);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    const auto kind = static_cast<uint32_t>(entry.kind_generation & kKindMask);
    const uint64_t hash = hash_of(entry.object, kind);
    *slot_of(entry.object, kind, hash) = slot_value(hash, i);
    insert_filter(hash);
  }
}

MutateResult SharedResults::find(const TVMFFIObject* object, uint32_t kind, Probe& probe) {
  const uint64_t hash = hash_of(object, kind);
  const size_t bit = hash & (filter_.size() * 64 - 1);
  if ((filter_[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) {
    __builtin_prefetch(&index_[hash & (index_.size() - 1)], 1);
    probe = Probe{hash, kNoSlot, table_version_};
    return MutateResult::not_handled();
  }
  const uint64_t* slot = slot_of(object, kind, hash);
  probe = Probe{hash, static_cast<size_t>(slot - index_.data()), table_version_};
  if (*slot == 0) return MutateResult::not_handled();
  const Entry& entry = entries_[entry_of(*slot)];
  if ((entry.kind_generation & ~kKindMask) != generation_) return MutateResult::not_handled();
  if (entry.result.type_index == kUnchangedMarker) return MutateResult::unchanged();
  return owned_from_raw(AnyView(entry.result));
}

void SharedResults::remember(TVMFFIObject* object, uint32_t kind, const MutateResult& answer,
                             const Probe& probe) {
  if (!answer.is_value() && !answer.is_unchanged()) return;
  if ((entries_.size() + 1) * 2 > index_.size()) grow();
  TVMFFIAny result = answer.is_unchanged() ? MutateResult::unchanged().into_raw() : answer.raw();
  if (result.type_index >= kTVMFFIStaticObjectBegin) inc_ref(result.v_obj);
  // Nothing leaves the index during a run: while it has not grown, the
  // probe's slot is still the object's place unless another object took it
  // meanwhile.
  uint64_t* slot = nullptr;
  if (probe.slot != kNoSlot && probe.table_version == table_version_) {
    slot = &index_[probe.slot];
    if (*slot != 0 && !holds(*slot, object, kind, probe.hash)) slot = nullptr;
  }
  if (slot == nullptr) slot = slot_of(object, kind, probe.hash);
  if (*slot == 0) {
    inc_ref(object);
    entries_.push_back(Entry{object, generation_ | kind, result});
    *slot = slot_value(probe.hash, entries_.size() - 1);
    insert_filter(probe.hash);
    return;
  }
  Entry& entry = entries_[entry_of(*slot)];
  release_result(entry.result);
  entry.kind_generation = generation_ | kind;
  entry.result = result;
}

}  // namespace tvm_ffi::extra
