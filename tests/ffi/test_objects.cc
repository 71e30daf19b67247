/*
 * Makes objects straight through the C interface so tests can follow ownership and deleter calls.
 * The two type indices are registered with the runtime on first use and kept in function-local
 * statics, the child fetching its parent's index first. A made object carries DeleteThing in its
 * header, and each run of that deleter appends to one vector shared by the whole process, so
 * records from earlier tests stay until somebody clears them. Handles coming back from C calls are
 * adopted, which hands their reference to the ObjectRef.
 */
#include "test_objects.h"

#include <cstdlib>
#include <cstring>

namespace ffi_test {
namespace {

struct Thing {
  TVMFFIObject header;
  int64_t payload;
};

void DeleteThing(void* self, int flags) {
  DeleterCalls().push_back(flags);
  // Memory goes when the weak bit is set; a call with just the strong bit is recorded and leaves
  // the block allocated, since weak holders still need the header.
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskWeak) != 0) std::free(self);
}

int32_t Register(const char* key, int32_t depth, int32_t parent) {
  TVMFFIByteArray k{key, std::strlen(key)};
  // The -1 asks for a dynamically assigned index. Zero reserved child slots with overflow allowed
  // lets the child type register under this parent.
  return TVMFFITypeGetOrAllocIndex(&k, -1, depth, 0, 1, parent);
}

}  // namespace

int32_t ThingIndex() {
  static const int32_t index = Register("testing.FfiThing", 1, kTVMFFIObject);
  return index;
}

int32_t ThingChildIndex() {
  static const int32_t index = Register("testing.FfiThingChild", 2, ThingIndex());
  return index;
}

tvm_ffi::ObjectRef MakeThing(int32_t type_index) {
  auto* thing = static_cast<Thing*>(std::malloc(sizeof(Thing)));
  tvm_ffi::init_object_header(&thing->header, type_index, &DeleteThing);
  thing->payload = 0;
  return tvm_ffi::ObjectRef::adopt(&thing->header);
}

std::vector<int>& DeleterCalls() {
  static std::vector<int> calls;
  return calls;
}

tvm_ffi::ObjectRef MakeErrorObject(std::string_view kind, std::string_view message,
                                   TVMFFIObject* cause, TVMFFIObject* extra_context) {
  TVMFFIByteArray k{kind.data(), kind.size()};
  TVMFFIByteArray m{message.data(), message.size()};
  constexpr std::string_view kBacktrace = "  File \"host.py\", line 1, in main\n";
  TVMFFIByteArray bt{kBacktrace.data(), kBacktrace.size()};
  TVMFFIObjectHandle out = nullptr;
  TVMFFIErrorCreateWithCauseAndExtraContext(&k, &m, &bt, cause, extra_context, &out);
  return tvm_ffi::ObjectRef::adopt(static_cast<TVMFFIObject*>(out));
}

const TVMFFIErrorCell& ErrorCellOf(const TVMFFIObject* error) {
  return *reinterpret_cast<const TVMFFIErrorCell*>(reinterpret_cast<const char*>(error) + 24);
}

std::string_view View(const TVMFFIByteArray& bytes) {
  return bytes.data == nullptr ? std::string_view() : std::string_view(bytes.data, bytes.size);
}

bool StandInRuntime() {
  const char* name = "ffi.testing.SetGlobalFault";
  TVMFFIByteArray bytes{name, std::strlen(name)};
  TVMFFIObjectHandle f = nullptr;
  TVMFFIFunctionGetGlobal(&bytes, &f);
  tvm_ffi::dec_ref(static_cast<TVMFFIObject*>(f));
  return f != nullptr;
}

tvm_ffi::ObjectRef TakeRaised() {
  TVMFFIObjectHandle raised = nullptr;
  TVMFFIErrorMoveFromRaised(&raised);
  return tvm_ffi::ObjectRef::adopt(static_cast<TVMFFIObject*>(raised));
}

}  // namespace ffi_test
