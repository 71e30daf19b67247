// Core global functions: the registry listing, strings, type keys, sentinels.
#include <memory>

#include "internal.h"

namespace ffirt {
namespace {

using ffi_host::Any;
using ffi_host::Args;
using ffi_host::CheckArgCount;
using ffi_host::Error;
using ffi_host::ObjPtr;
using ffi_host::RegisterGlobal;

// Registers the functions through which a foreign caller inspects the registry, wraps raw C
// pointers as functions, checks string and bytes values, and obtains two marker objects. A handler
// checks its argument count first, then unpacks the arguments and hands the work to the registry
// helpers or the C API. Bad input is reported by throwing Error. The markers carry no data and
// matter by address alone.
struct SentinelObj {
  TVMFFIObject header;
};

// A process-wide plain object of type ffi.Object, compared by identity.
TVMFFIObject* Sentinel(int which) {
  // Both objects are made together on first use, and the array keeps its references for the life
  // of the process, so their addresses stay unique.
  static TVMFFIObject* objects[2] = {
      &NewObject<SentinelObj>(kTVMFFIObject)->header,
      &NewObject<SentinelObj>(kTVMFFIObject)->header,
  };
  return objects[which];
}

}  // namespace

// Returns the same object as ffi.GetInvalidObject, so native code can recognise that marker by
// comparing pointers.
TVMFFIObject* MissingSentinel() { return Sentinel(0); }

// Called from EnsureInitialized inside its call_once, ahead of the other groups of globals.
void RegisterCoreGlobals() {
  RegisterGlobal("ffi.FunctionListGlobalNamesFunctor", [](Args args) {
    CheckArgCount(args, 0, "ffi.FunctionListGlobalNamesFunctor");
    // The functor shares this snapshot, so positions stay stable while functions are added or
    // removed between calls.
    auto names = std::make_shared<std::vector<std::string>>(ListGlobalNames());
    return Any::Object(ffi_host::MakeFunction([names](Args a) {
      CheckArgCount(a, 1, "ffi.FunctionListGlobalNamesFunctor.<functor>");
      int64_t i = Any::FromView(a[0]).as_int();
      // The index -1 asks for the count. With two names, -1 gives 2, 0 and 1 give the names, and 2
      // or -2 raises IndexError.
      if (i == -1) return Any::Int(static_cast<int64_t>(names->size()));
      if (i < 0 || i >= static_cast<int64_t>(names->size())) {
        throw Error("IndexError", "global function index out of range");
      }
      return Any::Str((*names)[i]);
    }));
  });
  RegisterGlobal("ffi.FunctionRemoveGlobal", [](Args args) {
    CheckArgCount(args, 1, "ffi.FunctionRemoveGlobal");
    // True when a registered function was removed, false for an unknown name.
    return Any::Bool(RemoveGlobal(Any::FromView(args[0]).as_str()));
  });
  RegisterGlobal("ffi.GetGlobalFuncMetadata", [](Args args) {
    CheckArgCount(args, 1, "ffi.GetGlobalFuncMetadata");
    Any name = Any::FromView(args[0]);
    auto meta = GlobalMetadata(name.as_str());
    if (!meta) {
      throw Error("RuntimeError", "Global Function `" + std::string(name.as_str()) + "` not found");
    }
    return Any::Str(*meta);
  });
  RegisterGlobal("ffi.FunctionFromExternC", [](Args args) {
    CheckArgCount(args, 3, "ffi.FunctionFromExternC");
    void* ptrs[3];
    for (int i = 0; i < 3; ++i) {
      // The arguments are self, the call pointer and the deleter, in that order. None stands for a
      // null pointer, and other types are refused before the value is read as one.
      if (args[i].type_index != kTVMFFIOpaquePtr && args[i].type_index != kTVMFFINone) {
        throw Error("TypeError", "Mismatched type on argument #" + std::to_string(i) +
                                     " when calling: `ffi.FunctionFromExternC`");
      }
      ptrs[i] = args[i].type_index == kTVMFFINone ? nullptr : args[i].v_ptr;
    }
    TVMFFIObjectHandle out = nullptr;
    ffi_host::Check(TVMFFIFunctionCreate(
        ptrs[0], reinterpret_cast<TVMFFISafeCallType>(ptrs[1]),
        reinterpret_cast<void (*)(void*)>(ptrs[2]), &out));
    return Any::Object(ObjPtr::Adopt(static_cast<TVMFFIObject*>(out)));
  });
  RegisterGlobal("ffi.String", [](Args args) {
    CheckArgCount(args, 1, "ffi.String");
    Any v = Any::FromView(args[0]);
    // This is a type check, not a conversion: a string comes back as it was, and another type
    // raises TypeError.
    if (!v.is_string()) {
      throw Error("TypeError", "Mismatched type on argument #0 when calling: `ffi.String`");
    }
    return v;
  });
  RegisterGlobal("ffi.Bytes", [](Args args) {
    CheckArgCount(args, 1, "ffi.Bytes");
    Any v = Any::FromView(args[0]);
    if (!v.is_bytes()) {
      throw Error("TypeError", "Mismatched type on argument #0 when calling: `ffi.Bytes`");
    }
    return v;
  });
  RegisterGlobal("ffi.GetRegisteredTypeKeys", [](Args args) {
    CheckArgCount(args, 0, "ffi.GetRegisteredTypeKeys");
    std::vector<Any> keys;
    for (const std::string& k : RegisteredTypeKeys()) keys.push_back(Any::Str(k));
    return Any::Object(ffi_host::MakeArray(keys));
  });
  RegisterGlobal("ffi.GetInvalidObject", [](Args args) {
    CheckArgCount(args, 0, "ffi.GetInvalidObject");
    return Any::Object(ObjPtr::Borrow(Sentinel(0)));
  });
  // The second marker, distinct from the one above, so the two never compare equal by identity.
  RegisterGlobal("ffi.GetKwargsObject", [](Args args) {
    CheckArgCount(args, 0, "ffi.GetKwargsObject");
    return Any::Object(ObjPtr::Borrow(Sentinel(1)));
  });
}

}  // namespace ffirt
