/*
 * Builds arrays as one block, with the elements right behind the header and sequence cell, and
 * takes them apart again. The building functions get an empty array with room from allocate, then
 * write cells and raise the size. take_items and append_items move the elements of an array that
 * has a single owner and copy them otherwise. A cell is owned when its position is below the size,
 * and release_array drops the references of exactly those.
 */
#include "ffi/array.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ffi/array_take.h"
#include "ffi/error.h"
#include "support/large_block.h"

namespace tvm_ffi {
namespace {

// The host's layout: header, sequence cell, then the elements inline.
struct ArrayObject {
  TVMFFIObject header;
  TVMFFISeqCell seq;
};
// 24 bytes of header and 32 of sequence cell; an array with room for 3 elements therefore takes 56
// + 3 * 16 = 104 bytes.
static_assert(sizeof(ArrayObject) == 56);

ArrayObject* array_object(TVMFFIObject* obj) { return reinterpret_cast<ArrayObject*>(obj); }

// The bytes of the block of an array made with room for `capacity` cells.
size_t array_bytes(int64_t capacity) { return sizeof(ArrayObject) + static_cast<size_t>(capacity) * sizeof(TVMFFIAny); }

void release_array(void* self, int flags) {
  auto* obj = static_cast<ArrayObject*>(self);
  // The strong phase drops the elements but leaves the block, which weak holders still need;
  // `capacity` stays intact because the weak phase computes the block's byte count from it.
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskStrong) != 0) {
    auto* cells = static_cast<TVMFFIAny*>(obj->seq.data);
    for (int64_t i = 0; i < obj->seq.size; ++i) {
      if (cells[i].type_index >= kTVMFFIStaticObjectBegin) dec_ref(cells[i].v_obj);
    }
    obj->seq.size = 0;
    if (obj->seq.data_deleter != nullptr) obj->seq.data_deleter(obj->seq.data);
  }
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskWeak) != 0) support::free_large_block(self, array_bytes(obj->seq.capacity));
}

void delete_array(void* self, int flags) { release_object(self, flags, &release_array); }

}  // namespace

Array Array::allocate(size_t size) {
  // Keeps 56 + size * 16 from wrapping around, which would allocate a block too small for its
  // cells.
  if (size > (static_cast<size_t>(-1) - sizeof(ArrayObject)) / sizeof(TVMFFIAny)) throw std::bad_alloc();
  void* block = support::allocate_large_block(array_bytes(static_cast<int64_t>(size)));
  auto* obj = static_cast<ArrayObject*>(block);
  init_object_header(&obj->header, kTVMFFIArray, &delete_array);
  obj->seq.data = obj + 1;
  // The size rises as cells are filled, so an array dropped halfway through filling does not
  // release unwritten cells.
  obj->seq.size = 0;
  obj->seq.capacity = static_cast<int64_t>(size);
  obj->seq.data_deleter = nullptr;
  return Array(ObjectRef::adopt(&obj->header));
}

Array::Array() : Array(allocate(0)) {}

Array Array::from(std::span<const Any> items) {
  Array a = allocate(items.size());
  ArrayObject* obj = array_object(a.get());
  auto* cells = static_cast<TVMFFIAny*>(obj->seq.data);
  for (const Any& item : items) {
    cells[obj->seq.size++] = Any(item).release();
  }
  return a;
}

Array Array::from(std::vector<Any>&& items) {
  Array a = take(items);
  items.clear();
  return a;
}

Array Array::take(std::span<Any> items) {
  Array a = allocate(items.size());
  ArrayObject* obj = array_object(a.get());
  auto* cells = static_cast<TVMFFIAny*>(obj->seq.data);
  for (Any& item : items) {
    cells[obj->seq.size++] = item.release();
  }
  return a;
}

std::vector<Any> take_items(Array&& array) {
  Array owned = std::move(array);
  // Only a host that does not check its fields' types hands over another
  // kind here; its layout read as an array's would be read past its end.
  if (owned.type_index() != kTVMFFIArray) {
    throw_conversion_error(AnyView(owned), TypeTraits<Array>::type_str());
  }
  std::vector<Any> items;
  items.reserve(static_cast<size_t>(owned.size()));
  if (owned.use_count() != 1) {
    for (AnyView item : owned) items.emplace_back(item);
    return items;
  }
  ArrayObject* obj = array_object(owned.get());
  auto* cells = static_cast<TVMFFIAny*>(obj->seq.data);
  // Adopting takes over the cell's reference without counting it again, so the size must be zero
  // before `owned` dies; otherwise release_array would drop the same references a second time.
  for (int64_t i = 0; i < obj->seq.size; ++i) items.push_back(Any::adopt(cells[i]));
  obj->seq.size = 0;
  return items;
}

Array append_items(Array&& array, std::span<Any> items) {
  Array owned = std::move(array);
  if (owned.type_index() != kTVMFFIArray) {
    throw_conversion_error(AnyView(owned), TypeTraits<Array>::type_str());
  }
  ArrayObject* obj = array_object(owned.get());
  const auto size = static_cast<size_t>(obj->seq.size);
  const bool alone = owned.use_count() == 1;
  // The deleter shows that the block came from allocate. With size 3, capacity 8 and 4 new items,
  // 8 - 3 = 5 is enough and nothing is moved.
  if (alone && obj->header.deleter == &delete_array &&
      static_cast<size_t>(obj->seq.capacity) - size >= items.size()) {
    auto* cells = static_cast<TVMFFIAny*>(obj->seq.data);
    for (Any& item : items) cells[obj->seq.size++] = item.release();
    return owned;
  }
  const size_t length = size + items.size();
  // A sole owner with 4 elements and 1 new item gets max(5, 8) = 8 cells, with 10 new items
  // max(14, 8) = 14; a shared array gets the exact length.
  Array grown = Array::allocate(alone ? std::max(length, 2 * size) : length);
  ArrayObject* to = array_object(grown.get());
  auto* cells = static_cast<TVMFFIAny*>(to->seq.data);
  const auto* from = static_cast<const TVMFFIAny*>(obj->seq.data);
  if (alone) {
    // The references move with the cells; the old array is left empty.
    if (size > 0) std::memcpy(static_cast<void*>(cells), from, size * sizeof(TVMFFIAny));
    obj->seq.size = 0;
  } else {
    for (size_t i = 0; i < size; ++i) cells[i] = Any(AnyView(from[i])).release();
  }
  to->seq.size = static_cast<int64_t>(size);
  for (Any& item : items) cells[to->seq.size++] = item.release();
  return grown;
}

static_assert(offsetof(ArrayObject, seq) == sizeof(TVMFFIObject), "items_of reads the cell after the header");

int64_t Array::size() const noexcept { return array_object(ptr_)->seq.size; }

const AnyView* Array::begin() const noexcept {
  return static_cast<const AnyView*>(array_object(ptr_)->seq.data);
}

AnyView Array::at(int64_t i) const {
  if (i < 0 || i >= size()) {
    throw Error("IndexError", "index " + std::to_string(i) + " is out of range for an array of size " +
                                  std::to_string(size()));
  }
  return (*this)[i];
}

bool detail::is_array_of(AnyView v, bool (*check)(AnyView)) {
  if (v.type_index() != kTVMFFIArray) return false;
  const ArrayObject* obj = array_object(v.object());
  const auto* cells = static_cast<const TVMFFIAny*>(obj->seq.data);
  // An empty array passes whatever the check is, since no element can fail it.
  for (int64_t i = 0; i < obj->seq.size; ++i) {
    if (!check(AnyView(cells[i]))) return false;
  }
  return true;
}

}  // namespace tvm_ffi
