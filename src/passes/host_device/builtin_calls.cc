// The call side of builtin lowering. A packed call with k arguments takes
// k + 1 Any slots of its frame's argument stack above the slots in use
// (arguments, then the result), fills them before the statement that holds
// it, and becomes the lowered call over (stack, begin, end); the slots are
// given back when the call is lowered, so sibling calls share them and a
// frame needs the deepest nesting only. Shape and DLTensor descriptors go
// into the frame's shape buffer and descriptor stack the same way; DMA
// calls become packed calls of the device API; a context id is 0.
#include <string>
#include <utility>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/host_device/builtin_lower.h"
#include "passes/host_device/packed_abi_binder.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/transform/utils.h"

namespace passes::host_device::builtin {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm_ffi::AnyView;
using tvm_ffi::DataType;
using tvm::transform::utils::int_value;

// Fields of an Any slot and of a DLTensor.
enum Field : int64_t {
  // make_array writes fields 1 to 10 of a descriptor, and the packed-call code writes 13 to 15 of
  // an argument slot. Field 0 has no name here: a struct_get of it stands for the descriptor
  // itself, which encode_argument relies on to recognise a tensor.
  kData = 1, kShape = 2, kStrides = 3, kNDim = 4, kCode = 5, kBits = 6, kLanes = 7,
  kByteOffset = 8, kDeviceId = 9, kDeviceType = 10, kTypeIndex = 13, kPadding = 14, kValue = 15,
};
// TVM FFI type indices of argument slots.
enum TypeIndex : int64_t { kNone = 0, kInt = 1, kFloat = 3, kOpaquePointer = 4, kDLTensorPtr = 7, kRawStr = 8 };

struct DeviceName {
  int64_t device_type;
  const char* name;
};
// Searched from the top by device type; a number that has no row makes device_method_name throw.
// Type 2 with method "dma_copy" gives "device_api.cuda.dma_copy".
constexpr DeviceName kDeviceNames[] = {
    {1, "cpu"},         {2, "cuda"},      {3, "cuda_host"},     {4, "opencl"},  {7, "vulkan"},
    {8, "metal"},       {9, "vpi"},       {10, "rocm"},         {11, "rocm_host"}, {12, "ext_dev"},
    {13, "cuda_managed"}, {14, "oneapi"}, {15, "webgpu"},       {16, "hexagon"}, {18, "trn"},
};

using packed_abi::prim;

// Tests the node type first, so that only a call reaches the conversion; the operator is then
// compared by identity, not by name.
bool is_call_of(const ir::Expr& expr, const ir::Op& op) {
  return expr.type_index() == ir::CallObj::type_index() &&
         tvm_ffi::convert<ir::Call>(AnyView(expr))->op.same_as(op);
}

}  // namespace

// The innermost scope, whose counters and stack variables the lowering uses. Fetch it again after
// rewriting arguments, as the callers below do, rather than hold the reference across a nested
// rewrite that may change the scope stack.
AllocaScope& BuiltinLower::frame() {
  read_state();
  if (alloca_scopes_.empty()) throw tvm_ffi::Error("ValueError", "builtin lowering has no active alloca scope");
  return alloca_scopes_.back();
}

// The queue of statements for the innermost enclosing statement. Order matters: what is pushed
// first runs first, so nested calls must queue their stores before the outer call queues its own.
std::vector<vura::Stmt>& BuiltinLower::prep() {
  read_state();
  if (prep_stmts_.empty()) throw tvm_ffi::Error("ValueError", "builtin expression has no enclosing statement");
  return prep_stmts_.back();
}

// Only builds the store of `value` into `field` of element `index`; nothing takes effect until the
// caller pushes the statement onto a queue.
vura::Stmt BuiltinLower::struct_set(const ir::Expr& handle, int64_t index, int64_t field, ir::Expr value) const {
  return vura::Evaluate::new_(
      call(ops_.int32_type, ops_.struct_set, {handle, ops_.i32(index), ops_.i32(field), std::move(value)}));
}

