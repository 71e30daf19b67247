// The mutator of "vura.TilePrimitiveDispatch" and the state it keeps while
// it walks one function: what the host's tile-primitive dispatcher is told
// at each tile call (launch variables, variable ranges, the threads that
// run the call) and the statements implementations ask to have placed.
//
// Its methods are spread over the files of the pass by concern:
//   tile_primitive_dispatch.cc  the override table and the driver
//   kernel_entry.cc             kernel entries and launch attributes
//   dispatch_scopes.cc          ranges, scope definitions, conditionals
//   predicate_narrowing.cc      contexts narrowed by conditions
//   tile_call_lowering.cc       tile calls and buffer definitions
#ifndef TALVEX_PASSES_TILE_TILE_DISPATCHER_H_
#define TALVEX_PASSES_TILE_TILE_DISPATCHER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi/map.h"
#include "passes/defaults/identity_map.h"
#include "passes/defaults/walk_once.h"
#include "passes/frame/mutator.h"
#include "passes/tile/exec_context.h"
#include "passes/tile/scope_id.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/call.h"
#include "tvm/target/target.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"
#include "tvm/vura/tile_primitive.h"

namespace passes::tile {

namespace ir = tvm::ir;
namespace vura = tvm::vura;

using defaults::IdentityMap;

// Which scope-id variable an expression is: its position among its
// definition's variables, their number and the definition's binding.
struct ScopeTarget {
  uint32_t index;
  uint32_t dims;
  int32_t binding;
  bool operator==(const ScopeTarget&) const = default;
};

// The target's values in [lo, hi); ±2^61 stands for an open end.
struct ScopeRange {
  ScopeTarget target;
  int64_t lo;
  int64_t hi;
};

struct ModuloPredicate {
  ScopeTarget target;
  int64_t divisor;
  int64_t residue;
};

// The ranges of loop and bound variables in the order first recorded, so
// that the host sees them in the same order on every run.
struct VarRanges {
  IdentityMap<size_t> index;  // variable -> its entry
  std::vector<std::pair<ir::Var, ir::Range>> entries;
};

struct PendingBufferStatements {
  std::vector<vura::Stmt> statements;  // in arrival order
  vura::BufferVar buffer;              // the variable they were queued for
};

struct TileDispatcher : frame::Mutator {
  TileDispatcher(tvm::target::Target target, std::string kind_name);
  static const frame::MutatorType kType;

  tvm::target::Target target;
  std::string kind_name;
  tvm::analysis::Analyzer analyzer;
  ir::Op filter_op;
  ir::Op elect_sync_op;
  ir::Op selector_op;

  std::vector<ExecContext> exec_stack;                         // the last is current
  std::vector<std::vector<vura::ScopeIdDef>> scope_def_stack;  // one list per open kernel
  std::vector<std::pair<std::string, int64_t>> cluster_axes;
  LaunchParams launch_params;
  VarRanges var_ranges;
  std::vector<vura::BufferVar> private_allocs;
  std::vector<vura::Stmt> device_init_stmts;
  std::vector<vura::Stmt> host_init_stmts;
  IdentityMap<PendingBufferStatements> pending_buffer_stmts;
  IdentityMap<vura::BufferVar> storage_roots;  // buffer -> the buffer whose allocation backs it
  tvm_ffi::Map dispatch_state;
  uint64_t kernel_depth = 0;

  // The version of the type's memo: a node's rewrite depends on everything
  // above; each change of it counts once, so that a shared node met again
  // before any change takes the answer it had (one that itself changed the
  // state is made again).
  uint64_t state_changes = 0;
  uint64_t state_version() const { return state_changes; }
  void state_changed() { ++state_changes; }

  // ------------------------------------------------------------ overrides
  vura::Stmt mutate_attribute(vura::AttrStmt node, uint32_t kind);
  vura::Stmt mutate_scope_definition(vura::ScopeIdDefStmt node, uint32_t kind);
  vura::Stmt mutate_binding(vura::Bind node, uint32_t kind);
  vura::Stmt mutate_loop(vura::For node, uint32_t kind);
  vura::Stmt mutate_conditional(vura::IfThenElse node, uint32_t kind);
  vura::Stmt mutate_tile_call(vura::TilePrimitiveCall node);
  vura::Stmt mutate_allocation(vura::AllocBuffer node, uint32_t kind);
  vura::Stmt mutate_declaration(vura::DeclBuffer node, uint32_t kind);
  vura::Stmt mutate_sequence(vura::SeqStmt node, uint32_t kind);

  // ------------------------------------------------------------ predicate narrowing
  // Pushes the contexts that `cond` narrows the current one to; returns how
  // many, for the caller to pop after the branch.
  size_t push_predicate_context(const ir::PrimExpr& cond);
  // `expr` with each "vura.filter" call of its conjunctions and call
  // arguments replaced by the filter's predicate as a boolean.
  ir::PrimExpr rewrite_filter_calls(const ir::PrimExpr& expr);
  // The open scope-id definition variable that `expr` is.
  std::optional<ScopeTarget> resolve_scope_target(const ir::Expr& expr) const;

