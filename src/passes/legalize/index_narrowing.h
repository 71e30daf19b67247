// The index-narrowing passes, both registered as "vura.NarrowDataType":
// ForceNarrowIndexToInt32 brings every int64 index computation, integer
// scalar parameter and buffer shape down to int32; NarrowDataType narrows
// loop, thread and reduction variables, literals and casts to `target_bits`
// wherever the host's analyzer proves that their values fit.
#ifndef TALVEX_PASSES_LEGALIZE_INDEX_NARROWING_H_
#define TALVEX_PASSES_LEGALIZE_INDEX_NARROWING_H_

#include <cstdint>

#include "tvm/transform/pass.h"
#include "tvm/vura/prim_func.h"

namespace passes::legalize {

// Always a new function. A buffer parameter of a signed integer element
// type wider than 32 bits is the TypeError "buffer parameter NAME has dtype
// DTYPE; ForceNarrowIndexToInt32 only narrows indices".
tvm::vura::stmt::PrimFunc force_narrow_index_to_int32_prim_func(tvm::vura::stmt::PrimFunc func);
tvm::transform::Pass force_narrow_index_to_int32();

// Always a new function with the same parameters. `target_bits` outside
// 1..64 is the ValueError "target_bits must be between 1 and 64, got N".
tvm::vura::stmt::PrimFunc narrow_data_type_prim_func(tvm::vura::stmt::PrimFunc func,
                                                     int64_t target_bits);
tvm::transform::Pass narrow_data_type(int64_t target_bits);

}  // namespace passes::legalize

#endif  // TALVEX_PASSES_LEGALIZE_INDEX_NARROWING_H_
