// The phases of storage rewriting: the lifetime analysis of a function's
// allocations, the plan that assigns them to shared storages, the check
// that lets a new buffer take over a dying one in place, and the rewriter
// that moves the body onto the plan.
//
//   storage_analysis.cc   lifetimes, storage scopes and attachment scopes
//   storage_plan.cc       reuse, in-place sharing, tagged merging, layout
//   inplace_verifier.cc   reads of the old buffer at the written element only
//   storage_plan_rewriter.cc  allocations placed, accesses redirected
//   storage_rewrite.cc    the pass entry and driver
#ifndef TALVEX_PASSES_STORAGE_STORAGE_PLAN_H_
#define TALVEX_PASSES_STORAGE_STORAGE_PLAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "passes/defaults/identity_map.h"
#include "tvm/ir/call.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/stmt.h"

namespace passes::storage {

namespace ir = tvm::ir;
namespace vura = tvm::vura;

// ---------------------------------------------------------------- analysis
struct AllocationInfo {
  std::optional<uint64_t> first_touch;
  std::optional<uint64_t> last_touch;
  std::string scope_tag;   // the scope after its rank: ".dyn" of "shared.dyn"
  const char* scope_rank;  // one of the rank names
  vura::BufferVar buffer;
  tvm_ffi::Map annotations;
  uint64_t level;  // scopes open at the allocation
  std::optional<vura::Stmt> attach_scope;
  // The latest "vura.Bind" whose variable the buffer's type reads: the
  // storage cannot be allocated before it.
  std::optional<vura::Stmt> bind_anchor;
  uint64_t bind_anchor_position = 0;
};

// One statement that opens a scope, with the allocations touched in it at
// their own depth.
struct AccessScope {
  std::vector<uint64_t> touched;
  vura::Stmt statement;
  uint64_t begin;
  uint64_t end;
  std::optional<vura::Stmt> attach_scope;
};

using BufferRoots = defaults::IdentityMap<vura::BufferVar>;

struct StorageAnalysis {
  std::vector<AllocationInfo> allocations;
  std::vector<AccessScope> sequence;  // in the order the scopes were left
  BufferRoots roots;
};

// The allocations of `body` and their lifetimes; `roots` holds the
// function's buffer parameters, each its own root.
StorageAnalysis analyze_storage(const vura::Stmt& body, BufferRoots roots);

// ---------------------------------------------------------------- plan
struct PlannedStorage {
  vura::BufferVar buffer;
  vura::AllocBuffer allocation;
  std::optional<vura::Stmt> attach_scope;  // none: the function body
  // Set when the allocation goes right after this "vura.Bind" instead.
  std::optional<vura::Stmt> after_bind;
};

struct Placement {
  uint64_t storage;
  uint64_t offset_bits;
};

struct StoragePlan {
  std::vector<PlannedStorage> entries;
  defaults::IdentityMap<Placement> placements;
  BufferRoots roots;

  static StoragePlan build(StorageAnalysis analysis, bool reuse, bool exact_types);
  vura::BufferVar root(const vura::BufferVar& buffer) const;
  std::optional<std::pair<const PlannedStorage*, Placement>> remap(
      const vura::BufferVar& buffer) const;
};

// Whether `stmt` reads `src` only at the element that a store into `dst`
// writes, so that `dst` may take `src`'s storage in place.
bool verify_inplace(const vura::Stmt& stmt, const vura::BufferVar& dst,
                    const vura::BufferVar& src);

// The rewritten body: allocations placed by the plan, accesses redirected.
vura::Stmt rewrite_onto_plan(const vura::Stmt& body, const StoragePlan& plan);

// ---------------------------------------------------------------- helpers
// The variable an expression stands for: itself, or the one argument of
// "vura.buffer_data".
std::optional<ir::Var> buffer_data_var(const ir::Expr& expr);
// A new one-dimensional buffer named as `buffer`, of its scope, of `element`
// and `extent`; every other field takes the type's defaults.
vura::BufferVar resized_buffer(const vura::BufferVar& buffer, const ir::PrimType& element,
                               ir::PrimExpr extent);
// A constant expression's host equality ("prim.expr_deep_equal").
bool expr_deep_equal(const ir::Expr& a, const ir::Expr& b);

}  // namespace passes::storage

#endif  // TALVEX_PASSES_STORAGE_STORAGE_PLAN_H_
