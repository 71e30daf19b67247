// The parts of warp-memory lowering: the mutator that finds warp
// allocations, the geometry of one warp buffer (the threadIdx.x variable,
// its extent and the coefficient of the variable in the store indices), the
// mutator that rewrites one buffer's accesses, and the update of the
// storage scopes that variable types carry.
//
//   lower_warp_memory.cc  the entry, variable bounds, allocations
//   warp_access.cc        warp geometry, index splitting, accesses
//   pointer_scope.cc      storage scopes of re-scoped variables
#ifndef TALVEX_PASSES_STORAGE_WARP_MEMORY_H_
#define TALVEX_PASSES_STORAGE_WARP_MEMORY_H_

#include <cstdint>
#include <utility>
#include <vector>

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

struct WarpMemoryRewriter : frame::Mutator {
  WarpMemoryRewriter(int32_t warp_size, tvm::analysis::Analyzer analyzer);
  static const frame::MutatorType kType;

  tvm::analysis::Analyzer analyzer;
  ScopeUpdates scope_updates;
  int32_t warp_size;

  vura::Stmt mutate_sequence(vura::SeqStmt seq, uint32_t kind);
  // The warp allocation `alloc` over a local one, and `scope` (the
  // statements after it) with its accesses rewritten.
  vura::Stmt lower_allocation(const vura::AllocBuffer& alloc, vura::Stmt scope, uint32_t kind);
};

// The threadIdx.x variable of a warp buffer's scope and its extent, the
// width of the lanes that share the buffer.
struct WarpWidth {
  ir::PrimVar thread_var;
  int32_t width;
};
// Found in `scope`: ValueError when the scope launches no threadIdx.x.
WarpWidth find_warp_width(const vura::Stmt& scope, int32_t warp_size);
// The coefficient of `thread_var` in the indices that write `buffer` in
// `scope`: each lane owns that many consecutive elements of a group.
int64_t find_warp_coefficient(const vura::Stmt& scope, const vura::BufferVar& buffer,
                              const ir::PrimVar& thread_var,
                              const tvm::analysis::Analyzer& analyzer);

// A warp call's buffer arguments: each position holds a buffer, the next
// one the element offset into it.
struct WarpCallRow {
  ir::Op op;
  std::vector<int64_t> buffer_positions;
};

struct WarpAccessRewriter : frame::Mutator {
  WarpAccessRewriter(tvm::analysis::Analyzer analyzer, vura::BufferVar old_buffer,
                     vura::BufferVar new_buffer, WarpWidth width, int64_t coefficient,
                     int64_t group_count, int32_t warp_size);
  static const frame::MutatorType kType;

  std::vector<WarpCallRow> call_table;
  tvm::analysis::Analyzer analyzer;
  vura::BufferVar old_buffer;
  vura::BufferVar new_buffer;
  ir::PrimVar thread_var;
  int64_t coefficient;
  int64_t group_count;
  int32_t warp_size;
  int32_t width;
  ir::Op buffer_data_op;

  ir::Expr mutate_call(ir::Call call, uint32_t kind);
  ir::Expr mutate_variable(ir::Var var);
  vura::Stmt mutate_store(vura::BufferStore store, uint32_t kind);
  ir::Expr mutate_load(ir::TensorLoad load, uint32_t kind);

  // (local index, owning lane) of an index into the warp buffer.
  std::pair<ir::PrimExpr, ir::PrimExpr> split_index_by_group(const ir::PrimExpr& index) const;
  // Whether `arg` names the warp buffer: the variable, or its data.
  bool names_warp_buffer(const ir::Expr& arg) const;
};

// `body` with every variable in `updates` replaced by one of the same name
// whose type carries the new storage scope.
vura::Stmt update_pointer_storage_scope(const vura::Stmt& body, const ScopeUpdates& updates);

}  // namespace passes::storage

#endif  // TALVEX_PASSES_STORAGE_WARP_MEMORY_H_
