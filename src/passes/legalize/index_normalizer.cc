// The state of the index data type normaliser, the order in which node
// kinds reach its hooks, and the hooks of the leaves: integer literals,
// variables and casts, where the narrowing itself happens. Every other hook
// keeps the nodes around those leaves consistent.
#include "passes/legalize/index_normalizer.h"

#include <string>
#include <utility>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "tvm/transform/utils.h"

namespace passes::legalize {
namespace {

using tvm_ffi::AnyView;
using tvm_ffi::DataType;

// The first value past the int32 range, 2147483648. The shift is done in int64_t because the
// result does not fit in a 32-bit int.
constexpr int64_t kInt32End = int64_t{1} << 31;

// The host operator function of each two-operand node kind.
constexpr char kBitwiseAnd[] = "prim.bitwise_and";
constexpr char kBitwiseOr[] = "prim.bitwise_or";
constexpr char kBitwiseXor[] = "prim.bitwise_xor";
constexpr char kLeftShift[] = "prim.left_shift";
constexpr char kRightShift[] = "prim.right_shift";
constexpr char kAdd[] = "prim._OpAdd";
constexpr char kSub[] = "prim._OpSub";
constexpr char kMul[] = "prim._OpMul";
constexpr char kDiv[] = "prim._OpDiv";
constexpr char kMod[] = "prim._OpMod";
constexpr char kFloorDiv[] = "prim._OpFloorDiv";
constexpr char kFloorMod[] = "prim._OpFloorMod";
constexpr char kMin[] = "prim._OpMin";
constexpr char kMax[] = "prim._OpMax";
constexpr char kEQ[] = "prim._OpEQ";
constexpr char kNE[] = "prim._OpNE";
constexpr char kLT[] = "prim._OpLT";
constexpr char kLE[] = "prim._OpLE";
constexpr char kGT[] = "prim._OpGT";
constexpr char kGE[] = "prim._OpGE";

// The function name is a template argument, so each node kind gets a plain function of its own
// whose address can stand in the override table. It has to be a named array, as a string literal
// cannot be a template argument.
template <class Node, const char* kFunction>
ir::Expr binary_hook(IndexDataTypeNormalizer& normalizer, Node node, uint32_t kind) {
  return normalizer.mutate_binary(kFunction, node, kind);
}
// Comparisons have their own route because mutate_comparison sets index_context anew for the
// operands in default mode before it hands over to mutate_binary.
template <class Node, const char* kFunction>
ir::Expr comparison_hook(IndexDataTypeNormalizer& normalizer, Node node, uint32_t kind) {
  return normalizer.mutate_comparison(kFunction, node, kind);
}
// Shifts bypass mutate_binary, since the amount may have to be clamped once the left operand has
// narrowed.
template <class Node, const char* kFunction>
ir::Expr shift_hook(IndexDataTypeNormalizer& normalizer, Node node, uint32_t kind) {
  return normalizer.mutate_shift(kFunction, node, kind);
}

using N = IndexDataTypeNormalizer;

// The node kinds the normaliser rewrites itself, in the order tried; any
// other value takes the default statement and expression rebuild. The
// answers for shared nodes are kept (the type's memo).
constexpr frame::Override kIndexNormalizerOverrides[] = {
    frame::exact<&N::mutate_integer>,                           // "ir.IntImm"
    frame::subtype<&N::mutate_variable>,                        // "ir.Var" and derived
    frame::exact<&N::mutate_cast>,                              // "prim.Cast"
    frame::exact<&binary_hook<prim::BitwiseAnd, kBitwiseAnd>>,  // "prim.BitwiseAnd"
    frame::exact<&binary_hook<prim::BitwiseOr, kBitwiseOr>>,    // "prim.BitwiseOr"
    frame::exact<&binary_hook<prim::BitwiseXor, kBitwiseXor>>,  // "prim.BitwiseXor"
    frame::exact<&shift_hook<prim::LShift, kLeftShift>>,        // "prim.LShift"
    frame::exact<&shift_hook<prim::RShift, kRightShift>>,       // "prim.RShift"
    frame::exact<&N::mutate_bitwise_not>,                       // "prim.BitwiseNot"
    frame::exact<&binary_hook<prim::Add, kAdd>>,                // "prim.Add"
    frame::exact<&binary_hook<prim::Sub, kSub>>,                // "prim.Sub"
    frame::exact<&binary_hook<prim::Mul, kMul>>,                // "prim.Mul"
    frame::exact<&binary_hook<prim::Div, kDiv>>,                // "prim.Div"
    frame::exact<&binary_hook<prim::Mod, kMod>>,                // "prim.Mod"
    frame::exact<&binary_hook<prim::FloorDiv, kFloorDiv>>,      // "prim.FloorDiv"
    frame::exact<&binary_hook<prim::FloorMod, kFloorMod>>,      // "prim.FloorMod"
    frame::exact<&binary_hook<prim::Min, kMin>>,                // "prim.Min"
    frame::exact<&binary_hook<prim::Max, kMax>>,                // "prim.Max"
    frame::exact<&comparison_hook<prim::EQ, kEQ>>,              // "prim.EQ"
    frame::exact<&comparison_hook<prim::NE, kNE>>,              // "prim.NE"
    frame::exact<&comparison_hook<prim::LT, kLT>>,              // "prim.LT"
    frame::exact<&comparison_hook<prim::LE, kLE>>,              // "prim.LE"
    frame::exact<&comparison_hook<prim::GT, kGT>>,              // "prim.GT"
    frame::exact<&comparison_hook<prim::GE, kGE>>,              // "prim.GE"
    frame::exact<&N::mutate_ramp>,                              // "prim.Ramp"
    frame::exact<&N::mutate_select>,                            // "prim.Select"
    frame::exact<&N::mutate_let>,                               // "prim.Let"
    frame::exact<&N::mutate_binding>,                           // "vura.Bind"
    frame::exact<&N::mutate_loop>,                              // "vura.For"
    frame::exact<&N::mutate_conditional>,                       // "vura.IfThenElse"
    frame::exact<&N::mutate_attribute>,                         // "vura.AttrStmt"
    frame::exact<&N::mutate_allocation>,                        // "vura.AllocBuffer"
    frame::exact<&N::mutate_declaration>,                       // "vura.DeclBuffer"
    frame::exact<&N::mutate_store>,                             // "vura.BufferStore"
    frame::exact<&N::mutate_load>,                              // "ir.TensorLoad"
    frame::exact<&N::mutate_buffer_region>,                     // "ir.TensorRegion"
    frame::exact<&N::mutate_call>,                              // "ir.Call"
};

// Matches the exact type index, so an empty type or one of another kind gives null. The pointer is
// borrowed from the type and must not outlive it.
const ir::PrimTypeObj* as_prim_type(const ir::Type& ty) noexcept {
  const auto* obj = reinterpret_cast<const TVMFFIObject*>(ty.get());
  if (obj == nullptr || obj->type_index != ir::PrimTypeObj::type_index()) return nullptr;
  return reinterpret_cast<const ir::PrimTypeObj*>(obj);
}

bool is_signed_int64(DataType dtype) { return dtype.code() == kDLInt && dtype.bits() == 64; }

}  // namespace

// Thread-axis domains are rewritten each in a run of its own, so layout
// iterators are too.
const frame::MutatorType IndexDataTypeNormalizer::kType{
    kIndexNormalizerOverrides, &defaults::mutate_stmt_expr_default, frame::ValueRewrite::kNestedRun,
    frame::memo_by<&IndexDataTypeNormalizer::state_version>(frame::MemoKinds::kOutsideRegions)};

// selected_types_ stays empty, which is what marks default mode. The operators are looked up once
// here, and mutate_call compares against these handles by identity.
IndexDataTypeNormalizer::IndexDataTypeNormalizer()
    : Mutator(kType),
      index_type_(ir::PrimType::new_("int32")),
      pow_op_(ir::Op::get("vura.pow")),
      clz_op_(ir::Op::get("prim.clz")),
      if_then_else_op_(ir::Op::get("prim.if_then_else")) {}

// Delegates first so that the operator handles are set, then fills in the selection. Even an empty
// selection means selected mode, in which no variable, literal or cast is picked for a new type.
IndexDataTypeNormalizer::IndexDataTypeNormalizer(ir::PrimType index_type,
                                                 IndexSelection selected_types)
    : IndexDataTypeNormalizer() {
  index_type_ = std::move(index_type);
  selected_types_.emplace(std::move(selected_types));
}

// Declared noreturn in the header, which lets prim_dtype_of dereference its pointer straight after
// the null test.
void invariant_violated(const char* message) { throw tvm_ffi::Error("RuntimeError", message); }

DataType prim_dtype_of(const ir::Type& ty, const char* broken_message) {
  const ir::PrimTypeObj* prim = as_prim_type(ty);
  if (prim == nullptr) invariant_violated(broken_message);
  return prim->dtype;
}

ir::PrimExpr cast_if_needed(const ir::PrimExpr& expr, const ir::PrimType& type) {
  if (prim_dtype_of(expr->ty, "PrimExpr type invariant was violated") == type->dtype) return expr;
  return tvm::transform::utils::cast_prim_expr(expr, type);
}

// Gives int64 for int32 and int64, so a value is widened to meet the other and not cut down. The
// order of arguments matters, because b contributes only its width.
ir::PrimType joint_type(const ir::PrimExpr& a, const ir::PrimExpr& b) {
  const DataType da = a.dtype();
  const DataType db = b.dtype();
  return ir::PrimType::from_dtype(
      DataType(da.code(), da.bits() > db.bits() ? da.bits() : db.bits(), da.lanes()));
}

// Counts a change on each call, whereas rewrite_variable counts one only for a variable it has
// already answered as itself.
void IndexDataTypeNormalizer::rebind_variable(const ir::Var& var, ir::Var replacement) {
  // A fresh definition per occurrence, as each occurrence of the binding
  // would make: no answer made around it is kept.
  ++record_changes_;
  var_remap_.set(var, std::move(replacement));
}

// The variable records are kept on purpose. A scalar narrowed at an index in the first run is
// found again when the parameters are rebuilt, so the parameter and its uses in the second run are
// the same new variable. Clearing var_remap_ here would lose what the first run found out.
void IndexDataTypeNormalizer::begin_another_run() {
  buffer_remaps = defaults::BufferRemaps();
  iter_var_remap.clear();
  frame::forget_memo(*this);
}

ir::Var retyped(const ir::Var& var, ir::Type type) {
  return ir::Var::copy_with(var, var->name, std::move(type));
}

ir::Var IndexDataTypeNormalizer::rewrite_variable(const ir::Var& var) {
  // The record is consulted before the mode and the flags. Once a variable has narrowed at one
  // index position, its later uses outside index positions become the same replacement too.
  if (const ir::Var* replacement = var_remap_.find(var)) return *replacement;
  const ir::PrimTypeObj* own = as_prim_type(var->ty);
  if (own == nullptr) return var;
  const ir::PrimType* target = &index_type_;
  // In selected mode the selection alone decides for a variable. Unlike literals and casts, it
  // does not need index_context to be on.
  if (selected_types_) {
    target = selected_types_->find(var);
    if (target == nullptr) return var;
  } else if (own->dtype.code() != kDLInt || own->dtype.bits() < 32) {
    return var;
  } else if (!index_context) {
    // Remembers that this variable was answered unchanged, as answers holding it may now be in the
    // memo. The test for a change below relies on this.
    kept_as_is_.try_emplace(var);
    return var;
  }
  if ((*target)->dtype == own->dtype) return var;
  ir::Var narrowed = retyped(var, *target);
  // Say an int64 x is first met in a stored value and kept, then met in an index and narrowed to
  // int32. Memoised answers still holding the old x are now out of date, so the count moves
  // state_version on. A variable never answered as itself is in no earlier answer and needs no
  // count.
  if (kept_as_is_.contains(var)) ++record_changes_;
  // Without this record the next use would create a second, distinct variable of the same name.
  var_remap_.set(var, narrowed);
  return narrowed;
}

// The modes differ in where they act. Default mode narrows an int64 literal wherever it stands and
// leaves other types alone, while selected mode needs both an entry in the selection and an index
// position.
ir::Expr IndexDataTypeNormalizer::mutate_integer(ir::IntImm literal) {
  const DataType own = prim_dtype_of(literal->ty, "IntImm type invariant was violated");
  const ir::PrimType* target = &index_type_;
  if (selected_types_) {
    target = selected_types_->find(literal);
    if (target == nullptr || !index_context) return literal;
  } else if (!is_signed_int64(own)) {
    return literal;
  }
  const DataType dtype = (*target)->dtype;
  if (dtype == own) return literal;
  const int64_t value = literal->value_i64();
  // In default mode 2147483647 passes and 2147483648 throws, so such an index stops the pass
  // instead of wrapping. In selected mode the type comes from the selection and the value is not
  // tested here.
  if (!selected_types_ && value >= kInt32End) {
    throw tvm_ffi::Error("ValueError", "int64 index literal does not fit in int32");
  }
  return ir::IntImm::from_dtype(dtype, value);
}

ir::Var IndexDataTypeNormalizer::mutate_variable(ir::Var var) {
  // Buffers are variables too, but their replacements are kept in buffer_remaps and not in
  // var_remap_, so they have to be told apart before rewrite_variable is reached.
  if (auto buffer = tvm_ffi::try_convert<vura::BufferVar>(AnyView(var))) {
    return buffer_remaps.use_variable(var);
  }
  return rewrite_variable(var);
}

// Settles the target type first, then rewrites the operand under the same flags, so variables and
// literals inside the cast can narrow along with it.
ir::Expr IndexDataTypeNormalizer::mutate_cast(prim::Cast cast, uint32_t kind) {
  const DataType own = prim_dtype_of(cast->ty, "Cast type invariant was violated");
  std::optional<ir::PrimType> target;
  if (selected_types_) {
    // A cast that was selected but is met outside an index position gets no target. mutate_binary
    // turns the flag on and rewrites its operands again when their types disagree, and the cast
    // can take its type then.
    const ir::PrimType* selected = selected_types_->find(cast);
    if (selected != nullptr && index_context) target = *selected;
  } else if (own.code() == kDLInt && own.bits() >= 32 && index_context) {
    target = index_type_;
  }
  // Without a target the cast goes through the default rebuild, which still rewrites the operand:
  // int64(i) stays a cast to int64 even when i has become int32.
  if (!target) {
    return tvm_ffi::convert<ir::PrimExpr>(AnyView(defaults::mutate_expr_default(*this, cast, kind)));
  }
  auto operand = frame::mutate_to<ir::PrimExpr>(*this, AnyView(cast->value), kind);
  // The cast disappears once its operand has the target type. In an index, int64(i) over an int32
  // i becomes plain i, while a cast from a float operand is kept and now yields the target type.
  if (operand.dtype() == (*target)->dtype) return operand;
  return prim::Cast::with_span(*target, operand, std::nullopt);
}

}  // namespace passes::legalize