// Nested builtins are lowered during this step and queue their own statements, so a caller must
// reserve its slots before it and queue its stores after it.
tvm_ffi::TypedArray<ir::Expr> BuiltinLower::rewrite_args(const ir::Call& call, uint32_t kind) {
  return frame::mutate_to<tvm_ffi::TypedArray<ir::Expr>>(*this, AnyView(call->args), kind);
}

// Chooses the lowering by operator identity. The packed forms pass a name offset of 0 because
// their first argument is the function name; only the trace form also hands its last argument on
// as a value.
ir::Expr BuiltinLower::lower_call(ir::Call call, uint32_t kind) {
  const tvm_ffi::ObjectRef& op = call->op;
  if (op.same_as(ops_.call_packed)) return make_call_packed_generic(call, 0, ops_.call_packed_lowered, false, kind);
  if (op.same_as(ops_.call_cpacked)) return make_call_packed_generic(call, 0, ops_.call_cpacked_lowered, false, kind);
  if (op.same_as(ops_.call_trace_packed)) {
    return make_call_packed_generic(call, 0, ops_.call_trace_packed_lowered, true, kind);
  }
  if (op.same_as(ops_.anylist_setitem_call_packed)) return make_anylist_setitem(call, ops_.call_packed_lowered, kind);
  if (op.same_as(ops_.anylist_setitem_call_cpacked)) return make_anylist_setitem(call, ops_.call_cpacked_lowered, kind);
  if (op.same_as(ops_.stack_make_shape)) return make_shape(call, kind);
  if (op.same_as(ops_.stack_make_array)) return make_array(call, kind);
  if (op.same_as(ops_.context_id)) {
    // The constant keeps the call's own type, so the surrounding expression still type-checks.
    return ir::IntImm::from_dtype(tvm_ffi::convert<ir::PrimType>(AnyView(call->ty))->dtype, 0);
  }
  if (op.same_as(ops_.dma_copy)) return make_dma_call(call, "dma_copy", kind);
  if (op.same_as(ops_.dma_wait)) return make_dma_call(call, "dma_wait", kind);
  if (op.same_as(ops_.dma_start_group)) return make_dma_call(call, "dma_start_group", kind);
  if (op.same_as(ops_.dma_end_group)) return make_dma_call(call, "dma_end_group", kind);
  // Any other call keeps its operator, but its operands are still visited, so a builtin nested in
  // an ordinary call is lowered too.
  return defaults::mutate_expr_default(*this, std::move(call), kind);
}

