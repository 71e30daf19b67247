// Builtin lowering rewrites the builtins of host code into what a C-like
// code generator emits directly. The host runs it on host functions after
// the packed calling convention, whose device attributes it consumes.
//
// A function is lowered when its "vura.is_host_func" is a nonzero integer
// or boolean, or else when its target has the key "cpu". The body (and the
// body of every parallel loop) becomes a stack frame: a precheck run
// measures the deepest use of argument slots, DLTensor descriptors and
// shape entries, and the real run binds stacks of exactly those sizes
// ("vura.tvm_stack_alloca"). Packed calls then pass their arguments
// through the frame's slots (builtin_calls.cc); the statements that fill
// them go right before the statement holding the call. Allocations too
// large for the CPU stack become workspace allocations with a null check,
// freed at the end of the enclosing lifetime region (a frame, an attribute
// body, a loop body, a branch) in reverse order. The "device_id" and
// "device_type" attributes give the device of the code below them and
// disappear.
#include "passes/host_device/lower_tvm_builtin.h"

#include <exception>
#include <limits>
#include <utility>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/host_device/builtin_lower.h"
#include "passes/host_device/packed_abi_binder.h"
#include "passes/host_device/functions.h"
#include "tvm/prim/binary.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_var.h"

namespace passes::host_device {
namespace builtin {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm_ffi::Any;
using tvm_ffi::AnyView;
using tvm::transform::utils::int_value;

// Matched against the constant value of the device type in lower_allocation. A device type that is
// not a constant does not match, so its allocations go to the workspace.
constexpr int32_t kCpuDeviceType = 1;
// Allocations below this many bytes stay on a CPU stack.
constexpr int64_t kMaxStackAllocationBytes = 1024;

vura::Stmt seq(std::vector<vura::Stmt> stmts) { return vura::Stmt::sequence_with_span(std::move(stmts), std::nullopt); }

// `kind` names what one entry is ("tvm_ffi_any", "array" or "shape") and `count` is the number of
// such entries, not of bytes.
ir::Expr stack_alloca(const Ops& ops, ir::Type type, std::string_view kind, int64_t count) {
  return call(std::move(type), ops.stack_alloca, {ir::StringImm::new_(kind), i32(count)});
}

// The product of constant extents, when it fits 64 bits.
std::optional<int64_t> constant_allocation_size(const tvm_ffi::TypedArray<ir::PrimExpr>& shape) {
  // Starting from 1 makes an empty shape count as one element, and {4, 8} gives 32.
  int64_t size = 1;
  for (int64_t i = 0; i < shape.size(); ++i) {
    std::optional<int64_t> extent = int_value(shape[i]);
    // A symbolic extent and an overflowing product both end here. The caller then treats the size
    // as unknown and does not keep the buffer on the stack.
    if (!extent || __builtin_mul_overflow(size, *extent, &size)) return std::nullopt;
  }
  return size;
}

// Pushes onto `stack` for the life of the scope; pops also on failure.
template <class T>
class Pushed {
 public:
  // Holds the vector and not the new element, so nested pushes may reallocate the vector without
  // harm. Code inside the scope must reach its entry through back().
  Pushed(std::vector<T>& stack, T value) : stack_(stack) { stack_.push_back(std::move(value)); }
  Pushed(const Pushed&) = delete;
  Pushed& operator=(const Pushed&) = delete;
  // Removes whatever is last, so pushes and pops made inside the scope have to balance. Copying is
  // deleted because a copy would pop a second time.
  ~Pushed() { stack_.pop_back(); }

