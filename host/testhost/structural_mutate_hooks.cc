// The host's side of structural mutation: the run object type
// "ffi.StructuralMutator", the containers' "__s_mutate__" hooks (and the
// array's "__s_maybe_inplace_mutate__"), and "__ffi_shallow_copy__" for the
// runtime's value kinds that may sit in node fields, so that every kind a
// rewrite can reach either has a hook or can be copied.
//
// A hook gets the mutator object and the container and maps each element by
// calling a slot of the callback table whose pointer sits right after the
// object's header. An element's answer is an error (handed on at once), the
// unchanged marker (index 13) or a value; a value identical to the element
// counts as unchanged. A container none of whose elements changed answers
// the unchanged marker; otherwise a new container, except that the array's
// in-place hook writes into an array held by one strong reference.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hook_support.h"
#include "host_functions.h"
#include "node_rows.h"
#include "tvm_ffi_rt/host.h"

namespace testhost {
namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::Error;
using ffi_host::ObjPtr;

constexpr int32_t kUnchanged = 13;

using MutateFn = TVMFFIAny (*)(void* mutator, TVMFFIAny value);
struct MutatorTable {
  MutateFn mutate;
  MutateFn maybe_inplace_mutate;
  void* var_remap_get;
  void* var_remap_set;
};

const MutatorTable& TableOf(void* mutator) {
  return **reinterpret_cast<const MutatorTable* const*>(static_cast<char*>(mutator) +
                                                        sizeof(TVMFFIObject));
}

Any UnchangedMarker() {
  TVMFFIAny marker{};
  marker.type_index = kUnchanged;
  return Any::Adopt(marker);
}

// The answers of `slot` for `items`: nullopt where an item stays; an error
// answer is thrown. `changed` tells whether any item got a new value.
std::vector<std::optional<Any>> MapEach(void* mutator, MutateFn slot,
                                        const std::vector<TVMFFIAny>& items, bool& changed) {
  std::vector<std::optional<Any>> answers;
  answers.reserve(items.size());
  changed = false;
  for (const TVMFFIAny& item : items) {
    Any answer = Any::Adopt(slot(mutator, item));
    if (answer.type_index() == kTVMFFIError) throw Error(answer.Release().v_obj);
    if (answer.type_index() == kUnchanged || std::memcmp(&answer.raw(), &item, sizeof(TVMFFIAny)) == 0) {
      answers.emplace_back();
    } else {
      changed = true;
      answers.emplace_back(std::move(answer));
    }
  }
  return answers;
}

// The items with the answers put in.
std::vector<Any> Merge(const std::vector<TVMFFIAny>& items, std::vector<std::optional<Any>> answers) {
  std::vector<Any> merged;
  merged.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    merged.push_back(answers[i] ? std::move(*answers[i]) : Any::FromView(items[i]));
  }
  return merged;
}

// ---- "ffi.Array": C function hooks.
TVMFFIAny MutateArrayHook(void* mutator, TVMFFIAny value) {
  return GuardHook("the array mutate hook", [&] {
    std::vector<TVMFFIAny> items = SeqElements(value.v_obj);
    bool changed = false;
    auto answers = MapEach(mutator, TableOf(mutator).mutate, items, changed);
    if (!changed) return UnchangedMarker().Release();
    return Any::Object(ffi_host::MakeArray(Merge(items, std::move(answers)))).Release();
  });
}

// An array held once is changed where it is; any other goes the copying way.
TVMFFIAny InplaceMutateArrayHook(void* mutator, TVMFFIAny value) {
  if ((__atomic_load_n(&value.v_obj->combined_ref_count, __ATOMIC_RELAXED) & 0xffffffffu) != 1) {
    return MutateArrayHook(mutator, value);
  }
  return GuardHook("the array in-place mutate hook", [&] {
    std::vector<TVMFFIAny> items = SeqElements(value.v_obj);
    bool changed = false;
    auto answers = MapEach(mutator, TableOf(mutator).maybe_inplace_mutate, items, changed);
    if (!changed) return UnchangedMarker().Release();
    // The sequence cell after the header: data, size, capacity, data deleter.
    auto* data = *reinterpret_cast<TVMFFIAny**>(reinterpret_cast<char*>(value.v_obj) + 24);
    for (size_t i = 0; i < answers.size(); ++i) {
      if (!answers[i]) continue;
      Any old = Any::Adopt(data[i]);
      data[i] = answers[i]->Release();
    }
    return Any::Object(ObjPtr::Borrow(value.v_obj)).Release();
  });
}

// ---- "ffi.List", "ffi.Map", "ffi.Dict": function-object hooks, which raise
// the errors they receive.
Any MutateListHook(Args args) {
  ffi_host::CheckArgCount(args, 2, "__s_mutate__");
  Any list = Any::FromView(args[1]);  // the elements are held: a mutation may change the list
  std::vector<Any> held;
  for (const TVMFFIAny& item : SeqElements(list.as_obj())) held.push_back(Any::FromView(item));
  std::vector<TVMFFIAny> items;
  for (const Any& item : held) items.push_back(item.raw());
  bool changed = false;
  auto answers = MapEach(args[0].v_obj, TableOf(args[0].v_obj).mutate, items, changed);
  if (!changed) return UnchangedMarker();
  return ffi_host::CallGlobal("ffi.List", Merge(items, std::move(answers)));
}

