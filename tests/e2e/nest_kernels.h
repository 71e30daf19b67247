// Kernels of one control-flow shape repeated `depth` times, nested or one
// after another, around a leaf that waits, stores in a kernel that suspends
// elsewhere, or stores in a kernel that never suspends: for the tests and
// the benchmark of how compilation grows with nesting depth.
//
// Every kernel runs 128 threads along threadIdx.x over a global float32
// buffer "A" of 16 elements and an int32 scalar "n"; kernels that wait also
// take the global uint32 pointer "p" and allocate the one-element local
// buffer "d" first. Level k of a nest (0 outermost) is:
//   kFor            for i_k in 0..1 { next }
//   kWhileBreak     while n > k { next; break }
//   kUniformIf      if n > k { next } else { A[k % 16] = k }
//   kVaryingIf      if threadIdx.x > k % 64 { next } else { A[k % 16] = k }
//   kSeqAroundNext  A[k % 16] = k; for i_k in 0..2 { next }; A[(k + 1) % 16] = k
//   kMix            the five shapes above in turn (k % 5)
// The leaf is the candidate-indexed wait of tile_kernels'
// CandidateIndexedWaits(1), or A[0] = 1.0 (after one such wait at the top of
// the body for kStoreInSuspendingKernel), or a CTA barrier and a wait on
// the mbarrier the uint64 pointer "bar" (a parameter of its own) points at
// (kSyncs, which kLeaves leaves out). A sequence is `depth` levels one after
// another, each around a leaf of its own instead of the next level.
#ifndef TALVEX_TESTS_E2E_NEST_KERNELS_H_
#define TALVEX_TESTS_E2E_NEST_KERNELS_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "tvm_ffi_rt/host.h"

namespace e2e::nest_kernels {

enum class Shape { kFor, kWhileBreak, kUniformIf, kVaryingIf, kSeqAroundNext, kMix };
enum class Leaf { kWait, kStoreInSuspendingKernel, kStoreNeverSuspends, kSyncs };
enum class Arrangement { kNested, kSequence };

inline constexpr Shape kShapes[] = {Shape::kFor,       Shape::kWhileBreak,     Shape::kUniformIf,
                                    Shape::kVaryingIf, Shape::kSeqAroundNext, Shape::kMix};
inline constexpr Leaf kLeaves[] = {Leaf::kWait, Leaf::kStoreInSuspendingKernel, Leaf::kStoreNeverSuspends};
inline constexpr Arrangement kArrangements[] = {Arrangement::kNested, Arrangement::kSequence};

// Lower-case names, usable in benchmark names and command-line flags.
std::string_view NameOf(Shape shape);
std::string_view NameOf(Leaf leaf);
std::string_view NameOf(Arrangement arrangement);

// The "vura.PrimFunc" of `depth` (>= 1) levels of `shape`. `leaves`, when
// given, receives the innermost statement of every level in order (one for
// a nest, `depth` for a sequence), the very objects the kernel holds.
ffi_host::Any NestKernel(Shape shape, Leaf leaf, Arrangement arrangement, int64_t depth,
                         std::vector<ffi_host::Any>* leaves = nullptr);

}  // namespace e2e::nest_kernels

#endif  // TALVEX_TESTS_E2E_NEST_KERNELS_H_
