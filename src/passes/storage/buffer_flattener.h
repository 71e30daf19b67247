// The mutator of "vura.FlattenBuffer" and what it knows while it walks one
// function: the flat counterpart of every defined buffer and the iteration
// variables in scope with their ranges. The analyzer holds every range in
// scope and every branch predicate in force, each entered once when its
// scope opens, under which the folded indices of each access are simplified.
//
// Its methods are spread over the files of the pass:
//   flatten_buffer.cc         the entry, definitions, lookups, index folding
//   flatten_buffer_access.cc  accesses, loops, attributes, branches, reductions
#ifndef TALVEX_PASSES_STORAGE_BUFFER_FLATTENER_H_
#define TALVEX_PASSES_STORAGE_BUFFER_FLATTENER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ffi/function.h"
#include "ffi/map.h"
#include "passes/defaults/identity_map.h"
#include "passes/frame/mutator.h"
#include "passes/analysis/fact_version.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/call.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/te/reduce.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::storage {

namespace ir = tvm::ir;
namespace vura = tvm::vura;

// One defined buffer: `shaped` carries its type with the flattener's
// rewrites (offsets are computed against it); `flat` takes its place in the
// rewritten body (the buffer's own variable when it is flat already).
struct FlatInfo {
  vura::BufferVar shaped;
  vura::BufferVar flat;
};

// The iteration variables in scope with their ranges (a variable bound
// again shadows its earlier binding until the later one's scope ends).
class IterRanges {
 public:
  IterRanges() = default;
  IterRanges(const IterRanges&) = delete;
  IterRanges& operator=(const IterRanges&) = delete;
  ~IterRanges();
  size_t depth() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  bool contains(const tvm_ffi::ObjectRef& var) const { return latest_.contains(var); }
  void push(ir::Var var, ir::Range range);
  // Ends the scopes entered since `depth`.
  void pop_to(size_t depth);
  // The variables in scope that `value` reads, each once.
  std::vector<tvm_ffi::ObjectRef> read_by(tvm_ffi::AnyView value) const;
  // Variable -> range of `vars` (each in scope), in the order of their
  // latest bindings: what a query is handed costs what it reads, however
  // deep the scopes it stands in.
  tvm_ffi::Map ranges_of(const std::vector<tvm_ffi::ObjectRef>& vars) const;
  // The range `var` (in scope) ranges over.
  const ir::Range& range_of(const tvm_ffi::ObjectRef& var) const { return entries_[*latest_.find(var)].range; }

 private:
  struct Entry {
    ir::Var var;
    ir::Range range;
    std::optional<uint32_t> shadowed;  // the variable's earlier entry in scope
  };
  // Whether `object` is a variable in scope: among a few scopes by address,
  // past them through the table (read_by asks it of every leaf it meets).
  bool in_scope(const TVMFFIObject* object) const noexcept;

  std::vector<Entry> entries_;
  defaults::IdentityMap<uint32_t> latest_;  // variable -> its latest entry
  // The map ranges_of made last, of these entries, while the scopes have
  // not changed since: an access's query is handed the same map again, as
  // an ordinary kernel's accesses read the same variables.
  uint64_t scopes_changed_ = 0;  // every push and pop
  mutable uint64_t made_at_ = ~uint64_t{0};
  mutable std::vector<uint32_t> made_of_;
  mutable std::optional<tvm_ffi::Map> made_;
  // read_by's walk: its steps (an object to meet, or a shared one whose
  // walk ends) and the variables in scope it met, their storage reused.
  struct ReadStep {
    const TVMFFIObject* object;
    uint64_t walked_before;
    uint32_t vars_before;
    bool leaving;
  };
  mutable std::vector<ReadStep> walk_stack_;
  mutable std::vector<const TVMFFIObject*> walk_vars_;
  // What a walk path by path read under the last few shared nodes, while
  // the scopes are as they were (`at`) and no object has been changed in
  // place since: each held by a weak reference, so that no other node takes
  // its address.
  struct ReadOfShared {
    TVMFFIObject* object;
    uint64_t at;
    uint64_t changes;  // the thread's in-place changes when it was read
    uint64_t walked;
    std::vector<const TVMFFIObject*> vars;  // in scope, each once, in the order met
  };
  mutable std::vector<ReadOfShared> read_of_shared_;  // the least recently used first
  const ReadOfShared* read_of(const TVMFFIObject* object) const noexcept;
  void keep_read_of(const TVMFFIObject* object, uint64_t walked, std::span<const TVMFFIObject* const> vars) const;
};

struct BufferFlattener : frame::Mutator {
  BufferFlattener();
  static const frame::MutatorType kType;

  std::vector<tvm_ffi::Function> pending_exits;  // parameter-shape constraints
  tvm::analysis::Analyzer analyzer;
  defaults::IdentityMap<FlatInfo> flat_infos;  // by the defining variable
  defaults::IdentitySet accessed;
  defaults::IdentitySet param_buffers;
  IterRanges iter_ranges;
  ir::Op buffer_data_op;
  ir::Op if_then_else_op;
  ir::Op masked_load_op;
  ir::Op masked_store_op;

