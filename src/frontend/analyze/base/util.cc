/*
 * Answers questions about host IR objects: their types, dtype names, printed forms and identity.
 * Kind tests come before the unchecked downcasts, and a mismatch yields an empty optional, an
 * empty text or a Failure, depending on the function. Dtype lookups try a cheap in-place read
 * first and fall back to the general path, which may print through the host. Printing also depends
 * on a per-thread flag that a scope object sets and restores.
 */
#include "frontend/analyze/base/util.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "ffi/function.h"
#include "extra/occurrences.h"
#include "support/bounds.h"
#include "tvm/ir/expr.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/var.h"

namespace frontend::analyze {
namespace {

using tvm::ir::Kind;
using tvm::ir::is_kind;

// The primitive data type of an object known to be an expression, other
// than a string literal (an expression of its own kind only).
std::optional<tvm_ffi::DataType> expr_dtype_in_place(const tvm_ffi::ObjectRef& expr) {
  // The cast below is unchecked, so callers must have established that a non-null object is an
  // expression. The indices are compared for equality, so a type merely derived from PrimType
  // gives none.
  if (!expr || expr.type_index() == tvm::ir::type_index(Kind::StringImm)) return std::nullopt;
  const tvm::ir::Type& ty = reinterpret_cast<const tvm::ir::ExprObj*>(expr.get())->ty;
  if (!ty || ty.type_index() != tvm::ir::type_index(Kind::PrimType)) return std::nullopt;
  return reinterpret_cast<const tvm::ir::PrimTypeObj*>(ty.get())->dtype;
}

}  // namespace

const std::string* common_dtype_text(tvm_ffi::DataType dtype) {
  // The scalar integer and float dtypes of 8 to 64 bits, the ones lowering
  // asks about at every node.
  constexpr uint8_t kCodes = 3;  // int, uint, float
  constexpr uint8_t kWidths[] = {8, 16, 32, 64};
  // Vectors are turned away along with unusual codes and widths: int32 goes on to the kept text,
  // int32x4 and a 1-bit integer give null.
  if (dtype.lanes() != 1 || dtype.code() >= kCodes) return nullptr;
  if (std::find(std::begin(kWidths), std::end(kWidths), dtype.bits()) == std::end(kWidths)) return nullptr;
  return dtype.kept_str();
}

std::string dtype_text(tvm_ffi::DataType dtype) { return dtype.str(); }

std::string ffi_text(const tvm_ffi::String& text) { return text.str(); }

namespace {
// Per thread, so a bound opened on one thread does not affect printing on another.
thread_local bool print_bound = false;
}  // namespace

// The flag is or-ed with the outer one, so an inactive bound nested in an active one leaves
// counting on. Each bound restores the value it found, so bounds have to end in the reverse order
// of their creation.
PrintBound::PrintBound(bool active) noexcept : outer_(print_bound) { print_bound = print_bound || active; }
PrintBound::~PrintBound() { print_bound = outer_; }

Result<std::string> repr_text(const tvm_ffi::ObjectRef& object) {
  static tvm_ffi::GlobalFunction repr_print("ffi.ReprPrint");
  // The count is taken before the host is asked to print, because a small graph with shared nodes
  // can write out to a huge text: 30 levels that each use the next one twice already reach 2^30
  // paths. A null object skips the count.
  if (print_bound && object.defined()) {
    Result<uint64_t> written = catch_host([&] {
      tvm_ffi::extra::OccurrenceCount count(&tvm_ffi::extra::counted_occurrence_kind,
                                              &tvm_ffi::extra::leaf_occurrence_kind);
      tvm_ffi::extra::count_occurrences(count, tvm_ffi::AnyView(object));
      return count.occurrences;
    });
    if (!written.ok()) return std::move(written).failure();
    if (written.value() > support::bounds::kMaxPrinted) {
      // Given back as an ordinary successful text, so callers cannot tell it from a real printed
      // form by the result's status.
      return "<" + object.type_key() + " writing out " + std::to_string(written.value()) +
             " expressions and statements, too many to print>";
    }
  }
  return catch_host([&] { return repr_print(object).as<tvm_ffi::String>().str(); });
}

std::optional<tvm::ir::Type> expr_type(const tvm_ffi::ObjectRef& object) {
  if (!is_object_of(object, Kind::Expr)) return std::nullopt;
  return tvm::ir::Expr::unchecked(object)->ty;
}

std::optional<tvm_ffi::DataType> prim_dtype(const tvm_ffi::ObjectRef& type) {
  if (!is_object_of(type, Kind::PrimType)) return std::nullopt;
  return tvm::ir::PrimType::unchecked(type)->dtype;
}

bool is_empty_tuple_type(const tvm_ffi::ObjectRef& type) {
  // Compares the exact type index, so the unchecked downcast after it is reached only for a
  // non-null tuple type.
  return type && type.type_index() == tvm::ir::TupleTypeObj::type_index() &&
         tvm::ir::TupleType::unchecked(type)->fields.empty();
}

std::optional<tvm_ffi::DataType> prim_expr_dtype(const tvm::ir::Expr& expr) { return expr_dtype_in_place(expr); }

std::optional<tvm_ffi::DataType> prim_expr_dtype(const tvm_ffi::ObjectRef& object) {
  if (!object || !is_kind(object.type_index(), Kind::Expr)) return std::nullopt;
  return expr_dtype_in_place(object);
}

Result<std::string> dtype_of(const tvm_ffi::ObjectRef& object) {
  // Answered before any type is read, since prim_expr_dtype refuses string literals and the steps
  // below would go by the literal's type.
  if (is_object_of(object, Kind::StringImm)) return std::string();
  // The common case, read in place: an expression of a primitive type.
  if (std::optional<tvm_ffi::DataType> dtype = prim_expr_dtype(object)) return dtype_text(*dtype);
  std::optional<tvm::ir::Type> ty = expr_type(object);
  // Reached by a null object or one that is not an expression, since expr_type gives none for
  // those.
  if (!ty) return Failure::not_covered("dtype_of on a value without a type");
  if (is_kind(ty->type_index(), Kind::PointerType)) return std::string("handle");
  if (std::optional<tvm_ffi::DataType> dtype = prim_dtype(*ty)) return dtype_text(*dtype);
  if (is_kind(ty->type_index(), Kind::BufferType)) {
    // The element type is printed by the host, so this branch can fail or be slow where the
    // primitive ones just format a dtype.
    return repr_text(tvm::vura::BufferType::unchecked(*ty)->dtype);
  }
  // A host may type a call without a result as the empty tuple rather than
  // as the void primitive; both have the empty name.
  if (is_empty_tuple_type(*ty)) return std::string();
  return Failure::not_covered("dtype_of on an expression with an opaque type");
}

Result<std::string_view> dtype_view(const tvm_ffi::ObjectRef& object, std::string& scratch) {
  if (std::optional<tvm_ffi::DataType> dtype = prim_expr_dtype(object)) {
    // Common scalars return a view of the kept text and leave `scratch` untouched. Others, such as
    // int32x4, or a common dtype with no kept text, fall through to dtype_of.
    if (const std::string* common = common_dtype_text(*dtype)) return std::string_view(*common);
  }
  Result<std::string> text = dtype_of(object);
  if (!text.ok()) return std::move(text).failure();
  // The view returned below points into `scratch`, so it holds only while the caller keeps that
  // string alive and unchanged; a second call with the same scratch may overwrite it.
  scratch = std::move(text).value();
  return std::string_view(scratch);
}

std::optional<tvm::ir::Var> as_var(const tvm_ffi::ObjectRef& object) {
  if (!is_object_of(object, Kind::Var)) return std::nullopt;
  return tvm::ir::Var::unchecked(object);
}

std::optional<tvm::vura::BufferVar> as_buffer(const tvm_ffi::ObjectRef& object) {
  std::optional<tvm::ir::Var> var = as_var(object);
  // The variable test comes first because the type is read through the variable; only then is the
  // handle retyped without a further check.
  if (!var || !is_kind((*var)->ty.type_index(), Kind::BufferType)) return std::nullopt;
  return tvm::vura::BufferVar::unchecked(*var);
}

std::string buffer_name(const tvm::vura::BufferVar& buffer) { return buffer->name.str(); }

std::string buffer_dtype(const tvm::vura::BufferVar& buffer) {
  return dtype_text(buffer.ty_in_place().dtype->dtype);
}

std::string buffer_scope(const tvm::vura::BufferVar& buffer) {
  return buffer.ty_in_place().scope.str();
}

tvm_ffi::ObjectRef buffer_ref(const tvm::vura::BufferVar& buffer) { return buffer; }

tvm_ffi::ObjectRef oref(const tvm_ffi::ObjectRef& handle) { return handle; }

bool same(const tvm_ffi::ObjectRef& a, const tvm_ffi::ObjectRef& b) noexcept {
  return a.same_as(b);
}

Result<tvm::ir::PrimExpr> prim(const tvm_ffi::ObjectRef& object) {
  // The conversion reports a mismatch by throwing, which catch_host turns into a failed Result.
  return catch_host([&] { return tvm_ffi::convert<tvm::ir::PrimExpr>(tvm_ffi::AnyView(object)); });
}

std::string prim_dtype_text(const tvm_ffi::ObjectRef& expr) {
  std::optional<tvm::ir::Type> ty = expr_type(expr);
  // Unlike dtype_of this has no failure to report: a null object, a non-expression, a pointer and
  // a buffer variable all give the empty text, so a caller cannot tell them apart.
  if (!ty) return "";
  std::optional<tvm_ffi::DataType> dtype = prim_dtype(*ty);
  return dtype ? dtype_text(*dtype) : "";
}

}  // namespace frontend::analyze
