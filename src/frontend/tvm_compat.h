// Reading the host's integer literal values, which may be big integers, with
// the front end's contract: every literal it reads fits a signed 64-bit
// integer.
#ifndef TALVEX_FRONTEND_TVM_COMPAT_H_
#define TALVEX_FRONTEND_TVM_COMPAT_H_

#include <cstdint>

#include "ffi/any.h"
#include "tvm/ir/literal.h"

namespace frontend::tvm_compat {

// The value of an "ir.IntImm" (an integer, a boolean, or a big integer whose
// content is two's-complement little-endian 64-bit words) as 128 bits.
// ValueErrors: "BigInt content is not a whole number of 64-bit words",
// "integer literal exceeds the frontend's 128-bit conversion range",
// "null BigInt content"; another kind of value is a conversion TypeError,
// and an object on a runtime that cannot read big integers a RuntimeError.
__int128 integer_value(tvm_ffi::AnyView value);

// ValueError "integer literal does not fit the frontend's signed 64-bit
// contract" outside the signed 64-bit range.
int64_t int_value(const tvm::ir::IntImm& literal);

}  // namespace frontend::tvm_compat

#endif  // TALVEX_FRONTEND_TVM_COMPAT_H_