// Arguments before `name_offset` belong to the caller, the one at `name_offset` is the function
// name, and the rest go into slots. With offset 0, three arguments and 4 slots in use, the call
// reserves slots 4 to 6: two for arguments, and slot 6 for the result.
ir::Expr BuiltinLower::make_call_packed_generic(const ir::Call& call, int64_t name_offset, const ir::Op& lowered,
                                                bool pass_traced_value, uint32_t kind) {
  AllocaScope& outer = frame();
  const int64_t arity = call->args.size();
  // Guarantees a name to read below and at least one reserved slot, the one for the result.
  if (arity <= name_offset) throw tvm_ffi::Error("ValueError", "packed call has no function name");
  const int64_t saved_shape = outer.run_shape;
  const uint64_t saved_array = outer.run_array, base = outer.run_ffi_any;
  // Reserved before the arguments are rewritten, because a nested call stays inside the argument's
  // value and runs while this call's slots are being filled. For f(1, g(2)) from an empty stack, f
  // holds slots 0 to 2 and g gets 3 and 4; if they overlapped, storing f's first argument would
  // overwrite g's.
  outer.run_ffi_any += static_cast<uint64_t>(arity - name_offset);
  tvm_ffi::TypedArray<ir::Expr> args = rewrite_args(call, kind);
  const int64_t count = arity - name_offset - 1;
  const ir::Var stack = frame().stack_ffi_any;
  const int64_t begin = static_cast<int64_t>(base);
  for (int64_t i = 1; i <= count; ++i) encode_argument(args[name_offset + i], stack, begin + i - 1);
  std::vector<vura::Stmt>& stmts = prep();
  // The slot after the last argument receives the result. It starts out as none with a zero value,
  // so it never shows leftovers from an earlier call that used the same slot.
  stmts.push_back(struct_set(stack, begin + count, kTypeIndex, ops_.i32(kNone)));
  stmts.push_back(struct_set(stack, begin + count, kPadding, ops_.i32(0)));
  stmts.push_back(struct_set(stack, begin + count, kValue, ir::IntImm::new_("int64", 0)));

  AllocaScope& scope = frame();
  // The precheck run raises the maxima to the deepest use seen; the other run must stay within
  // them, or it stops with an error. This has to come before the counters are restored, since they
  // still include this call's slots here.
  if (is_precheck_) {
    scope.max_shape = std::max(scope.max_shape, scope.run_shape);
    scope.max_array = std::max(scope.max_array, scope.run_array);
    scope.max_ffi_any = std::max(scope.max_ffi_any, scope.run_ffi_any);
  } else if (scope.run_shape > scope.max_shape || scope.run_array > scope.max_array ||
             scope.run_ffi_any > scope.max_ffi_any) {
    throw tvm_ffi::Error("ValueError", "packed-call stack exceeded its precomputed maximum");
  }
  // Also gives back shape entries and descriptors that the arguments took through make_shape and
  // make_array, which do not release them on their own.
  scope.run_shape = saved_shape;
  scope.run_array = saved_array;
  scope.run_ffi_any = base;

  // The end index is also the result slot's index: with begin 4 and two arguments it is 6.
  // make_anylist_setitem reads the stack and this index back by position, so the order must not
  // change.
  std::vector<ir::Expr> lowered_args = {args[name_offset], stack, ops_.i32(begin), ops_.i32(begin + count)};
  // The traced value is the last packed argument as well, so it is both stored in a slot and
  // passed directly.
  if (pass_traced_value) lowered_args.push_back(args[arity - 1]);
  return ir::Call::copy_with(call, call->ty, lowered,
                             tvm_ffi::TypedArray<ir::Expr>(tvm_ffi::Array::from(
                                 std::vector<tvm_ffi::Any>(lowered_args.begin(), lowered_args.end()))));
}

// Stores one argument into slot `slot`, by the first rule that applies: an
// any-list item is copied by the backend, a string passes its characters, a
// DLTensor descriptor's address is a tensor, another pointer is opaque (or
// none when null), and a scalar widens to int64 or float64.
void BuiltinLower::encode_argument(const ir::Expr& arg, const ir::Var& stack, int64_t slot) {
  std::vector<vura::Stmt>& stmts = prep();
  if (is_call_of(arg, ops_.anylist_getitem)) {
    ir::Call item = tvm_ffi::convert<ir::Call>(AnyView(arg));
    // The backend call fills the whole slot, type index included, so none of the stores below are
    // needed.
    stmts.push_back(vura::Evaluate::new_(call(ops_.int32_type, ops_.anylist_set_packed_arg,
                                              {item->args[0], item->args[1], stack, ops_.i32(slot)})));
    return;
  }
  std::optional<vura::Stmt> type_index;
  ir::Expr value = arg;
  // Tested before the pointer case, so that a literal is tagged as a raw string whatever its
  // static type is.
  if (arg.type_index() == ir::StringImmObj::type_index()) {
    type_index = struct_set(stack, slot, kTypeIndex, ops_.i32(kRawStr));
    value = call(opaque_handle_type(), ops_.reinterpret, {arg});
  } else if (arg->ty.type_index() == ir::PointerTypeObj::type_index()) {
    bool descriptor = false;
    if (is_call_of(arg, ops_.struct_get)) {
      ir::Call get = tvm_ffi::convert<ir::Call>(AnyView(arg));
      // Matches the expression make_array returns. A struct_get of another field, such as a data
      // pointer, is an ordinary pointer and takes the branch below.
      if (get->args.size() >= 3) descriptor = tvm_ffi::convert<ir::IntImm>(AnyView(get->args[2]))->value_i64() == 0;
    }
    if (descriptor) {
      type_index = struct_set(stack, slot, kTypeIndex, ops_.i32(kDLTensorPtr));
    } else {
      // Whether the pointer is null is known only at run time, so the choice of type index becomes
      // a branch in the generated code.
      type_index = vura::IfThenElse::with_span(call(ops_.bool_type, ops_.isnullptr, {arg}),
                                               struct_set(stack, slot, kTypeIndex, ops_.i32(kNone)),
                                               struct_set(stack, slot, kTypeIndex, ops_.i32(kOpaquePointer)),
                                               std::nullopt);
    }
  } else {
    ir::PrimExpr scalar = prim(arg);
    const DataType dtype = scalar.dtype();
    if (dtype.lanes() != 1) throw tvm_ffi::Error("ValueError", "packed API does not accept vector scalar arguments");
    const uint8_t code = dtype.code();
    if (code != kDLInt && code != kDLUInt && code != kDLFloat && code != kDLBool) {
      throw tvm_ffi::Error("ValueError", "unsupported packed API scalar type");
    }
    const bool floating = code == kDLFloat;
    const DataType api(floating ? kDLFloat : kDLInt, 64);
    // Signed, unsigned and boolean scalars all become int64, and floats become float64: a uint8 is
    // cast and tagged kInt, a float32 is cast and tagged kFloat, and an int64 is stored without a
    // cast.
    if (dtype != api) value = tvm::prim::Cast::with_span(ir::PrimType::from_dtype(api), arg, std::nullopt);
    type_index = struct_set(stack, slot, kTypeIndex, ops_.i32(floating ? kFloat : kInt));
  }
  stmts.push_back(*std::move(type_index));
  stmts.push_back(struct_set(stack, slot, kPadding, ops_.i32(0)));
  stmts.push_back(struct_set(stack, slot, kValue, std::move(value)));
}

