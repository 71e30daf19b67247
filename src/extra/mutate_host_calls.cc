/*
 * Runs the host-supplied functions that mutating a node relies on: a type's mutation hook, its
 * shallow copy and a field's setter. A raised error comes back as an error result or a non-null
 * ObjectRef. Functions held as ffi.Function objects go through one wrapper that catches the thrown
 * Error, while a C setter reports by return code and leaves its error raised for pickup. Copying
 * is split into a lookup and a call, so a caller can refuse a type early and copy only when a
 * field changes.
 */
#include "extra/mutate_host_calls.h"

#include <string>

#include "ffi/error.h"
#include "ffi/function.h"

namespace tvm_ffi::extra {
namespace {

constexpr std::string_view kShallowCopyName = "__ffi_shallow_copy__";

// The error a failed host call raised; a failure that raised nothing breaks
// the calling contract and gets an error of its own.
ObjectRef raised_error(std::string_view what) {
  TVMFFIObjectHandle raised = nullptr;
  // Moves the error out of the raised slot, so its reference is owned here and adopted without
  // another increment.
  TVMFFIErrorMoveFromRaised(&raised);
  if (raised != nullptr) return ObjectRef::adopt(static_cast<TVMFFIObject*>(raised));
  return runtime_error(std::string(what) + " failed without raising an error");
}

// The function's result as a plain value, or its raised error.
MutateResult call_function(TVMFFIObject* function, std::span<const AnyView> args) {
  // Only Error becomes a result; an exception of another type passes on to the caller.
  try {
    // A hook reads its node; the mutation it calls back walks what is under it.
    return MutateResult::value(Function::call_handle(function, args, HostCall{{}, HostReach::kHandedOnly}));
  } catch (const Error& e) {
    return MutateResult::error(e.to_object());
  }
}

}  // namespace

MutateResult call_structural_mutate_hook(RuntimeStructuralMutatorObj* mutator, AnyView value,
                                         uint32_t kind, const TVMFFIAny& entry) {
  ScopedDefRegion scoped(mutator->def_region_kind, kind);
  switch (entry.type_index) {
    case kTVMFFIFunction: {
      // Holds a reference of its own, so the function outlives the call even if its column entry
      // is replaced meanwhile.
      ObjectRef hook = ObjectRef::borrow(entry.v_obj);
      TVMFFIAny self{};
      self.type_index = mutator->header.type_index;
      self.v_obj = &mutator->header;
      const AnyView args[2] = {AnyView(self), value};
      MutateResult answer = call_function(hook.get(), args);
      // call_function labels whatever came back a value. Passing it through from_raw sorts it
      // again: a returned index 13 becomes unchanged and a returned ffi.Error an error, instead of
      // being stored as a new value.
      return answer.is_value() ? MutateResult::from_raw(answer.take_value().release()) : std::move(answer);
    }
    case kTVMFFIOpaquePtr: {
      auto hook = reinterpret_cast<MutateEntry>(entry.v_ptr);
      if (hook == nullptr) return MutateResult::error(runtime_error("structural mutation hook is null"));
      // The C hook answers in the owned 16-byte form, which from_raw takes over without touching
      // the reference count.
      return MutateResult::from_raw(hook(&mutator->header, value.raw()));
    }
    default:
      return MutateResult::error(make_error_object(
          "TypeError", "__s_mutate__ must be an opaque function pointer or ffi.Function"));
  }
}

// Writes `function` only on success. The three refusals match the cases where
// usable_shallow_copy_function answers null, so map_reflected, which comes here after such a null,
// gets an error for each.
MutateResult shallow_copy_function(int32_t type_index, TVMFFIObject*& function) {
  const TVMFFIAny* entry = kShallowCopyColumn.cell(type_index);
  if (entry == nullptr) {
    return MutateResult::error(make_error_object(
        "TypeError", "type `" + type_key_of(type_index) +
                         "` cannot use reflected structural mutation because it does not define `" +
                         std::string(kShallowCopyName) + "`"));
  }
  if (entry->type_index != kTVMFFIFunction) {
    return MutateResult::error(
        make_error_object("TypeError", std::string(kShallowCopyName) + " must be an ffi.Function"));
  }
  if (entry->v_obj == nullptr) {
    return MutateResult::error(runtime_error("shallow copy function pointer is null"));
  }
  function = entry->v_obj;
  return MutateResult::unchanged();
}

MutateResult call_shallow_copy(TVMFFIObject* function_object, AnyView value) {
  ObjectRef function = ObjectRef::borrow(function_object);
  const AnyView args[1] = {value};
  MutateResult copy = call_function(function.get(), args);
  if (copy.is_error()) return copy;
  const TVMFFIAny& c = copy.raw();
  // The caller writes changed fields into the copy at the original type's offsets. Another type
  // would make those offsets wrong, and the same pointer would change the input itself.
  if (!copy.is_value() || c.type_index != value.type_index() || c.v_obj == nullptr ||
      c.v_obj == value.raw().v_obj) {
    return MutateResult::error(make_error_object(
        "TypeError", "shallow copy callback must return a distinct object with the same type as its input"));
  }
  return copy;
}

MutateResult shallow_copy(AnyView value) {
  TVMFFIObject* function = nullptr;
  MutateResult found = shallow_copy_function(value.type_index(), function);
  if (found.is_error()) return found;
  return call_shallow_copy(function, value);
}

ObjectRef call_field_setter(const TVMFFIFieldInfo& field, void* field_addr, AnyView value) {
  if (field.setter == nullptr) {
    return make_error_object("TypeError", "cannot structurally mutate field `" +
                                              std::string(field_name(field)) +
                                              "` because it does not define a setter");
  }
  // The flag decides what the setter pointer is: a Function object, called with the field's
  // address as an opaque pointer, or a plain C function. A Function setter's return value is
  // dropped and only its error matters.
  if ((field.flags & kTVMFFIFieldFlagBitSetterIsFunctionObj) != 0) {
    const AnyView args[2] = {AnyView::opaque_ptr(field_addr), value};
    MutateResult written = call_function(static_cast<TVMFFIObject*>(field.setter), args);
    return written.is_error() ? written.take_error() : ObjectRef();
  }
  auto setter = reinterpret_cast<TVMFFIFieldSetter>(field.setter);
  // Zero means the value was written; any other code means the error is to be fetched from the
  // raised slot.
  if (setter(field_addr, &value.raw()) == 0) return ObjectRef();
  return raised_error("the setter of field `" + std::string(field_name(field)) + "`");
}

ObjectRef unregistered_type_error(int32_t type_index) {
  return runtime_error("native structural map: unregistered type index " + std::to_string(type_index));
}

}  // namespace tvm_ffi::extra
