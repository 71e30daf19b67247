// Fault switches for tests: hide a type key, make a global function fail,
// and build big integers with arbitrary content.
#include "internal.h"

namespace ffirt {

TVMFFIObject* NewBigInt(std::string_view raw_content);
TVMFFIObject* NewBigIntFromDecimal(std::string_view text);

void RegisterTestingGlobals() {
  using ffi_host::Any;
  using ffi_host::Args;
  using ffi_host::CheckArgCount;
  using ffi_host::ObjPtr;
  using ffi_host::RegisterGlobal;

  RegisterGlobal("ffi.BigInt", [](Args args) {
    CheckArgCount(args, 1, "ffi.BigInt");
    return Any::Object(ObjPtr::Adopt(NewBigIntFromDecimal(Any::FromView(args[0]).as_str())));
  });
  // Content taken as given, whatever its length: lets tests hand the
  // library malformed big integers.
  RegisterGlobal("ffi.testing.BigIntFromRawBytes", [](Args args) {
    CheckArgCount(args, 1, "ffi.testing.BigIntFromRawBytes");
    return Any::Object(ObjPtr::Adopt(NewBigInt(Any::FromView(args[0]).as_str())));
  });
  RegisterGlobal("ffi.testing.HideTypeKey", [](Args args) {
    CheckArgCount(args, 2, "ffi.testing.HideTypeKey");
    SetTypeKeyHidden(Any::FromView(args[0]).as_str(), Any::FromView(args[1]).as_bool());
    return Any();
  });
  RegisterGlobal("ffi.testing.SetGlobalFault", [](Args args) {
    CheckArgCount(args, 3, "ffi.testing.SetGlobalFault");
    SetGlobalFault(Any::FromView(args[0]).as_str(), Any::FromView(args[1]).as_str(),
                   Any::FromView(args[2]).as_str());
    return Any();
  });
  RegisterGlobal("ffi.testing.ClearGlobalFault", [](Args args) {
    CheckArgCount(args, 1, "ffi.testing.ClearGlobalFault");
    return Any::Bool(ClearGlobalFault(Any::FromView(args[0]).as_str()));
  });
}

}  // namespace ffirt