 private:
  std::vector<T>& stack_;
};

}  // namespace

// Resolves each operator by its registered name once, so that the lowering can recognise calls by
// comparing operator objects (same_as) instead of strings.
Ops::Ops()
    : int32_type(ir::PrimType::new_("int32")),
      bool_type(ir::PrimType::new_("bool")),
      call_packed(ir::Op::get("vura.tvm_call_packed")),
      call_cpacked(ir::Op::get("vura.tvm_call_cpacked")),
      call_trace_packed(ir::Op::get("vura.tvm_call_trace_packed")),
      anylist_setitem_call_packed(ir::Op::get("vura.anylist_setitem_call_packed")),
      anylist_setitem_call_cpacked(ir::Op::get("vura.anylist_setitem_call_cpacked")),
      call_packed_lowered(ir::Op::get("vura.tvm_call_packed_lowered")),
      call_cpacked_lowered(ir::Op::get("vura.tvm_call_cpacked_lowered")),
      call_trace_packed_lowered(ir::Op::get("vura.tvm_call_trace_packed_lowered")),
      stack_make_shape(ir::Op::get("vura.tvm_stack_make_shape")),
      stack_make_array(ir::Op::get("vura.tvm_stack_make_array")),
      context_id(ir::Op::get("vura.tvm_context_id")),
      dma_copy(ir::Op::get("vura.dma_copy")),
      dma_wait(ir::Op::get("vura.dma_wait")),
      dma_start_group(ir::Op::get("vura.dma_start_group")),
      dma_end_group(ir::Op::get("vura.dma_end_group")),
      nd_mem_alloc_with_scope(ir::Op::get("vura.nd_mem_alloc_with_scope")),
      anylist_getitem(ir::Op::get("vura.anylist_getitem")),
      struct_get(ir::Op::get("vura.tvm_struct_get")),
      struct_set(ir::Op::get("vura.tvm_struct_set")),
      stack_alloca(ir::Op::get("vura.tvm_stack_alloca")),
      address_of(ir::Op::get("vura.address_of")),
      reinterpret(ir::Op::get("vura.reinterpret")),
      isnullptr(ir::Op::get("vura.isnullptr")),
      throw_last_error(ir::Op::get("vura.tvm_throw_last_error")),
      alloc_workspace(ir::Op::get("vura.TVMBackendAllocWorkspace")),
      free_workspace(ir::Op::get("vura.TVMBackendFreeWorkspace")),
      anylist_set_packed_arg(ir::Op::get("vura.TVMBackendAnyListSetPackedArg")),
      anylist_move_from_packed_return(ir::Op::get("vura.TVMBackendAnyListMoveFromPackedReturn")) {}

// Values 0 to 63 share one node each; the table is filled whole on the first such request, and
// i32(2) then returns its third entry. Negative or larger values get a new node at each call.
ir::Expr Ops::i32(int64_t value) const {
  constexpr int64_t kShared = 64;
  if (value < 0 || value >= kShared) return builtin::i32(value);
  if (small_int32_.empty()) {
    for (int64_t v = 0; v < kShared; ++v) small_int32_.push_back(builtin::i32(v));
  }
  return small_int32_[static_cast<size_t>(value)];
}

// A `max_shape` of -1 means that no shape was ever needed, while 0 means that only empty shapes
// were, for which the buffer is still declared. The zero-length `stack_shape` made here is a
// placeholder until visit_body_and_realize_alloca replaces it with one of the measured size.
AllocaScope::AllocaScope(int64_t max_shape, uint64_t max_array, uint64_t max_ffi_any)
    : stack_shape(stack_shape_buffer(0)),
      stack_array(ir::Var::with_optional_type_and_span("stack_array", opaque_handle_type(), std::nullopt)),
      stack_ffi_any(ir::Var::with_optional_type_and_span("stack_ffi_any", opaque_handle_type(), std::nullopt)),
      max_shape(max_shape),
      max_array(max_array),
      max_ffi_any(max_ffi_any) {}

// Each call makes a new variable, and two buffers of equal size are still different ones. The
// buffer that is declared must therefore be the same object that the frame holds while its body is
// lowered.
vura::BufferVar stack_shape_buffer(int64_t n) {
  return tvm_ffi::convert<vura::BufferVar>(AnyView(ir::Var::with_optional_type_and_span(
      "stack_shape", vura::BufferType::new_("global", "int64", {ir::IntImm::new_("int64", n)}), std::nullopt)));
}

// Gives the type of the data pointer behind a buffer variable, with the buffer's element type and
// storage scope. A variable whose type is not a buffer type raises an error.
ir::PointerType buffer_pointer_type(const ir::Var& buffer) {
  auto type = tvm_ffi::try_convert<vura::BufferType>(AnyView(buffer->ty));
  if (!type) throw tvm_ffi::Error("RuntimeError", "TypedVar type invariant was violated");
  return ir::PointerType::new_((*type)->dtype, (*type)->scope.view());
}

ir::Expr call(ir::Type type, const ir::Op& op, std::vector<ir::Expr> args) {
  return ir::Call::with_metadata(std::move(type), op, std::move(args), tvm_ffi::ObjectRef(), {}, std::nullopt);
}

ir::Expr i32(int64_t value) { return ir::IntImm::new_("int32", value); }

// Returns the expression itself when it already has the wanted type, so no redundant cast node is
// made. An expression that is not a primitive value raises an error.
ir::Expr cast(std::string_view dtype, const ir::Expr& expr) {
  ir::PrimType type = ir::PrimType::new_(dtype);
  auto value = tvm_ffi::try_convert<ir::PrimExpr>(AnyView(expr));
  if (!value) throw tvm_ffi::Error("RuntimeError", "PrimExpr type invariant was violated");
  if (value->dtype() == type->dtype) return expr;
  return tvm::transform::utils::cast_prim_expr(*std::move(value), std::move(type));
}

// The device id starts out empty, since only a "device_id" attribute supplies one. The device type
// may already be known from the function's target.
BuiltinLower::BuiltinLower(const Ops& ops, std::optional<ir::PrimExpr> device_type)
    : Mutator(kType), ops_(ops), device_type_(std::move(device_type)) {}

constexpr frame::Override kBuiltinLowerOverrides[] = {
    frame::subtype<&BuiltinLower::mutate_statement>,  // "vura.Stmt" and every statement kind
    frame::exact<&BuiltinLower::mutate_call>,         // "ir.Call"
};
// A shared node is lowered once when its lowering read none of the state
// (outside definition regions); every other occurrence is lowered anew.
const frame::MutatorType BuiltinLower::kType{
    kBuiltinLowerOverrides, &defaults::mutate_stmt_expr_default, frame::ValueRewrite::kInRun,
    frame::every_object(frame::memo_by<&BuiltinLower::state_reads>(
        frame::MemoKinds::kOutsideRegions, frame::MemoUse::kDispatch, frame::MemoReuse::kAnyVersion))};

vura::Stmt BuiltinLower::mutate_statement(vura::Stmt stmt, uint32_t kind) { return lower_statement(stmt, kind); }

ir::Expr BuiltinLower::mutate_call(ir::Call call, uint32_t kind) { return lower_call(std::move(call), kind); }

// ---------------------------------------------------------------- frames
vura::Stmt BuiltinLower::visit_body_and_realize_alloca(vura::Stmt body) {
  read_state();
  // While measuring, a nested parallel body is skipped. It gets its own frame and its own
  // measurement when the real run reaches it, so its slots must not count towards the enclosing
  // frame.
  if (is_precheck_) return body;
  // A separate object keeps the measuring run from touching this lowerer's scopes, pending frees
  // and setup statements. It needs the current device values, because allocations raise an error
  // without them, and one frame and one free region to work in.
  BuiltinLower precheck(ops_, device_type_);
  precheck.device_id_ = device_id_;
  precheck.is_precheck_ = true;
  precheck.alloca_scopes_.emplace_back(-1, 0, 0);
  precheck.pending_frees_.emplace_back();
  // The rewritten body is dropped; what counts is the maxima left in the precheck's frame.
  tvm_ffi::convert<vura::Stmt>(frame::run(precheck, Any(body)).view());
  if (precheck.alloca_scopes_.empty()) {
    throw tvm_ffi::Error("RuntimeError", "precheck alloca scope must remain balanced");
  }
  const AllocaScope& measured = precheck.alloca_scopes_.back();
  // Takes over only the maxima, so the real run begins with its slot counters at their starting
  // values.
  AllocaScope real(measured.max_shape, measured.max_array, measured.max_ffi_any);
  std::vector<vura::Stmt> prelude;
  // The bindings have to be built before the rewrite, since `real` is moved into the frame stack
  // below. They stay out of the rewritten body and are put in front of it at the end.
  if (real.max_ffi_any != 0) {
    prelude.push_back(vura::Bind::with_span(
        real.stack_ffi_any,
        stack_alloca(ops_, real.stack_ffi_any->ty, "tvm_ffi_any", static_cast<int64_t>(real.max_ffi_any)),
        std::nullopt));
  }
  if (real.max_array != 0) {
    prelude.push_back(vura::Bind::with_span(
        real.stack_array, stack_alloca(ops_, real.stack_array->ty, "array", static_cast<int64_t>(real.max_array)),
        std::nullopt));
  }
  // Compares with -1 and not 0, because an empty shape still needs a declared buffer to point
  // into. The declaration joins the body before the rewrite, and lowered code refers to this same
  // buffer through the frame.
  if (real.max_shape != -1) {
    real.stack_shape = stack_shape_buffer(real.max_shape);
    ir::Expr entries = stack_alloca(ops_, buffer_pointer_type(real.stack_shape), "shape", real.max_shape);
    body = seq({vura::DeclBuffer::with_span(real.stack_shape, std::move(entries), std::nullopt), std::move(body)});
  }
  // The pending frees are appended while their region is still on the stack. On leaving the
  // lambda, also by an exception, the region and then the frame are popped.
  vura::Stmt rewritten = [&] {
    Pushed<AllocaScope> frame(alloca_scopes_, std::move(real));
    Pushed<std::vector<vura::Stmt>> frees(pending_frees_, {});
    return append_pending_frees(tvm_ffi::convert<vura::Stmt>(frame::run(*this, Any(std::move(body))).view()));
  }();
  if (prelude.empty()) return rewritten;
  prelude.push_back(std::move(rewritten));
  return seq(std::move(prelude));
}

// Puts the frees of the innermost region after `stmt`, last allocation first: with frees A and B
// registered in that order the result is stmt, B, A. The region is emptied but stays on the stack,
// and popping it is left to whoever pushed it.
vura::Stmt BuiltinLower::append_pending_frees(vura::Stmt stmt) {
  if (pending_frees_.empty() || pending_frees_.back().empty()) return stmt;
  std::vector<vura::Stmt> frees = std::move(pending_frees_.back());
  pending_frees_.back().clear();
  std::vector<vura::Stmt> stmts = {std::move(stmt)};
  stmts.insert(stmts.end(), std::make_move_iterator(frees.rbegin()), std::make_move_iterator(frees.rend()));
  return seq(std::move(stmts));
}

// Registers a free with the innermost region. This depends on where the statement stands, hence
// read_state: a shared allocation reused from the memo would not register its free at the second
// place. `what` serves only for the error message.
void BuiltinLower::add_pending_free(vura::Stmt free, std::string_view what) {
  read_state();
  if (pending_frees_.empty()) {
    throw tvm_ffi::Error("ValueError", std::string(what) + " has no enclosing lifetime scope");
  }
  pending_frees_.back().push_back(std::move(free));
}

// Lowers `stmt` in a fresh region and closes that region right behind it. A workspace allocated in
// a branch is thus freed in that branch, and one allocated in a serial loop body is freed in each
// iteration.
vura::Stmt BuiltinLower::lifetime_region(const vura::Stmt& stmt, uint32_t kind) {
  Pushed<std::vector<vura::Stmt>> frees(pending_frees_, {});
  return append_pending_frees(frame::mutate_to<vura::Stmt>(*this, AnyView(stmt), kind));
}

// ---------------------------------------------------------------- statements
vura::Stmt BuiltinLower::lower_statement(const vura::Stmt& stmt, uint32_t kind) {
  const size_t depth = alloca_scopes_.size();
  prep_stmts_.emplace_back();
  std::optional<vura::Stmt> result;
  std::exception_ptr error;
  try {
    result = rewrite_statement(stmt, kind);
  } catch (...) {
    // The error is held back so that the setup list is popped on failure too. The balance checks
    // below run before the rethrow, so if they also fail, theirs is the error reported.
    error = std::current_exception();
  }
  std::vector<vura::Stmt> prep = std::move(prep_stmts_.back());
  prep_stmts_.pop_back();
  if (alloca_scopes_.size() != depth) {
    throw tvm_ffi::Error("ValueError", "alloca scope became unbalanced while mutating a statement");
  }
  // Shape and array slots belong to a single packed call and must be given back by the end of the
  // statement. Later statements can then reuse them, which is why the stacks are sized by the
  // deepest use and not by the sum: needs of 3 and 5 descriptors take 5.
  if (!alloca_scopes_.empty() && (alloca_scopes_.back().run_shape != -1 || alloca_scopes_.back().run_array != 0)) {
    throw tvm_ffi::Error("ValueError", "stack shape/array allocations escaped their packed-call scope");
  }
  if (error) std::rethrow_exception(error);
  if (prep.empty()) return *std::move(result);
  // Setup comes first, since the statement reads the slots it fills: with setup s1, s2 and
  // statement r the result is s1, s2, r.
  prep.push_back(*std::move(result));
  return seq(std::move(prep));
}

vura::Stmt BuiltinLower::rewrite_statement(const vura::Stmt& stmt, uint32_t kind) {
  const int32_t type_index = stmt.type_index();
  if (type_index == vura::BindObj::type_index()) {
    vura::Bind bind = tvm_ffi::convert<vura::Bind>(AnyView(stmt));
    if (bind->value.type_index() == ir::CallObj::type_index()) {
      ir::Call value = tvm_ffi::convert<ir::Call>(AnyView(bind->value));
      // Caught at the binding and not at the call, because the null check needs the bound variable
      // and has to follow as a statement of its own.
      if (value->op.same_as(ops_.nd_mem_alloc_with_scope)) return lower_nd_allocation(bind, value, kind);
    }
  } else if (type_index == vura::AllocBufferObj::type_index()) {
    return lower_allocation(tvm_ffi::convert<vura::AllocBuffer>(AnyView(stmt)));
  } else if (type_index == vura::AttrStmtObj::type_index()) {
    return mutate_attribute(tvm_ffi::convert<vura::AttrStmt>(AnyView(stmt)), kind);
  } else if (type_index == vura::ForObj::type_index()) {
    return mutate_loop(tvm_ffi::convert<vura::For>(AnyView(stmt)), kind);
  } else if (type_index == vura::IfThenElseObj::type_index()) {
    return mutate_conditional(tvm_ffi::convert<vura::IfThenElse>(AnyView(stmt)), kind);
  }
  // Also reached by bindings of other values, whose calls are then lowered in place through
  // mutate_call.
  return defaults::mutate_stmt_default(*this, stmt, kind);
}

// Device attributes set the state for their body and are replaced by it. Other attributes are
// kept, with their own region for frees.
vura::Stmt BuiltinLower::mutate_attribute(const vura::AttrStmt& attr, uint32_t kind) {
  const std::string_view key = attr->attr_key.view();
  const bool is_device_id = key == "device_id";
  if (is_device_id || key == "device_type") {
    read_state();
    ir::PrimExpr value = tvm_ffi::convert<ir::PrimExpr>(AnyView(attr->value));
    std::optional<ir::PrimExpr>& field = is_device_id ? device_id_ : device_type_;
    // Puts the outer value back when the body is done, also on failure. With device_id 0 outside
    // and 1 inside, the inner body sees 1 and the code after it sees 0 again.
    struct Restore {
      std::optional<ir::PrimExpr>& field;
      std::optional<ir::PrimExpr> saved;
      ~Restore() { field = std::move(saved); }
    } restore{field, std::exchange(field, std::move(value))};
    return lifetime_region(attr->body, kind);
  }
  // lifetime_region would append the frees behind the attribute. Here they are collected first and
  // then placed at the end of its body, so that they stay under the attribute together with the
  // allocations they match.
  std::vector<vura::Stmt> frees;
  vura::Stmt rewritten = [&] {
    Pushed<std::vector<vura::Stmt>> region(pending_frees_, {});
    vura::Stmt out = defaults::mutate_stmt_default(*this, attr, kind);
    // Must be taken out before the region is popped at the end of the lambda.
    frees = std::move(pending_frees_.back());
    return out;
  }();
  if (frees.empty()) return rewritten;
  vura::AttrStmt out = tvm_ffi::convert<vura::AttrStmt>(AnyView(rewritten));
  std::vector<vura::Stmt> body = {out->body};
  body.insert(body.end(), std::make_move_iterator(frees.rbegin()), std::make_move_iterator(frees.rend()));
  return vura::AttrStmt::copy_with(out, out->node, out->attr_key, out->value, seq(std::move(body)));
}

vura::Stmt BuiltinLower::mutate_loop(const vura::For& loop, uint32_t kind) {
  // The bounds are evaluated once before the loop, so they are lowered in the enclosing region and
  // frame and not in those of the body.
  ir::PrimExpr min = frame::mutate_to<ir::PrimExpr>(*this, AnyView(loop->min), kind);
  ir::PrimExpr extent = frame::mutate_to<ir::PrimExpr>(*this, AnyView(loop->extent), kind);
  // Iterations of a parallel loop may run at the same time and must not fill the same argument
  // slots, so the body gets its own stacks. A serial body uses those of the enclosing frame and
  // needs only a region for its frees.
  vura::Stmt body = loop->kind == vura::PARALLEL ? visit_body_and_realize_alloca(loop->body)
                                                 : lifetime_region(loop->body, kind);
  if (min.same_as(loop->min) && extent.same_as(loop->extent) && body.same_as(loop->body)) return loop;
  return vura::For::copy_with(loop, loop->loop_var, std::move(min), std::move(extent), std::move(body));
}

vura::Stmt BuiltinLower::mutate_conditional(const vura::IfThenElse& branch, uint32_t kind) {
  // Evaluated whichever branch is taken, so it belongs to the enclosing region; each branch then
  // frees only what it allocated itself.
  ir::PrimExpr condition = frame::mutate_to<ir::PrimExpr>(*this, AnyView(branch->condition), kind);
  vura::Stmt then_branch = lifetime_region(branch->then_branch, kind);
  std::optional<vura::Stmt> else_branch = branch->else_branch.value();
  if (else_branch) else_branch = lifetime_region(*else_branch, kind);
  // A missing else branch counts as unchanged, so an untouched conditional is returned as the same
  // node.
  const bool same_else = !else_branch || else_branch->same_as(*branch->else_branch.value());
  if (condition.same_as(branch->condition) && then_branch.same_as(branch->then_branch) && same_else) {
    return branch;
  }
  return vura::IfThenElse::with_span(std::move(condition), std::move(then_branch), std::move(else_branch),
                                     branch->span);
}

// ---------------------------------------------------------------- allocations
vura::Stmt BuiltinLower::throw_last_error() const {
  return vura::Evaluate::new_(call(ops_.int32_type, ops_.throw_last_error, {}));
}

// Either leaves the allocation as it is or turns it into a workspace call with a null check, and
// registers the matching free with the current region.
vura::Stmt BuiltinLower::lower_allocation(const vura::AllocBuffer& alloc) {
  read_state();
  if (std::optional<Any> disable = alloc->annotations.get(tvm_ffi::String("disable_lower_builtin"))) {
    ir::IntImm flag = tvm_ffi::convert<ir::IntImm>(disable->view());
    if (flag->value_i64() != 0) return alloc;
  }
  vura::BufferType type = alloc->buffer.ty();
  const tvm_ffi::DataType dtype = type->dtype->dtype;
  // A negative lane count gives the size formula below no meaning, so such buffers are left alone.
  if (dtype.lanes() < 0) return alloc;
  if (!device_type_) throw tvm_ffi::Error("ValueError", "allocation requires a device type");
  // Rounds the bits up to whole bytes: 4 lanes of 32 bits give (128 + 7) / 8 = 16, and a single
  // bit gives 1.
  const int64_t element_bytes = (int64_t{dtype.bits()} * dtype.lanes() + 7) / 8;
  if (int_value(*device_type_) == kCpuDeviceType && type->scope.view() == "global") {
    std::optional<int64_t> count = constant_allocation_size(type->shape);
    int64_t bytes = 0;
    // The limit is exclusive: 255 elements of 4 bytes make 1020 bytes and stay, while 256 make
    // 1024 and go to the workspace. Counts below 1 and overflowing sizes go there too. Buffers
    // that stay return before the device id is required.
    if (count && *count >= 1 && !__builtin_mul_overflow(*count, element_bytes, &bytes) &&
        bytes < kMaxStackAllocationBytes) {
      return alloc;
    }
  }
  if (!device_id_) throw tvm_ffi::Error("ValueError", "allocation requires a device id");
  // Builds the size as an expression, so symbolic extents work as well. A buffer with an empty
  // shape asks for the bytes of one element.
  ir::Expr total = ir::IntImm::new_("uint64", element_bytes);
  for (int64_t i = 0; i < type->shape.size(); ++i) {
    total = tvm::transform::utils::binary_op("prim._OpMul", tvm_ffi::convert<ir::PrimExpr>(AnyView(total)),
                                             type->shape[i]);
  }
  ir::Expr data = vura::buffer::data(alloc->buffer);
  const ir::PrimType& int32 = ops_.int32_type;
  vura::Stmt check = vura::IfThenElse::with_span(call(ops_.bool_type, ops_.isnullptr, {data}),
                                                 throw_last_error(), std::nullopt, std::nullopt);
  // Built now, while the device values that apply to the allocation are in force; by the time the
  // region closes they could not be looked up here. A nonzero result of the free call counts as
  // failure.
  ir::Expr freed = call(int32, ops_.free_workspace,
                        {cast("int32", *device_type_), cast("int32", *device_id_), data});
  add_pending_free(vura::IfThenElse::with_span(tvm::prim::NE::with_span(freed, i32(0), std::nullopt),
                                               throw_last_error(), std::nullopt, std::nullopt),
                   "allocation");
  // The lane count is not an argument of its own, being already contained in `total`.
  ir::Expr allocated = call(buffer_pointer_type(alloc->buffer), ops_.alloc_workspace,
                            {cast("int32", *device_type_), cast("int32", *device_id_), std::move(total),
                             i32(dtype.code()), i32(dtype.bits())});
  // Declares the original buffer variable over the workspace pointer, so the uses of the buffer
  // need no rewriting. The null check follows directly, before any of them.
  vura::Stmt decl = ir::make_node<vura::DeclBuffer>(alloc->span, alloc->buffer, std::move(allocated));
  return seq({std::move(decl), std::move(check)});
}

// Turns the binding into a packed call to the device's allocation method, followed by a null
// check. Unlike lower_allocation it has no stack case, so both device values are always required.
vura::Stmt BuiltinLower::lower_nd_allocation(const vura::Bind& bind, const ir::Call& alloc, uint32_t kind) {
  read_state();
  if (!device_type_) throw tvm_ffi::Error("ValueError", "nd allocation requires a device type");
  if (!device_id_) throw tvm_ffi::Error("ValueError", "nd allocation requires a device id");
  ir::PointerType pointer = tvm_ffi::convert<ir::PointerType>(AnyView(bind->var->ty));
  const tvm_ffi::DataType dtype = tvm_ffi::convert<ir::PrimType>(AnyView(pointer->element_type))->dtype;
  // The device, type code and bits come first and the original arguments follow in order: an
  // allocation with arguments (a, b) passes the method name, type, id, code, bits, a, b.
  std::vector<ir::Expr> alloc_args = {device_method_name("alloc_nd"), *device_type_, *device_id_,
                                      i32(dtype.code()), i32(dtype.bits())};
  for (int64_t i = 0; i < alloc->args.size(); ++i) alloc_args.push_back(alloc->args[i]);
  ir::Expr allocated = lower_call(
      tvm_ffi::convert<ir::Call>(AnyView(call(pointer, ops_.call_packed, std::move(alloc_args)))), kind);
  vura::Stmt check = vura::IfThenElse::with_span(call(ops_.bool_type, ops_.isnullptr, {bind->var}),
                                                 throw_last_error(), std::nullopt, std::nullopt);
  ir::Expr scope = tvm_ffi::convert<ir::Expr>(alloc->args.at(0));
  ir::Expr release = lower_call(
      tvm_ffi::convert<ir::Call>(AnyView(call(ops_.int32_type, ops_.call_packed,
                                              {device_method_name("free_nd"), *device_type_, *device_id_,
                                               std::move(scope), bind->var}))),
      kind);
  // The converted value is not kept; the conversion checks that the lowered call is still a
  // primitive value before it is compared with 0.
  tvm_ffi::convert<ir::PrimExpr>(AnyView(release));
  add_pending_free(vura::IfThenElse::with_span(tvm::prim::NE::with_span(release, i32(0), std::nullopt),
                                               throw_last_error(), std::nullopt, std::nullopt),
                   "nd allocation");
  // Binds the same variable again, so later statements that use the pointer remain valid.
  vura::Stmt bound = ir::make_node<vura::Bind>(bind->span, bind->var, std::move(allocated));
  return seq({std::move(bound), std::move(check)});
}

}  // namespace builtin

