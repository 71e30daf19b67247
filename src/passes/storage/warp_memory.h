// The parts of warp-memory lowering: the mutator that finds warp
// allocations, the geometry of each warp buffer (the threadIdx.x variable,
// its extent and the coefficient of the variable in the store indices), the
// mutator that rewrites the buffers' accesses, and the update of the
// storage scopes that variable types carry.
//
//   lower_warp_memory.cc  the entry, variable bounds, allocations
//   warp_access.cc        warp geometry, index splitting, accesses
//   pointer_scope.cc      storage scopes of re-scoped variables
#ifndef TALVEX_PASSES_STORAGE_WARP_MEMORY_H_
#define TALVEX_PASSES_STORAGE_WARP_MEMORY_H_

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "passes/defaults/identity_map.h"
#include "passes/frame/mutator.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/call.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::storage {

namespace ir = tvm::ir;
namespace vura = tvm::vura;

// Variables re-scoped by the pass, with their new storage scope.
using ScopeUpdates = defaults::IdentityMap<tvm_ffi::String>;

// What the threadIdx.x launches of a run of statements decide, read in
// walk order: the first launch (its variable and extent, or the error it
// raises) and the first later launch that contradicts it.
struct WarpLaunches {
  struct Launch {
    std::optional<ir::PrimVar> var;  // none: not a threadIdx.x launch
    int32_t width = 0;
    std::optional<tvm_ffi::Error> error;
  };
  std::optional<Launch> first;
  std::optional<tvm_ffi::Error> contradiction;

  // The launches in `stmt`.
  static WarpLaunches of(const vura::Stmt& stmt, int32_t warp_size);
  // The launches of this run followed by those of `after`.
  WarpLaunches then(const WarpLaunches& after) const;
  // The scope's threadIdx.x variable and its extent, the width of the
  // lanes sharing a buffer; the error they raise.
  std::pair<ir::PrimVar, int32_t> width() const;
};

// A store or call that fills a warp buffer, with the position in the
// scope of the statement holding it.
struct WarpFill {
  uint64_t position;
  tvm_ffi::ObjectRef node;
};
using WarpFills = defaults::IdentityMap<std::vector<WarpFill>>;
// Appends the fills in `stmt` of the buffers `fills` holds (each distinct
// node once, in walk order).
void collect_warp_fills(const vura::Stmt& stmt, uint64_t position, WarpFills& fills);
// The coefficient of `thread_var` in the indices of a buffer's fills after
// `position`: each lane owns that many consecutive elements of a group.
int64_t warp_coefficient(const std::vector<WarpFill>& fills, uint64_t position,
                         const ir::PrimVar& thread_var,
                         const tvm::analysis::Analyzer& analyzer);

// The geometry of one lowered warp buffer: its local replacement and how
// its elements map to lanes. In every block of coefficient·width elements,
// lane l owns the `coefficient` elements from l·coefficient.
struct WarpGeometry {
  vura::BufferVar local;
  ir::PrimVar thread_var;
  int64_t coefficient;
  int64_t group_count;
  int32_t width;
};

// A warp call's buffer arguments: each position holds a buffer, the next
// one the element offset into it.
struct WarpCallRow {
  ir::Op op;
  std::vector<int64_t> buffer_positions;
};

// The rewrite of the accesses of the warp buffers lowered so far: a
// statement after warp allocations is rewritten for every buffer allocated
// before it. A shared node is rewritten once per set of buffers.
struct WarpAccessRewriter : frame::Mutator {
  WarpAccessRewriter(tvm::analysis::Analyzer analyzer, int32_t warp_size);
  static const frame::MutatorType kType;

  std::vector<WarpCallRow> call_table;
  tvm::analysis::Analyzer analyzer;
  defaults::IdentityMap<WarpGeometry> buffers;  // by warp buffer
  uint64_t buffer_count = 0;
  int32_t warp_size;
  ir::Op buffer_data_op;
  // The version of the type's memo: the buffers added so far.
  uint64_t state_version() const noexcept { return buffer_count; }

  void add(const vura::BufferVar& buffer, WarpGeometry geometry);

  ir::Expr mutate_call(ir::Call call, uint32_t kind);
  ir::Expr mutate_variable(ir::Var var);
  vura::Stmt mutate_store(vura::BufferStore store, uint32_t kind);
  ir::Expr mutate_load(ir::TensorLoad load, uint32_t kind);

  // (local index, owning lane) of an index into a warp buffer.
  std::pair<ir::PrimExpr, ir::PrimExpr> split_index_by_group(const WarpGeometry& geometry,
                                                             const ir::PrimExpr& index) const;
  // The geometry of the warp buffer `arg` names (the variable, or its
  // data); null when it names none.
  const WarpGeometry* named_warp_buffer(const ir::Expr& arg) const;
};

struct WarpMemoryRewriter : frame::Mutator {
  WarpMemoryRewriter(int32_t warp_size, tvm::analysis::Analyzer analyzer);
  static const frame::MutatorType kType;

  tvm::analysis::Analyzer analyzer;
  ScopeUpdates scope_updates;
  int32_t warp_size;
  // Allocations lowered so far: each makes a fresh local buffer, so a
  // shared statement holding one is lowered again where it recurs.
  uint64_t lowered = 0;
  uint64_t state_version() const noexcept { return lowered; }

  vura::Stmt mutate_sequence(vura::SeqStmt seq, uint32_t kind);
  // `scope`, the statements from a warp allocation on, with each warp
  // allocation over a local one and the accesses after it rewritten.
  std::vector<vura::Stmt> lower_allocations(const std::vector<vura::Stmt>& scope, uint32_t kind);
  // The geometry of the warp allocation `alloc` at `position` of its scope,
  // given the launches after it and the fills of the scope's buffers.
  WarpGeometry lower_allocation(const vura::AllocBuffer& alloc, const WarpLaunches& launches,
                                const WarpFills& fills, uint64_t position);
};

// `body` with every variable in `updates` replaced by one of the same name
// whose type carries the new storage scope.
vura::Stmt update_pointer_storage_scope(const vura::Stmt& body, const ScopeUpdates& updates);

}  // namespace passes::storage

#endif  // TALVEX_PASSES_STORAGE_WARP_MEMORY_H_