ir::Expr BuiltinLower::make_anylist_setitem(const ir::Call& call, const ir::Op& lowered, uint32_t kind) {
  // The list, the index and the function name are the minimum; the packed call's own arguments
  // start after the name.
  if (call->args.size() < 3) {
    throw tvm_ffi::Error("ValueError", "anylist setitem packed call expects at least three arguments");
  }
  ir::Call packed = tvm_ffi::convert<ir::Call>(AnyView(make_call_packed_generic(call, 2, lowered, false, kind)));
  // The call is queued as a statement of its own, so it has run and filled the result slot by the
  // time the returned expression moves that result into the list.
  prep().push_back(vura::Evaluate::new_(packed));
  return builtin::call(ops_.int32_type, ops_.anylist_move_from_packed_return,
                       {call->args[0], call->args[1], packed->args[1], packed->args[3]});
}

// Takes a run of entries in the shape buffer and returns the address of its first one. With 4
// entries in use, a shape of 3 dimensions fills entries 4 to 6 and leaves the counter at 7. The
// enclosing packed call records the peak and resets the counter.
ir::Expr BuiltinLower::make_shape(const ir::Call& call, uint32_t kind) {
  AllocaScope& scope = frame();
  // A negative counter counts as an empty buffer.
  const int64_t start = std::max<int64_t>(scope.run_shape, 0);
  scope.run_shape = start + call->args.size();
  tvm_ffi::TypedArray<ir::Expr> args = rewrite_args(call, kind);
  const vura::BufferVar stack_shape = frame().stack_shape;
  std::vector<vura::Stmt>& stmts = prep();
  for (int64_t i = 0; i < args.size(); ++i) {
    ir::Expr entry = cast("int64", prim(args[i]));
    stmts.push_back(vura::BufferStore::with_span(stack_shape, std::move(entry), {ops_.i32(start + i)}, std::nullopt));
  }
  return builtin::call(buffer_pointer_type(stack_shape), ops_.address_of,
                       {ir::TensorLoad::from_buffer_with_span(stack_shape, {ops_.i32(start)}, std::nullopt)});
}

