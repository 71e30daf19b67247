// Getters and setters per field kind. Getters write an owned value; setters
// convert the borrowed value to the field's storage and release the old one.
#include "field_access.h"

#include <cstring>
#include <limits>
#include <string>

#include "tvm_ffi_rt/host.h"

namespace testhost {
namespace {

using ffi_host::Any;
using ffi_host::Error;

[[noreturn]] void Mismatch(const TVMFFIAny& v, const char* expected) {
  throw Error("TypeError", "Cannot convert from type `" + ffi_host::TypeName(v) + "` to `" +
                               expected + "`");
}

TVMFFIObject*& RefSlot(void* addr) { return *static_cast<TVMFFIObject**>(addr); }
TVMFFIAny& CellSlot(void* addr) { return *static_cast<TVMFFIAny*>(addr); }

template <typename T>
T& Slot(void* addr) {
  return *static_cast<T*>(addr);
}

// Takes over the reference in `owned`. The new value is in the cell before the old one is
// released, since dropping a last reference can run a deleter, and that code must not find the
// field still pointing at a dying object.
void StoreCell(void* addr, Any owned) {
  TVMFFIAny old = CellSlot(addr);
  CellSlot(addr) = owned.Release();
  Any released = Any::Adopt(old);
}

// Same order as StoreCell, for a bare pointer: `owned` already carries the reference the field
// will keep, and null just clears the slot.
void StoreRef(void* addr, TVMFFIObject* owned) {
  TVMFFIObject* old = RefSlot(addr);
  RefSlot(addr) = owned;
  if (old != nullptr) TVMFFIObjectDecRef(old);
}

// Bools pass as integers because both kinds keep their payload in v_int64, so true stored in an
// int field becomes 1.
int64_t IntOf(const TVMFFIAny& v, const char* expected) {
  if (v.type_index == kTVMFFIInt || v.type_index == kTVMFFIBool) return v.v_int64;
  Mismatch(v, expected);
}

// ---- getters
int GetRef(void* addr, TVMFFIAny* out) {
  // The all-zero value is None, so a null reference reads as None.
  std::memset(out, 0, sizeof(*out));
  if (TVMFFIObject* obj = RefSlot(addr)) {
    TVMFFIObjectIncRef(obj);
    out->type_index = obj->type_index;
    out->v_obj = obj;
  }
  return 0;
}

int GetCell(void* addr, TVMFFIAny* out) { return TVMFFIAnyViewToOwnedAny(&CellSlot(addr), out); }

int GetI32(void* addr, TVMFFIAny* out) {
  *out = Any::Int(Slot<int32_t>(addr)).Release();
  return 0;
}

int GetI64(void* addr, TVMFFIAny* out) {
  *out = Any::Int(Slot<int64_t>(addr)).Release();
  return 0;
}

int GetBool(void* addr, TVMFFIAny* out) {
  *out = Any::Bool(Slot<uint8_t>(addr) != 0).Release();
  return 0;
}

int GetF64(void* addr, TVMFFIAny* out) {
  *out = Any::Float(Slot<double>(addr)).Release();
  return 0;
}

int GetDType(void* addr, TVMFFIAny* out) {
  *out = Any::DType(Slot<DLDataType>(addr)).Release();
  return 0;
}

// ---- stores: convert the borrowed value to the field's storage
TVMFFIObject* OwnedObject(const TVMFFIAny& value, bool allow_none) {
  // The conversion and both checks finish before StoreRef runs, so a refused value throws with the
  // field unchanged.
  Any owned = Any::FromView(value);
  if (owned.is_none() && allow_none) return nullptr;
  if (!owned.is_object()) Mismatch(value, allow_none ? "Optional<ffi.Object>" : "ffi.Object");
  return owned.Release().v_obj;
}

void StoreRefValue(void* addr, const TVMFFIAny& value) { StoreRef(addr, OwnedObject(value, false)); }

void StoreOptRefValue(void* addr, const TVMFFIAny& value) { StoreRef(addr, OwnedObject(value, true)); }

void StoreAnyValue(void* addr, const TVMFFIAny& value) { StoreCell(addr, Any::FromView(value)); }

void StoreStr(void* addr, const TVMFFIAny& value) {
  Any owned = Any::FromView(value);
  if (!owned.is_string()) Mismatch(value, "ffi.String");
  StoreCell(addr, std::move(owned));
}

void StoreI32(void* addr, const TVMFFIAny& value) {
  int64_t v = IntOf(value, "int");
  // Compared as 64 bits, before narrowing: 2147483647 is stored, 2147483648 throws and the old
  // value stays.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    throw Error("ValueError", "value " + std::to_string(v) + " does not fit int32");
  }
  Slot<int32_t>(addr) = static_cast<int32_t>(v);
}

void StoreI64(void* addr, const TVMFFIAny& value) { Slot<int64_t>(addr) = IntOf(value, "int"); }

// Any nonzero integer is stored as 1, so 5 reads back as true.
void StoreBool(void* addr, const TVMFFIAny& value) { Slot<uint8_t>(addr) = IntOf(value, "bool") != 0 ? 1 : 0; }

void StoreF64(void* addr, const TVMFFIAny& value) {
  Slot<double>(addr) = value.type_index == kTVMFFIFloat ? value.v_float64 : static_cast<double>(IntOf(value, "float"));
}

void StoreDType(void* addr, const TVMFFIAny& value) {
  if (value.type_index != kTVMFFIDataType && !ffi_host::StringView(value)) Mismatch(value, "DataType");
  Slot<DLDataType>(addr) = Any::FromView(value).as_dtype();
}

// The setter of a storage kind, as the ABI calls it.
template <FieldStore kStore>
int StoreSetter(void* addr, const TVMFFIAny* value) {
  // The store is a template argument because a plain ABI function pointer cannot carry it as
  // state; each kind gets its own function.
  return ffi_host::Guard([&] { kStore(addr, *value); });
}

// Indexed by the numeric value of FieldKind, so rows must keep the enum's order. kOptRef gives
// kTVMFFIAny as its hint because it can also read as None, and the 16-byte rows are whole
// TVMFFIAny cells.
constexpr FieldKindInfo kKinds[] = {
    /* kRef    */ {8, 8, kTVMFFIObject, &GetRef, &StoreRefValue, &StoreSetter<&StoreRefValue>},
    /* kOptRef */ {8, 8, kTVMFFIAny, &GetRef, &StoreOptRefValue, &StoreSetter<&StoreOptRefValue>},
    /* kAny    */ {16, 8, kTVMFFIAny, &GetCell, &StoreAnyValue, &StoreSetter<&StoreAnyValue>},
    /* kStr    */ {16, 8, kTVMFFIAny, &GetCell, &StoreStr, &StoreSetter<&StoreStr>},
    /* kI32    */ {4, 4, kTVMFFIInt, &GetI32, &StoreI32, &StoreSetter<&StoreI32>},
    /* kI64    */ {8, 8, kTVMFFIInt, &GetI64, &StoreI64, &StoreSetter<&StoreI64>},
    /* kBool   */ {1, 1, kTVMFFIBool, &GetBool, &StoreBool, &StoreSetter<&StoreBool>},
    /* kF64    */ {8, 8, kTVMFFIFloat, &GetF64, &StoreF64, &StoreSetter<&StoreF64>},
    /* kDType  */ {4, 2, kTVMFFIDataType, &GetDType, &StoreDType, &StoreSetter<&StoreDType>},
};

}  // namespace

