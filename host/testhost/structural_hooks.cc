// The host's side of structural visiting: the object types a visitor run
// meets ("ffi.StructuralVisitor", "ffi.VisitInterrupt",
// "ffi.VisitErrorContext") and the "__s_visit__" hooks of the containers,
// through which a walk enters statement lists, call arguments and maps.
//
// A hook gets the visitor object and the container, and visits each element
// by calling the `visit` entry of the callback table whose pointer sits
// right after the visitor's object header. It stops at the first answer that
// is not None (an interrupt or an error) and hands it on unchanged. Arrays
// have a hook given as a C function pointer; maps and lists one given as a
// function object, which raises the errors it receives.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "field_access.h"
#include "hook_support.h"
#include "host_functions.h"
#include "node_rows.h"
#include "tvm_ffi_rt/stack_guard.h"

namespace testhost {

// The host's side of structural mutation (structural_mutate_hooks.cc).
void RegisterStructuralMutateHooks();

namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::Error;

using VisitFn = TVMFFIAny (*)(void* visitor, TVMFFIAny value);
struct VisitorTable {
  VisitFn visit;
};

TVMFFIAny CallVisit(void* visitor, const TVMFFIAny& child) {
  const auto* table =
      *reinterpret_cast<const VisitorTable* const*>(static_cast<char*>(visitor) + sizeof(TVMFFIObject));
  return table->visit(visitor, child);
}

// The first answer of the elements' visits that is not None, or None.
TVMFFIAny VisitEach(void* visitor, const std::vector<TVMFFIAny>& children) {
  for (const TVMFFIAny& child : children) {
    TVMFFIAny answer = CallVisit(visitor, child);
    if (answer.type_index != kTVMFFINone) return answer;
  }
  return TVMFFIAny{};
}

// "__s_visit__" of "ffi.Array", as a C function. Arrays never change, so
// the elements are visited in place.
TVMFFIAny VisitArrayHook(void* visitor, TVMFFIAny value) {
  return GuardHook("the array visit hook", [&] {
    int64_t n = ffi_host::ArraySize(value.v_obj);
    for (int64_t i = 0; i < n; ++i) {
      TVMFFIAny answer = CallVisit(visitor, ffi_host::ArrayAt(value.v_obj, i));
      if (answer.type_index != kTVMFFINone) return answer;
    }
    return TVMFFIAny{};
  });
}

// The answer of a function-object hook: an error is raised, an interrupt
// returned.
Any HookAnswer(TVMFFIAny answer) {
  Any owned = Any::Adopt(answer);
  if (owned.type_index() == kTVMFFIError) throw Error(owned.Release().v_obj);
  return owned;
}

Any VisitListHook(Args args) {
  ffi_host::CheckArgCount(args, 2, "__s_visit__");
  // The elements are copied first: a visit may change the list.
  Any list = Any::FromView(args[1]);
  std::vector<Any> owned;
  for (const TVMFFIAny& item : SeqElements(list.as_obj())) owned.push_back(Any::FromView(item));
  std::vector<TVMFFIAny> views;
  for (const Any& item : owned) views.push_back(item.raw());
  return HookAnswer(VisitEach(args[0].v_obj, views));
}

Any VisitMapHook(Args args) {
  ffi_host::CheckArgCount(args, 2, "__s_visit__");
  std::vector<Any> entries = MapEntries(args[1].v_obj);
  std::vector<TVMFFIAny> views;
  for (const Any& item : entries) views.push_back(item.raw());
  return HookAnswer(VisitEach(args[0].v_obj, views));
}

// ---- "ffi.VisitInterrupt": the runtime reserves its index; its payload
// field and creator come from here.
constexpr int32_t kInterruptSize = 40;
constexpr int32_t kPayloadOffset = 24;

void ReleaseInterrupt(void* self, int flags) {
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskStrong) != 0) {
    ReleaseField(FieldKind::kAny, static_cast<char*>(self) + kPayloadOffset);
  }
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskWeak) != 0) std::free(self);
}

void DeleteInterrupt(void* self, int flags) { ffi_host::ReleaseObject(self, flags, &ReleaseInterrupt); }

int CreateInterrupt(TVMFFIObjectHandle* out) {
  return ffi_host::Guard([&] {
    auto* header = static_cast<TVMFFIObject*>(std::calloc(1, kInterruptSize));
    if (header == nullptr) throw Error("MemoryError", "out of memory allocating an interrupt");
    header->combined_ref_count = (uint64_t{1} << 32) + 1;
    header->type_index = kTVMFFIVisitInterrupt;
    header->deleter = &DeleteInterrupt;
    *out = header;
  });
}

void RegisterVisitInterrupt() {
  const FieldKindInfo& any = KindInfo(FieldKind::kAny);
  TVMFFIFieldInfo payload{};
  payload.name = Bytes("payload");
  payload.flags = kTVMFFIFieldFlagBitMaskHasDefault;  // None: a stop without a value
  payload.size = any.size;
  payload.alignment = any.alignment;
  payload.offset = kPayloadOffset;
  payload.getter = any.getter;
  payload.setter = reinterpret_cast<void*>(any.setter);
  payload.field_static_type_index = any.static_type_index;
  ffi_host::Check(TVMFFITypeRegisterField(kTVMFFIVisitInterrupt, &payload));
  TVMFFITypeMetadata metadata{{nullptr, 0}, &CreateInterrupt, kInterruptSize,
                              kTVMFFISEqHashKindUnsupported};
  ffi_host::Check(TVMFFITypeRegisterMetadata(kTVMFFIVisitInterrupt, &metadata));
}

void RegisterVisitorType() {
  TVMFFIByteArray key = Bytes("ffi.StructuralVisitor");
  TVMFFITypeGetOrAllocIndex(&key, -1, 1, 0, 0, kTVMFFIObject);
}

}  // namespace

void RegisterStructuralHooks() {
  RegisterStructuralMutateHooks();
  RegisterVisitorType();
  RegisterVisitInterrupt();
  RegisterRows({{"ffi.VisitErrorContext", nullptr, 40, kTree,
                 {{"reverse_visit_pattern", 24, FieldKind::kRef, "ffi.List"},
                  {"prev_error_context", 32, FieldKind::kOptRef, "ffi.Object"}}}});
  RegisterTypeAttr(kTVMFFIArray, "__s_visit__", Any::OpaquePtr(reinterpret_cast<void*>(&VisitArrayHook)));
  RegisterTypeAttr(kTVMFFIList, "__s_visit__", Any::Object(ffi_host::MakeFunction(&VisitListHook)));
  RegisterTypeAttr(kTVMFFIMap, "__s_visit__", Any::Object(ffi_host::MakeFunction(&VisitMapHook)));
}

}  // namespace testhost
