// The typing rules that only the vector constructors use: the vector type
// and canonical lanes expression of a lane count, and a ramp stride brought
// to the base's data type.
#ifndef TALVEX_TVM_PRIM_VECTOR_SEMANTIC_H_
#define TALVEX_TVM_PRIM_VECTOR_SEMANTIC_H_

#include <utility>

#include "ffi/dtype.h"
#include "tvm/ir/expr.h"
#include "tvm/ir/type.h"
#include "tvm/ir/typed.h"

namespace tvm::prim::semantic {

// The largest fixed lane count the signed 16-bit lanes field holds.
inline constexpr int64_t kMaxFixedLanes = 32767;

// The ValueError refusing a fixed vector of `count` lanes that the lanes
// field cannot hold.
[[noreturn]] void throw_lane_count_too_large(int64_t count);

// For a literal lane count n (2..32767): the element's code and bits with n
// lanes, and the int32 literal n. For vscale() times a literal factor f
// (2..32767, either operand order): lanes -f, and the product of the vscale
// call and the int32 literal f, call on the left. `lanes` is consumed.
std::pair<ir::PrimType, ir::PrimExpr> vector_type_and_lanes(tvm_ffi::DataType element,
                                                            ir::Expr lanes);

// A literal stride becomes a literal of `target`'s data type (through the
// host's "prim._cast" for unsigned values of 2^63 and more); any other stride
// a cast to `target` without span. Both arguments are consumed.
ir::PrimExpr cast_ramp_stride(ir::PrimType target, ir::Expr stride);

}  // namespace tvm::prim::semantic

#endif  // TALVEX_TVM_PRIM_VECTOR_SEMANTIC_H_
