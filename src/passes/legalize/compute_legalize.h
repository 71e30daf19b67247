// "vura.BF16ComputeLegalize" and "vura.FP8ComputeLegalize": bfloat16 or
// float8 arithmetic carried out in a wider float type.
#ifndef TALVEX_PASSES_LEGALIZE_COMPUTE_LEGALIZE_H_
#define TALVEX_PASSES_LEGALIZE_COMPUTE_LEGALIZE_H_

#include "passes/legalize/low_precision.h"
#include "ffi/string.h"
#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::legalize {

// The function with the family's arithmetic computed in `promote_type`
// (a new function around the new body), or `func` itself when its target
// supports the family natively.
tvm::vura::stmt::PrimFunc compute_legalize_prim_func(tvm::vura::stmt::PrimFunc func,
                                                     LowPrecision family,
                                                     tvm::ir::PrimType promote_type);
// bfloat16 promoted to float32.
tvm::vura::stmt::PrimFunc bf16_compute_legalize(tvm::vura::stmt::PrimFunc func);
// float8 promoted to the type `promote_dtype` names (any dtype that parses;
// one without a float format is refused where a promoted value is built).
tvm::vura::stmt::PrimFunc fp8_compute_legalize(tvm::vura::stmt::PrimFunc func,
                                               tvm_ffi::String promote_dtype);
tvm::transform::Pass bf16_compute_legalize_pass();
// The text is parsed at each run of the pass.
tvm::transform::Pass fp8_compute_legalize_pass(tvm_ffi::String promote_dtype);

}  // namespace passes::legalize

#endif  // TALVEX_PASSES_LEGALIZE_COMPUTE_LEGALIZE_H_
