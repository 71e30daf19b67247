// Occurrence counts of a graph that may share nodes, and the measures of a
// call's input that every allowance is proportioned to: one structural walk
// that counts each object a predicate accepts once per path to it. The
// count of a shared object of a kept kind is taken at its first path and
// added at every further one, so the walk enters each of them once, whatever
// the number of paths; counts saturate at 2^63 - 1.
//
// The same walk measures the input, in the two units the allowances are
// proportioned to (support/bounds.h): `objects`, the distinct objects it
// counts, each once (the nodes of the host's graph of the input), and
// `references`, every object reference it meets: each root, and each field
// or entry that names an object in every object it enters, each entered
// once; so about two for each distinct node, one more for each further
// parent of a shared one and one for each entry of an array or map. Work
// that may cost much for each node is proportioned to the objects, which an
// input cannot hold more of than its size allows; text written once per
// path to a node, to the references, since a long array may name one node
// many times. Two walks measure inputs: a pass call's counts every object
// (every_object_measure); an analyze or compile call's, the kernel's nodes
// (frontend/analyze/kernel/call_input.h).
#ifndef TALVEX_EXTRA_OCCURRENCES_H_
#define TALVEX_EXTRA_OCCURRENCES_H_

#include <cstdint>
#include <vector>

#include "ffi/any.h"
#include "ffi/object.h"
#include "support/large_block.h"

namespace tvm_ffi::extra {

// The count of each shared node entered so far, by address: a flat table
// that holds its keys, so no address is reused while it lives.
class KnownCounts {
 public:
  const uint64_t* find(const TVMFFIObject* key) const noexcept;
  void set(const TVMFFIObject* key, uint64_t count);
  size_t size() const noexcept { return held_.size(); }

 private:
  struct Slot {
    const TVMFFIObject* key;  // null: empty
    uint64_t count;
  };
  size_t slot_of(const TVMFFIObject* key) const noexcept;

  support::LargeVector<Slot> slots_;  // empty, or a power of two at most half full
  support::LargeVector<ObjectRef> held_;
};

// The kinds a walk treats alike: expressions and statements; every kind.
bool is_expr_or_stmt(int32_t type_index);
bool every_kind(int32_t type_index);

struct OccurrenceCount {
  // `skipped`: objects the walk does not enter, nothing under them counting.
  explicit OccurrenceCount(bool (*counted_kind)(int32_t), bool (*skipped_kind)(int32_t) = nullptr)
      : counted(counted_kind), skipped(skipped_kind) {}

  bool (*counted)(int32_t type_index);
  bool (*skipped)(int32_t type_index);
  // The kinds whose shared objects are entered once (their count kept and
  // added at every further path); other objects are entered at every path.
  bool (*kept)(int32_t type_index) = &is_expr_or_stmt;
  // Optional: kinds entered at their first meeting only, whatever their
  // references, whose occurrences count nothing for the paths to them (a
  // variable whose every occurrence writes its name, while its type's
  // nodes are the graph's own once).
  bool (*detached)(int32_t type_index) = nullptr;
  // Optional: kinds counted among the input's objects but not entered, as
  // this many objects each (a literal and its type): what their fields hold
  // is no node of the graph. Shared ones count once.
  uint8_t (*leaf_objects)(int32_t type_index) = nullptr;
  uint64_t occurrences = 0;
  uint64_t distinct = 0;    // counted objects met, each once
  // The measures of the input (above): every object entered, each once,
  // and every reference met.
  uint64_t objects = 0;
  uint64_t references = 0;
  // Optional: each distinct object of a kind `whole` accepts adds to
  // `whole_beyond` its counted occurrences (itself and all under it) past
  // the first `whole_free`: what writing each such object out with
  // everything under it costs beyond a fixed part.
  bool (*whole)(int32_t type_index) = nullptr;
  uint64_t whole_free = 0;
  uint64_t whole_beyond = 0;
  uint64_t whole_max = 0;  // the most occurrences under one such object
  // Optional: the counted objects of a kind `marked` accepts, each once.
  bool (*marked)(int32_t type_index) = nullptr;
  uint64_t marked_distinct = 0;
  KnownCounts counts;  // a shared node's occurrences in one path to it
  // What the predicates (and the walk's own test for what is kept when
  // shared) answer for each type index met, asked once per index: the walk
  // meets few types but every node, and the kind tests are the larger part
  // of a node's cost. 0: not asked yet.
  std::vector<uint16_t> classes;
};

// The usual kinds: statements and expressions are counted, leaves are not
// entered (variables, buffers among them, literals, types, spans and
// operators: what every occurrence only names).
bool counted_occurrence_kind(int32_t type_index);
bool leaf_occurrence_kind(int32_t type_index);

// Adds the occurrences under `root` to `count`; the counts it keeps carry
// over to the next root, so that what two roots share is entered once.
void count_occurrences(OccurrenceCount& count, AnyView root);

// The expressions and statements a walk from `root` meets before it meets
// a node other than `root` that several parents hold, each of those
// counted too but not entered: what one more walk of `root` costs where
// the nodes it shares are answered at their own meetings.
uint64_t unshared_size(AnyView root);

// The measure of a pass call's input by every object: each distinct object
// once (`objects` and `distinct`; literals, types, spans, operators, arrays
// and string objects among them), every reference in each distinct object
// and each root (`references`), and every object once per path to it
// (`occurrences`; those past `distinct` are its repeated occurrences). Each
// object is entered once however many paths lead to it.
OccurrenceCount every_object_measure();
// The references `root` holds, by that count.
uint64_t input_references(AnyView root);

}  // namespace tvm_ffi::extra

#endif  // TALVEX_EXTRA_OCCURRENCES_H_
