// Iteration variables: a primitive variable with its domain, iteration kind
// and thread tag. Only the host allocates them ("vura.IterVar"), and the
// library reads them by reflected field name only.
#ifndef TALVEX_TVM_VURA_ITER_VAR_H_
#define TALVEX_TVM_VURA_ITER_VAR_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "ffi/string.h"
#include "tvm/ir/call.h"
#include "tvm/ir/typed.h"

namespace tvm::vura {

// A code of the host's iteration-type enumeration, passed on unchanged.
struct IterVarType {
  int32_t code;

  // The ValueError "IterVarType value V does not fit i32" outside 32 bits.
  static IterVarType try_from(int64_t value);
};

// The host's layout beyond the header is not the library's concern.
struct IterVarObj {
  TALVEX_IR_PAYLOAD(IterVar)
  TVMFFIObject header;

  // Reflected fields, each read through a getter found at each call.
  std::optional<ir::Range> dom() const;
  ir::PrimVar var() const;
  IterVarType iter_type() const;
  tvm_ffi::String thread_tag() const;
  std::optional<ir::Span> span() const;
};

class IterVar : public tvm_ffi::ObjectRef {
  TALVEX_IR_HANDLE(IterVar, tvm_ffi::ObjectRef)
  // Checked by validate_iter_var, then built by the host ("vura.IterVar").
  static IterVar with_metadata(std::optional<ir::Range> dom, ir::Var var, IterVarType kind,
                               std::string_view thread_tag, const ir::OptionalRef<ir::Span>& span);
};

// A variable of a primitive type, and a domain (when given) whose extent is
// a signed integer of the variable's bits and lanes.
void validate_iter_var(const std::optional<ir::Range>& dom, const ir::Var& var);

}  // namespace tvm::vura

#endif  // TALVEX_TVM_VURA_ITER_VAR_H_