const FieldKindInfo& KindInfo(FieldKind kind) { return kKinds[static_cast<int>(kind)]; }

bool HoldsReference(FieldKind kind) {
  return kind == FieldKind::kRef || kind == FieldKind::kOptRef || kind == FieldKind::kAny ||
         kind == FieldKind::kStr;
}

// Leaves null or None behind, so a second call finds nothing to release. Kinds without references
// are left as they are.
void ReleaseField(FieldKind kind, void* addr) {
  if (kind == FieldKind::kRef || kind == FieldKind::kOptRef) {
    StoreRef(addr, nullptr);
  } else if (kind == FieldKind::kAny || kind == FieldKind::kStr) {
    StoreCell(addr, Any());
  }
}

// After a node's bytes are copied, both copies hold the same pointer under one count; this adds
// the second.
void RetainField(FieldKind kind, void* addr) {
  if (kind == FieldKind::kRef || kind == FieldKind::kOptRef) {
    if (TVMFFIObject* obj = RefSlot(addr)) TVMFFIObjectIncRef(obj);
  } else if (kind == FieldKind::kAny || kind == FieldKind::kStr) {
    const TVMFFIAny& cell = CellSlot(addr);
    // Only indices from kTVMFFIStaticObjectBegin up carry an object pointer. An inline integer 7
    // shares the same payload bytes and would be taken for address 7.
    if (cell.type_index >= kTVMFFIStaticObjectBegin && cell.v_obj != nullptr) {
      TVMFFIObjectIncRef(cell.v_obj);
    }
  }
}

}  // namespace testhost
