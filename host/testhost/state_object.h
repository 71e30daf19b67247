// Host objects that carry C++ state of the test host (an analyzer's facts,
// a name supply's used names): the object is the kind's 24-byte header
// followed by a pointer to the state, which its deleter destroys. The kind's
// reflected layout has no fields, since the library only hands such objects
// back to host functions.
#ifndef TALVEX_TESTHOST_STATE_OBJECT_H_
#define TALVEX_TESTHOST_STATE_OBJECT_H_

#include <string_view>

#include "tvm_ffi_rt/host.h"

namespace testhost {

using StateDestroy = void (*)(void* state);

// A new object of `type_key` owning `state`.
ffi_host::Any NewStateObject(std::string_view type_key, void* state, StateDestroy destroy);
// The state of argument `i`, which must be of `type_key` and made by
// NewStateObject with `destroy`; a TypeError otherwise.
void* StateArg(ffi_host::Args args, size_t i, std::string_view type_key, StateDestroy destroy);

// Typed forms for a state type T.
template <typename T>
void DestroyState(void* state) {
  delete static_cast<T*>(state);
}
template <typename T>
ffi_host::Any NewStateObject(std::string_view type_key) {
  return NewStateObject(type_key, new T(), &DestroyState<T>);
}
template <typename T>
T& StateArg(ffi_host::Args args, size_t i, std::string_view type_key) {
  return *static_cast<T*>(StateArg(args, i, type_key, &DestroyState<T>));
}

}  // namespace testhost

#endif  // TALVEX_TESTHOST_STATE_OBJECT_H_
