// The predicate of a declared wait as the body of the engine's closure
// `|candidate: u64, lane: usize| -> Result<bool, EngineError>`: the wait's
// destination reads as the candidate word, everything else the predicate
// reads is captured before the wait.
#include <algorithm>
#include <utility>

#include "ffi/function.h"
#include "frontend/analyze/base/limits.h"
#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/node_kind.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/static_eval.h"
#include "frontend/analyze/layout/buffers.h"
#include "frontend/arith_text.h"
#include "frontend/emit/lower/buffer_memory.h"
#include "frontend/emit/sync/wait_until.h"
#include "frontend/ir_queries.h"
#include "frontend/tables.h"
#include "frontend/tvm_compat.h"
#include "support/stack_guard.h"
#include "tvm/ir/host_call.h"
#include "tvm/prim/cast_select_let.h"
#include "tvm/prim/logical.h"
#include "tvm/vura/buffer_nodes.h"

namespace frontend::emit::wait_until {
namespace {

using Expr = tvm::ir::Expr;
using tvm::ir::Kind;

// Kinds rendered by `tables::render_integer_binary`, which is given the Rust type as well as the
// operands. The comparisons and logical kinds in `kInfix` need just an operator between two texts,
// so a kind belongs in one table or the other.
constexpr std::string_view kIntegerKinds[] = {"Add", "Sub", "Mul", "Div", "Mod", "FloorDiv", "FloorMod", "Min", "Max"};

struct Infix {
  std::string_view kind, op;
};
// The operators carry their own spaces because `emit_node` joins them directly to the operand
// texts. And/Or become Rust's short-circuit operators, so the right side runs only when the left
// does not settle the answer.
constexpr Infix kInfix[] = {{"EQ", " == "}, {"NE", " != "}, {"LT", " < "},   {"LE", " <= "},
                            {"GT", " > "},  {"GE", " >= "}, {"And", " && "}, {"Or", " || "}};

// Scopes whose buffers may be copied before the wait and then read by a candidate-dependent index.
// A buffer in another scope is refused by `dynamic_local_load`.
constexpr std::string_view kPredicateLocalScopes[] = {"local", "local_scalar", "reg", "register"};

Failure predicate_unsupported(std::string message) { return Failure::unsupported(std::move(message)); }

Failure word_overflow() { return Failure::host("ValueError", "integer literal does not fit a 64-bit word"); }

// Together the bounds cover what either a signed or an unsigned 64-bit word can hold, from -2^63
// up to but excluding 2^64. The arithmetic is 128-bit because 2^64 itself does not fit a 64-bit
// type.
constexpr __int128 kWordMin = -(static_cast<__int128>(1) << 63);
constexpr __int128 kWordEnd = static_cast<__int128>(1) << 64;

Expr expr_of(const tvm_ffi::ObjectRef& object) { return Expr::unchecked(object); }

// The result is a borrowed pointer into the node, taken through a temporary handle, so the caller
// must keep the expression alive while using it. Null means the expression is not a load.
const tvm::ir::TensorLoadObj* as_load(const Expr& expr) {
  if (!analyze::is_object_of(expr, Kind::TensorLoad)) return nullptr;
  return tvm::ir::TensorLoad::unchecked(expr).get();
}

// Searches the whole index expression, not just its root, so a load buried in arithmetic such as
// `w[0] + 1` is found. The walk runs under `catch_host`, which turns a host exception into a
// failed Result.
Result<bool> reads_buffer(const tvm_ffi::ObjectRef& index, const tvm::vura::BufferVar& buffer) {
  Result<tvm_ffi::Array> nodes = analyze::catch_host([&] { return post_order_nodes(index); });
  if (!nodes.ok()) return std::move(nodes).failure();
  for (const tvm_ffi::AnyView node : nodes.value()) {
    // The walk's array can hold entries without an object behind them; they are passed over before
    // the borrow below.
    if (node.object() == nullptr) continue;
    if (const tvm::ir::TensorLoadObj* load = as_load(expr_of(tvm_ffi::ObjectRef::borrow(node.object())))) {
      if (analyze::same(load->buffer, buffer)) return true;
    }
  }
  return false;
}

}  // namespace

// The mask test comes first, so a value flagged both mask and varying is read as a set. For a name
// `v` the three results are `v.contains(lane)`, `v[lane]` and plain `v`, where `lane` is the
// closure's own parameter.
std::string Predicate::lane_value(std::string_view name, bool varying, bool mask) {
  if (mask) return std::string(name) + ".contains(lane)";
  if (varying) return std::string(name) + "[lane]";
  return std::string(name);
}

// Compares by structure, so two separately built nodes for the same expression match. `emit_node`
// relies on this both to recognise the destination and to reuse captures. The host function object
// is constructed once, on the first call.
Result<bool> Predicate::deep_equal(const Expr& a, const Expr& b) {
  static tvm_ffi::GlobalFunction equal("prim.expr_deep_equal");
  return analyze::catch_host([&] { return tvm::ir::call_host<bool>(equal, a, b); });
}

// Operands come back through here rather than through `emit_node`, so the nesting limit is applied
// at every level and an over-deep part is cut out before its parent wraps it further. The
// recursion itself runs under the stack guard because its depth follows the depth of the
// predicate.
Result<NestedText> Predicate::emit(const Expr& expr) {
  return support::guard_recursion([&]() -> Result<NestedText> {
    Result<NestedText> text = emit_node(expr);
    if (!text.ok() || text.value().nesting <= kMaxValueNesting) return text;
    return step(expr, std::move(text).value());
  });
}

// Moves the text into a closure without parameters and leaves a call in its place. Operands are
// lowered before the expression around them, so a step is appended after the steps its own text
// calls, and the Rust declarations come out in a usable order.
Result<NestedText> Predicate::step(const Expr& expr, NestedText text) {
  Result<std::string> dtype = analyze::dtype_of(expr);
  if (!dtype.ok()) return std::move(dtype).failure();
  Result<std::string_view> rust_type = tables::expr_rust_type(emitter_.ctx.schema, dtype.value());
  if (!rust_type.ok()) return std::move(rust_type).failure();
  const std::string name = emitter_.control_name("declared_wait_step");
  // The return type is written out because the body may contain `?` or `return Err(...)`, and Rust
  // could not otherwise settle the closure's error type.
  steps_ += "let " + name + " = || -> Result<" + std::string(rust_type.value()) + ", EngineError> { Ok(" + text.text +
            ") }; ";
  // The `?` hands an error raised inside the step on to the enclosing closure. The nesting
  // restarts at 1, which is what keeps the parent's text within the limit.
  return NestedText{name + "()?", 1};
}

// The order of the cases matters. Loads that depend on the candidate are taken out first; if they
// reached the capture branch below, the closure would test a value read before the wait instead of
// the word just read.
Result<NestedText> Predicate::emit_node(const Expr& expr) {
  Result<std::string> dtype = analyze::dtype_of(expr);
  if (!dtype.ok()) return std::move(dtype).failure();
  Result<std::string_view> rust_type_view = tables::expr_rust_type(emitter_.ctx.schema, dtype.value());
  if (!rust_type_view.ok()) return std::move(rust_type_view).failure();
  const std::string d = dtype.value();
  const std::string t(rust_type_view.value());
  // Null when the destination is not a load. The buffer comparisons below are then skipped and
  // only the structural comparison can identify the candidate.
  const tvm::ir::TensorLoadObj* destination = as_load(destination_);
  if (const tvm::ir::TensorLoadObj* load = as_load(expr)) {
    Result<bool> is_destination = deep_equal(expr, destination_);
    if (!is_destination.ok()) return std::move(is_destination).failure();
    // The candidate arrives as a `u64` and is cast to the type the predicate expects. With `t` as
    // `i32`, a word of 4294967295 becomes -1, so signed comparisons see the signed value.
    if (is_destination.value()) return NestedText{"(candidate as " + t + ")", 1};
    // A load from the destination's own buffer counts even when its index differs in form: with
    // destination `w[0]`, a load `w[i]` must give the candidate if `i` turns out to be 0. The loop
    // below adds loads such as `table[w[0]]`, whose index reads that buffer, and stops at the
    // first hit.
    bool candidate_indexed = destination != nullptr && analyze::same(load->buffer, destination->buffer);
    for (int64_t i = 0; !candidate_indexed && destination != nullptr && i < load->indices.size(); ++i) {
      Result<bool> reads = reads_buffer(load->indices[i], destination->buffer);
      if (!reads.ok()) return std::move(reads).failure();
      candidate_indexed = reads.value();
    }
    if (candidate_indexed) return dynamic_local_load(expr, t);
  }
  if (analyze::is_object_of(expr, Kind::IntImm)) {
    Result<__int128> value = analyze::catch_host([&] { return tvm_compat::integer_value(tvm::ir::IntImm::unchecked(expr)->value.view()); });
    if (!value.ok()) return std::move(value).failure();
    const __int128 v = value.value();
    // Checked while the value is still 128 bits wide, because the unsigned conversion further down
    // would silently drop the high bits. 2^64 - 1 passes and 2^64 is refused.
    if (v < kWordMin || v >= kWordEnd) return word_overflow();
    // Handled before the suffixed forms, since a Rust bool literal takes no type suffix.
    if (d == "bool") return NestedText{v != 0 ? "true" : "false", 0};
    std::string digits;
    // Matches the signed dtypes only, as "uint32" starts with a "u". Signed values are printed
    // through `int64_t` so that the minus sign survives.
    if (d.starts_with("int")) {
      Result<int64_t> signed_value =
          analyze::catch_host([&] { return tvm_compat::int_value(tvm::ir::IntImm::unchecked(expr)); });
      if (!signed_value.ok()) return std::move(signed_value).failure();
      digits = std::to_string(signed_value.value());
    } else {
      digits = std::to_string(static_cast<uint64_t>(v));
    }
    // The parentheses hold a negative literal together: in Rust a method call binds tighter than
    // unary minus, so `-7_i32.f()` would negate the result of the call instead of calling on -7.
    return NestedText{"(" + digits + "_" + t + ")", 1};
  }
  Result<std::string> kind = analyze::kind_or_bail(expr);
  if (!kind.ok()) return std::move(kind).failure();
  const std::string& k = kind.value();
  if (k == "TensorLoad" || k == "Var") {
    // Reusing an earlier capture gives both occurrences the same snapshot and writes one line
    // instead of two. The search is linear because the key is structural equality.
    for (const auto& [captured, text] : captures_) {
      Result<bool> equal = deep_equal(expr, captured);
      if (!equal.ok()) return std::move(equal).failure();
      if (equal.value()) return text;
    }
    // The value is computed in the kernel code ahead of the wait, through the emitter's normal
    // lowering.
    Result<RustValue> value = emitter_.emit_expr(expr);
    if (!value.ok()) return std::move(value).failure();
    const std::string name = emitter_.control_name("declared_wait_capture");
    // The wait's closure is a `move` closure and takes ownership of what it names. Cloning into a
    // fresh variable leaves the original usable by the code after the wait.
    emitter_.emit_line("let " + name + " = (" + value.value().code + ").clone();");
    // A lane of a warp value or set is "name[lane]" or "name.contains(lane)".
    const bool at_lane = value.value().varying || value.value().mask;
    NestedText text{lane_value(name, value.value().varying, value.value().mask), at_lane ? 1u : 0u};
    captures_.emplace_back(expr, text);
    return text;
  }
  if (analyze::is_object_of(expr, Kind::Cast)) {
    const Expr operand = tvm::prim::Cast::unchecked(expr)->value;
    Result<NestedText> inner = emit(operand);
    if (!inner.ok()) return inner;
    const NestedText& i = inner.value();
    // Rust has no `as bool` for integers, so a cast to bool becomes a comparison with zero, and a
    // bool operand is passed through as it is. Other targets use a plain `as`.
    if (d != "bool") return NestedText{"(" + i.text + " as " + t + ")", i.nesting + 1};
    Result<std::string> operand_dtype = analyze::dtype_of(operand);
    if (!operand_dtype.ok()) return std::move(operand_dtype).failure();
    return operand_dtype.value() == "bool" ? i : NestedText{"(" + i.text + " != 0)", i.nesting + 1};
  }
  const bool integer_kind = std::find(std::begin(kIntegerKinds), std::end(kIntegerKinds), k) != std::end(kIntegerKinds);
  const Infix* infix = nullptr;
  for (const Infix& row : kInfix) {
    if (row.kind == k) infix = &row;
  }
  if (integer_kind || infix != nullptr) {
    auto operands = analyze::topology_operands(expr);
    // A different class of failure from the unsupported one at the end: the kind is known here,
    // but the node does not have the shape expected of it.
    if (!operands) return Failure::not_covered(k + " node without two operands");
    Result<NestedText> a = emit(operands->first);
    if (!a.ok()) return a;
    Result<NestedText> b = emit(operands->second);
    if (!b.ok()) return b;
    const NestedText& l = a.value();
    const NestedText& r = b.value();
    if (infix != nullptr) {
      // The outer parentheses make the text a single operand wherever it is placed, so Rust's
      // precedence cannot regroup it. They add one level: operands at 1 and 3 give 4.
      return NestedText{"(" + l.text + std::string(infix->op) + r.text + ")", std::max(l.nesting, r.nesting) + 1};
    }
    Result<tables::OperationText> text = tables::render_integer_binary(k, {l.text, l.nesting}, {r.text, r.nesting}, t,
                                                                       false, "engine", std::nullopt);
    if (!text.ok()) return std::move(text).failure();
    return NestedText{std::move(text.value().text), text.value().nesting};
  }
  if (analyze::is_object_of(expr, Kind::Not)) {
    Result<NestedText> a = emit(tvm::prim::Not::unchecked(expr)->operand);
    if (!a.ok()) return a;
    return NestedText{"(!" + a.value().text + ")", a.value().nesting + 1};
  }
  // Filled either from a Select node or, further down, from an `if_then_else` call, so that both
  // forms share one rendering.
  std::optional<std::vector<Expr>> select;
  if (analyze::is_object_of(expr, Kind::Select)) {
    const auto* node = tvm::prim::Select::unchecked(expr).get();
    select = std::vector<Expr>{node->condition, node->true_value, node->false_value};
  }
  // Tried before the general Call branch, which recognises just two op names and would let any
  // other call fall through to the refusal.
  if (std::optional<analyze::BitwiseExpr> bitwise = analyze::bitwise_expr(expr)) {
    std::vector<NestedText> texts;
    for (const tvm_ffi::ObjectRef& operand : bitwise->operands) {
      Result<NestedText> text = emit(expr_of(operand));
      if (!text.ok()) return text;
      texts.push_back(std::move(text).value());
    }
    std::vector<tables::OperandText> operands;
    for (const NestedText& text : texts) operands.emplace_back(text.text, text.nesting);
    tables::OperationText text = tables::render_bitwise(bitwise->operation, operands);
    return NestedText{"(" + text.text + ")", text.nesting + 1};
  }
  if (analyze::is_object_of(expr, Kind::Call)) {
    const tvm::ir::Call call = tvm::ir::Call::unchecked(expr);
    Result<std::optional<std::string>> name = analyze::call_op_name(expr);
    if (!name.ok()) return std::move(name).failure();
    const std::string full = name.value().value_or("");
    // Keeps what follows the last dot, so "x.large_uint_imm" and a bare "large_uint_imm" are
    // treated alike. The argument counts are tested along with the name because the arguments are
    // then read by position.
    const std::string last = full.substr(full.rfind('.') == std::string::npos ? 0 : full.rfind('.') + 1);
    const auto& args = call->args;
    if (last == "large_uint_imm" && args.size() == 2) return large_uint_imm(call, t);
    if (last == "if_then_else" && args.size() == 3) {
      select = std::vector<Expr>{expr_of(args[0]), expr_of(args[1]), expr_of(args[2])};
    }
  }
  // All three parts are lowered here, so captures for both arms are written before the wait.
  // Inside the closure only the chosen arm runs, including any steps it calls.
  if (select) {
    NestedText texts[3];
    for (size_t i = 0; i < 3; ++i) {
      Result<NestedText> text = emit((*select)[i]);
      if (!text.ok()) return text;
      texts[i] = std::move(text).value();
    }
    // The condition stands one level down and the arms two, because of their braces. A condition
    // at 1 with arms at 0 and 2 gives max(2, 2, 4) = 4.
    return NestedText{"(if " + texts[0].text + " { " + texts[1].text + " } else { " + texts[2].text + " })",
                      std::max({texts[0].nesting + 1, texts[1].nesting + 2, texts[2].nesting + 2})};
  }
  return predicate_unsupported("a declared wait's predicate does not model " + k);
}

// Joins two 32-bit halves into one literal: a low word of 5 and a high word of 1 give (1 << 32) |
// 5 = 4294967301. The mask reduces a half stored as a negative number to its 32 bits, so -1 counts
// as 0xffffffff rather than spilling into the other half.
Result<NestedText> Predicate::large_uint_imm(const tvm::ir::Call& call, std::string_view rust_type) {
  uint64_t words[2] = {0, 0};
  for (size_t i = 0; i < 2; ++i) {
    const tvm_ffi::ObjectRef arg = call->args[i];
    if (!analyze::is_object_of(arg, Kind::IntImm)) continue;
    Result<__int128> value = analyze::catch_host([&] { return tvm_compat::integer_value(tvm::ir::IntImm::unchecked(arg)->value.view()); });
    if (!value.ok()) return std::move(value).failure();
    if (value.value() < kWordMin || value.value() >= kWordEnd) return word_overflow();
    words[i] = static_cast<uint64_t>(value.value()) & 0xffffffffULL;
  }
  const uint64_t low = words[kLargeUintImmLowWord];
  const uint64_t high = words[1 - kLargeUintImmLowWord];
  return NestedText{"(" + std::to_string((high << 32) | low) + "_" + std::string(rust_type) + ")", 1};
}

// Copies a buffer element by element into variables, once for each buffer in a predicate. Later
// loads of the same buffer find the entry and neither write the lines again nor spend the budget
// again.
Result<const FrozenBuffer*> Predicate::frozen(const tvm::vura::BufferVar& buffer) {
  for (const FrozenBuffer& entry : frozen_buffers_) {
    if (analyze::same(entry.buffer, buffer)) return &entry;
  }
  FrozenBuffer entry{{}, {}, buffer};
  // Starting at 1 gives a buffer without axes its single element. An extent of 0 makes the count
  // 0, so the capture loop does not run and its modulo never divides by zero.
  int64_t count = 1;
  const auto& shape = buffer.ty_in_place().shape;
  for (int64_t axis = 0; axis < shape.size(); ++axis) {
    Result<int64_t> value = analyze::static_int(emitter_.ctx.analyzer, shape[axis],
                                                "candidate-indexed wait predicate local-buffer shape", "must be static");
    if (!value.ok()) return std::move(value).failure();
    if (value.value() < 0) return predicate_unsupported("a candidate-indexed wait predicate requires a non-negative local-buffer shape");
    // The builtin reports overflow instead of letting the product wrap to a small, plausible count
    // that would pass the limits below.
    if (__builtin_mul_overflow(count, value.value(), &count)) {
      return predicate_unsupported("a candidate-indexed wait predicate local-buffer shape is too large");
    }
    entry.extents.push_back(value.value());
  }
  // Every element becomes a captured line and a match arm: the buffer must
  // be one a thread can hold beside the others the kernel's waits capture,
  // and its elements are spent from the call's budget.
  const std::string construct = "a candidate-indexed wait predicate captures local buffer " +
                                analyze::buffer_name(buffer) + " of " + std::to_string(count) + " elements";
  // The size is optional. The budget call that follows dereferences it, so it depends on
  // `over_limit` having refused a size that is absent. All three limit checks stand before the
  // first capture line is written.
  Result<std::optional<int64_t>> bytes = analyze::catch_host(
      [&] { return analyze::limits::byte_size(entry.extents, analyze::buffer_dtype(buffer)); });
  if (!bytes.ok()) return std::move(bytes).failure();
  if (auto refused = analyze::limits::over_limit(construct, bytes.value(), analyze::limits::kThreadLocalMemory)) {
    return predicate_unsupported(*std::move(refused));
  }
  analyze::CallBudget& budget = emitter_.ctx.budget;
  if (auto refused = budget.capture_local_buffer(buffer, construct, *bytes.value())) {
    return predicate_unsupported(*std::move(refused));
  }
  // Refused, the wait is reported as the call's construct, as a capture
  // past local memory is.
  if (auto refused = budget.spend_reported(construct, analyze::limits::Work::kWaitElement, count)) {
    return predicate_unsupported(*std::move(refused));
  }
  // Set when the destination lives in this very buffer. Its position has to be known now, because
  // that one element must be the candidate and not a copy taken before the wait.
  std::optional<std::vector<int64_t>> destination_position;
  const tvm::ir::TensorLoadObj* destination = as_load(destination_);
  if (destination != nullptr && analyze::same(destination->buffer, buffer)) {
    destination_position.emplace();
    for (int64_t i = 0; i < destination->indices.size(); ++i) {
      Result<int64_t> value =
          analyze::static_int(emitter_.ctx.analyzer, destination->indices[i], "wait_until destination index",
                              "must be static when its buffer is indexed by the candidate word");
      if (!value.ok()) return std::move(value).failure();
      destination_position->push_back(value.value());
    }
  }
  // Turns the flat number back into coordinates with the last axis running fastest. For extents
  // {2, 3}, n = 4 gives 4 % 3 = 1, then 1 % 2 = 1, so (1, 1). `dynamic_local_load` computes the
  // same numbering in the generated code, and the two must stay in step.
  for (int64_t n = 0; n < count; ++n) {
    std::vector<int64_t> coordinates(entry.extents.size());
    int64_t rest = n;
    for (size_t axis = entry.extents.size(); axis-- > 0;) {
      coordinates[axis] = rest % entry.extents[axis];
      rest /= entry.extents[axis];
    }
    if (destination_position && *destination_position == coordinates) {
      // The empty slot keeps the following elements at their flat numbers; `dynamic_local_load`
      // fills it with the candidate.
      entry.elements.emplace_back();
      continue;
    }
    std::vector<Expr> indices;
    for (int64_t c : coordinates) indices.push_back(tvm::ir::IntImm::new_("int32", c));
    Result<RustValue> value = emit_buffer_load(emitter_, buffer, indices, BufferLoadOptions{});
    if (!value.ok()) return std::move(value).failure();
    const std::string name = emitter_.control_name("declared_wait_buffer");
    emitter_.emit_line("let " + name + " = (" + value.value().code + ").clone();");
    entry.elements.push_back(lane_value(name, value.value().varying, value.value().mask));
  }
  // Stored after the last element is captured, so a failure on the way leaves no partly filled
  // entry for a later lookup to find.
  frozen_buffers_.push_back(std::move(entry));
  return &frozen_buffers_.back();
}

// Renders a load whose index is known only inside the closure as a `match` over the frozen
// elements, keyed by the flat element number.
Result<NestedText> Predicate::dynamic_local_load(const Expr& expr, std::string_view rust_type) {
  const tvm::ir::TensorLoadObj* load = as_load(expr);
  std::optional<tvm::vura::BufferVar> buffer = analyze::as_buffer(load->buffer);
  if (!buffer) return predicate_unsupported("a candidate-indexed wait predicate requires a typed buffer");
  const std::string scope = analyze::buffer_scope(*buffer);
  if (std::find(std::begin(kPredicateLocalScopes), std::end(kPredicateLocalScopes), scope) == std::end(kPredicateLocalScopes)) {
    return predicate_unsupported("a candidate-indexed wait predicate may only read thread-local buffers");
  }
  Result<const FrozenBuffer*> frozen_buffer = frozen(*buffer);
  if (!frozen_buffer.ok()) return std::move(frozen_buffer).failure();
  const FrozenBuffer& entry = *frozen_buffer.value();
  // The loop below pairs indices with extents by position, so the two counts must agree first.
  if (static_cast<size_t>(load->indices.size()) != entry.extents.size()) {
    return predicate_unsupported("a candidate-indexed wait predicate has an invalid local-buffer rank");
  }
  // Folds the indices outermost first, multiplying by the extent and adding the index. For extents
  // {2, 3} and index (1, 1) that is (0 * 2 + 1) * 3 + 1 = 4. The wrapping operations keep an
  // extreme index from raising an overflow panic. Without axes the text stays `0_i64` and selects
  // the single element.
  std::string linear = "0_i64";
  uint32_t linear_nesting = 0;
  for (size_t i = 0; i < entry.extents.size(); ++i) {
    Result<NestedText> index = emit(load->indices[static_cast<int64_t>(i)]);
    if (!index.ok()) return index;
    linear = "(" + linear + ").wrapping_mul(" + std::to_string(entry.extents[i]) + "_i64).wrapping_add((" +
             index.value().text + ") as i64)";
    linear_nesting = std::max(linear_nesting + 1, index.value().nesting + 2);
  }
  std::string arms;
  for (size_t n = 0; n < entry.elements.size(); ++n) {
    // The arm number is the element's place in the vector. The destination's empty slot reads as
    // the candidate, cast to the load's type.
    arms += (n == 0 ? "" : " ") + std::to_string(n) + "_i64 => " +
            entry.elements[n].value_or("candidate as " + std::string(rust_type)) + ",";
  }
  const std::string message =
      tables::json_string("wait_until predicate index is outside local buffer " + analyze::buffer_name(*buffer));
  // A Rust match on an `i64` needs a catch-all arm, and here that arm reports an index outside the
  // buffer. Its `return` leaves the innermost closure; if that is a step, the `?` at the call
  // passes the error on.
  const std::string index_name = emitter_.control_name("declared_wait_index");
  // The arms stand three deep, the error's message five.
  return NestedText{"({ let " + index_name + " = " + linear + "; match " + index_name + " { " + arms +
                        " _ => return Err(EngineError::message(" + message + ")), } })",
                    std::max<uint32_t>(linear_nesting + 2, 5)};
}

}  // namespace frontend::emit::wait_until
