// The mutator of builtin lowering, shared by its statement side
// (lower_tvm_builtin.cc: frames, allocations, attributes, loops, branches)
// and its call side (builtin_calls.cc: packed calls, stack descriptors, DMA
// and context ids).
#ifndef TALVEX_PASSES_HOST_DEVICE_BUILTIN_LOWER_H_
#define TALVEX_PASSES_HOST_DEVICE_BUILTIN_LOWER_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "passes/frame/mutator.h"
#include "tvm/ir/call.h"
#include "tvm/ir/typed.h"
#include "tvm/vura/buffer_type.h"
#include "tvm/vura/buffer_nodes.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::host_device::builtin {

// The host operators the lowering reads and emits, looked up once per run.
struct Ops {
  Ops();
  // The int32 literal `value`; small ones are made once per run and shared,
  // as every slot store repeats them.
  tvm::ir::Expr i32(int64_t value) const;
  tvm::ir::PrimType int32_type, bool_type;
  tvm::ir::Op call_packed, call_cpacked, call_trace_packed, anylist_setitem_call_packed,
      anylist_setitem_call_cpacked, call_packed_lowered, call_cpacked_lowered,
      call_trace_packed_lowered, stack_make_shape, stack_make_array, context_id, dma_copy, dma_wait,
      dma_start_group, dma_end_group, nd_mem_alloc_with_scope, anylist_getitem, struct_get,
      struct_set, stack_alloca, address_of, reinterpret, isnullptr, throw_last_error,
      alloc_workspace, free_workspace, anylist_set_packed_arg, anylist_move_from_packed_return;

 private:
  mutable std::vector<tvm::ir::Expr> small_int32_;
};

// One stack frame: the stacks of shape entries, DLTensor descriptors and
// Any argument slots, their sizes and what is in use at this point.
struct AllocaScope {
  AllocaScope(int64_t max_shape, uint64_t max_array, uint64_t max_ffi_any);
  tvm::vura::BufferVar stack_shape;
  tvm::ir::Var stack_array;
  tvm::ir::Var stack_ffi_any;
  int64_t max_shape;  // -1: no shape entries
  uint64_t max_array;
  uint64_t max_ffi_any;
  int64_t run_shape = -1;
  uint64_t run_array = 0;
  uint64_t run_ffi_any = 0;
};

// The "stack_shape" buffer of `n` int64 entries.
tvm::vura::BufferVar stack_shape_buffer(int64_t n);
// A pointer to the buffer's elements in its scope.
tvm::ir::PointerType buffer_pointer_type(const tvm::ir::Var& buffer);
// Call(type, op, args) with no attributes, type list or span.
tvm::ir::Expr call(tvm::ir::Type type, const tvm::ir::Op& op, std::vector<tvm::ir::Expr> args);
tvm::ir::Expr i32(int64_t value);
// `expr` itself when of `dtype` already, else the host's cast.
tvm::ir::Expr cast(std::string_view dtype, const tvm::ir::Expr& expr);

class BuiltinLower : public frame::Mutator {
 public:
  static const frame::MutatorType kType;
  BuiltinLower(const Ops& ops, std::optional<tvm::ir::PrimExpr> device_type);

  // Opens a frame around `body`, sized by a precheck run over it.
  tvm::vura::Stmt visit_body_and_realize_alloca(tvm::vura::Stmt body);

  // Dispatch targets.
  tvm::vura::Stmt mutate_statement(tvm::vura::Stmt stmt, uint32_t kind);
  tvm::ir::Expr mutate_call(tvm::ir::Call call, uint32_t kind);

  // The version of the type's memo: the reads of the lowering's state so
  // far. An answer whose rewrite read none of it (no builtin, frame,
  // allocation or device on the way) holds everywhere, so the memo takes it
  // at every later meeting of the node, whatever the count then.
  uint64_t state_reads() const noexcept { return state_reads_; }

 private:
  void read_state() noexcept { ++state_reads_; }
  tvm::vura::Stmt lower_statement(const tvm::vura::Stmt& stmt, uint32_t kind);
  tvm::ir::Expr lower_call(tvm::ir::Call call, uint32_t kind);

  tvm::vura::Stmt rewrite_statement(const tvm::vura::Stmt& stmt, uint32_t kind);
  tvm::vura::Stmt lower_allocation(const tvm::vura::AllocBuffer& alloc);
  tvm::vura::Stmt lower_nd_allocation(const tvm::vura::Bind& bind, const tvm::ir::Call& alloc,
                                      uint32_t kind);
  tvm::vura::Stmt mutate_attribute(const tvm::vura::AttrStmt& attr, uint32_t kind);
  tvm::vura::Stmt mutate_loop(const tvm::vura::For& loop, uint32_t kind);
  tvm::vura::Stmt mutate_conditional(const tvm::vura::IfThenElse& branch, uint32_t kind);
  // `stmt` rewritten as a lifetime region: its allocations freed at its end.
  tvm::vura::Stmt lifetime_region(const tvm::vura::Stmt& stmt, uint32_t kind);
  tvm::vura::Stmt append_pending_frees(tvm::vura::Stmt stmt);
  void add_pending_free(tvm::vura::Stmt free, std::string_view what);
  tvm::vura::Stmt throw_last_error() const;

  tvm::ir::Expr make_call_packed_generic(const tvm::ir::Call& call, int64_t name_offset,
                                         const tvm::ir::Op& lowered, bool pass_traced_value,
                                         uint32_t kind);
  tvm::ir::Expr make_anylist_setitem(const tvm::ir::Call& call, const tvm::ir::Op& lowered,
                                     uint32_t kind);
  tvm::ir::Expr make_shape(const tvm::ir::Call& call, uint32_t kind);
  tvm::ir::Expr make_array(const tvm::ir::Call& call, uint32_t kind);
  tvm::ir::Expr make_dma_call(const tvm::ir::Call& call, std::string_view method, uint32_t kind);
  tvm::ir::Expr device_method_name(std::string_view method) const;
  void encode_argument(const tvm::ir::Expr& arg, const tvm::ir::Var& stack, int64_t slot);
  tvm::vura::Stmt struct_set(const tvm::ir::Expr& handle, int64_t index, int64_t field,
                             tvm::ir::Expr value) const;
  tvm_ffi::TypedArray<tvm::ir::Expr> rewrite_args(const tvm::ir::Call& call, uint32_t kind);
  AllocaScope& frame();
  std::vector<tvm::vura::Stmt>& prep();

  const Ops& ops_;
  std::vector<AllocaScope> alloca_scopes_;
  std::vector<std::vector<tvm::vura::Stmt>> prep_stmts_;
  std::vector<std::vector<tvm::vura::Stmt>> pending_frees_;
  std::optional<tvm::ir::PrimExpr> device_type_;
  std::optional<tvm::ir::PrimExpr> device_id_;
  bool is_precheck_ = false;
  uint64_t state_reads_ = 0;  // counts every read of the state above
};

}  // namespace passes::host_device::builtin

#endif  // TALVEX_PASSES_HOST_DEVICE_BUILTIN_LOWER_H_
