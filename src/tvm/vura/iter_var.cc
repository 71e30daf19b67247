/*
 * Reads and creates iteration variables without relying on their memory layout. The accessors go
 * through field_of, which looks a field up by name and leaves the conversion to each accessor.
 * Creation validates the domain and variable first, then hands all the parts to the host
 * constructor.
 */
#include "tvm/vura/iter_var.h"

#include <limits>
#include <string>

#include "ffi/error.h"
#include "ffi/function.h"
#include "tvm/ir/host_call.h"
#include "tvm/ir/reflection.h"
#include "tvm/prim/semantic.h"

namespace tvm::vura {
namespace {

// The const_cast only satisfies borrow, which takes a mutable header pointer; the field is just
// read. The header must be the one of a live host object, not of a copied struct.
tvm_ffi::Any field_of(const IterVarObj& iter_var, std::string_view name) {
  auto* header = const_cast<TVMFFIObject*>(&iter_var.header);
  return ir::read_reflected_field(tvm_ffi::ObjectRef::borrow(header), name);
}

}  // namespace

IterVarType IterVarType::try_from(int64_t value) {
  // Both ends of the int32 range are accepted: 2147483647 passes and 2147483648 throws, so the
  // cast below never changes the value.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw tvm_ffi::Error("ValueError",
                         "IterVarType value " + std::to_string(value) + " does not fit i32");
  }
  return IterVarType{static_cast<int32_t>(value)};
}

std::optional<ir::Range> IterVarObj::dom() const {
  return field_of(*this, "dom").as<std::optional<ir::Range>>();
}

ir::PrimVar IterVarObj::var() const { return field_of(*this, "var").as<ir::PrimVar>(); }

// The field is read as a 64-bit integer and narrowed with a range check, so an oversized code
// throws instead of being truncated.
IterVarType IterVarObj::iter_type() const {
  return IterVarType::try_from(field_of(*this, "iter_type").as<int64_t>());
}

tvm_ffi::String IterVarObj::thread_tag() const {
  return field_of(*this, "thread_tag").as<tvm_ffi::String>();
}

std::optional<ir::Span> IterVarObj::span() const {
  return field_of(*this, "span").as<std::optional<ir::Span>>();
}

void validate_iter_var(const std::optional<ir::Range>& dom, const ir::Var& var) {
  const ir::Type& var_type = var->ty;
  if (var_type.type_index() != ir::PrimTypeObj::type_index()) {
    throw tvm_ffi::Error("TypeError", "IterVar variable must have a primitive type");
  }
  // Without a domain any primitive variable type is accepted, because the integer rules below
  // exist only to match it to an extent.
  if (!dom) return;
  tvm_ffi::DataType extent =
      prim::semantic::primitive_type((*dom)->extent, "IterVar domain extent")->dtype;
  if (extent.code() != kDLInt) {
    throw tvm_ffi::Error("TypeError", "IterVar domain extent must have a signed integer type");
  }
  tvm_ffi::DataType variable = static_cast<const ir::PrimTypeObj*>(var_type.get())->dtype;
  // Bits and lanes must agree exactly, with no widening: an int32 variable with an int64 extent is
  // rejected.
  if (variable.code() != kDLInt || variable.bits() != extent.bits() ||
      variable.lanes() != extent.lanes()) {
    throw tvm_ffi::Error("TypeError", "IterVar domain extent type must match its variable type");
  }
}

IterVar IterVar::with_metadata(std::optional<ir::Range> dom, ir::Var var, IterVarType kind,
                               std::string_view thread_tag, const ir::OptionalRef<ir::Span>& span) {
  // Comes first so that invalid input raises these errors before the host is called; it also
  // establishes the primitive type that the PrimVar conversion below needs.
  validate_iter_var(dom, var);
  ir::PrimVar checked_var = tvm_ffi::AnyView(var).as<ir::PrimVar>();
  static tvm_ffi::GlobalFunction make_iter_var("vura.IterVar");
  // A missing domain is sent to the host as a null object reference.
  tvm_ffi::ObjectRef domain = dom ? tvm_ffi::ObjectRef(*std::move(dom)) : tvm_ffi::ObjectRef();
  return ir::call_host<IterVar>(make_iter_var, domain, checked_var, int64_t{kind.code},
                                tvm_ffi::String(thread_tag), span.ref());
}

}  // namespace tvm::vura