ir::Expr BuiltinLower::make_array(const ir::Call& call, uint32_t kind) {
  // The index is claimed before the arguments are rewritten, so a descriptor built inside them
  // gets a different one.
  const int64_t index = static_cast<int64_t>(frame().run_array++);
  tvm_ffi::TypedArray<ir::Expr> args = rewrite_args(call, kind);
  if (args.size() != 6) throw tvm_ffi::Error("ValueError", "tvm_stack_make_array expects six arguments");
  const ir::Var stack = frame().stack_array;
  // Collected apart from the queue and appended at the end, so an error partway through leaves
  // none of this descriptor's stores queued.
  std::vector<vura::Stmt> stmts;
  stmts.push_back(struct_set(stack, index, kData, args[0]));
  stmts.push_back(struct_set(stack, index, kShape, args[1]));
  // A constant 0 stands for absent strides and becomes a null pointer; strides that are not a
  // constant are passed through.
  ir::Expr strides = int_value(args[2]) == 0 ? tvm::transform::utils::const_handle(0) : args[2];
  stmts.push_back(struct_set(stack, index, kStrides, std::move(strides)));
  stmts.push_back(struct_set(stack, index, kNDim, args[3]));
  // Only the type of the fifth argument matters: it supplies the code, bits and lanes, and its
  // value is not stored.
  const ir::PrimType element = prim(args[4]).ty();
  const DataType dtype = element->dtype;
  stmts.push_back(struct_set(stack, index, kCode, ir::IntImm::new_("uint8", dtype.code())));
  stmts.push_back(struct_set(stack, index, kBits, ir::IntImm::new_("uint8", dtype.bits())));
  if (dtype.lanes() < 0) throw tvm_ffi::Error("ValueError", "scalable vector has no fixed lane count");
  stmts.push_back(struct_set(stack, index, kLanes, ir::IntImm::new_("uint16", dtype.lanes())));
  ir::PrimExpr element_offset = prim(args[5]);
  ir::Expr byte_offset = element_offset;
  // The offset arrives in elements and is stored in bytes: 16 elements of float32 become 64. An
  // offset that is not a constant compares unequal to 0, so it is multiplied in the generated
  // code.
  if (int_value(element_offset) != 0) {
    const auto bytes = static_cast<int64_t>(tvm::transform::utils::storage_bytes(element));
    byte_offset = tvm::transform::utils::binary_op("prim._OpMul", element_offset,
                                                   prim(ir::IntImm::from_dtype(element_offset.dtype(), bytes)));
  }
  if (!device_id_) throw tvm_ffi::Error("ValueError", "tvm_stack_make_array requires a device id");
  if (!device_type_) throw tvm_ffi::Error("ValueError", "tvm_stack_make_array requires a device type");
  stmts.push_back(struct_set(stack, index, kByteOffset, cast("uint64", byte_offset)));
  stmts.push_back(struct_set(stack, index, kDeviceId, cast("int32", *device_id_)));
  stmts.push_back(struct_set(stack, index, kDeviceType, cast("int32", *device_type_)));
  std::vector<vura::Stmt>& out = prep();
  out.insert(out.end(), std::make_move_iterator(stmts.begin()), std::make_move_iterator(stmts.end()));
  // Field 0 is the mark by which encode_argument tags this pointer as a tensor and not as an
  // opaque handle.
  return builtin::call(opaque_handle_type(), ops_.struct_get, {stack, ops_.i32(index), ops_.i32(0)});
}

// Puts the device method's name in front of the original arguments and sends the new packed call
// back through lower_call. The arguments are passed on as they are because that second pass
// rewrites them.
ir::Expr BuiltinLower::make_dma_call(const ir::Call& call, std::string_view method, uint32_t kind) {
  std::vector<ir::Expr> args = {device_method_name(method)};
  for (int64_t i = 0; i < call->args.size(); ++i) args.push_back(call->args[i]);
  return lower_call(tvm_ffi::convert<ir::Call>(AnyView(builtin::call(ops_.int32_type, ops_.call_packed,
                                                                     std::move(args)))),
                    kind);
}

ir::Expr BuiltinLower::device_method_name(std::string_view method) const {
  // The name is fixed in the generated code as a string literal, so the device type must be a
  // constant at this point; a missing or computed one is an error.
  std::optional<int64_t> device_type = device_type_ ? int_value(*device_type_) : std::nullopt;
  if (!device_type) throw tvm_ffi::Error("ValueError", "device method requires a constant device type");
  for (const DeviceName& row : kDeviceNames) {
    if (row.device_type == *device_type) {
      return ir::StringImm::new_("device_api." + std::string(row.name) + "." + std::string(method));
    }
  }
  throw tvm_ffi::Error("ValueError", "unknown device type");
}

}  // namespace passes::host_device::builtin
