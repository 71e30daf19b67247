// What objects shared by several parents became in one mutation run, by
// object and definition-region kind, for drivers whose answer is a function
// of the node: later meetings of the object take the first answer instead of
// mapping it again (along every path, a chain e(k+1) = e(k) + e(k) would be
// mapped 2^k times). A record in the run's variable remap can change what a
// later meeting maps to: it starts a new generation, and answers kept before
// it are not used again.
#ifndef TALVEX_EXTRA_SHARED_RESULTS_H_
#define TALVEX_EXTRA_SHARED_RESULTS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "extra/meeting.h"
#include "extra/mutate_result.h"
#include "ffi/any.h"
#include "ffi/object.h"
#include "support/large_block.h"
#include "support/memo_switch.h"

namespace tvm_ffi::extra {

class SharedResults {
 public:
  SharedResults();
  SharedResults(const SharedResults&) = delete;
  SharedResults& operator=(const SharedResults&) = delete;
  ~SharedResults();

  // Whether `object`, held by `holders` references where it is met, may be
  // met again along another path.
  static bool is_shared(const TVMFFIObject* object, uint32_t holders) noexcept {
    return strong_count(object) > holders;
  }
  // Where a lookup of an object left off, for `remember`: its hash, and the
  // index slot it ended at (valid while the index has not grown since), or
  // none when the lookup knew the object is new without probing.
  struct Probe {
    uint64_t hash;
    size_t slot;
    uint64_t table_version;
  };
  // The remembered answer (a new reference, or unchanged), or not handled;
  // `probe` tells `remember` where to put the answer.
  MutateResult find(const TVMFFIObject* object, uint32_t kind, Probe& probe);
  // Remembers a value or unchanged answer for `object` (errors are not kept),
  // at the probe's slot when that is still the object's place.
  void remember(TVMFFIObject* object, uint32_t kind, const MutateResult& answer, const Probe& probe);
  void start_generation() noexcept { generation_ += 4; }
  // A meeting again whose remembered answer is not taken (the memos are
  // off): counted into the pass's node net as a walk again of `value`.
  static void count_meeting_again(AnyView value);

  // `compute()`'s answer for the object `value`, held by `holders`
  // references where it is met: the remembered one when it is shared and
  // met before.
  template <class Compute>
  MutateResult answer_once(AnyView value, uint32_t kind, uint32_t holders, Compute&& compute) {
    return answer_once_if(may_meet_again(value.raw().v_obj, holders), value, kind, compute);
  }
  // The same, told whether the object may be met again.
  template <class Compute>
  MutateResult answer_once_if(bool shared, AnyView value, uint32_t kind, Compute&& compute) {
    if (!shared) return compute();
    TVMFFIObject* object = value.raw().v_obj;
    Probe probe;
    MutateResult known = find(object, kind, probe);
    if (!known.is_not_handled()) {
      if (support::memos_on()) return known;
      count_meeting_again(value);
      return compute();
    }
    MutateResult answer = compute();
    remember(object, kind, answer, probe);
    return answer;
  }

 private:
  // An answer, in the order answers were first kept. Holds a reference to
  // its object, so that the address is not taken by another object while
  // the run lives.
  struct Entry {
    TVMFFIObject* object;
    uint64_t kind_generation;  // the kind in the low 2 bits
    TVMFFIAny result;
  };
  // The arrays of a run, which the thread keeps for its next run in the
  // same call from the host.
  struct Tables {
    support::LargeVector<uint64_t> index;
    support::LargeVector<uint64_t> filter;
    support::LargeVector<Entry> entries;
  };

  static Tables& kept_tables() noexcept;

  // Answers are appended to `entries_` in the order they are first kept, so
  // an answer costs no allocation of its own and the answers met again soon
  // after (a variable's uses in one statement) sit in the same cache lines.
  // `index_` finds them by open addressing: a slot is 8 bytes (the entry's
  // number and 32 bits of the object's hash), half the size of an entry.
  // `filter_`, four bits per slot, one per class of hashes, tells most first
  // meetings of an object without reading the index (a random read in a
  // large array): the slot is fetched while the object is mapped, and is in
  // the cache when its answer is kept. The arrays outlive the run (the
  // thread keeps the last ones for its next run of the call), so that a
  // run over a large graph does not fault their pages in again: only what
  // a run filled is emptied when it ends.
  uint64_t* slot_of(const TVMFFIObject* object, uint32_t kind, uint64_t hash) noexcept;
  bool holds(uint64_t slot, const TVMFFIObject* object, uint32_t kind, uint64_t hash) const noexcept;
  void insert_filter(uint64_t hash) noexcept;
  void grow();
  void empty_index_and_filter() noexcept;

  // A large run's tables are tens of megabytes (see support/large_block.h).
  support::LargeVector<uint64_t> index_;   // 0: empty; the size is a power of two
  support::LargeVector<uint64_t> filter_;  // index_.size() * 4 bits
  support::LargeVector<Entry> entries_;
  uint64_t generation_ = 0;
  uint64_t table_version_ = 0;  // grows of `index_`
};

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_SHARED_RESULTS_H_
