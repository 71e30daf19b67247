// Kernels around one tile primitive call, built in test-host IR for the
// end-to-end tests of tile-form analysis and tile emission: buffers with
// optional layouts, regions, tile layouts of shard iterators and the call.
#ifndef TALVEX_TESTS_E2E_TILE_KERNELS_H_
#define TALVEX_TESTS_E2E_TILE_KERNELS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tvm_ffi_rt/host.h"

namespace e2e::tile_kernels {

using ffi_host::Any;

// Execution scope kinds of "vura.ExecScope".
constexpr int64_t kWarpgroup = 4, kWarp = 5, kThread = 6;

Any Int(int64_t v);  // an int32 literal
// A buffer of int32 extents in `scope`, with an optional layout.
Any Buf(std::string_view name, std::string_view dtype, std::vector<int64_t> shape, std::string_view scope,
        Any layout = Any());
// A tensor-memory buffer laid out by `layout`, at the static column
// `address` when given.
Any TmemBuf(std::string_view name, std::string_view dtype, std::vector<int64_t> shape, Any layout,
            std::optional<int64_t> address);
// The region of `buffer` from `mins` (0 on every axis when empty).
Any Region(const Any& buffer, std::vector<int64_t> extents, std::vector<Any> mins = {});
// A layout over "laneid": `extent` shards, `replicas` replicas (none for 0).
Any Lanes(int64_t extent, int64_t replicas);
// A tile layout of shard iterators (extent, stride, axis), outermost first,
// of replica iterators and of an offset per axis.
struct IterRow {
  int64_t extent;
  int64_t stride;
  const char* axis;
};
Any Layout(std::vector<IterRow> rows, std::vector<IterRow> replicas = {},
           std::vector<std::pair<const char*, int64_t>> offset = {});
// A shared buffer of `rows` x `cols`, one bare swizzle atom a row: elements
// of 2^(7 - per_element) bits, the atom's code from the row's bytes (32: 1,
// 64: 2, 128: 3).
Any SwizzledRows(std::string_view name, std::string_view dtype, int64_t rows, int64_t cols, int64_t per_element);
Any TileCall(std::string_view op, std::vector<Any> args, int64_t scope = kWarp,
             std::vector<std::pair<Any, Any>> config = {}, Any dispatch = Any());
// A kernel of the global buffers `params` that allocates `locals` and then
// runs `calls`.
Any TileKernel(std::vector<Any> params, std::vector<Any> locals, std::vector<Any> calls);
// The statements that bring `locals` into scope: tensor-memory buffers
// declared over one backing, the others allocated.
std::vector<Any> LocalDeclarations(const std::vector<Any>& locals);
// `body` run by `threads` threads along threadIdx.x, the variable `tid`.
Any ThreadLaunch(const Any& tid, int64_t threads, std::vector<Any> body);

// Constructs whose compile-time work grows with a number they declare, as
// the parameters, locals and statements of one kernel, so that several
// kinds can share a kernel (each kind's buffers have names of their own).
struct KernelParts {
  std::vector<Any> params, locals, body;
};
// One kernel of every part's parameters, locals and statements, in order.
Any KernelOf(const std::vector<KernelParts>& parts);
// `count` waits on the pointer "p", wait i on local buffer i % `buffers`
// ("d", "d1", "d2", ...; `buffers` 0: each its own) of `elements` `dtype`
// elements, waiting for the element past the end to change while the
// predicate reads element 0: the predicate indexes the buffer by the
// candidate word.
KernelParts CandidateIndexedWaits(int64_t elements, int count = 1, int buffers = 0, std::string_view dtype = "uint32");
// `count` tcgen05.ld of `extents` from the [128, `columns`] tensor-memory
// buffer "TN" into registers "RC" numbered down the rows: not one of the
// fixed patterns symbolically, so analysis compares the layouts element by
// element (and refuses them). `suffix` ends the buffers' names.
KernelParts TmemLoads(std::vector<int64_t> extents, int64_t columns, int count = 1, std::string_view suffix = "");
// `count` warp mma.sync over the M x 8 accumulator "D" (operands "A", "B",
// "C"), each 16-row instruction tile four registers on from the one before:
// valid element by element. K is `kstep` (16: m16n8k16 fragments; 8: A and
// B of m16n8k8), A and B of `dtype`; `suffix` ends the buffers' names.
KernelParts WarpGemms(int64_t m, int count = 1, int64_t kstep = 16, std::string_view dtype = "float16",
                      std::string_view suffix = "");
// A weight-stationary gemm_async of N x K over float16 A and B: the
// accumulator C [2, 64, N / 2] and A [2, 64, K] in tensor memory, each half
// 64 lanes below the first, from the column `column` on (each column gives
// layouts of their own), and B [N, K] in shared memory, one swizzle atom a
// row. `suffix` ends the buffers' names.
KernelParts WsGemm(int64_t n, int64_t k, int64_t column, std::string_view suffix = "");
// A block-scaled gemm_async of M = K = 128 and N (a multiple of 32) over
// float8_e4m3fn A and B in shared memory, with float8_e8m0fnu scale factors
// SFA [128, 4] and SFB [N, 4] in tensor memory: byte (row, k) at lane row %
// 32, column 4 * (row / 32) + k from the column `columns` gives each (a
// multiple of 4), of buffers `widths` bytes wide (each at least 4): each
// pair gives layouts of their own.
KernelParts BlockScaledGemm(int64_t n, std::pair<int64_t, int64_t> columns,
                            std::pair<int64_t, int64_t> widths = {4, 4}, std::string_view suffix = "");
// `count` tcgen05.cp from shared "S8" into the tensor-memory tile "T" at
// column `column`, replicated `replicas` times onto the same lanes (stride
// 0), which the lane span the memory plan checks does not see.
KernelParts ReplicatedCopies(int64_t replicas, int count = 1, int64_t column = 0);

// Compiles one kernel through the compile export: the generated module, or
// "failure: ..." (an emission failure payload), "unsupported: ..." (the
// manifest's reasons), "error: ..." (the export's error) or "no source".
std::string CompileKernel(const Any& kernel, bool analysis_capable = false);

// How many times `needle` occurs in `text`, overlapping occurrences included.
size_t Occurrences(std::string_view text, std::string_view needle);

}  // namespace e2e::tile_kernels

#endif  // TALVEX_TESTS_E2E_TILE_KERNELS_H_