// Returns functions that do not qualify unchanged. For the others it runs a new lowerer over the
// whole body as the outermost frame, so no state passes from one function to the next.
PrimFunc lower_tvm_builtin_prim_func(PrimFunc func) {
  bool lower = false;
  if (std::optional<tvm_ffi::Any> host = function_attr(func, "vura.is_host_func")) {
    const int32_t index = host->type_index();
    // An attribute of another type, or a zero, does not rule the function out; it only leaves the
    // decision to the target. A function with the value 0 and a "cpu" target is still lowered.
    lower = (index == kTVMFFIInt || index == kTVMFFIBool) && host->as<int64_t>() != 0;
  }
  std::optional<tvm::target::Target> target = function_target_attr(func);
  if (!lower) {
    if (!target || !target->has_key("cpu")) return func;
  }
  // Stays empty for a flagged host function without a target. Allocations in it then depend on an
  // enclosing "device_type" attribute.
  std::optional<tvm::ir::PrimExpr> device_type;
  if (target) {
    device_type = tvm_ffi::convert<tvm::ir::PrimExpr>(tvm_ffi::AnyView(tvm::ir::IntImm::new_("int32", target->device_type())));
  }
  builtin::Ops ops;
  builtin::BuiltinLower lowerer(ops, std::move(device_type));
  return tvm::transform::utils::with_prim_func_body(func, lowerer.visit_body_and_realize_alloca(function_body(func)));
}

tvm::transform::Pass lower_tvm_builtin_pass() {
  return tvm::transform::create_prim_func_pass(
      "vura.LowerTVMBuiltin", [](PrimFunc func) { return lower_tvm_builtin_prim_func(std::move(func)); });
}

}  // namespace passes::host_device
