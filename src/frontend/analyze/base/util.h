// The shared vocabulary of analysis and emission about host IR objects:
// dtype texts, printed forms, downcasts to variables, buffer variables and
// primitive expressions, and object identity.
#ifndef TALVEX_FRONTEND_ANALYZE_BASE_UTIL_H_
#define TALVEX_FRONTEND_ANALYZE_BASE_UTIL_H_

#include <optional>
#include <string>

#include "ffi/dtype.h"
#include "ffi/object.h"
#include "ffi/string.h"
#include "ffi/any.h"
#include "frontend/analyze/base/failure.h"
#include "tvm/ir/type.h"
#include "tvm/ir/type_index.h"
#include "tvm/ir/typed.h"
#include "tvm/vura/buffer_type.h"

namespace frontend::analyze {

// The host's text of a data type ("float32", "int8x4", ...).
std::string dtype_text(tvm_ffi::DataType dtype);
// The text of a scalar int, uint or float dtype of 8 to 64 bits, kept for the
// process (tvm_ffi::DataType::kept_str); null for any other dtype, and when
// no more texts are kept.
const std::string* common_dtype_text(tvm_ffi::DataType dtype);
std::string ffi_text(const tvm_ffi::String& text);
// The host's printed form ("ffi.ReprPrint", looked up once); a failing or
// missing host function, or a result that is not a string, is a Host failure.
Result<std::string> repr_text(const tvm_ffi::ObjectRef& object);

// While one lives on the thread, repr_text first counts the expressions and
// statements the host would write out for the object (a node shared by many
// parents is written once per path): past support::bounds::kMaxPrinted the
// host is not asked, and the text says how many there are. Opened for a
// kernel that holds a node of that many occurrences, and for the kernels
// after it in the call (which may share it), so that no kernel before it
// pays for the count.
class PrintBound {
 public:
  explicit PrintBound(bool active) noexcept;
  ~PrintBound();
  PrintBound(const PrintBound&) = delete;
  PrintBound& operator=(const PrintBound&) = delete;

 private:
  bool outer_;
};

inline Result<std::string> repr_of(const tvm_ffi::ObjectRef& handle) { return repr_text(handle); }

// The `ty` of an "ir.Expr" (or subtype).
std::optional<tvm::ir::Type> expr_type(const tvm_ffi::ObjectRef& object);
// The data type of an object of exactly "ir.PrimType".
std::optional<tvm_ffi::DataType> prim_dtype(const tvm_ffi::ObjectRef& type);
// The dtype text of an expression of a primitive type; "" for any other.
std::string prim_dtype_text(const tvm_ffi::ObjectRef& expr);
// An "ir.TupleType" without fields: the type of a call without a result, as
// a host may write it instead of the void primitive.
bool is_empty_tuple_type(const tvm_ffi::ObjectRef& type);
// "" for a string literal and for a call without a result (void primitive
// or empty tuple type), "handle" for a pointer, the data type text of a
// primitive, the printed element type of a buffer variable; NotCovered
// "dtype_of on a value without a type" / "... an expression with an opaque
// type" otherwise.
Result<std::string> dtype_of(const tvm_ffi::ObjectRef& object);
// The data type of an expression (other than a string literal) whose type is
// exactly an "ir.PrimType", read in place: the case in which dtype_of gives
// dtype_text of it. None for any other object.
std::optional<tvm_ffi::DataType> prim_expr_dtype(const tvm_ffi::ObjectRef& object);
// The same of a handle known to be an expression, without the kind test.
std::optional<tvm_ffi::DataType> prim_expr_dtype(const tvm::ir::Expr& expr);
// dtype_of as a view: of the process-wide text of a common scalar dtype, or
// of `scratch`, which then holds the text.
Result<std::string_view> dtype_view(const tvm_ffi::ObjectRef& object, std::string& scratch);

std::optional<tvm::ir::Var> as_var(const tvm_ffi::ObjectRef& object);
// A variable whose `ty` is exactly a "vura.BufferType".
std::optional<tvm::vura::BufferVar> as_buffer(const tvm_ffi::ObjectRef& object);
std::string buffer_name(const tvm::vura::BufferVar& buffer);
std::string buffer_dtype(const tvm::vura::BufferVar& buffer);
std::string buffer_scope(const tvm::vura::BufferVar& buffer);
// The same object as a plain handle: its identity key.
tvm_ffi::ObjectRef buffer_ref(const tvm::vura::BufferVar& buffer);
tvm_ffi::ObjectRef oref(const tvm_ffi::ObjectRef& handle);
// Identity, never structural equality.
bool same(const tvm_ffi::ObjectRef& a, const tvm_ffi::ObjectRef& b) noexcept;
// An expression whose `ty` is exactly an "ir.PrimType"; otherwise a Host
// failure with the conversion TypeError to "TypedExpr<ir.PrimType>".
Result<tvm::ir::PrimExpr> prim(const tvm_ffi::ObjectRef& object);

// Whether `value` is of `kind` (or of a kind derived from it).
inline bool is_of(tvm_ffi::AnyView value, tvm::ir::Kind kind) {
  return tvm::ir::is_kind(value.type_index(), kind);
}
// The same of an object reference; false for a null one.
inline bool is_object_of(const tvm_ffi::ObjectRef& object, tvm::ir::Kind kind) {
  return object && tvm::ir::is_kind(object.type_index(), kind);
}

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_BASE_UTIL_H_
