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

#include "extra/mutate_result.h"
#include "ffi/any.h"
#include "ffi/object.h"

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
  // Where a lookup of an object left off: the slot it ended at, valid for
  // `remember` while the table has not grown since.
  struct Probe {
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

  // `compute()`'s answer for the object `value`, held by `holders`
  // references where it is met: the remembered one when it is shared and
  // met before.
  template <class Compute>
  MutateResult answer_once(AnyView value, uint32_t kind, uint32_t holders, Compute&& compute) {
    TVMFFIObject* object = value.raw().v_obj;
    if (!is_shared(object, holders)) return compute();
    Probe probe;
    MutateResult known = find(object, kind, probe);
    if (!known.is_not_handled()) return known;
    MutateResult answer = compute();
    remember(object, kind, answer, probe);
    return answer;
  }

 private:
  // Open addressing in one flat array: an answer costs no allocation of its
  // own. A slot holds a reference to its object, so that the address is not
  // taken by another object while the run lives. The array outlives the run
  // (the thread keeps the last one for its next run), so that a run over a
  // large graph does not fault its pages in again: only the slots a run
  // filled, listed in `used_`, are emptied when it ends.
  struct Slot {
    TVMFFIObject* object;  // null: empty
    uint64_t kind_generation;  // the kind in the low 2 bits
    TVMFFIAny result;
  };
  Slot* slot_of(const TVMFFIObject* object, uint32_t kind) noexcept;
  void grow();

  std::vector<Slot> slots_;  // the size is a power of two, or zero
  std::vector<uint32_t> used_;
  uint64_t generation_ = 0;
  uint64_t table_version_ = 0;  // grows of `slots_`
};

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_SHARED_RESULTS_H_
