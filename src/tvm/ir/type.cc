#include "tvm/ir/type.h"

#include "ffi/error.h"
#include "ffi/function.h"

namespace tvm::ir {

Type Type::missing() {
  static tvm_ffi::GlobalFunction type_missing("ir.TypeMissing");
  tvm_ffi::Function function = type_missing.get();
  tvm_ffi::Any result;
  try {
    result = function();
  } catch (const tvm_ffi::Error& e) {
    throw tvm_ffi::Error("RuntimeError", "native missing-type constructor failed", {},
                         e.to_object());
  }
  if (std::optional<Type> ty = result.try_as<Type>()) return *std::move(ty);
  throw tvm_ffi::Error("RuntimeError", "native missing-type constructor returned the wrong type");
}

PrimType PrimType::new_(std::string_view dtype) {
  return from_dtype(tvm_ffi::DataType::parse(dtype));
}

PrimType PrimType::from_dtype(tvm_ffi::DataType dtype) {
  if (dtype.code() == kDLOpaqueHandle && (dtype.bits() != 0 || dtype.lanes() != 0)) {
    throw tvm_ffi::Error("TypeError",
                         "PrimType cannot represent an opaque pointer; use a pointer type");
  }
  return make_node<PrimType>(std::nullopt, dtype);
}

PointerType PointerType::new_(Type element_type, std::string_view storage_scope) {
  if (element_type.is_missing()) {
    throw tvm_ffi::Error("TypeError", "PointerType element_type cannot be Type::Missing()");
  }
  return make_node<PointerType>(std::nullopt, std::move(element_type),
                                tvm_ffi::String(storage_scope.empty() ? "global" : storage_scope));
}

TupleType TupleType::empty() {
  return make_node<TupleType>(std::nullopt, tvm_ffi::TypedArray<Type>(tvm_ffi::Array()));
}

}  // namespace tvm::ir
