// Reductions: the warp-wide redux over a member mask, reductions inside
// aligned lane segments as a butterfly loop of engine shuffles and register
// operations, and the suspending CTA reduction through shared scratch.
#include <string>
#include <vector>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/pure/pure.h"
#include "frontend/quote.h"
#include "frontend/tables.h"

namespace frontend::emit::pure {
namespace {

// Beyond the integers only these four floating dtypes pass, so the narrower float formats are
// refused at the signature stage.
bool is_reduction_scalar(std::string_view dtype) {
  return tables::is_integer_dtype(dtype) || dtype == "bfloat16" || dtype == "float16" || dtype == "float32" ||
         dtype == "float64";
}

// `register_operation` and the CTA marker choice treat whatever is neither "sum" nor "max" as a
// minimum, so they rely on this check having passed.
bool is_reduction_operation(std::string_view op) { return op == "sum" || op == "max" || op == "min"; }

// The operand count, value and operation rules that the warp and CTA
// reductions share.
Expectation reduction_rule(const CallSignature& sig, size_t count, std::string_view count_message) {
  const auto& a = sig.arguments;
  // The count must be tested first: the lines below index a[0] and a[1], and the callers index
  // further once this rule has accepted.
  if (a.size() != count) return std::string(count_message);
  if (!is_reduction_scalar(a[0]) || a[0] != sig.result) {
    return "value and result must use the same supported numeric scalar dtype";
  }
  // A string operand has an empty dtype name, so a nonempty one means the operation was passed as
  // a runtime value.
  if (!a[1].empty()) return "operation must be static string";
  return std::nullopt;
}

// The shared rule has to run first, since it proves there are three arguments before index 2 is
// read. Only the dtype of the width is judged here; its value is checked in `reduction_literals`.
Expectation warp_reduce_rule(const CallSignature& sig) {
  if (Expectation refused = reduction_rule(sig, 3, "expected value, operation, and width")) return refused;
  if (!tables::is_integer_dtype(sig.arguments[2])) return "width must be an integer";
  return std::nullopt;
}

// The same order matters here: indexes 2 and 3 are read only after the shared rule has confirmed
// four arguments.
Expectation cta_reduce_rule(const CallSignature& sig) {
  if (Expectation refused = reduction_rule(sig, 4, "expected value, operation, num_warps, and scratch pointer")) {
    return refused;
  }
  if (!tables::is_integer_dtype(sig.arguments[2])) return "num_warps must be an integer";
  if (sig.arguments[3] != "handle") return "scratch must be a pointer handle";
  return std::nullopt;
}

// ---- Redux ------------------------------------------------------------------------

Result<RustValue> emit_redux(Emitter& e, const decode::Decoded& call, bool add) {
  // The labels name the operand in the coercion below and follow the argument order: the member
  // mask first, the values second.
  const std::string_view participants = add ? "reduce_participants" : "min_participants";
  const std::string_view values = add ? "reduce_values" : "min_values";
  RustValue operands[2];
  const std::string_view labels[] = {participants, values};
  for (int i = 0; i < 2; ++i) {
    // Each operand is lowered, coerced to u32 and then widened to a warp value, in argument order.
    // A failure at any step returns at once.
    Result<RustValue> lowered = e.emit_expr(call.args[i]);
    if (!lowered.ok()) return lowered;
    lowered = e.coerce_value(std::move(lowered).value(), "u32", labels[i]);
    if (!lowered.ok()) return lowered;
    operands[i] = e.as_warp_value(std::move(lowered).value());
  }
  const std::string name = e.temp(add ? "reduce_add_u32" : "reduce_min_u32");
  const std::string site = e.expr_site(call.expr);
  const std::string generic = "v2::warp::variant::Redux<v2::reg::variant::U32, v2::warp::variant::" +
                              std::string(add ? "Add" : "Min") + ">";
  // The pair is passed as a single tuple argument with the mask in front, matching the order of
  // `operands`.
  const std::string argument =
      "(" + abi::register_value(operands[0].code) + ", " + abi::register_value(operands[1].code) + ")";
  e.emit_line("let " + name + " = " +
              abi::warp_call("warp::redux_sync", site, {argument}, generic, std::nullopt, false, true) + ";");
  // The second `let` shadows the first under the same name, so later code sees the value taken out
  // of the register wrapper and cannot reach the raw one.
  e.emit_line("let " + name + " = v2_register_out(" + name + ");");
  RustValue result = RustValue::named(name, "u32", true);
  // The result counts as elected as soon as either the mask or the values were.
  result.elected = operands[0].elected || operands[1].elected;
  return result;
}

// ---- Segmented warp reduction ----------------------------------------------------

// The plan of one dtype: how the accumulator rides the 32-bit shuffles and
// which register variant combines it.
struct ReducePlan {
  std::string_view dtype;
  // The carrier expression is prefix + accumulator + suffix. For int8 with accumulator `acc` this
  // gives "acc[lane] as i32". The 64-bit rows use only the suffix, which yields a u64 that is then
  // split in two.
  std::string_view carrier_prefix, carrier_suffix;  // into the 32-bit register ("" for float32)
  std::string_view shuffle_variant;
  // Wrapped around the shuffled text in the same way, to undo the carrier conversion: "[lane] as
  // i8" after the int8 shuffle, or "f64::from_bits(" and ")" around the joined halves.
  std::string_view back_prefix, back_suffix;  // the value from the shuffled register
  // Sums and comparisons are kept apart because a floating sum needs a rounding mode, as in F32Rn,
  // while max and min do not.
  std::string_view sum_variant, order_variant;
  // Empty for all but the two 8-bit integers, whose variants are 16 bits wide.
  std::string_view widened;  // the 16-bit type an 8-bit integer combines in
};

// Each dtype has one row. The signed and unsigned integers differ in carrier type and variant, so
// that order comparisons respect the sign. The 16-bit floats live as f32 in the emitted Rust and
// are packed to their bit patterns for the shuffle. The 64-bit rows name U32 as shuffle variant
// because each half travels separately.
constexpr ReducePlan kReducePlans[] = {
    {"int8", "", "[lane] as i32", "I32", "", "[lane] as i8", "I16", "I16", "i16"},
    {"int16", "", "[lane] as i32", "I32", "", "[lane] as i16", "I16", "I16", ""},
    {"int32", "", "[lane] as i32", "I32", "", "[lane] as i32", "I32", "I32", ""},
    {"uint8", "", "[lane] as u32", "U32", "", "[lane] as u8", "U16", "U16", "u16"},
    {"uint16", "", "[lane] as u32", "U32", "", "[lane] as u16", "U16", "U16", ""},
    {"uint32", "", "[lane] as u32", "U32", "", "[lane] as u32", "U32", "U32", ""},
    {"float32", "", "", "F32", "", "", "F32Rn", "F32", ""},
    {"float16", "u32::from(f32_to_fp16_bits(", "[lane]))", "U32", "fp16_bits_to_f32(", "[lane] as u16)", "F16Rn",
     "F16", ""},
    {"bfloat16", "u32::from(f32_to_bf16_bits(", "[lane]))", "U32", "bf16_bits_to_f32(", "[lane] as u16)", "Bf16Rn",
     "Bf16", ""},
    {"int64", "", "[lane] as u64", "U32", "(", ") as i64", "I64", "I64", ""},
    {"uint64", "", "[lane]", "U32", "", "", "U64", "U64", ""},
    {"float64", "", "[lane].to_bits()", "U32", "f64::from_bits(", ")", "F64Rn", "F64", ""},
};

// The last return covers "min" only because the operation literal has been validated before this
// is reached.
std::string_view register_operation(std::string_view op) {
  if (op == "sum") return "add";
  if (op == "max") return "max";
  return "min";
}

// "(v2_register((a).clone()), v2_register((b).clone()), ...)"
std::string register_tuple(std::initializer_list<std::string_view> values) {
  std::string text = "(";
  bool first = true;
  for (std::string_view value : values) {
    text += (first ? "" : ", ") + abi::register_value(value);
    first = false;
  }
  return text + ")";
}

// The emitted loop pairs each lane with the lane whose number differs in the bit `delta`, then
// combines both values. Width 8 runs with delta 4, 2 and 1: lane 5 meets lanes 1, 7 and 4 in turn.
// After log2(width) rounds each lane holds the reduction of its whole segment. The width must be a
// power of two, which `reduction_literals` ensures.
Result<RustValue> emit_warp_reduce(Emitter& e, const tvm::ir::Expr& call, const std::string& rust_type,
                                   std::string_view op, int64_t width) {
  Result<RustValue> lowered = e.emit_expr(tvm::ir::Call::unchecked(call)->args[0]);
  if (!lowered.ok()) return lowered;
  const RustValue value = e.as_warp_value(std::move(lowered).value());
  // The accumulator starts as the operand and is later assigned values of the result type, so both
  // must have the same Rust type.
  if (value.rust_type != rust_type) return Failure::unsupported("warp_reduce value/result Rust types disagree");
  const std::string acc = e.temp("warp_reduce_" + std::string(op));
  Result<std::string> dtype = analyze::dtype_of(call);
  if (!dtype.ok()) return std::move(dtype).failure();
  const std::string site = e.expr_site(call);
  const std::string participants = e.temp("warp_reduce_participants"), controls = e.temp("warp_reduce_controls"),
                    delta = e.temp("warp_reduce_delta");
  // Packs the segment bounds of the shuffle into one word. Width 8 gives 24 * 256 + 7 = 6151: the
  // low field is the last lane offset, 7, and the field from bit 8 is the mask 24, which maps a
  // lane to its segment start, as 13 & 24 = 8. Width 32 gives 0 + 31 = 31, a single segment.
  const int64_t control = ((32 - width) * 256) % 8192 + (width - 1);
  // All 32 mask bits are set, so the shuffle names each lane of the warp as a participant.
  e.emit_line("let " + participants + " = WarpValue::splat(u32::MAX);");
  e.emit_line("let " + controls + " = WarpValue::splat(" + std::to_string(control) + "_u32);");
  // The clone gives the loop its own copy to reassign in each round and leaves the operand's value
  // usable elsewhere.
  e.emit_line("let mut " + acc + " = (" + value.code + ").clone();");
  // The distance starts at half the segment, so width 32 begins at 16 and width 2 runs a single
  // round with 1.
  e.emit_line("let mut " + delta + ": u32 = " + std::to_string(width / 2) + "_u32;");
  // This loop runs in the generated Rust, not here. The body below is emitted once and serves all
  // rounds, so it must read `delta` at run time and leave its result in the accumulator.
  e.emit_line("while " + delta + " > 0_u32 {");
  const std::string selectors = e.temp("warp_reduce_selectors");
  auto body = [&](const std::string& line) { e.emit_line("    " + line); };
  // The selector is rebuilt inside the loop because it follows the current `delta`.
  body("let " + selectors + " = WarpValue::splat(" + delta + ");");
  // The tuple order is mask, value, selector, control. The value has to be a 32-bit register of
  // the given variant.
  auto shuffle = [&](const std::string& reg, std::string_view variant) {
    return abi::warp_call("warp::shfl_sync", site, {register_tuple({participants, reg, selectors, controls})},
                          "v2::warp::variant::Shfl<v2::reg::variant::" + std::string(variant) +
                              ", v2::warp::variant::Butterfly>",
                          std::nullopt, false, true);
  };
  auto lane_op = [&](std::string_view operation, const std::string& argument, const std::string& generic) {
    return abi::lane_call("reg::" + std::string(operation), site, {argument}, generic);
  };
  const ReducePlan* plan = nullptr;
  // A dtype without a row leaves `plan` null. The wide branch uses `plan` without testing it, so
  // the three dtypes named for `wide` must keep their rows; the other branch tests it.
  for (const ReducePlan& row : kReducePlans) {
    if (row.dtype == dtype.value()) plan = &row;
  }
  const bool wide = dtype.value() == "int64" || dtype.value() == "uint64" || dtype.value() == "float64";
  std::string shuffled;
  // The shuffle moves 32 bits at a time, so a 64-bit value is cut into halves, shuffled twice with
  // the same selector and joined again.
  if (wide) {
    const std::string bits = e.temp("warp_reduce_bits"), low = e.temp("warp_reduce_low"),
                      high = e.temp("warp_reduce_high");
    body("let " + bits + " = WarpValue::from_fn(|lane| " + acc + std::string(plan->carrier_suffix) + ");");
    body("let " + low + " = WarpValue::from_fn(|lane| " + bits + "[lane] as u32);");
    // The shift brings the upper 32 bits down before the cast, which would otherwise keep the
    // lower half again.
    body("let " + high + " = WarpValue::from_fn(|lane| (" + bits + "[lane] >> 32_u32) as u32);");
    std::string outs[2];
    const std::string halves[] = {low, high};
    const std::string_view names[] = {"warp_reduce_low_shuffled", "warp_reduce_high_shuffled"};
    for (int h = 0; h < 2; ++h) {
      const std::string raw = e.temp(std::string(names[h]) + "_raw");
      outs[h] = e.temp(names[h]);
      body("let " + raw + " = " + shuffle(halves[h], "U32") + ";");
      body("let " + outs[h] + " = v2_register_out(" + raw + ");");
    }
    shuffled = e.temp("warp_reduce_shuffled");
    // Each half is cast to u64 before the shift, since shifting a u32 by 32 overflows in Rust. The
    // low half comes from outs[0], matching the order of `halves`.
    const std::string joined = "(" + outs[0] + "[lane] as u64) | ((" + outs[1] + "[lane] as u64) << 32_u32)";
    // For int64 the prefix and suffix put the whole joined expression in parentheses, so that `as
    // i64` applies to both halves and not only to the last one.
    body("let " + shuffled + " = WarpValue::from_fn(|lane| " + std::string(plan->back_prefix) + joined +
         std::string(plan->back_suffix) + ");");
  } else {
    const std::string carrier = e.temp("warp_reduce_carrier");
    if (plan == nullptr) {
      return Failure::unsupported("warp_reduce has no exact shuffle carrier for " + dtype.value());
    }
    // float32 already fits the F32 register, so the accumulator is shuffled directly and neither
    // conversion is emitted.
    const bool plain = dtype.value() == "float32";
    if (!plain) {
      body("let " + carrier + " = WarpValue::from_fn(|lane| " + std::string(plan->carrier_prefix) + acc +
           std::string(plan->carrier_suffix) + ");");
    }
    const std::string raw = e.temp("warp_reduce_shuffle_raw"), out = e.temp("warp_reduce_shuffle_carrier");
    body("let " + raw + " = " + shuffle(plain ? acc : carrier, plan->shuffle_variant) + ";");
    body("let " + out + " = v2_register_out(" + raw + ");");
    shuffled = out;
    if (!plain) {
      shuffled = e.temp("warp_reduce_shuffled");
      // Brings the 32-bit carrier back to the accumulator's own type, so both sides of the
      // combination have equal types.
      body("let " + shuffled + " = WarpValue::from_fn(|lane| " + std::string(plan->back_prefix) + out +
           std::string(plan->back_suffix) + ");");
    }
  }
  const bool sum = op == "sum";
  const std::string variant(sum ? plan->sum_variant : plan->order_variant);
  // These values are f32 in Rust but must combine in 16-bit precision. Both sides are converted to
  // bits, combined under the 16-bit variant and converted back, so a sum is rounded to 16 bits in
  // each round and not once at the end.
  if (dtype.value() == "float16" || dtype.value() == "bfloat16") {
    const bool half = dtype.value() == "float16";
    const std::string to = half ? "f32_to_fp16_bits" : "f32_to_bf16_bits";
    const std::string back = half ? "fp16_bits_to_f32" : "bf16_bits_to_f32";
    const std::string lhs = e.temp("warp_reduce_lhs_bits"), rhs = e.temp("warp_reduce_rhs_bits"),
                      raw = e.temp("warp_reduce_combined_raw"), combined = e.temp("warp_reduce_combined");
    body("let " + lhs + " = WarpValue::from_fn(|lane| " + to + "(" + acc + "[lane]));");
    body("let " + rhs + " = WarpValue::from_fn(|lane| " + to + "(" + shuffled + "[lane]));");
    if (sum) {
      body("let " + raw + " = " +
           lane_op("add", "(v2_register(" + lhs + "), v2_register(" + rhs + "))", "v2::reg::variant::" + variant) +
           ";");
    } else {
      // Max and min are a comparison followed by a selection: the predicate asks whether lhs is
      // greater (or less), and the select takes lhs where it holds and rhs elsewhere. For max with
      // 1.5 and 2.0 the test is false, so rhs, 2.0, is taken. Equal values also take rhs.
      const std::string praw = e.temp("warp_reduce_predicate_raw"), predicate = e.temp("warp_reduce_predicate");
      body("let " + praw + " = " +
           lane_op("setp", register_tuple({lhs, rhs}),
                   "v2::reg::variant::Setp<v2::reg::variant::" + variant + ", v2::reg::variant::" +
                       (op == "max" ? "Gt" : "Lt") + ">") +
           ";");
      body("let " + predicate + " = v2_register_out(" + praw + ");");
      body("let " + raw + " = " +
           lane_op("selp", "(v2_register(" + predicate + "), v2_register(" + lhs + "), v2_register(" + rhs + "))",
                   "v2::reg::variant::" + variant) +
           ";");
    }
    body("let " + combined + " = v2_register_out(" + raw + ");");
    body(acc + " = WarpValue::from_fn(|lane| " + back + "(" + combined + "[lane]));");
  } else {
    std::string left = acc, right = shuffled;
    // An 8-bit integer is combined as 16 bits and cut back afterwards. For int8, 100 + 100 gives
    // 200 in i16, and the closing cast to i8 wraps it to -56.
    if (!plan->widened.empty()) {
      left = e.temp("warp_reduce_promoted_lhs");
      right = e.temp("warp_reduce_promoted_rhs");
      body("let " + left + " = WarpValue::from_fn(|lane| " + acc + "[lane] as " + std::string(plan->widened) + ");");
      body("let " + right + " = WarpValue::from_fn(|lane| " + shuffled + "[lane] as " + std::string(plan->widened) +
           ");");
    }
    const std::string raw = e.temp("warp_reduce_combined_raw"), combined = e.temp("warp_reduce_combined");
    body("let " + raw + " = " +
         lane_op(register_operation(op), register_tuple({left, right}), "v2::reg::variant::" + variant) + ";");
    body("let " + combined + " = v2_register_out(" + raw + ");");
    // This assignment carries the round's result into the next one. Only a widened type needs the
    // cast back to `rust_type`.
    body(plan->widened.empty() ? acc + " = " + combined + ";"
                               : acc + " = WarpValue::from_fn(|lane| " + combined + "[lane] as " + rust_type + ");");
  }
  // Halving walks 4, 2, 1 and then 0 for width 8, which ends the loop.
  body(delta + " >>= 1_u32;");
  e.emit_line("}");
  RustValue result = RustValue::new_(acc, rust_type, true);
  // The combination does not change the elected state, so it is copied from the operand.
  result.elected = value.elected;
  return result;
}

// ---- CTA reduction ------------------------------------------------------------------

struct CtaElement {
  std::string_view dtype;
  // The two 16-bit floats take their markers from the collective namespace, the others from the
  // register one. Unlike the warp plan, the 8-bit integers have direct variants and need no
  // widening.
  std::string_view variant;
};

constexpr CtaElement kCtaElements[] = {
    {"int8", "v2::reg::variant::I8"},    {"int16", "v2::reg::variant::I16"},
    {"int32", "v2::reg::variant::I32"},  {"int64", "v2::reg::variant::I64"},
    {"uint8", "v2::reg::variant::U8"},   {"uint16", "v2::reg::variant::U16"},
    {"uint32", "v2::reg::variant::U32"}, {"uint64", "v2::reg::variant::U64"},
    {"float16", "v2::collective::variant::F16"}, {"bfloat16", "v2::collective::variant::Bf16"},
    {"float32", "v2::reg::variant::F32"}, {"float64", "v2::reg::variant::F64"},
};

// The whole reduction is one engine call that receives the value, the scratch address and the
// number of warps. The engine does the combining, so no loop is emitted here as it is for the warp
// reduction.
Result<RustValue> emit_cta_reduce(Emitter& e, const decode::Decoded& call, std::string_view op, int64_t warps) {
  Result<int64_t> site = e.static_op_id(call.expr);
  if (!site.ok()) return std::move(site).failure();
  Result<RustValue> lowered = e.emit_expr(call.args[0]);
  if (!lowered.ok()) return lowered;
  const RustValue value = e.as_warp_value(std::move(lowered).value());
  Result<std::string> dtype = analyze::dtype_of(call.expr);
  if (!dtype.ok()) return std::move(dtype).failure();
  const std::string& d = dtype.value();
  const std::optional<std::string_view> scalar = tables::stmt_rust_scalar_by_dtype(d);
  if (!scalar || d == "bool" || d == "float8_e4m3fn" || d == "float4_e2m1fn" || d == "float8_e8m0fnu") {
    return Failure::unsupported(
        "CTA reduction requires an integer, float16, bfloat16, float32, or float64 scalar, got " + d);
  }
  // The register variant is chosen from the dtype, so the lowered value must already have that
  // dtype's Rust scalar type. A mismatch is refused, not coerced.
  if (value.rust_type != *scalar) {
    return Failure::unsupported("CTA reduction value lowered to " + value.rust_type + ", expected " +
                                std::string(*scalar));
  }
  const CtaElement* element = nullptr;
  for (const CtaElement& row : kCtaElements) {
    if (row.dtype == d) element = &row;
  }
  if (element == nullptr) return Failure::not_covered("CTA reduction marker for " + d);
  // The fallback to "Min" is sound only for a validated operation name.
  const std::string marker = op == "sum" ? "Sum" : op == "max" ? "Max" : "Min";
  Result<RustValue> scratch = e.pointer(call.args[3], "CTA reduction scratch pointer");
  if (!scratch.ok()) return scratch;
  const std::string name = e.control_name("cta_reduce_values");
  const std::string argument = "(" + abi::register_value(value.code) + ", " +
                               abi::address("v2::Shared", abi::cloned(scratch.value().code), std::nullopt) + ", " +
                               std::to_string(warps) + "_usize)";
  const std::string generic = "v2::collective::variant::Reduce<" + std::string(element->variant) +
                              ", v2::collective::variant::" + marker + ">";
  // Goes through `emit_suspend_line`, not `emit_line`, because the reduction can suspend the warp
  // while it waits for the others.
  e.emit_suspend_line("let " + name + " = v2_register_out(" +
                      abi::warp_call("collective::cta_reduce", abi::site(static_cast<uint64_t>(site.value())),
                                     {argument}, generic, std::nullopt, true, true) +
                      ");");
  return RustValue::named(name, std::string(*scalar), true);
}

// The operation literal and the static count of a warp or CTA reduction.
struct ReductionLiterals {
  std::string op;
  // The segment width for a warp reduction, the number of warps for a CTA one.
  int64_t count;
};

// The signature shows only dtypes, so the values of the operation and the count are read from the
// arguments here. Both must be compile-time literals, since they shape the emitted text.
Result<ReductionLiterals> reduction_literals(const decode::Decoded& call, const CallSignature& sig, bool cta) {
  const std::string prefix = "Call(" + sig.render() + "): ";
  Result<std::string> op = static_string(call.args[1], sig, "operation");
  if (!op.ok()) return std::move(op).failure();
  if (!is_reduction_operation(op.value())) {
    return Failure::unsupported(prefix + (cta ? "unsupported CTA reduction operation " + frontend::quoted(op.value())
                                              : std::string("operation must be sum, max, or min")));
  }
  const std::optional<int64_t> count = analyze::int_imm(call.args[2]);
  if (!count) return Failure::unsupported(prefix + (cta ? "num_warps must be static" : "width must be static"));
  const int64_t n = *count;
  // A power of two has a single set bit: 8 & 7 is 0, while 12 & 11 is 8. The n > 0 test is needed
  // because 0 & -1 is also 0.
  const bool power = n > 0 && (n & (n - 1)) == 0;
  // One warp is a valid CTA reduction, whereas the warp form below starts at width 2, the smallest
  // segment with a pair to combine.
  if (cta && !(power && n <= 32)) return Failure::unsupported(prefix + "num_warps must be a power of two in [1, 32]");
  if (!cta && !(power && n >= 2 && n <= 32)) {
    return Failure::unsupported(prefix + "width must be a power of two in [2, 32]");
  }
  return ReductionLiterals{std::move(op).value(), n};
}

}  // namespace

schema::HandlerResult reduce(Emitter& e, const decode::Decoded& call) {
  // The two redux ops have a fixed uint32 signature and no literals, so they leave here before the
  // rule and literal checks of the other two.
  if (call.op_name == "vura.cuda.reduce_add_sync_u32" || call.op_name == "vura.cuda.reduce_min_sync_u32") {
    static constexpr std::string_view kArguments[] = {"uint32", "uint32"};
    const bool add = call.op_name == "vura.cuda.reduce_add_sync_u32";
    return exact_handler(e, call, "uint32", kArguments,
                         [&](Emitter& inner) { return emit_redux(inner, call, add); });
  }
  const bool cta = call.op_name == "vura.cuda.cta_reduce";
  if (!cta && call.op_name != "vura.cuda.warp_reduce") return missing_row("reduction", call.op_name);
  Result<CallSignature> sig = accepted_signature(call.expr, cta ? cta_reduce_rule : warp_reduce_rule);
  if (!sig.ok()) return std::move(sig).failure();
  // Literals are validated before `lowered_value` starts, so a refused operation or width leaves
  // no emitted lines behind.
  Result<ReductionLiterals> literals = reduction_literals(call, sig.value(), cta);
  if (!literals.ok()) return std::move(literals).failure();
  const ReductionLiterals& l = literals.value();
  return lowered_value(e, call.expr, [&](Emitter& inner) -> Result<RustValue> {
    // The CTA path finds its scalar type from the dtype itself, so the result type is looked up
    // only for the warp reduction.
    if (cta) return emit_cta_reduce(inner, call, l.op, l.count);
    Result<std::string> rust_type = result_rust_type(inner.ctx, sig.value().result);
    if (!rust_type.ok()) return std::move(rust_type).failure();
    return emit_warp_reduce(inner, call.expr, rust_type.value(), l.op, l.count);
  });
}

}  // namespace frontend::emit::pure
