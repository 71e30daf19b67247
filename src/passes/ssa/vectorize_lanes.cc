// Lane counts and the expression rules of the loop vectorizer. Operands are
// rewritten first; operands of different widths meet at the widest one, a
// scalar being broadcast to it; the node is then built again through the
// host's operator functions ("prim._Op..."), which apply the host's own
// typing and folding, or through the validating constructors.
#include <algorithm>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "passes/defaults/kind_rows.h"
#include "passes/defaults/substitute.h"
#include "passes/frame/downcast.h"
#include "passes/ssa/vectorizer.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/literal.h"
#include "tvm/transform/utils.h"

namespace passes::ssa {
namespace {

namespace ir = tvm::ir;
namespace prim = tvm::prim;
namespace utils = tvm::transform::utils;
using ir::Expr;
using ir::Kind;
using ir::PrimExpr;
using tvm_ffi::Any;
using tvm_ffi::AnyView;

// Both limits are the largest int16_t value, because with_lane_count stores the count in a signed
// 16-bit field whose sign tells scalable from fixed-length.
constexpr uint32_t kMaxScalableFactor = 32767;
constexpr uint32_t kMaxFixedLanes = 32767;

PrimExpr apply(const char* host_op, PrimExpr a, PrimExpr b) {
  return utils::binary_op(host_op, std::move(a), std::move(b));
}

PrimExpr zero_of(const PrimExpr& expr) {
  return PrimExpr::unchecked(ir::IntImm::from_dtype(expr.dtype(), 0));
}

// The operator of two rewritten operands, brought to the wider width.
Expr combine(const char* host_op, PrimExpr a, PrimExpr b) {
  // Width and scalability are read before the moves below empty the operands. With a 4-lane vector
  // and a scalar, lanes is 4 and the scalar alone is broadcast; two scalars give 1 and pass
  // through untouched. Operands of 4 and 8 lanes work only when the narrower one is itself a
  // broadcast, otherwise broadcast_to throws.
  uint32_t lanes = std::max(lane_count(a), lane_count(b));
  bool scalable = is_scalable(a) || is_scalable(b);
  return apply(host_op, broadcast_to(std::move(a), lanes, scalable),
               broadcast_to(std::move(b), lanes, scalable));
}

Expr binary_vec(Vectorizer& v, const prim::BinaryOpObj& node, const char* host_op, uint32_t kind) {
  PrimExpr a = v.mutate_prim(node.lhs, kind);
  PrimExpr b = v.mutate_prim(node.rhs, kind);
  return combine(host_op, std::move(a), std::move(b));
}

// A scalar added to (subtracted from) a ramp, or a ramp and a scalar, stays
// one ramp: its base takes the operation and its stride keeps (for
// subtraction from a scalar, negates) its value.
Expr add_sub_vec(Vectorizer& v, const prim::BinaryOpObj& node, const char* host_op, uint32_t kind) {
  PrimExpr a = v.mutate_prim(node.lhs, kind);
  PrimExpr b = v.mutate_prim(node.rhs, kind);
  if (std::max(lane_count(a), lane_count(b)) != 1) {
    // The operand order matters for subtraction, so the ramp on the right has its own case. 10 -
    // Ramp(1, 2, 4) is 9, 7, 5, 3, that is Ramp(9, -2, 4): the base becomes 10 - 1 and the stride
    // 0 - 2. For addition the same expression gives 0 + stride, which leaves the stride's value as
    // it was.
    if (std::optional<prim::Ramp> ramp = frame::clone_downcast<prim::Ramp>(b); ramp && is_fixed_scalar(a)) {
      const prim::RampObj& r = *ramp->get();
      return prim::Ramp::with_span(apply(host_op, a, r.base), apply(host_op, zero_of(r.stride), r.stride),
                                   r.lanes, std::nullopt);
    }
    // With the ramp on the left the stride is reused for both operators: Ramp(1, 2, 4) - 10 is -9,
    // -7, -5, -3, that is Ramp(-9, 2, 4). Two ramps match neither case, as neither is a scalar,
    // and go on to combine.
    if (std::optional<prim::Ramp> ramp = frame::clone_downcast<prim::Ramp>(a); ramp && is_fixed_scalar(b)) {
      const prim::RampObj& r = *ramp->get();
      return prim::Ramp::with_span(apply(host_op, r.base, b), r.stride, r.lanes, std::nullopt);
    }
  }
  return combine(host_op, std::move(a), std::move(b));
}

// A ramp times a scalar the analyzer proves positive stays one ramp.
Expr multiply_vec(Vectorizer& v, const prim::BinaryOpObj& node, const char* host_op, uint32_t kind) {
  PrimExpr a = v.mutate_prim(node.lhs, kind);
  PrimExpr b = v.mutate_prim(node.rhs, kind);
  // Two scalars need neither a broadcast nor a positivity proof, so they leave before the checks
  // below.
  if (is_fixed_scalar(a) && is_fixed_scalar(b)) return apply(host_op, a, b);
  // When exactly one side is scalable, the conditional picks the fixed-length one, which must then
  // be a scalar that can be broadcast. A fixed 4-lane vector times a scalable vector stops here.
  if (is_scalable(a) != is_scalable(b) && !is_fixed_scalar(is_scalable(a) ? b : a)) {
    value_error("fixed-length and scalable vectors cannot be mixed in multiplication");
  }
  // Base and stride are both scaled: Ramp(1, 2, 4) * 3 is 3, 9, 15, 21, that is Ramp(3, 6, 4). An
  // empty result means only that this shape does not apply, for instance because the sign of the
  // scalar could not be proved; the product is then built by combine on broadcast operands.
  auto scaled_ramp = [&](const PrimExpr& ramp_side, const PrimExpr& scalar) -> std::optional<Expr> {
    std::optional<prim::Ramp> ramp = frame::clone_downcast<prim::Ramp>(ramp_side);
    if (!ramp || !is_fixed_scalar(scalar) || !v.is_positive(scalar)) return std::nullopt;
    const prim::RampObj& r = *ramp->get();
    return prim::Ramp::with_span(apply(host_op, r.base, scalar), apply(host_op, r.stride, scalar),
                                 r.lanes, std::nullopt);
  };
  if (std::optional<Expr> ramp = scaled_ramp(a, b)) return *ramp;
  // Multiplication commutes, so the same helper serves a scalar on the left; the rebuilt products
  // then have the ramp's part first and the scalar second.
  if (std::optional<Expr> ramp = scaled_ramp(b, a)) return *ramp;
  return combine(host_op, std::move(a), std::move(b));
}

using OperatorRule = Expr (*)(Vectorizer& v, const prim::BinaryOpObj& node, const char* host_op,
                              uint32_t kind);

struct OperatorRow {
  Kind kind;
  const char* host_op;
  OperatorRule rule;
};

// mutate_operator finds the row by the node's type index and hands its host operator name to the
// rule. An operator without a row is reported as not handled. Add, Sub and Mul have rules that try
// to keep a ramp; the other rows just widen both operands.
constexpr OperatorRow kOperatorRows[] = {
    {Kind::Add, "prim._OpAdd", &add_sub_vec},
    {Kind::Sub, "prim._OpSub", &add_sub_vec},
    {Kind::Mul, "prim._OpMul", &multiply_vec},
    {Kind::Div, "prim._OpDiv", &binary_vec},
    {Kind::Mod, "prim._OpMod", &binary_vec},
    {Kind::FloorDiv, "prim._OpFloorDiv", &binary_vec},
    {Kind::FloorMod, "prim._OpFloorMod", &binary_vec},
    {Kind::Min, "prim._OpMin", &binary_vec},
    {Kind::Max, "prim._OpMax", &binary_vec},
    {Kind::EQ, "prim._OpEQ", &binary_vec},
    {Kind::NE, "prim._OpNE", &binary_vec},
    {Kind::LT, "prim._OpLT", &binary_vec},
    {Kind::LE, "prim._OpLE", &binary_vec},
    {Kind::GT, "prim._OpGT", &binary_vec},
    {Kind::GE, "prim._OpGE", &binary_vec},
    {Kind::And, "prim._OpAnd", &binary_vec},
    {Kind::Or, "prim._OpOr", &binary_vec},
};

// Puts the loop's lane count and ramp back when a nested rewrite is done.
class LoopLanesScope {
 public:
  // Both fields are exchanged before lanes_changed runs, so it sees the new lane count together
  // with the new ramp. The destructor keeps the same order.
  LoopLanesScope(Vectorizer& v, PrimExpr lanes, PrimExpr ramp)
      : v_(v), lanes_(std::exchange(v.lanes, std::move(lanes))), ramp_(std::exchange(v.ramp, std::move(ramp))) {
    v_.lanes_changed();
  }
  // Being a destructor, this also runs when a nested rewrite throws, for example a ValueError from
  // broadcast_to, so the outer loop's values are put back on that path too.
  ~LoopLanesScope() {
    v_.lanes = std::move(lanes_);
    v_.ramp = std::move(ramp_);
    v_.lanes_changed();
  }
  // A copy would hold the same saved values and restore them a second time, so copying is
  // disabled.
  LoopLanesScope(const LoopLanesScope&) = delete;
  LoopLanesScope& operator=(const LoopLanesScope&) = delete;