  // What the rewrite of a node may read: definitions, ranges, predicates,
  // the analyzer's facts. A definition is kept for the rest of the run;
  // ranges and predicates end with their scopes, and leaving one gives the
  // version back (a shared loop or branch met again in the same state is
  // met at the same version). A shared node is rewritten once per version
  // (the type's memo).
  void changed_state() noexcept { facts_.lasting_change(); }
  uint64_t state_version() const noexcept { return facts_.current(); }

  // ------------------------------------------------------------ overrides
  ir::Expr mutate_variable(ir::Var var);
  vura::Stmt mutate_allocation(vura::AllocBuffer alloc);
  vura::Stmt mutate_declaration(vura::DeclBuffer decl, uint32_t kind);
  vura::Stmt mutate_store(vura::BufferStore store, uint32_t kind);
  ir::Expr mutate_load(ir::TensorLoad load, uint32_t kind);
  vura::Stmt mutate_loop(vura::For loop, uint32_t kind);
  vura::Stmt mutate_attribute(vura::AttrStmt attr, uint32_t kind);
  vura::Stmt mutate_conditional(vura::IfThenElse branch, uint32_t kind);
  ir::Expr mutate_select(tvm::prim::Select select, uint32_t kind);
  ir::Expr mutate_reduce(tvm::te::Reduce reduce, uint32_t kind);
  ir::Expr mutate_call(ir::Call call, uint32_t kind);

  // ------------------------------------------------------------ definitions
  // The record of `buffer`, made at its first definition.
  FlatInfo define(const vura::BufferVar& buffer);
  // The record of an accessed buffer, which must be defined already.
  FlatInfo lookup(const vura::BufferVar& buffer) const;
  // `buffer` recorded as accessed, and its record.
  FlatInfo access(const vura::BufferVar& buffer);
  // The flat indices of `indices` into `shaped`, simplified under the ranges
  // and predicates in force. The host is handed what bears on them: the
  // predicates that read their iteration variables (or, in turn, those of
  // such a predicate), conjoined in the order they were entered, and the
  // ranges of the variables the indices and those predicates read, with
  // the analyzer, which holds every fact in force. Indices that other
  // parents share are folded once for each version of the facts.
  tvm_ffi::TypedArray<ir::PrimExpr> fold_indices(const vura::BufferVar& shaped,
                                                 const tvm_ffi::TypedArray<ir::PrimExpr>& indices);

  // ------------------------------------------------------------ scopes
  // `var` known to range over `range` until the caller ends its scope: in
  // the analyzer (FactVersion::enter_range) and in `iter_ranges`.
  void bind_iter_range(const ir::Var& var, const ir::Range& range);
  // The iteration variables in scope that `condition` reads.
  std::vector<tvm_ffi::ObjectRef> iter_vars_read(const ir::PrimExpr& condition) const;
  bool condition_uses_iter_var(const ir::PrimExpr& condition) const {
    return !iter_vars_read(condition).empty();
  }
  // `value` rewritten as H, under `predicate` when it reads an iteration
  // variable in scope (in force for the queries of `value`'s accesses, and
  // entered in the analyzer while `value` is rewritten).
  template <class H>
  H mutate_under(const ir::PrimExpr& predicate, const tvm_ffi::ObjectRef& value, uint32_t kind);
  // Ends the iteration scopes entered since `depth`.
  void end_iter_scopes(size_t depth);

 private:
  // A branch predicate in force: its condition, the conjunction of "true"
  // and every predicate up to its own (built once, when its scope opens),
  // and the iteration variables it reads.
  struct Predicate {
    ir::PrimExpr condition;
    ir::PrimExpr conjunction;
    std::vector<tvm_ffi::ObjectRef> vars;
  };
  // The predicates bearing on the variables `read` (their positions in
  // `predicates_`, in order) and those variables with the ones the
  // predicates read.
  std::pair<std::vector<uint32_t>, std::vector<tvm_ffi::ObjectRef>> bearing_on(
      std::vector<tvm_ffi::ObjectRef> read) const;
  // The indices folded so far that other parents share, by the facts'
  // version they were folded under, the buffer and the indices. Each entry
  // holds the objects its key names.
  struct FoldedIndices {
    std::vector<tvm_ffi::ObjectRef> key;
    tvm_ffi::TypedArray<ir::PrimExpr> folded;
  };
  struct FoldKeyHash {
    size_t operator()(const std::vector<const void*>& key) const noexcept;
  };
  std::unordered_map<std::vector<const void*>, FoldedIndices, FoldKeyHash> folded_indices_;
  std::vector<const void*> fold_key(const vura::BufferVar& shaped, const tvm_ffi::TypedArray<ir::PrimExpr>& indices);
  tvm_ffi::TypedArray<ir::PrimExpr> fold_indices_now(const vura::BufferVar& shaped,
                                                     const tvm_ffi::TypedArray<ir::PrimExpr>& indices);

  std::vector<Predicate> predicates_;                           // bottom first
  defaults::IdentityMap<std::vector<uint32_t>> predicates_reading_;  // by variable
  passes::analysis::FactVersion facts_;
  // Each iteration scope in force: where the facts stood when it began, and
  // the constraint contexts it entered.
  struct IterScope {
    passes::analysis::FactVersion::Mark mark;
    std::vector<tvm_ffi::Function> exits;
  };
  std::vector<IterScope> iter_scopes_;
};

}  // namespace passes::storage

#endif  // TALVEX_PASSES_STORAGE_BUFFER_FLATTENER_H_
