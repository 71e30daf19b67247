// Nests whose levels hold enough stores to split at the default split
// thresholds deep inside them: `for` loops, `while` loops that break,
// lane-uniform and lane-varying ifs around a candidate-indexed wait or a
// tile-primitive call.
//
// A kernel runs 128 threads along threadIdx.x over the global float32
// buffer "A" of 64 elements, the int32 scalar "n" and the uint32 pointer
// "p" of the wait. Its body guards the nest with `if n > -1`: a root run
// that holds the wait cannot pass "p" by reference, so the guard becomes a
// by-value helper instead, inside which the nest's captures may split.
// Kernels around a tile call wait once before the guard: a kernel that
// never suspends is one synchronous root run, inside which nothing splits.
// Level k of a nest is a shape around
//   kStores stores; the same shape around kBesideStores stores; level k + 1;
//   kStores stores
// and the innermost level of a uniform nest also holds a uniform if of
// bindings alone: a binding never joins a run, so that if grows past the
// inner-if threshold without capturing anything inside it.
#ifndef TALVEX_TESTS_E2E_NESTED_SPLIT_KERNELS_H_
#define TALVEX_TESTS_E2E_NESTED_SPLIT_KERNELS_H_

#include <string_view>

#include "tvm_ffi_rt/host.h"

namespace e2e::nested_split_kernels {

enum class Shape { kFor, kWhileBreak, kUniformIf, kVaryingIf };
enum class Leaf { kWait, kTileCall };

struct ShapeRow {
  Shape shape;
  std::string_view name;
};
inline constexpr ShapeRow kShapes[] = {
    {Shape::kFor, "for"},
    {Shape::kWhileBreak, "while_break"},
    {Shape::kUniformIf, "uniform_if"},
    {Shape::kVaryingIf, "varying_if"},
};
inline constexpr Leaf kLeaves[] = {Leaf::kWait, Leaf::kTileCall};

// The "vura.PrimFunc" of a nest of `depth` levels of `shape` around `leaf`.
ffi_host::Any NestedSplitKernel(Shape shape, Leaf leaf, int depth);

}  // namespace e2e::nested_split_kernels

#endif  // TALVEX_TESTS_E2E_NESTED_SPLIT_KERNELS_H_
