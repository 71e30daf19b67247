// Kernels whose generated text would nest deeper than rustc builds, written
// as one store, one condition or one sequence: the library writes them as
// named steps or goes on in nested helpers (nests of statements are
// nest_kernels.h's). Every kernel runs 128 threads along threadIdx.x over
// the global buffer "O" of 16 elements and the scalar "n" of its dtype.
#ifndef TALVEX_TESTS_E2E_DEEP_TEXT_KERNELS_H_
#define TALVEX_TESTS_E2E_DEEP_TEXT_KERNELS_H_

#include <cstdint>
#include <string_view>

#include "tvm_ffi_rt/host.h"

namespace e2e::deep_text_kernels {

// O[0] = n + 1 + 2 + ... + `terms`, nested on the left, in `dtype` ("int32"
// or a float dtype): one lane-uniform chain.
ffi_host::Any UniformChain(int64_t terms, std::string_view dtype = "int32");
// if !!...!(threadIdx.x > 3) { O[0] = 1 }, `nots` negations of a lane set.
ffi_host::Any MaskNegations(int64_t nots);
// Operands evaluated only on the lanes that take them, each inside the one
// before: O[0] = c_0 ? 0 : (c_1 ? 1 : ...) of `depth` selects, c_k = n > k
// (lane-uniform) or threadIdx.x > k % 64 (varying); or
// if c_0 && (c_1 && ...) { O[0] = 1 } of `depth` varying conditions.
enum class Lazy { kUniformSelects, kVaryingSelects, kAnds };
ffi_host::Any LazyChain(Lazy kind, int64_t depth);
// for i in 0..2 { if threadIdx.x > k % 64 { break } for k < `items`;
// O[0] = 1 } as the launch's whole body: every statement after one that may
// leave the loop runs while lanes remain, one guard deeper for each.
ffi_host::Any GuardedSequence(int64_t items);

}  // namespace e2e::deep_text_kernels

#endif  // TALVEX_TESTS_E2E_DEEP_TEXT_KERNELS_H_
