// Type kinds: the base "ir.Type" (whose own objects are the host's missing
// type), primitive, pointer, tuple and string types.
#ifndef TALVEX_TVM_IR_TYPE_H_
#define TALVEX_TVM_IR_TYPE_H_

#include <string_view>

#include "ffi/array.h"
#include "ffi/dtype.h"
#include "ffi/string.h"
#include "tvm/ir/node.h"
#include "tvm/ir/span.h"

namespace tvm::ir {

struct TypeObj {
  TALVEX_IR_PAYLOAD(Type)
  TVMFFIObject header;
  OptionalRef<Span> span;
};
TALVEX_IR_ASSERT_SIZE(TypeObj, 32);
TALVEX_IR_ASSERT_FIELD(TypeObj, span, 24);

class Type : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(Type, tvm_ffi::ObjectRef)
  // The host's missing type ("ir.TypeMissing", called at every use). A host
  // that lacks the function, fails in it or returns something else than an
  // "ir.Type" is a host fault: a RuntimeError.
  static Type missing();
  // True for an object of exactly the kind "ir.Type": the missing type.
  bool is_missing() const { return type_index() == TypeObj::type_index(); }
};

struct PrimTypeObj : TypeObj {
  TALVEX_IR_PAYLOAD(PrimType)
  tvm_ffi::DataType dtype;
};
TALVEX_IR_ASSERT_SIZE(PrimTypeObj, 40);
TALVEX_IR_ASSERT_FIELD(PrimTypeObj, dtype, 32);

class PrimType : public Type {
  TALVEX_IR_HANDLE(PrimType, Type)
  // Any data type but an opaque handle with bits or lanes (TypeError
  // "PrimType cannot represent an opaque pointer; use a pointer type").
  static PrimType new_(std::string_view dtype);
  static PrimType from_dtype(tvm_ffi::DataType dtype);
};

struct PointerTypeObj : TypeObj {
  TALVEX_IR_PAYLOAD(PointerType)
  Type element_type;
  tvm_ffi::String storage_scope;
};
TALVEX_IR_ASSERT_SIZE(PointerTypeObj, 56);
TALVEX_IR_ASSERT_FIELD(PointerTypeObj, element_type, 32);
TALVEX_IR_ASSERT_FIELD(PointerTypeObj, storage_scope, 40);

class PointerType : public Type {
  TALVEX_IR_HANDLE(PointerType, Type)
  // An empty scope is "global"; the missing type is refused as element.
  static PointerType new_(Type element_type, std::string_view storage_scope);
};

struct TupleTypeObj : TypeObj {
  TALVEX_IR_PAYLOAD(TupleType)
  tvm_ffi::TypedArray<Type> fields;
};
TALVEX_IR_ASSERT_SIZE(TupleTypeObj, 40);
TALVEX_IR_ASSERT_FIELD(TupleTypeObj, fields, 32);

class TupleType : public Type {
  TALVEX_IR_HANDLE(TupleType, Type)
  static TupleType empty();
};

struct StringTypeObj : TypeObj {
  TALVEX_IR_PAYLOAD(StringType)
};
TALVEX_IR_ASSERT_SIZE(StringTypeObj, 32);

class StringType : public Type {
  TALVEX_IR_HANDLE(StringType, Type)
};

}  // namespace tvm::ir

#endif  // TALVEX_TVM_IR_TYPE_H_
