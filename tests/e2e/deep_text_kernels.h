// Kernels whose generated text would nest deeper than rustc builds, written
// as one store, one condition, one sequence, one wait or one copy: the
// library writes them as named steps or goes on in nested helpers (nests
// of statements are nest_kernels.h's). Every kernel runs 128 threads along
// threadIdx.x over the global buffer "O" of 16 elements and the scalar "n"
// of its dtype, but where it says otherwise.
#ifndef TALVEX_TESTS_E2E_DEEP_TEXT_KERNELS_H_
#define TALVEX_TESTS_E2E_DEEP_TEXT_KERNELS_H_

#include <cstdint>
#include <string_view>

#include "tvm_ffi_rt/host.h"

namespace e2e::deep_text_kernels {

// O[0] = n + 1 + 2 + ... + `terms`, nested on the left, in `dtype` ("int32"
// or a float dtype): one lane-uniform chain.
ffi_host::Any UniformChain(int64_t terms, std::string_view dtype = "int32");
// One kernel of lane-uniform chains `depth` operations long, each stored
// into a buffer "O_<dtype>" over a scalar "n_<dtype>": every arithmetic and
// bitwise operator on int32, int64 and uint32 (each with a literal that
// divides and shifts safely), every float operator on float32 and float16,
// casts between int32 and int64 in turn, and negations and equalities of
// a lane-uniform condition guarding a store.
ffi_host::Any OperatorChains(int64_t depth);
// if !!...!(threadIdx.x > 3) { O[0] = 1 }, `nots` negations of a lane set.
ffi_host::Any MaskNegations(int64_t nots);
// Operands evaluated only on the lanes that take them, each inside the one
// before: O[0] = c_0 ? 0 : (c_1 ? 1 : ...) of `depth` selects, c_k = n > k
// (lane-uniform) or threadIdx.x > k % 64 (varying), or the same of
// if_then_else calls (varying); or if c_0 && (c_1 && ...) { O[0] = 1 } of
// `depth` varying conditions, or the same of Ors.
enum class Lazy { kUniformSelects, kVaryingSelects, kIfThenElses, kAnds, kOrs };
ffi_host::Any LazyChain(Lazy kind, int64_t depth);
// for i in 0..2 { if threadIdx.x > k % 64 { break } for k < `items`;
// O[0] = 1 } as the launch's whole body: every statement after one that may
// leave the loop runs while lanes remain, one guard deeper for each.
ffi_host::Any GuardedSequence(int64_t items);
// A wait on the word a pointer select chain picks:
// select(c_0, p, select(c_1, q, ...)) of `depth` selects over two uint32
// pointers, c_k lane-uniform (n > k) or varying (threadIdx.x > k % 64),
// into the local word "R".
ffi_host::Any PointerSelectWait(int64_t depth, bool varying);
// A warp's cp.async copy SH[0:32] <- GH[m : m + 32] (float16 buffers of 64
// elements) whose offset m is lowered at the lane that maps each element:
// a chain of `depth` selects, or one select over an And or an Or chain of
// `depth` conditions, each condition n > k or, `varying`, threadIdx.x > k.
enum class LaneChain { kSelects, kAnds, kOrs };
ffi_host::Any LaneCopyOffset(int64_t depth, LaneChain chain, bool varying = false);
// A wait on the uint32 pointer "p" whose predicate compares the candidate
// word with a lane-uniform chain of `depth` subtractions from n (uint32),
// or of a mix of subtractions, additions, maxima and selects.
ffi_host::Any WaitPredicateChain(int64_t depth, bool mixed);

}  // namespace e2e::deep_text_kernels

#endif  // TALVEX_TESTS_E2E_DEEP_TEXT_KERNELS_H_