Any MutateMapHook(Args args) {
  ffi_host::CheckArgCount(args, 2, "__s_mutate__");
  std::vector<Any> held = MapEntries(args[1].v_obj);
  std::vector<TVMFFIAny> items;
  for (const Any& item : held) items.push_back(item.raw());
  bool changed = false;
  auto answers = MapEach(args[0].v_obj, TableOf(args[0].v_obj).mutate, items, changed);
  if (!changed) return UnchangedMarker();
  const char* kind = args[1].type_index == kTVMFFIDict ? "ffi.Dict" : "ffi.Map";
  return ffi_host::CallGlobal(kind, Merge(items, std::move(answers)));
}

// ---- shallow copies of the runtime's value kinds.
// Strings and bytes: header, data pointer, size, then the bytes inline.
struct BytesObject {
  TVMFFIObject header;
  const char* data;
  size_t size;
};
// Shapes: header, data pointer, size, then the dimensions inline.
struct ShapeObject {
  TVMFFIObject header;
  const int64_t* data;
  size_t size;
};

void FreeBlock(void* self, int flags) {
  if ((flags & kTVMFFIObjectDeleterFlagBitMaskWeak) != 0) std::free(self);
}

template <class Obj, class Elem>
Any CopyInline(const TVMFFIAny& self, size_t extra) {
  const auto* source = reinterpret_cast<const Obj*>(self.v_obj);
  size_t bytes = source->size * sizeof(Elem);
  auto* copy = static_cast<Obj*>(std::calloc(1, sizeof(Obj) + bytes + extra));
  if (copy == nullptr) throw Error("MemoryError", "out of memory copying a `" + ffi_host::TypeName(self) + "`");
  copy->header.combined_ref_count = (uint64_t{1} << 32) + 1;
  copy->header.type_index = self.type_index;
  copy->header.deleter = &FreeBlock;
  auto* inline_data = reinterpret_cast<Elem*>(copy + 1);
  if (bytes != 0) std::memcpy(inline_data, source->data, bytes);
  copy->data = inline_data;
  copy->size = source->size;
  return Any::Object(ObjPtr::Adopt(&copy->header));
}

Any CopyError(const TVMFFIAny& self) {
  const auto* cell = reinterpret_cast<const TVMFFIErrorCell*>(reinterpret_cast<const char*>(self.v_obj) +
                                                              sizeof(TVMFFIObject));
  TVMFFIObjectHandle out = nullptr;
  ffi_host::Check(TVMFFIErrorCreateWithCauseAndExtraContext(&cell->kind, &cell->message, &cell->backtrace,
                                                            cell->cause_chain, cell->extra_context, &out));
  return Any::Object(ObjPtr::Adopt(static_cast<TVMFFIObject*>(out)));
}

// A function object that calls the original.
Any CopyFunction(const TVMFFIAny& self) {
  ObjPtr original = ObjPtr::Borrow(self.v_obj);
  return Any::Object(ffi_host::MakeFunction([original](Args args) {
    std::vector<Any> owned;
    for (const TVMFFIAny& a : args) owned.push_back(Any::FromView(a));
    return ffi_host::Call(original.get(), owned);
  }));
}

struct CopyRow {
  int32_t type_index;
  Any (*copy)(const TVMFFIAny& self);
};
const CopyRow kCopyRows[] = {
    {kTVMFFIStr, [](const TVMFFIAny& s) { return CopyInline<BytesObject, char>(s, 1); }},
    {kTVMFFIBytes, [](const TVMFFIAny& s) { return CopyInline<BytesObject, char>(s, 1); }},
    {kTVMFFIShape, [](const TVMFFIAny& s) { return CopyInline<ShapeObject, int64_t>(s, 0); }},
    {kTVMFFIError, &CopyError},
    {kTVMFFIFunction, &CopyFunction},
};

Any ShallowCopyValue(Args args) {
  ffi_host::CheckArgCount(args, 1, "__ffi_shallow_copy__");
  for (const CopyRow& row : kCopyRows) {
    if (args[0].type_index == row.type_index && args[0].v_obj != nullptr) return row.copy(args[0]);
  }
  throw Error("TypeError", "__ffi_shallow_copy__ cannot copy a `" + ffi_host::TypeName(args[0]) + "`");
}

}  // namespace

void RegisterStructuralMutateHooks() {
  TVMFFIByteArray key = Bytes("ffi.StructuralMutator");
  TVMFFITypeGetOrAllocIndex(&key, -1, 1, 0, 0, kTVMFFIObject);

  RegisterTypeAttr(kTVMFFIArray, "__s_mutate__", Any::OpaquePtr(reinterpret_cast<void*>(&MutateArrayHook)));
  RegisterTypeAttr(kTVMFFIArray, "__s_maybe_inplace_mutate__",
               Any::OpaquePtr(reinterpret_cast<void*>(&InplaceMutateArrayHook)));
  RegisterTypeAttr(kTVMFFIList, "__s_mutate__", Any::Object(ffi_host::MakeFunction(&MutateListHook)));
  Any map_hook = Any::Object(ffi_host::MakeFunction(&MutateMapHook));
  RegisterTypeAttr(kTVMFFIMap, "__s_mutate__", map_hook);
  RegisterTypeAttr(kTVMFFIDict, "__s_mutate__", map_hook);

  Any copy = Any::Object(ffi_host::MakeFunction(&ShallowCopyValue));
  for (const CopyRow& row : kCopyRows) RegisterTypeAttr(row.type_index, "__ffi_shallow_copy__", copy);

  ffi_host::RegisterGlobal("testhost.LiveNodeCount", [](Args args) {
    ffi_host::CheckArgCount(args, 0, "testhost.LiveNodeCount");
    DropDeadBufferData();
    return Any::Int(LiveNodeCount());
  });
}

}  // namespace testhost
