// Container objects shared by the container translation units: sequences
// (Array, List), Shape, and the hash maps (Map, Dict).
#ifndef TVM_FFI_RT_CONTAINERS_H_
#define TVM_FFI_RT_CONTAINERS_H_

#include <span>
#include <vector>

#include "internal.h"

namespace ffirt {

// ---- Array (inline storage) and List (separate operator-new buffer)
TVMFFISeqCell* SeqCell(TVMFFIObject* seq);
// The elements of an Array or List.
inline std::span<const TVMFFIAny> Elements(TVMFFIObject* seq) {
  const TVMFFISeqCell* cell = SeqCell(seq);
  return {static_cast<const TVMFFIAny*>(cell->data), static_cast<size_t>(cell->size)};
}
// An Array holding owned copies of `items`.
TVMFFIObject* NewArray(std::span<const TVMFFIAny> items);
// An Array taking over the references of `owned` (no count changes: a
// large array of values made for it is not touched once more).
TVMFFIObject* NewArrayAdopting(std::span<const TVMFFIAny> owned);
// A List holding owned copies of `items`.
TVMFFIObject* NewList(std::span<const TVMFFIAny> items);
// Makes room for `needed` elements in a List, growing its buffer by doubling.
void ListReserve(TVMFFISeqCell* cell, int64_t needed);
// Inserts owned cells (moved in) at `at`, 0 <= at <= size.
void ListInsertCells(TVMFFISeqCell* cell, int64_t at, std::span<const TVMFFIAny> owned);
// Releases the elements [start, stop) and closes the gap.
void ListEraseCells(TVMFFISeqCell* cell, int64_t start, int64_t stop);

TVMFFIObject* NewShape(std::span<const int64_t> dims);

// ---- Map and Dict (one layout, read and written inline by header code)
struct KVCell {
  TVMFFIAny key;
  TVMFFIAny value;
};
inline constexpr uint64_t kNoPos = ~uint64_t{0};

// A Map or Dict of these owned pairs (moved in); later duplicates overwrite.
// The layout is the one header code makes for that many pairs.
TVMFFIObject* BuildMap(int32_t type_index, std::vector<KVCell>& owned_pairs);
// The same map in the small layout when at most four pairs with distinct
// keys allow it (header code would make four pairs dense); for maps made by
// the thousand, such as the JSON graph's field maps.
TVMFFIObject* BuildCompactMap(int32_t type_index, std::span<KVCell> owned_pairs);
// Copy of any map, with `type_index` (Map <-> Dict conversion).
TVMFFIObject* CopyMap(TVMFFIObject* map, int32_t type_index);
uint64_t MapSize(TVMFFIObject* map);
// The stored value for `key`, or nullptr.
const TVMFFIAny* MapFind(TVMFFIObject* map, const TVMFFIAny& key);
// Iteration in the map's order; positions are kNoPos at the end.
uint64_t MapFirst(TVMFFIObject* map);
uint64_t MapNext(TVMFFIObject* map, uint64_t pos);
// The pair at `pos`, or nullptr when `pos` does not hold a live entry.
const KVCell* MapEntryAt(TVMFFIObject* map, uint64_t pos);
// In-place Dict mutation; `key` and `value` are owned and moved in.
void DictSet(TVMFFIObject* dict, TVMFFIAny key, TVMFFIAny value);
bool DictErase(TVMFFIObject* dict, const TVMFFIAny& key);
void DictClear(TVMFFIObject* dict);

}  // namespace ffirt

#endif  // TVM_FFI_RT_CONTAINERS_H_