  // ------------------------------------------------------------ tile calls and buffers
  // Moves the statements pending for `old_buffer` (and `new_buffer`) into
  // `out`, retargeted to `new_buffer`, their markers made no-ops.
  void append_buffer_statements(const vura::BufferVar& old_buffer,
                                const vura::BufferVar& new_buffer, std::vector<vura::Stmt>& out);

 private:
  // Kernel entries.
  void add_launch_parameters(const std::optional<vura::ScopeIdDef>& def, std::string_view prefix);
  void add_preferred_cluster_parameters(const vura::ScopeIdDef& cluster);
  std::optional<std::vector<std::pair<std::string, int64_t>>> constant_axes(
      std::string_view prefix) const;
  bool enter_kernel_context();
  vura::Stmt finish_outermost_kernel(vura::Stmt body,
                                     const std::vector<std::pair<ir::PrimVar, ir::PrimExpr>>& binds,
                                     const std::vector<ir::PrimVar>& unnamed);

  // Predicates.
  struct OpenVariable {
    ir::PrimVar var;
    ScopeTarget target;
  };
  // The variables of the open scope-id definitions: innermost kernel first,
  // definitions and their variables in order.
  std::vector<OpenVariable> open_variables() const;
  size_t push_predicate_form(const ir::PrimExpr& cond);
  size_t push_conjunction(const ir::PrimExpr& cond);
  size_t push_filter(const ir::Call& filter);
  std::optional<ScopeRange> comparison_range(const ir::PrimExpr& cond);
  std::optional<ModuloPredicate> modulo_equality(const ir::PrimExpr& cond);
  std::optional<ModuloPredicate> modulo_target(const ir::PrimExpr& expr,
                                               const ir::PrimExpr& residue);
  bool push_range(const ScopeRange& range);
  bool push_cta_pair_parity(int64_t parity);
  bool push_modulo(const ModuloPredicate& predicate);
  bool push_selector(uint32_t dims, int32_t binding, ir::PrimExpr selector);
  bool push(std::optional<ExecContext> narrowed);
  bool contains_elect_sync(const ir::Expr& expr) const;
  std::optional<ir::PrimVar> lane_scope_variable() const;
  ir::PrimExpr selector(const ir::PrimExpr& var, const ir::PrimExpr& predicate) const;
  std::optional<std::string_view> multi_dimensional_axis(const ScopeTarget& target) const;

  // Ranges, tile calls and buffers.
  void record_range(const ir::Var& var, ir::Range range);
  void record_root(const vura::BufferVar& buffer, const vura::BufferVar& root);
  const ir::Op& buffer_data_op();
  tvm_ffi::Map launch_param_map();
  tvm_ffi::Map var_range_map();
  void read_dispatch_outputs(const tvm_ffi::Map& outputs);

  // Host maps of launch_params and var_ranges, rebuilt after a change only.
  std::optional<tvm_ffi::Map> launch_param_cache_;
  std::optional<tvm_ffi::Map> var_range_cache_;
  std::optional<ir::Op> buffer_data_op_;
};

// ---------------------------------------------------------------- statement helpers
// `template` with its one marker statement (an Evaluate of a
// "vura.tvm_kernel_replace_point" call) replaced by `replacement`; a
// template without a marker or with several is a ValueError.
vura::Stmt replace_kernel_point(const vura::Stmt& templ, const vura::Stmt& replacement);
// Every marker of `stmt` made the no-op statement.
vura::Stmt strip_kernel_points(const vura::Stmt& stmt);
// Every "vura.buffer_data" call of a buffer that `roots` holds made the
// data of the buffer's root.
vura::Stmt resolve_storage_roots(const vura::Stmt& stmt, const IdentityMap<vura::BufferVar>& roots);
// The definitions of the scope-id statements of `stmt` in walk order,
// leaving out those of kernels nested in it.
std::vector<vura::ScopeIdDef> gather_scope_defs(const vura::Stmt& stmt);
// `stmt` with each scope-id statement outside nested kernels made the no-op.
vura::Stmt remove_scope_definitions(const vura::Stmt& stmt);
// True when `root` holds a value that `matches` (each shared object looked
// at once).
template <class F>
bool holds_any(const tvm_ffi::ObjectRef& root, F&& matches) {
  bool found = false;
  defaults::walk_once(tvm_ffi::AnyView(root), [&](tvm_ffi::AnyView value) {
    found = found || matches(value);
    return !found;
  });
  return found;
}
// True for an attribute statement that marks a kernel.
bool is_kernel_entry(const tvm_ffi::AnyView& value);

}  // namespace passes::tile

#endif  // TALVEX_PASSES_TILE_TILE_DISPATCHER_H_
