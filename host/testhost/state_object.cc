/*
 * Wraps a state pointer and its destroy function in a reference-counted object, and later recovers
 * the pointer from a call argument. The address of the shared deleter marks the objects made here.
 */
#include "state_object.h"

#include <cstdlib>
#include <string>

#include "host_functions.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost {
namespace {

struct StateObject {
  TVMFFIObject header;
  void* state;
  StateDestroy destroy;
};

void ReleaseStateObject(void* self, int flags) {
  auto* obj = static_cast<StateObject*>(self);
  // With both flags set, the state is destroyed before the block that points to it is freed.
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskStrong) != 0 && obj->state != nullptr) {
    obj->destroy(obj->state);
    obj->state = nullptr;
  }
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskWeak) != 0) std::free(obj);
}

void DeleteStateObject(void* self, int flags) {
  ffi_host::ReleaseObject(self, flags, &ReleaseStateObject);
}

}  // namespace

ffi_host::Any NewStateObject(std::string_view type_key, void* state, StateDestroy destroy) {
  auto* obj = static_cast<StateObject*>(std::calloc(1, sizeof(StateObject)));
  // The caller has already handed over `state`, so it is destroyed before the throw.
  if (obj == nullptr) {
    destroy(state);
    throw ffi_host::Error("MemoryError", "out of memory allocating a `" + std::string(type_key) + "`");
  }
  obj->header.combined_ref_count = (uint64_t{1} << 32) + 1;  // one strong, one weak
  obj->header.type_index = ffi_host::TypeIndexOf(type_key);
  obj->header.deleter = &DeleteStateObject;
  obj->state = state;
  obj->destroy = destroy;
  return ffi_host::Any::Object(ffi_host::ObjPtr::Adopt(&obj->header));
}

void* StateArg(ffi_host::Args args, size_t i, std::string_view type_key, StateDestroy destroy) {
  ffi_host::Any value = ObjectArg(args, i, type_key);
  auto* obj = reinterpret_cast<StateObject*>(value.as_obj());
  // The deleter is compared first, because only a match shows that `destroy` and `state` exist
  // behind the header.
  if (obj->header.deleter != &DeleteStateObject || obj->destroy != destroy || obj->state == nullptr) {
    throw ffi_host::Error("TypeError", "argument #" + std::to_string(i) + " is a `" + std::string(type_key) +
                                           "` that \"" + std::string(type_key) + "\" did not make");
  }
  // Borrowed: the pointer is valid only while a strong reference keeps the object alive.
  return obj->state;
}

}  // namespace testhost
