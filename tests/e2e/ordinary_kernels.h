// Kernels and modules of the kind a host's schedules produce, at any size:
// unrolled element-wise code over one loop-invariant index object, unrolled
// warp tiles, arrays of many small kernels, a large module beside a small
// private helper, nests of unrolled loops. Each is linear work for the
// library, however large, so the tests and the scaling benchmark use them
// to check that no allowance refuses them.
#ifndef TALVEX_TESTS_E2E_ORDINARY_KERNELS_H_
#define TALVEX_TESTS_E2E_ORDINARY_KERNELS_H_

#include <cstdint>

#include "tvm_ffi_rt/host.h"

namespace e2e::ordinary_kernels {

using ffi_host::Any;

// An "ir.IRModule" of `kernels` kernels "k0", "k1", ..., each 128 threads
// along threadIdx.x of `stores` stores O[tx + k] = I[tx + k] + 1 (k = 0, 1,
// ...), and the private helper(x) = { x + 1 }, which "k0" calls once at its
// end when `called`.
Any ModuleWithHelper(int64_t kernels, int64_t stores, bool called);

// `kernels` kernels of one fully unrolled 64 x 64 x 64 warp tile: 128 warp
// gemm calls m16n8k16 (or the first `multiplies` of them), each on its own
// accumulator tile D_m_n (float32 16 x 8) and the operand tiles A_m_k
// (float16 16 x 16) and B_k_n (float16 16 x 8), in fragment layouts.
Any UnrolledWarpTiles(int64_t kernels, int64_t multiplies = 128);
// `kernels` kernels of four warp gemms over a 64 x 8 float32 accumulator.
Any GemmKernels(int64_t kernels);
// `kernels` kernels of one candidate-indexed wait over a local buffer of
// 1,024 uint32 words.
Any WaitKernels(int64_t kernels);

// The loop-invariant index base = bx * 128 + tx + 1 + 2 + ... of `nodes`
// arithmetic nodes (over blockIdx.x and threadIdx.x; the variables and
// literals aside), one object wherever used.
struct SharedBase {
  Any bx, tx, base;
};
SharedBase MakeBase(int64_t nodes);
// One kernel of `stores` stores O[base + k] = I[base + k] * 3 + 1 over one
// shared `base_nodes`-node base, as unrolling leaves a loop-invariant index.
Any SharedBaseStores(int64_t stores, int64_t base_nodes);
// `kernels` kernels of `stores` such stores each, each its own base.
Any SharedBaseKernels(int64_t kernels, int64_t stores, int64_t base_nodes);
// One kernel of `stores` stores O[k] = I[index] + k that share one index
// object of `index_nodes` arithmetic nodes.
Any SharedIndexStores(int64_t stores, int64_t index_nodes);
// One kernel whose body is a sequence of `count` references to one store.
Any RepeatedStore(int64_t count);

// A loop of `extent` trips over `var` from 0, marked to be unrolled.
Any UnrolledFor(const Any& var, int64_t extent, Any body);

// One kernel of three nested loops of 16 trips marked unrolled around
// `stores` stores O[base + 256 i + 16 j + l + 4096 s] = I[...] * s + 1 (the
// offset one object in each trip, each index its own), over one shared
// `base_nodes`-node base; `nests` such nests one after another. As a host
// pipeline runs it: through unroll_loop, then the front end. With `trips`,
// loops of that many trips (the offsets as at 16).
Any UnrolledNests(int64_t nests, int64_t stores, int64_t base_nodes, int64_t trips = 16);

// One kernel of `stores` stores, store s: O[s] = the sum over j < `terms`
// of I[base + j] * I[base + j + 1], over one shared 16-node base.
Any DotProducts(int64_t stores, int64_t terms);

// One kernel of `depth` levels of
//   for i_k in 0..1 { while n > k { if tx > k % 64 { for j_k in 0..1 { next } } break } }
// around a candidate-indexed wait on a 1-element buffer and a tcgen05.cp.
Any LoopNest(int64_t depth);

// A tensor-memory kernel of one tcgen05.ld from the buffer "TN" whose
// column extent (or, with `in_offset`, whose element offset) is e_depth,
// e_0 = 4 and e_k = e_{k-1} // e_{k-1}: depth + 1 distinct nodes that the
// host prints as 2^depth.
Any BufferFieldChain(int64_t depth, bool in_offset);
// `kernels` kernels "k0", "k1", ... of one body object, A[0] = 1, over the
// parameter A, a global buffer whose element offset is e: `floormods`
// levels e_k = floormod(e_{k-1}, e_{k-1}) over `subs` levels
// e_k = e_{k-1} - e_{k-1} over 4 (subs + floormods + 1 distinct nodes that
// the host prints as 2^(subs + floormods)).
Any KernelsSharingAnOffsetChain(int64_t kernels, int64_t subs, int64_t floormods);

// ---- kernels as a host's pipeline hands them to the passes -----------------
// Each is one function on 128 threads of a kind a pass has ordinary work
// in, the work linear in the function's size as a tree (a shared node once
// per path; in WhileAssertNest, DoublingCondition, SelfModChain and
// LoopsInsideBranches that tree is sharing compounded level by level).

// `kernel` (a function, or the first function of an array) with the
// attribute "target": CUDA (sm_70) with an LLVM host, beside its others.
Any ForCuda(const Any& kernel);

// One kernel of `stores` stores O[k] = v of one value v = I[index] + 1 over
// one shared index of `index_nodes` nodes (MakeBase): four objects a store.
Any SharedValueStores(int64_t stores, int64_t index_nodes);
// One kernel of `stores` stores O[(base + k) % 16] = I[(base + k) % 16] * 3
// + 1 over one shared `base_nodes`-node base (MakeBase), each index its own.
Any SharedBaseModStores(int64_t stores, int64_t base_nodes);
// B[0] = let x_1 = x_0 + V in let x_2 = x_1 + V in ... x_lets, x_0 = tx,
// V one object tx + 1 + 2 + ... of `value_nodes` additions (int32).
Any NestedLets(int64_t lets, int64_t value_nodes);
// s_levels, s_0 = A[0] = A[1] + 1, s_k = SeqStmt[while (c) { s_{k-1}; break },
// assert(c), s_{k-1}]: one condition c = tx + 1 + 2 + ... < 1000000 of
// `condition_nodes` nodes under every level, s_0 met along 2^levels paths.
Any WhileAssertNest(int64_t levels, int64_t condition_nodes);
// if (e_levels < 5) A[0] = 1, e_0 = A[1], e_k = e_{k-1} + e_{k-1} (int32 A):
// levels + 1 distinct sums, 2^levels paths.
Any DoublingCondition(int64_t levels);
// A[f_depth % 16] = 1, f_0 = n, f_k = f_{k-1} % f_{k-1} (floor modulo;
// with `floor_div`, every % a floor division //).
Any SelfModChain(int64_t depth, bool floor_div);
// for i in [0, 16): A[i] = e_levels, e_0 = B[i], e_k = select(i < n,
// e_{k-1}, B[i]): each level its own nodes, nothing shared but the leaves.
Any SelectChain(int64_t levels);
// b_branches, b_0 = `serial` serial loops of 2 trips around `unrolled`
// loops of 2 marked unrolled around `serial` more serial loops of 2 around
// A[0] = A[1] + 1, b_k = if (tx < 100 + k) b_{k-1} else b_{k-1} (both arms
// one statement): the loop nest met along 2^branches paths.
Any LoopsInsideBranches(int64_t serial, int64_t unrolled, int64_t branches);

}  // namespace e2e::ordinary_kernels

#endif  // TALVEX_TESTS_E2E_ORDINARY_KERNELS_H_