 private:
  // Held by reference, so the vectorizer must outlive the scope.
  Vectorizer& v_;
  PrimExpr lanes_;
  PrimExpr ramp_;
};

}  // namespace

// ---------------------------------------------------------------- lanes

ir::PrimType primitive_type(const Expr& expr) { return tvm_ffi::convert<ir::PrimType>(AnyView(expr->ty)); }

// For a scalable type this is the factor of vscale, not the real number of lanes: a dtype field of
// -4 gives 4. Compare widths together with is_scalable, since a fixed 4-lane and a scalable
// factor-4 vector both return 4.
uint32_t lane_count(const PrimExpr& expr) {
  int32_t lanes = expr.dtype().lanes();
  return static_cast<uint32_t>(lanes < 0 ? -lanes : lanes);
}

bool is_scalable(const PrimExpr& expr) { return expr.dtype().lanes() < 0; }

// A scalable type counts as a vector even with factor 1. This is the exact opposite of
// is_fixed_scalar.
bool is_vector(const PrimExpr& expr) { return is_scalable(expr) || lane_count(expr) > 1; }

bool is_fixed_scalar(const PrimExpr& expr) { return !is_scalable(expr) && lane_count(expr) <= 1; }

PrimExpr as_prim(const tvm_ffi::ObjectRef& expr) { return tvm_ffi::convert<PrimExpr>(AnyView(expr)); }

// This throws on every call. Callers depend on that, as in mutate_ramp, where an optional is
// dereferenced right after the check that reports it empty.
void value_error(const char* message) { throw tvm_ffi::Error("ValueError", message); }

ir::PrimType with_lane_count(const ir::PrimType& type, uint32_t lanes, bool scalable) {
  if (lanes == 0) value_error("a vector lane count must be positive");
  if (scalable && lanes > kMaxScalableFactor) value_error("a scalable-vector factor must fit i16");
  if (!scalable && lanes > kMaxFixedLanes) value_error("a vector lane count must fit i16");
  tvm_ffi::DataType dtype = type->dtype;
  if (dtype.code() == kDLOpaqueHandle) {
    throw tvm_ffi::Error("TypeError", "PrimType cannot represent an opaque pointer; use a pointer type");
  }
  // The count is converted to int32_t before it is negated, since negating the unsigned value
  // would wrap around. The limits checked above make the narrowing exact: 4 scalable lanes are
  // stored as -4, 4 fixed ones as 4.
  auto field = static_cast<int16_t>(scalable ? -static_cast<int32_t>(lanes) : static_cast<int32_t>(lanes));
  return ir::make_node<ir::PrimType>(ir::OptionalRef<ir::Span>(),
                                     tvm_ffi::DataType(dtype.code(), dtype.bits(), field));
}

PrimExpr lane_expression(uint32_t lanes, bool scalable) {
  auto count = PrimExpr::unchecked(ir::IntImm::new_("int32", lanes));
  // A fixed width is a plain int32 constant. A scalable one is known only as a multiple of vscale,
  // so 4 becomes the product of a prim.vscale call and 4.
  if (!scalable) return count;
  ir::Call vscale = ir::Call::with_metadata(ir::PrimType::new_("int32"), ir::Op::get("prim.vscale"), {},
                                            tvm_ffi::ObjectRef(), {}, std::nullopt);
  return apply("prim._OpMul", PrimExpr::unchecked(std::move(vscale)), std::move(count));
}

PrimExpr broadcast_to(PrimExpr expr, uint32_t lanes, bool scalable) {
  uint32_t count = lane_count(expr);
  // An expression that already has the wanted width comes back as the same object, so callers can
  // call this unconditionally and still compare with same_as afterwards.
  if (count == lanes && is_scalable(expr) == scalable) return expr;
  // An existing broadcast is widened by broadcasting its inner value again rather than by nesting.
  // Going from 4 to 8 lanes gives one broadcast of the value to 8; going from 4 to 6 does not
  // divide evenly and ends in the error below. The test for a zero count protects the modulo.
  if (std::optional<prim::Broadcast> broadcast = frame::clone_downcast<prim::Broadcast>(expr)) {
    const PrimExpr& value = (*broadcast)->value;
    if (is_scalable(value) != scalable && is_scalable(expr) != scalable) {
      value_error("cannot broadcast between scalable and fixed-length vectors");
    }
    if (count != 0 && lanes % count == 0) {
      return as_prim(prim::Broadcast::with_span(value, lane_expression(lanes, scalable), std::nullopt));
    }
  }
  if (is_scalable(expr) || count >= 2) value_error("only scalar values may be broadcast to new lanes");
  return as_prim(prim::Broadcast::with_span(std::move(expr), lane_expression(lanes, scalable), std::nullopt));
}

// ---------------------------------------------------------------- expression rules

bool Vectorizer::is_positive(const PrimExpr& expr) {
  // The analyzer must prove the value strictly greater than zero. False means "not proved", not
  // "zero or negative".
  return analyzer.can_prove(apply("prim._OpGT", expr, zero_of(expr)));
}

frame::MutateResult Vectorizer::mutate_operator(frame::Mutator& self, AnyView node, uint32_t kind) {
  // The lookup yields both the rule and the host operator name, so a single handler serves every
  // operator in the table.
  const OperatorRow* row = defaults::first_row_of(kOperatorRows, node.type_index());
  if (row == nullptr) return frame::MutateResult::not_handled();
  const auto& operands = defaults::payload<prim::BinaryOpObj>(node);
  Expr result = row->rule(static_cast<Vectorizer&>(self), operands, row->host_op, kind);
  return frame::MutateResult::value(Any(std::move(result)));
}

Expr Vectorizer::mutate_not(prim::Not node, uint32_t kind) {
  PrimExpr operand = mutate_prim(node->operand, kind);
  // Returning the original node keeps its identity, which the parent rules test with same_as to
  // decide whether they must rebuild. The table's operator rules make no such test and call the
  // host operator even when their operands did not change.
  if (operand.same_as(node->operand)) return node;
  return prim::Not::with_span(std::move(operand), std::nullopt);
}

// A ramp over a base that became a ramp of the right stride is one longer
// ramp; any other is, lane by lane of the loop, the ramp of that lane's base
// and stride, concatenated.
Expr Vectorizer::mutate_ramp(prim::Ramp node, uint32_t kind) {
  const prim::RampObj& r = *node.get();
  PrimExpr base = mutate_prim(r.base, kind);
  PrimExpr stride = mutate_prim(r.stride, kind);
  if (is_scalable(base) || is_scalable(stride)) {
    value_error("vectorizing an existing scalable Ramp is not supported");
  }
  std::optional<prim::Ramp> inner = frame::clone_downcast<prim::Ramp>(base);
  if (inner && lane_count(base) >= 2 && is_fixed_scalar(stride)) {
    std::optional<int64_t> n = utils::int_value(r.lanes);
    if (!n) value_error("vectorizing a fixed-width Ramp requires constant lanes");
    std::optional<int64_t> m = utils::int_value((*inner)->lanes);
    if (!m) value_error("vectorizing over a Ramp requires constant lanes");
    // Writing n for this ramp's lanes and m for the inner ramp's, element i at loop lane j is
    // inner base + j * inner stride + i * stride. That is one sequence only if the inner stride
    // equals stride * n. With stride 1 and n = 4, a base of Ramp(0, 4, 2) gives 0..3 and then
    // 4..7, which is Ramp(0, 1, 8).
    PrimExpr inner_stride = apply("prim._OpMul", stride, PrimExpr::unchecked(ir::IntImm::from_dtype(stride.dtype(), *n)));
    if (analyzer.can_prove_equal((*inner)->stride, inner_stride)) {
      return prim::Ramp::with_span((*inner)->base, stride, ir::IntImm::from_dtype(r.lanes.dtype(), *n * *m),
                                   std::nullopt);
    }
  }
  // Either part may still be a scalar, so both are brought to one count before single lanes are
  // extracted. A base with lanes b0 and b1 and a scalar stride s gives Ramp(b0, s) followed by
  // Ramp(b1, s); the order of the loop lanes must be kept in the concatenation.
  uint32_t count = std::max(lane_count(base), lane_count(stride));
  base = broadcast_to(std::move(base), count, false);
  stride = broadcast_to(std::move(stride), count, false);
  std::vector<PrimExpr> ramps;
  for (uint32_t i = 0; i < count; ++i) {
    auto lane = static_cast<int32_t>(i);
    ramps.push_back(as_prim(prim::Ramp::with_span(prim::Shuffle::extract_element(base, lane, std::nullopt),
                                                  prim::Shuffle::extract_element(stride, lane, std::nullopt),
                                                  r.lanes, std::nullopt)));
  }
  return prim::Shuffle::concat(ir::typed_array(std::move(ramps)), std::nullopt);
}

// A broadcast of a value that became a vector cannot be expressed.
Expr Vectorizer::mutate_broadcast(prim::Broadcast node, uint32_t kind) {
  PrimExpr value = mutate_prim(node->value, kind);
  if (is_vector(value)) {
    // The failure is carried by the flag; the node returned with it is the original, not a
    // vectorized form.
    need_scalarize = true;
    return node;
  }
  if (value.same_as(node->value)) return node;
  return prim::Broadcast::with_span(std::move(value), node->lanes, std::nullopt);
}

Expr Vectorizer::mutate_select(prim::Select node, uint32_t kind) {
  const prim::SelectObj& s = *node.get();
  PrimExpr condition = mutate_prim(s.condition, kind);
  PrimExpr if_true = mutate_prim(s.true_value, kind);
  PrimExpr if_false = mutate_prim(s.false_value, kind);
  if (condition.same_as(s.condition) && if_true.same_as(s.true_value) && if_false.same_as(s.false_value)) {
    return node;
  }
  // The condition takes part in the width too. A scalar condition with a 4-lane true value and a
  // scalar false value makes all three 4 lanes wide.
  uint32_t lanes = std::max({lane_count(condition), lane_count(if_true), lane_count(if_false)});
  bool scalable = is_scalable(condition) || is_scalable(if_true) || is_scalable(if_false);
  return prim::Select::with_span(broadcast_to(std::move(condition), lanes, scalable),
                                 broadcast_to(std::move(if_true), lanes, scalable),
                                 broadcast_to(std::move(if_false), lanes, scalable), std::nullopt);
}

// The target type takes the value's lanes.
Expr Vectorizer::mutate_cast(prim::Cast node, uint32_t kind) {
  PrimExpr value = mutate_prim(node->value, kind);
  if (value.same_as(node->value)) return node;
  // Only the element type of the original target is kept: a cast to float32 whose value became 4
  // lanes wide now targets 4 lanes of float32.
  ir::PrimType target = with_lane_count(primitive_type(node), lane_count(value), is_scalable(value));
  return prim::Cast::with_span(std::move(target), std::move(value), std::nullopt);
}

Expr Vectorizer::mutate_variable(ir::Var var) {
  if (var.same_as(loop_var)) return ramp;
  // A bound variable is replaced when its binding holds a replacement; a binding without one asks
  // for scalarization and leaves the variable in place. Variables without a binding are returned
  // unchanged.
  if (const Binding* binding = bindings_.find(var)) {
    if (binding->replacement) return *binding->replacement;
    need_scalarize = true;
  }
  return var;
}

Vectorizer::Rewritten Vectorizer::mutate_array(const tvm_ffi::TypedArray<PrimExpr>& items,
                                               uint32_t kind) {
  Rewritten out;
  for (int64_t i = 0; i < items.size(); ++i) {
    out.items.push_back(mutate_prim(items[i], kind));
    out.lanes = std::max(out.lanes, lane_count(out.items.back()));
  }
  // A second pass is needed because the common width is known only once every item has been
  // rewritten. An item that does not use the loop variable can still count as changed here: beside
  // a 4-lane item, the constant 5 becomes a broadcast.
  for (int64_t i = 0; i < items.size(); ++i) {
    PrimExpr& item = out.items[static_cast<size_t>(i)];
    if (lane_count(item) != out.lanes) item = broadcast_to(std::move(item), out.lanes, false);
    out.changed = out.changed || !item.same_as(items[i]);
  }
  return out;
}

// Built for the one form it can express (is_paired_lane_shuffle); any other
// shuffle that depends on the loop scalarizes its statement.
Expr Vectorizer::mutate_shuffle(prim::Shuffle node, uint32_t kind) {
  const prim::ShuffleObj& s = *node.get();
  if (s.vectors.size() != 1 || s.indices.size() != 1) {
    value_error("vectorizing Shuffle with multiple vectors or indices is not supported");
  }
  auto indices = tvm_ffi::convert<tvm_ffi::TypedArray<PrimExpr>>(AnyView(s.indices));
  // These two rewrites serve only to learn whether anything changes. Their items are dropped,
  // because the result is built from the original vector over fewer loop lanes. They can still set
  // need_scalarize on the way.
  bool vectors_changed = mutate_array(s.vectors, kind).changed;
  bool indices_changed = mutate_array(indices, kind).changed;
  if (!vectors_changed && !indices_changed) return node;
  std::optional<int64_t> loop_lanes = utils::int_value(lanes);
  if (!loop_lanes) value_error("Shuffle vectorization requires a constant vectorized-loop extent");
  if (!is_paired_lane_shuffle(s, *loop_lanes)) {
    need_scalarize = true;
    return node;
  }
  int64_t pairs = *loop_lanes / 2;
  tvm_ffi::DataType index_type = loop_var.dtype();
  // With two loop lanes only loop lane 0 is left to evaluate, so substituting 0 for the loop
  // variable gives the whole 2-lane result without a ramp.
  if (pairs == 1) {
    defaults::VarReplacements first_lane;
    first_lane.set(loop_var, ir::IntImm::from_dtype(index_type, 0));
    return as_prim(defaults::substitute_vars(Any(s.vectors[0]), first_lane).as<tvm_ffi::ObjectRef>());
  }
  // For 8 loop lanes, pairs is 4 and this ramp is 0, 2, 4, 6. The 2-lane vector rewritten over it
  // has 8 lanes again, two for each even loop lane.
  auto even_lanes = prim::Ramp::with_span(ir::IntImm::from_dtype(index_type, 0),
                                          ir::IntImm::from_dtype(index_type, 2),
                                          ir::IntImm::new_("int32", pairs), std::nullopt);
  // The scope must stay alive through the rewrite in the return statement, which reads the
  // replaced lanes and ramp; the loop's own values come back when the function exits.
  LoopLanesScope scope(*this, PrimExpr::unchecked(ir::IntImm::from_dtype(lanes.dtype(), pairs)),
                       as_prim(even_lanes));
  return mutate_array(s.vectors, kind).items.front();
}

// One 2-lane vector whose index reads lane l % 2 at loop lane l, the vector
// being the same at the loop lanes 2k and 2k + 1: then lane l of the result
// is lane l % 2 of the vector at loop lane 2 * (l / 2), which the rewrite of
// the vector over the even loop lanes gives.
bool Vectorizer::is_paired_lane_shuffle(const prim::ShuffleObj& node, int64_t loop_lanes) {
  const PrimExpr& vector = node.vectors[0];
  if (is_scalable(vector) || lane_count(vector) != 2 || loop_lanes % 2 != 0) return false;
  PrimExpr index = as_prim(node.indices[0]);
  // Substitution alone leaves an expression such as 3 % 2; simplifying turns it into a constant
  // that int_value can read and brings the vectors to forms that can be compared.
  auto at_lane = [&](const PrimExpr& expr, int64_t lane) {
    defaults::VarReplacements replacements;
    replacements.set(loop_var, ir::IntImm::from_dtype(loop_var.dtype(), lane));
    return analyzer.simplify(as_prim(defaults::substitute_vars(Any(expr), replacements).as<tvm_ffi::ObjectRef>()));
  };
  // The proof goes lane by lane. With 4 loop lanes, an index of i % 2 reads 0, 1, 0, 1, and a
  // vector that depends on i / 2 is the same at lanes 0 and 1 and again at 2 and 3. An index that
  // does not simplify to a constant, or two equal vectors that keep different structure, gives
  // false, and the caller then scalarizes.
  for (int64_t lane = 0; lane < loop_lanes; ++lane) {
    if (utils::int_value(at_lane(index, lane)) != lane % 2) return false;
    if (lane % 2 == 1 && !utils::structural_equal(at_lane(vector, lane - 1), at_lane(vector, lane))) {
      return false;
    }
  }
  return true;
}

}  // namespace passes::ssa
