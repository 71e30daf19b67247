#include "extra/shared_results.h"

#include <utility>

#include "extra/structural_mutate.h"

namespace tvm_ffi::extra {
namespace {

// Kinds take the low two bits of a slot's kind-and-generation word.
constexpr uint64_t kKindMask = 3;
// A kept array at most this large; a larger one is freed with its run.
constexpr size_t kLargestKept = size_t{1} << 20;
constexpr size_t kSmallest = 64;

size_t hash_of(const TVMFFIObject* object, uint32_t kind) noexcept {
  uint64_t x = reinterpret_cast<uintptr_t>(object) ^ kind;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<size_t>(x);
}

void release_result(const TVMFFIAny& result) noexcept {
  if (result.type_index >= kTVMFFIStaticObjectBegin) dec_ref(result.v_obj);
}

template <class Slot>
std::vector<Slot>& kept_slots() {
  thread_local std::vector<Slot> kept;
  return kept;
}

}  // namespace

SharedResults::SharedResults() : slots_(std::move(kept_slots<Slot>())) {
  if (slots_.empty()) slots_.assign(kSmallest, Slot{});
}

SharedResults::~SharedResults() {
  // Emptied before anything is released: a release may start a nested run.
  std::vector<Slot> filled;
  filled.reserve(used_.size());
  for (uint32_t i : used_) filled.push_back(std::exchange(slots_[i], Slot{}));
  std::vector<Slot>& kept = kept_slots<Slot>();
  if (slots_.size() <= kLargestKept && slots_.size() > kept.size()) kept = std::move(slots_);
  for (const Slot& slot : filled) {
    release_result(slot.result);
    dec_ref(slot.object);
  }
}

SharedResults::Slot* SharedResults::slot_of(const TVMFFIObject* object, uint32_t kind) noexcept {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash_of(object, kind) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.object == nullptr || (slot.object == object && (slot.kind_generation & kKindMask) == kind)) {
      return &slot;
    }
  }
}

void SharedResults::grow() {
  ++table_version_;
  std::vector<Slot> old(slots_.size() * 2, Slot{});
  std::swap(old, slots_);
  for (uint32_t& i : used_) {
    const Slot& slot = old[i];
    Slot* moved = slot_of(slot.object, static_cast<uint32_t>(slot.kind_generation & kKindMask));
    *moved = slot;
    i = static_cast<uint32_t>(moved - slots_.data());
  }
}

MutateResult SharedResults::find(const TVMFFIObject* object, uint32_t kind, Probe& probe) {
  const Slot& slot = *slot_of(object, kind);
  probe = Probe{static_cast<size_t>(&slot - slots_.data()), table_version_};
  if (slot.object == nullptr || (slot.kind_generation & ~kKindMask) != generation_) {
    return MutateResult::not_handled();
  }
  if (slot.result.type_index == kUnchangedMarker) return MutateResult::unchanged();
  return owned_from_raw(AnyView(slot.result));
}

void SharedResults::remember(TVMFFIObject* object, uint32_t kind, const MutateResult& answer,
                             const Probe& probe) {
  if (!answer.is_value() && !answer.is_unchanged()) return;
  if ((used_.size() + 1) * 2 > slots_.size()) grow();
  TVMFFIAny result = answer.is_unchanged() ? MutateResult::unchanged().into_raw() : answer.raw();
  if (result.type_index >= kTVMFFIStaticObjectBegin) inc_ref(result.v_obj);
  // Nothing leaves the table during a run: while it has not grown, the
  // probe's slot is still the object's place unless another object took it
  // meanwhile.
  Slot* at = probe.table_version == table_version_ ? &slots_[probe.slot] : nullptr;
  if (at != nullptr && at->object != nullptr &&
      !(at->object == object && (at->kind_generation & kKindMask) == kind)) {
    at = nullptr;
  }
  Slot& slot = at != nullptr ? *at : *slot_of(object, kind);
  if (slot.object == nullptr) {
    inc_ref(object);
    slot.object = object;
    used_.push_back(static_cast<uint32_t>(&slot - slots_.data()));
  } else {
    release_result(slot.result);
  }
  slot.kind_generation = generation_ | kind;
  slot.result = result;
}

}  // namespace tvm_ffi::extra
