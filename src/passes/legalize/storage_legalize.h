// "vura.BF16StorageLegalize" and "vura.FP8StorageLegalize": bfloat16 or
// float8 data stored as unsigned integers of the same width.
#ifndef TALVEX_PASSES_LEGALIZE_STORAGE_LEGALIZE_H_
#define TALVEX_PASSES_LEGALIZE_STORAGE_LEGALIZE_H_

#include "passes/legalize/low_precision.h"
#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::legalize {

// The function with every buffer and pointer of the family's element types
// re-typed to unsigned integers; a new function even when nothing changed,
// `func` itself when its target supports the family natively. A buffer
// parameter is the ValueError "storage legalization must run after
// MakePackedAPI".
tvm::vura::stmt::PrimFunc storage_legalize_prim_func(tvm::vura::stmt::PrimFunc func,
                                                     LowPrecision family);
tvm::vura::stmt::PrimFunc bf16_storage_legalize(tvm::vura::stmt::PrimFunc func);
tvm::vura::stmt::PrimFunc fp8_storage_legalize(tvm::vura::stmt::PrimFunc func);
tvm::transform::Pass bf16_storage_legalize_pass();
tvm::transform::Pass fp8_storage_legalize_pass();

}  // namespace passes::legalize

#endif  // TALVEX_PASSES_LEGALIZE_STORAGE_LEGALIZE_H_
