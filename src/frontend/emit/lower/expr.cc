// Expression lowering: one entry for every expression, which writes the
// text of literals, variables, lets, casts, arithmetic, comparisons and Not
// itself and hands every other kind (buffer loads and vector lanes among
// them) to its own lowering.
#include <algorithm>
#include <array>
#include <utility>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/node_kind.h"
#include "frontend/analyze/kernel/static_eval.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/vector.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/lower/buffer_memory.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/arith_text.h"
#include "frontend/emit/core/literal_text.h"
#include "frontend/emit/core/nesting.h"
#include "ffi/error.h"
#include "frontend/tables.h"
#include "support/stack_guard.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/logical.h"
#include "tvm/prim/vector.h"

namespace frontend::emit {
namespace {

using tvm::ir::Kind;
using tvm::ir::is_kind;

// The views point at string literals, so a row and its text live as long as the program and may be
// handed out by pointer.
struct Comparison {
  std::string_view kind;
  std::string_view op;
};
constexpr std::array<Comparison, 6> kComparisons = {{
    {"LT", "<"}, {"LE", "<="}, {"GT", ">"}, {"GE", ">="}, {"EQ", "=="}, {"NE", "!="},
}};

// Returns a row of the static table, or null when the kind is not a comparison; emit_expr_node
// uses that null as its test before it looks for operands.
const Comparison* comparison(std::string_view kind) {
  for (const Comparison& row : kComparisons) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

// Evaluates the value once into a named clone and binds the variable to that name, so each use in
// the body reads the name instead of repeating the value's text. The lines for the value come out
// before those for the body.
Result<RustValue> emit_let(Emitter& e, const tvm::prim::Let& let) {
  Result<RustValue> value = e.emit_expr(let->value);
  if (!value.ok()) return value;
  Result<RustValue> bound = e.materialize(std::move(value).value(), "let_value");
  if (!bound.ok()) return bound;
  RustValue v = std::move(bound).value();
  std::string name = e.temp("let_binding");
  // Must run before the next statement moves the name away and overwrites v.code, since the
  // builder reads both by reference. The parentheses make clone apply to the whole value text, not
  // just its last term.
  e.emit_built_line([&] { return "let " + name + " = (" + v.code + ").clone();"; });
  v.code = std::move(name);
  // A bare name has no brackets and cannot fail, so the counts carried over from the value's text
  // are reset. The Rust type and the varying flag stay as they were.
  v.nesting = 0;
  v.needs_statement = false;
  // The earlier binding is taken before bind replaces it and put back before the body's result is
  // returned, even when the body failed. A nested let on the same variable therefore leaves the
  // outer one visible again.
  std::optional<RustValue> earlier = e.saved_binding(let->var);
  e.bind(let->var, std::move(v));
  Result<RustValue> body = e.emit_expr(let->body);
  e.restore_binding(let->var, std::move(earlier));
  return body;
}

Result<RustValue> emit_cast(Emitter& e, const tvm::prim::Cast& cast) {
  Result<RustValue> value = e.emit_expr(cast->value);
  if (!value.ok()) return value;
  Result<std::string> dtype = analyze::dtype_of(cast);
  if (!dtype.ok()) return std::move(dtype).failure();
  // Coerces a copy, because the unconverted value is still needed below as the operand reported to
  // instrument.
  Result<RustValue> converted = e.coerce_dtype(RustValue(value.value()), dtype.value(), "cast");
  if (!converted.ok()) return converted;
  const RustValue* operands[] = {&value.value()};
  return e.instrument(cast, "Cast", operands, std::move(converted).value());
}

// Lowers both operands, offers them to pointer arithmetic, then renders integer or float text. The
// form of the result depends on whether an operand varies by lane and whether the operation can
// fail.
Result<RustValue> emit_binary(Emitter& e, const tvm::ir::Expr& node, std::string_view kind,
                              const tvm::ir::PrimExpr& a, const tvm::ir::PrimExpr& b) {
  // The node's name in temporaries, written only when one is made.
  auto k = [&] { return lower_case(kind); };
  Result<RustValue> lhs = e.emit_expr(a);
  if (!lhs.ok()) return lhs;
  // A left side that needs a statement is named before the right side is lowered, so its line
  // precedes all lines the right side writes. For an Add the temporary is asked for as add_lhs.
  if (lhs.value().needs_statement) {
    lhs = e.materialize(std::move(lhs).value(), k() + "_lhs");
    if (!lhs.ok()) return lhs;
  }
  Result<RustValue> rhs = e.emit_expr(b);
  if (!rhs.ok()) return rhs;
  if (rhs.value().needs_statement) {
    rhs = e.materialize(std::move(rhs).value(), k() + "_rhs");
    if (!rhs.ok()) return rhs;
  }
  // An empty answer means this is no pointer-plus-offset form and numeric lowering goes on. A
  // filled one is returned directly, without the instrument call at the end.
  Result<std::optional<RustValue>> pointer = e.emit_pointer_arithmetic(kind, lhs.value(), rhs.value());
  if (!pointer.ok()) return std::move(pointer).failure();
  if (pointer.value()) return std::move(*pointer.value());
  // A pointer's operand is its address bits; any other is taken as it is.
  RustValue& left = lhs.value();
  RustValue& right = rhs.value();
  // Pointers still arrive here when both sides are pointers, when the kind is neither Add nor Sub,
  // or when a pointer is subtracted from an integer. The references replace lhs and rhs in place,
  // so instrument also sees the address bits.
  if (left.rust_type == "PhysicalPtr") left = e.observe_pointer_bits(std::move(left));
  if (right.rust_type == "PhysicalPtr") right = e.observe_pointer_bits(std::move(right));
  Result<NumericOperands> operands = e.binary_numeric_operands(node, a, b, left, right);
  if (!operands.ok()) return std::move(operands).failure();
  const NumericOperands& o = operands.value();
  std::string text;
  uint32_t nesting = 0;
  bool fallible = false;
  // The text stays empty and the nesting zero, but refusals and the fallible flag are still worked
  // out, because the choice of result form below depends on them.
  if (e.discard_text) {
    // Nothing reads the text; only whether the node is refused or divides.
    Result<tables::BinarySemantics> form = tables::is_integer_rust_type(o.rust_type)
                                               ? tables::integer_binary_form(kind, o.rust_type)
                                               : tables::float_binary_form(kind);
    if (!form.ok()) return std::move(form).failure();
    fallible = tables::is_integer_rust_type(o.rust_type) && tables::integer_binary_divides(form.value());
  } else if (tables::is_integer_rust_type(o.rust_type)) {
    std::optional<std::string_view> label;
    if (e.integer_context) label = *e.integer_context;
    Result<tables::OperationText> rendered =
        tables::render_integer_binary(kind, {o.lhs.text, o.lhs.nesting}, {o.rhs.text, o.rhs.nesting}, o.rust_type,
                                      e.lane_index_flag, e.integer_side, label);
    if (!rendered.ok()) return std::move(rendered).failure();
    text = std::move(rendered.value().text);
    nesting = rendered.value().nesting;
    fallible = rendered.value().divides;
  } else {
    Result<tables::OperationText> rendered =
        tables::render_float_binary(kind, {o.lhs.text, o.lhs.nesting}, {o.rhs.text, o.rhs.nesting}, o.rust_type);
    if (!rendered.ok()) return std::move(rendered).failure();
    text = std::move(rendered.value().text);
    nesting = rendered.value().nesting;
  }
  RustValue result;
  // Two uniform operands give one inline scalar expression. If it can fail, needs_statement tells
  // an enclosing emit_binary to name it first, which is what the checks after each operand do.
  if (!left.varying && !right.varying) {
    result = RustValue::counted(std::move(text), nesting, std::string(o.rust_type), false);
    result.needs_statement = fallible;
  } else if (std::optional<RustValue> shared = e.emit_shared_binary(kind, left, right, o.rust_type)) {
    result = std::move(*shared);
  } else if (fallible) {
    // Inactive lanes keep zero; only active lanes evaluate, and may fail.
    Result<std::string> zero = zero_literal(o.rust_type);
    if (!zero.ok()) return std::move(zero).failure();
    std::string name = e.temp(k());
    e.emit_built_line([&] { return "let mut " + name + " = WarpValue::splat(" + zero.value() + ");"; });
    e.emit_line("for lane in ctx.active_mask() {");
    e.emit_built_line([&] { return "    " + name + "[lane] = " + text + ";"; });
    e.emit_line("}");
    // The temporary already holds the finished lanes, so the result is just its name, marked as
    // varying.
    result = RustValue::named(std::move(name), std::string(o.rust_type), true);
  } else {
    result = e.emit_varying_value(k(), text, o.rust_type);
  }
  const RustValue* instrumented[] = {&left, &right};
  return e.instrument(node, kind, instrumented, std::move(result));
}

// Lowers both sides, settles pointer null tests first, then compares two operands of one dtype.
// The result is a bool for uniform operands and a lane mask as soon as one side varies.
Result<RustValue> emit_comparison(Emitter& e, const tvm::ir::Expr& node, const Comparison& cmp,
                                  const tvm::ir::PrimExpr& a, const tvm::ir::PrimExpr& b) {
  Result<RustValue> lhs = e.emit_expr(a);
  if (!lhs.ok()) return lhs;
  Result<RustValue> rhs = e.emit_expr(b);
  if (!rhs.ok()) return rhs;
  // Receives the expressions as well as the lowered values, because it has to recognise a literal
  // zero. It runs ahead of the dtype checks, so a null test is not refused for comparing a pointer
  // with an integer.
  Result<std::optional<RustValue>> pointer =
      e.emit_pointer_zero_comparison(cmp.kind, a, b, lhs.value(), rhs.value());
  if (!pointer.ok()) return std::move(pointer).failure();
  RustValue result;
  RustValue& left = lhs.value();
  RustValue& right = rhs.value();
  if (pointer.value()) {
    result = std::move(*pointer.value());
  } else {
    Result<std::string> dtype_a = analyze::dtype_of(a);
    if (!dtype_a.ok()) return std::move(dtype_a).failure();
    Result<std::string> dtype_b = analyze::dtype_of(b);
    if (!dtype_b.ok()) return std::move(dtype_b).failure();
    // Nothing is converted implicitly: an int32 against an int64, for example, is refused until
    // the program casts one side.
    if (dtype_a.value() != dtype_b.value()) {
      return Failure::unsupported("Mixed-dtype comparison requires an explicit VURa Cast");
    }
    const std::string& dtype = dtype_a.value();
    if (e.ctx.schema.vector_dtype_abi(dtype)) {
      return Failure::unsupported(dtype + " has a packed storage ABI but no ordinary vector comparison ABI");
    }
    Result<std::string_view> t = tables::expr_rust_type(e.ctx.schema, dtype);
    if (!t.ok()) return std::move(t).failure();
    if (left.rust_type == "PhysicalPtr") left = e.observe_pointer_bits(std::move(left));
    if (right.rust_type == "PhysicalPtr") right = e.observe_pointer_bits(std::move(right));
    Result<NestedText> atom_a = NestedText();
    Result<NestedText> atom_b = NestedText();
    // Booleans have equality but no order here, so LT, LE, GT and GE are refused. Their text comes
    // from boolean_lane instead of numeric_atom.
    if (t.value() == "bool") {
      if (cmp.kind != "EQ" && cmp.kind != "NE") {
        return Failure::unsupported(std::string(cmp.kind) + " is not defined for boolean operands");
      }
      // A boolean lane nests one deeper than its value.
      auto lane = [&](const RustValue& v) -> Result<NestedText> {
        Result<std::string> text = e.boolean_lane(v);
        if (!text.ok()) return std::move(text).failure();
        return NestedText{std::move(text).value(), v.nesting + 1};
      };
      atom_a = lane(left);
      atom_b = lane(right);
    } else {
      atom_a = e.numeric_atom(left, t.value());
      // The right side is attempted only if the left succeeded. Otherwise atom_b keeps its empty
      // initial value, which counts as ok, and the left's failure is the one returned.
      if (atom_a.ok()) atom_b = e.numeric_atom(right, t.value());
    }
    if (!atom_a.ok()) return std::move(atom_a).failure();
    if (!atom_b.ok()) return std::move(atom_b).failure();
    const std::string op(cmp.op);
    const NestedText& a_text = atom_a.value();
    const NestedText& b_text = atom_b.value();
    if (left.varying || right.varying) {
      result = e.emit_varying_mask(a_text.text + " " + op + " " + b_text.text);
    } else {
      // The added parentheses cost one level over the deeper side: operands nested 2 and 0 give a
      // result counted as 3. Changing the text without the count would trip check_value_nesting.
      result = RustValue::counted("(" + a_text.text + ") " + op + " (" + b_text.text + ")",
                                  std::max(a_text.nesting, b_text.nesting) + 1, "bool", false);
    }
  }
  const RustValue* operands[] = {&left, &right};
  return e.instrument(node, cmp.kind, operands, std::move(result));
}

// Picks one of three forms: a scalar negation, a negation of a whole mask, or a new mask built
// lane by lane from a varying boolean that is not a mask.
Result<RustValue> emit_not(Emitter& e, const tvm::prim::Not& node) {
  Result<RustValue> operand = e.emit_expr(node->operand);
  if (!operand.ok()) return operand;
  const RustValue& v = operand.value();
  if (v.rust_type != "bool") return Failure::unsupported("Not requires a boolean operand");
  RustValue result;
  if (!v.varying) {
    // One pair of parentheses adds one level. For names x and y, the comparison (x) < (y) is
    // counted 1 and its negation !((x) < (y)) is counted 2.
    result = RustValue::counted("!(" + v.code + ")", v.nesting + 1, "bool", false);
  } else if (v.mask) {
    // The outer pair keeps the negation together when a method call is appended, since in Rust a
    // method call binds tighter than the operator. Two pairs add two levels.
    result = RustValue::counted("(!(" + v.code + "))", v.nesting + 2, "bool", true);
    // Marks the result as a mask, so that another Not around it takes this same branch.
    result.mask = true;
  } else {
    Result<std::string> lane = e.boolean_lane(v);
    if (!lane.ok()) return std::move(lane).failure();
    result = e.emit_varying_mask("!" + lane.value());
  }
  const RustValue* operands[] = {&v};
  return e.instrument(node, "Not", operands, std::move(result));
}

// Checks the dtypes before anything is lowered, then leaves the condition and both branches to
// emit_conditional, which receives them as expressions and decides itself where their lines go.
Result<RustValue> emit_select(Emitter& e, const tvm::prim::Select& select) {
  Result<std::string> true_dtype = analyze::dtype_of(select->true_value);
  if (!true_dtype.ok()) return std::move(true_dtype).failure();
  Result<std::string> false_dtype = analyze::dtype_of(select->false_value);
  if (!false_dtype.ok()) return std::move(false_dtype).failure();
  Result<std::string> dtype = analyze::dtype_of(select);
  if (!dtype.ok()) return std::move(dtype).failure();
  if (true_dtype.value() != dtype.value() || false_dtype.value() != dtype.value()) {
    return Failure::unsupported("Mixed-dtype Select branches require an explicit VURa Cast");
  }
  Result<std::string_view> t = tables::expr_rust_type(e.ctx.schema, dtype.value());
  if (!t.ok()) return std::move(t).failure();
  Result<ConditionalValue> value =
      e.emit_conditional(select->condition, select->true_value, select->false_value, t.value(), "select");
  if (!value.ok()) return std::move(value).failure();
  ConditionalValue& c = value.value();
  // Reads exactly two entries, so emit_conditional has to supply at least that many operands for a
  // select.
  const RustValue* operands[] = {&c.operands[0], &c.operands[1]};
  return e.instrument(select, "Select", operands, std::move(c.value));
}

// A call that projects a buffer becomes a data pointer and never reaches emit_call. For the rest,
// an empty answer from emit_call means the call yields no value, which is an error in expression
// position.
Result<RustValue> emit_call_expr(Emitter& e, const tvm::ir::Call& call) {
  Result<std::optional<tvm::vura::BufferVar>> projected = decode::projected_buffer(call);
  if (!projected.ok()) return std::move(projected).failure();
  if (projected.value()) return emit_buffer_data_pointer(e, call);
  Result<std::optional<RustValue>> value = e.emit_call(call);
  if (!value.ok()) return std::move(value).failure();
  if (value.value()) return std::move(*value.value());
  Result<std::optional<std::string>> name = decode::call_name(call);
  if (!name.ok()) return std::move(name).failure();
  return Failure::unsupported(name.value().value_or("") + " is a statement and cannot be used as an expression");
}

// Dispatches on the node's type. Each unchecked conversion relies on the is_kind test on its own
// line, so the two must be changed together.
Result<RustValue> emit_expr_node(Emitter& e, const tvm::ir::Expr& expr) {
  // A node already listed as unavailable fails here, before any line is written for it.
  if (e.diagnostics.enabled && e.diagnostics.unavailable.contains(expr)) return Failure::recorded();
  const std::optional<std::string_view> known_kind = analyze::kind(expr);
  // A node without a kind is refused with the host's name for it.
  if (!known_kind) return analyze::kind_or_bail(expr).failure();
  const std::string_view kind = *known_kind;
  const int32_t index = expr.type_index();
  if (is_kind(index, Kind::IntImm)) return int_literal(e.ctx.schema, tvm::ir::IntImm::unchecked(expr));
  if (is_kind(index, Kind::FloatImm)) return float_literal(tvm::ir::FloatImm::unchecked(expr));
  // Loads, among the most common nodes, before the tests they would fail.
  if (is_kind(index, Kind::TensorLoad)) return emit_buffer_load_expr(e, tvm::ir::TensorLoad::unchecked(expr));
  if (is_kind(index, Kind::Let)) return emit_let(e, tvm::prim::Let::unchecked(expr));
  // Reads the binding that an enclosing let, loop or other scope made with bind. A variable
  // without one is an error, not a default value.
  if (std::optional<tvm::ir::Var> var = analyze::as_var(expr)) {
    if (std::optional<RustValue> value = e.lookup_variable(expr)) return std::move(*value);
    return Failure::unsupported("Unbound VURa variable in Rust codegen: " + var->get()->name.str());
  }
  // Both outcomes are failures. The classification runs first only so that a malformed ramp is
  // reported with its own, more precise error.
  if (is_kind(index, Kind::Ramp)) {
    Result<analyze::ContiguousRamp> ramp =
        analyze::classify_contiguous_ramp(e.ctx, tvm::prim::Ramp::unchecked(expr), std::nullopt);
    if (!ramp.ok()) return std::move(ramp).failure();
    return Failure::unsupported("Ramp is valid only as a contiguous vector buffer index");
  }
  if (is_kind(index, Kind::Cast)) return emit_cast(e, tvm::prim::Cast::unchecked(expr));
  // Asked before the arithmetic and call branches, so an expression recognised as bitwise never
  // reaches them.
  if (std::optional<analyze::BitwiseExpr> bitwise = analyze::bitwise_expr(expr)) {
    return e.emit_bitwise_node(expr, bitwise->operation, bitwise->operands);
  }
  if (schema::node_kind_answers(index, kind).arithmetic) {
    auto operands = analyze::topology_operands(expr);
    if (!operands) return Failure::not_covered(std::string(kind) + " node without two operands");
    return emit_binary(e, expr, kind, operands->first, operands->second);
  }
  if (const Comparison* cmp = comparison(kind)) {
    auto operands = analyze::topology_operands(expr);
    if (!operands) return Failure::not_covered(std::string(kind) + " node without two operands");
    return emit_comparison(e, expr, *cmp, operands->first, operands->second);
  }
  // The operands are passed on as expressions, not lowered values, unlike in emit_binary. That
  // lets emit_lazy_logical decide where the right side's lines are written.
  if (kind == "And" || kind == "Or") {
    auto operands = analyze::topology_operands(expr);
    if (!operands) return Failure::not_covered(std::string(kind) + " node without two operands");
    Result<ConditionalValue> value = e.emit_lazy_logical(kind, operands->first, operands->second);
    if (!value.ok()) return std::move(value).failure();
    ConditionalValue& c = value.value();
    // The number of operands is not fixed here, so they are gathered in a loop. The pointers refer
    // into c, which outlives the instrument call; only c.value is moved out.
    std::vector<const RustValue*> used;
    for (const RustValue& operand : c.operands) used.push_back(&operand);
    return e.instrument(expr, kind, used, std::move(c.value));
  }
  if (is_kind(index, Kind::Not)) return emit_not(e, tvm::prim::Not::unchecked(expr));
  if (is_kind(index, Kind::Select)) return emit_select(e, tvm::prim::Select::unchecked(expr));
  if (is_kind(index, Kind::Call)) return emit_call_expr(e, tvm::ir::Call::unchecked(expr));
  if (is_kind(index, Kind::Shuffle)) return emit_vector_extract(e, tvm::prim::Shuffle::unchecked(expr));
  return Failure::unsupported("Rust expression codegen is not implemented for " + std::string(kind));
}

}  // namespace

// The lowerings above recurse through this entry, so the stack guard and the nesting limit apply
// at each level of the tree. A value nested exactly kMaxValueNesting deep stays inline; one level
// more and it is moved into its own line.
Result<RustValue> Emitter::emit_expr(const tvm::ir::Expr& expr) {
  return support::guard_recursion([&]() -> Result<RustValue> {
    Result<RustValue> value = emit_expr_node(*this, expr);
    if (value.ok()) {
      // The check has to come before name_step, which replaces both the text and the count being
      // compared.
      if (check_nesting) check_value_nesting(value.value());
      // An emitter that discards text writes no step: its values have none.
      if (value.value().nesting > kMaxValueNesting && !discard_text) name_step(value.value());
    }
    return value;
  });
}

// Recounts the finished text and compares it with the sum kept by the lowerings. A mismatch is
// thrown instead of returned as a Failure, because it means the emitter miscounted, not that the
// program is unsupported.
void Emitter::check_value_nesting(const RustValue& value) const {
  if (discard_text) return;
  const size_t nesting = late.nesting_in_place(value.code);
  if (nesting == value.nesting) return;
  throw tvm_ffi::Error("RuntimeError", "a value's text was counted " + std::to_string(value.nesting) +
                                           " deep and nests " + std::to_string(nesting) + " deep: " + value.code);
}

// Writes the value's text as a let line and turns the value into that name, so the parent
// expression starts again from nesting zero. Type, varying and mask flags are left alone, since
// the name stands for the same value.
void Emitter::name_step(RustValue& value) {
  std::string name = temp("step");
  // A pointer is taken as a binding takes it, so every use may clone it.
  if (value.rust_type == "PhysicalPtr") {
    emit_line_of({"let ", name, " = (", value.code, ").clone();"});
  } else {
    emit_line_of({"let ", name, " = ", value.code, ";"});
  }
  value.code = std::move(name);
  value.nesting = 0;
  value.needs_statement = false;
}

}  // namespace frontend::emit
