/*
 * Keeps a run's records as raw values and object pointers, so references are counted by hand:
 * `set` takes them, `get` hands out one more, and `clear` gives them back.
 */
#include "extra/structural_var_remap.h"

#include "extra/structural_common.h"

namespace tvm_ffi::extra {
namespace {

// The refusal of a key that cannot be held by identity, or null.
ObjectRef key_error(AnyView key) {
  if (!key.is_object()) return make_error_object("TypeError", "variable-remap keys must be object-backed values");
  if (key.raw().v_obj == nullptr) {
    return runtime_error("native structural map: identity object has a null pointer");
  }
  return ObjectRef();
}

// Type indices below the static object range carry no object pointer, so plain values pass through
// uncounted.
void retain(const TVMFFIAny& value) noexcept {
  if (value.type_index >= kTVMFFIStaticObjectBegin) inc_ref(value.v_obj);
}

void release(const TVMFFIAny& value) noexcept {
  if (value.type_index >= kTVMFFIStaticObjectBegin) dec_ref(value.v_obj);
}

}  // namespace

MutateResult StructuralVarRemap::get(AnyView key) const {
  if (ObjectRef error = key_error(key)) return MutateResult::error(std::move(error));
  auto it = entries_.find(key.raw().v_obj);
  if (it == entries_.end()) return MutateResult::not_handled();
  retain(it->second);
  return MutateResult::value(Any::adopt(it->second));
}

ObjectRef StructuralVarRemap::set(AnyView key, const TVMFFIAny& value) {
  if (ObjectRef error = key_error(key)) return error;
  TVMFFIObject* object = key.raw().v_obj;
  auto [it, inserted] = entries_.try_emplace(object, TVMFFIAny{});
  // Taken before the old value is released, so recording the same object again cannot drop its
  // last reference.
  retain(value);
  if (inserted) {
    // A live key keeps its address from being reused by a new object, which would otherwise find
    // this record.
    inc_ref(object);
  } else {
    release(it->second);
  }
  it->second = value;
  return ObjectRef();
}

void StructuralVarRemap::clear() noexcept {
  // Releasing may run deleters that reach this remap again: empty it first.
  auto entries = std::move(entries_);
  // A moved-from map is valid but its contents are unspecified; this makes it certainly empty.
  entries_.clear();
  for (auto& [key, value] : entries) {
    release(value);
    dec_ref(key);
  }
}

}  // namespace tvm_ffi::extra
