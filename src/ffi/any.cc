/*
 * Converts between borrowed cells, owning cells and object references while keeping the counts
 * balanced. A view copies the 16 bytes and counts nothing. An owning cell takes a reference when
 * it is copied from a view or another cell, and its destructor drops it. Moves, adopt and release
 * pass an existing reference along without touching the count.
 */
#include "ffi/any.h"

#include <cstring>
#include <utility>

#include "ffi/error.h"

namespace tvm_ffi {

AnyView::AnyView(const TVMFFIAny& cell) noexcept {
  cell_ = cell;
  if (cell.type_index == kTVMFFIObjectRValueRef) {
    // The cell holds the address of a slot with the object pointer in it, so one level is
    // unwrapped here; a null slot leaves the cell as it came.
    auto* slot = static_cast<TVMFFIObject**>(cell.v_ptr);
    if (slot != nullptr && *slot != nullptr) {
      cell_.type_index = (*slot)->type_index;
      cell_.v_obj = *slot;
    }
  }
}

AnyView::AnyView(const Any& value) noexcept { cell_ = value.raw(); }

AnyView::AnyView(const ObjectRef& obj) noexcept {
  if (obj.defined()) {
    cell_.type_index = obj.type_index();
    cell_.v_obj = obj.get();
  }
}

AnyView::AnyView(bool v) noexcept {
  cell_.type_index = kTVMFFIBool;
  cell_.v_int64 = v ? 1 : 0;
}

AnyView::AnyView(int64_t v) noexcept {
  cell_.type_index = kTVMFFIInt;
  cell_.v_int64 = v;
}

AnyView::AnyView(double v) noexcept {
  cell_.type_index = kTVMFFIFloat;
  cell_.v_float64 = v;
}

AnyView::AnyView(DataType v) noexcept {
  cell_.type_index = kTVMFFIDataType;
  cell_.v_dtype = v.dl();
}

AnyView::AnyView(DLDevice v) noexcept {
  cell_.type_index = kTVMFFIDevice;
  cell_.v_device = v;
}

AnyView AnyView::opaque_ptr(void* p) noexcept {
  AnyView v;
  v.cell_.type_index = kTVMFFIOpaquePtr;
  v.cell_.v_ptr = p;
  return v;
}

Any::Any(const Any& other) noexcept {
  cell_ = other.cell_;
  if (is_object()) inc_ref(cell_.v_obj);
}

Any::Any(Any&& other) noexcept : Any() { std::swap(cell_, other.cell_); }

Any& Any::operator=(const Any& other) noexcept {
  // The copy takes its reference before the old value is dropped with `copy`, so self-assignment
  // cannot free the object in between.
  Any copy(other);
  std::swap(cell_, copy.cell_);
  return *this;
}

Any& Any::operator=(Any&& other) noexcept {
  Any taken(std::move(other));
  std::swap(cell_, taken.cell_);
  return *this;
}

Any::~Any() {
  if (is_object()) dec_ref(cell_.v_obj);
}

Any::Any(AnyView view) {
  switch (view.type_index()) {
    case kTVMFFIRawStr:
    case kTVMFFIByteArrayPtr:
    case kTVMFFIObjectRValueRef:  // only a moved-from slot is left here
      if (TVMFFIAnyViewToOwnedAny(&view.raw(), &cell_) != 0) {
        cell_ = TVMFFIAny{};
        throw Error::from_raised("TVMFFIAnyViewToOwnedAny");
      }
      return;
    default:
      // Small strings keep their bytes inside the cell and copy like numbers; an index of 64 or
      // above needs the extra reference.
      cell_ = view.raw();
      if (is_object()) inc_ref(cell_.v_obj);
  }
}

Any::Any(const ObjectRef& obj) noexcept : Any(ObjectRef(obj)) {}

Any::Any(ObjectRef&& obj) noexcept {
  if (obj.defined()) {
    cell_.type_index = obj.type_index();
    cell_.v_obj = obj.release();
  }
}

Any Any::opaque_ptr(void* p) noexcept {
  Any v;
  v.cell_ = AnyView::opaque_ptr(p).raw();
  return v;
}

Any Any::adopt(const TVMFFIAny& owned) noexcept {
  Any v;
  v.cell_ = owned;
  return v;
}

TVMFFIAny Any::release() noexcept { return std::exchange(cell_, TVMFFIAny{}); }

}  // namespace tvm_ffi
