// Sequences (Array, List) and Shape objects.
#include <algorithm>

#include "containers.h"

namespace ffirt {
namespace {

// Array and List share the object: header then the sequence cell. The
// destructor follows the rule every holder of these objects relies on:
// release the live elements, then hand the buffer to its data deleter.
struct SeqObj {
  TVMFFIObject header;
  TVMFFISeqCell cell;
  ~SeqObj() {
    auto* items = static_cast<TVMFFIAny*>(cell.data);
    for (int64_t i = 0; i < cell.size; ++i) ReleaseCell(&items[i]);
    if (cell.data_deleter != nullptr) cell.data_deleter(cell.data);
  }
};
static_assert(sizeof(SeqObj) == 56 && offsetof(SeqObj, cell) == 24);

struct ShapeObj {
  TVMFFIObject header;
  TVMFFIShapeCell cell;
};
static_assert(sizeof(ShapeObj) == 40);

constexpr int64_t kEmptyArrayCapacity = 4;

// List buffers come from global operator new, so header code may grow them
// and hand the old buffer to this deleter; it must accept NULL.
void DeleteListBuffer(void* data) { ::operator delete(data); }

TVMFFIAny* Items(TVMFFISeqCell* cell) { return static_cast<TVMFFIAny*>(cell->data); }

void CopyItems(std::span<const TVMFFIAny> items, TVMFFISeqCell* cell) {
  for (const TVMFFIAny& item : items) CopyOwnedCell(item, &Items(cell)[cell->size++]);
}

}  // namespace

TVMFFISeqCell* SeqCell(TVMFFIObject* seq) { return &reinterpret_cast<SeqObj*>(seq)->cell; }

TVMFFIObject* NewArray(std::span<const TVMFFIAny> items) {
  int64_t capacity = items.empty() ? kEmptyArrayCapacity : static_cast<int64_t>(items.size());
  auto* obj = NewObject<SeqObj>(kTVMFFIArray, sizeof(TVMFFIAny) * capacity);
  obj->cell.data = obj + 1;
  obj->cell.capacity = capacity;
  CopyItems(items, &obj->cell);
  return &obj->header;
}

TVMFFIObject* NewArrayAdopting(std::span<const TVMFFIAny> owned) {
  int64_t capacity = owned.empty() ? kEmptyArrayCapacity : static_cast<int64_t>(owned.size());
  auto* obj = NewObject<SeqObj>(kTVMFFIArray, sizeof(TVMFFIAny) * capacity);
  obj->cell.data = obj + 1;
  obj->cell.capacity = capacity;
  if (!owned.empty()) std::memcpy(obj->cell.data, owned.data(), sizeof(TVMFFIAny) * owned.size());
  obj->cell.size = static_cast<int64_t>(owned.size());
  return &obj->header;
}

TVMFFIObject* NewList(std::span<const TVMFFIAny> items) {
  auto* obj = NewObject<SeqObj>(kTVMFFIList);
  obj->cell.data_deleter = &DeleteListBuffer;
  ListReserve(&obj->cell, static_cast<int64_t>(items.size()));
  CopyItems(items, &obj->cell);
  return &obj->header;
}

void ListReserve(TVMFFISeqCell* cell, int64_t needed) {
  if (needed <= cell->capacity) return;
  int64_t capacity = std::max(cell->capacity * 2, needed);
  void* buffer = ::operator new(sizeof(TVMFFIAny) * capacity);
  if (cell->size > 0) std::memcpy(buffer, cell->data, sizeof(TVMFFIAny) * cell->size);
  if (cell->data_deleter != nullptr) {
    cell->data_deleter(cell->data);
  } else {
    // A foreign list without a buffer deleter kept its storage inside its own
    // allocation; from now on the buffer is ours and must be freed with it.
    cell->data_deleter = &DeleteListBuffer;
  }
  cell->data = buffer;
  cell->capacity = capacity;
}

void ListInsertCells(TVMFFISeqCell* cell, int64_t at, std::span<const TVMFFIAny> owned) {
  auto count = static_cast<int64_t>(owned.size());
  ListReserve(cell, cell->size + count);
  TVMFFIAny* items = Items(cell);
  if (count == 0) return;
  std::memmove(items + at + count, items + at, sizeof(TVMFFIAny) * (cell->size - at));
  std::memcpy(items + at, owned.data(), sizeof(TVMFFIAny) * count);
  cell->size += count;
}

void ListEraseCells(TVMFFISeqCell* cell, int64_t start, int64_t stop) {
  TVMFFIAny* items = Items(cell);
  if (start == stop) return;
  for (int64_t i = start; i < stop; ++i) ReleaseCell(&items[i]);
  std::memmove(items + start, items + stop, sizeof(TVMFFIAny) * (cell->size - stop));
  cell->size -= stop - start;
}

TVMFFIObject* NewShape(std::span<const int64_t> dims) {
  auto* obj = NewObject<ShapeObj>(kTVMFFIShape, sizeof(int64_t) * dims.size());
  auto* inline_dims = reinterpret_cast<int64_t*>(obj + 1);
  if (!dims.empty()) std::memcpy(inline_dims, dims.data(), sizeof(int64_t) * dims.size());
  obj->cell.data = inline_dims;
  obj->cell.size = dims.size();
  return &obj->header;
}

}  // namespace ffirt
