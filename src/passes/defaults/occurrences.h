// Occurrence counts of a graph that may share nodes: one structural walk
// that counts each object a predicate accepts once per path to it. The count
// of a shared expression or statement is taken at its first path and added
// at every further one, so the walk enters each of them once, whatever the
// number of paths; counts saturate at 2^63 - 1.
#ifndef TALVEX_PASSES_DEFAULTS_OCCURRENCES_H_
#define TALVEX_PASSES_DEFAULTS_OCCURRENCES_H_

#include <cstdint>
#include <vector>

#include "ffi/any.h"
#include "ffi/object.h"
#include "passes/defaults/identity_map.h"

namespace passes::defaults {

// The count of each shared node entered so far, by address: a flat table
// that holds its keys, so no address is reused while it lives.
class KnownCounts {
 public:
  const uint64_t* find(const TVMFFIObject* key) const noexcept;
  void set(const TVMFFIObject* key, uint64_t count);

 private:
  struct Slot {
    const TVMFFIObject* key;  // null: empty
    uint64_t count;
  };
  size_t slot_of(const TVMFFIObject* key) const noexcept;

  std::vector<Slot> slots_;  // empty, or a power of two at most half full
  std::vector<tvm_ffi::ObjectRef> held_;
};

struct OccurrenceCount {
  // `skipped`: objects the walk does not enter, nothing under them counting.
  explicit OccurrenceCount(bool (*counted_kind)(int32_t), bool (*skipped_kind)(int32_t) = nullptr)
      : counted(counted_kind), skipped(skipped_kind) {}

  bool (*counted)(int32_t type_index);
  bool (*skipped)(int32_t type_index);
  uint64_t occurrences = 0;
  uint64_t distinct = 0;  // counted objects met, each once
  // Optional: each distinct object of a kind `whole` accepts adds to
  // `whole_beyond` its counted occurrences (itself and all under it) past
  // the first `whole_free`: what writing each such object out with
  // everything under it costs beyond a fixed part.
  bool (*whole)(int32_t type_index) = nullptr;
  uint64_t whole_free = 0;
  uint64_t whole_beyond = 0;
  KnownCounts counts;  // a shared node's occurrences in one path to it
  // What the predicates (and the walk's own test for what is kept when
  // shared) answer for each type index met, asked once per index: the walk
  // meets few types but every node, and the kind tests are the larger part
  // of a node's cost. 0: not asked yet.
  std::vector<uint8_t> classes;
};

// The usual kinds: statements and expressions are counted, leaves are not
// entered (variables, buffers among them, literals, types, spans and
// operators: what every occurrence only names).
bool counted_occurrence_kind(int32_t type_index);
bool leaf_occurrence_kind(int32_t type_index);

// Adds the occurrences under `root` to `count`; the counts it keeps carry
// over to the next root, so that what two roots share is entered once.
void count_occurrences(OccurrenceCount& count, tvm_ffi::AnyView root);

}  // namespace passes::defaults

#endif  // TALVEX_PASSES_DEFAULTS_OCCURRENCES_H_
