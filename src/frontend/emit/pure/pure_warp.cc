// Warp shuffles, active masks, warp votes, election and the CTA-wide votes:
// each one engine warp call and the lines that read its register back.
#include <utility>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/calls.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/pure/pure.h"
#include "frontend/quote.h"
#include "frontend/tables.h"

namespace frontend::emit::pure {
namespace {

bool is_integer(std::string_view dtype) { return tables::is_integer_dtype(dtype); }

// ---- Shuffles ---------------------------------------------------------------

struct ShuffleRow {
  std::string_view op;
  // Chooses the engine mode through shuffle_mode and the clamp in the control word, and also goes
  // into the names of temporaries.
  std::string_view kind;
  bool tvm;  // five operands: the warp size follows the width
};

// Both operator families share one lowering for each kind. The flag only selects the validation
// rule; the lowering itself tells them apart by operand count.
constexpr ShuffleRow kShuffleRows[] = {
    {"vura.cuda.__shfl_sync", "index", false},    {"vura.cuda.__shfl_down_sync", "down", false},
    {"vura.cuda.__shfl_up_sync", "up", false},    {"vura.cuda.__shfl_xor_sync", "xor", false},
    {"vura.tvm_warp_shuffle", "index", true},     {"vura.tvm_warp_shuffle_down", "down", true},
    {"vura.tvm_warp_shuffle_up", "up", true},     {"vura.tvm_warp_shuffle_xor", "xor", true},
};

// How a value of one generated type rides in a 32-bit register: the
// variant, the per-lane text into it and back (empty: the value itself).
struct Carrier {
  std::string_view rust_type;
  std::string_view variant;
  // The texts wrap the name of the value: v of type i8 becomes `v[lane] as i32`, and a bool
  // becomes `u32::from(v[lane])`. An empty into_suffix means the value is passed on without a
  // conversion line.
  std::string_view into_prefix, into_suffix;
  std::string_view back_suffix;
};

// Signed narrow types are sign-extended into I32 and unsigned ones zero-extended into U32, so
// narrowing back restores the value: i8 -1 travels as i32 -1. The empty back text of bool does not
// mean it is returned as is; it gets its own mask conversion. 64-bit types have no row because
// they are split into halves first.
constexpr Carrier kCarriers[] = {
    {"bool", "U32", "u32::from(", "[lane])", ""},
    {"i8", "I32", "", "[lane] as i32", "[lane] as i8"},
    {"u8", "U32", "", "[lane] as u32", "[lane] as u8"},
    {"i16", "I32", "", "[lane] as i32", "[lane] as i16"},
    {"u16", "U32", "", "[lane] as u32", "[lane] as u16"},
    {"i32", "I32", "", "", ""},
    {"u32", "U32", "", "", ""},
    {"f32", "F32", "", "", ""},
};

// Checks dtypes only. Whether the width and selector values are usable is decided by the generated
// code, lane by lane.
Expectation validate_cuda_shfl_sync(const analyze::Ctx& ctx, const CallSignature& sig) {
  const auto& a = sig.arguments;
  if (a.size() != 4) return "expected mask, value, source selector, and width";
  if (!is_integer(a[0])) return "mask must be an integer";
  // The packed half pairs are admitted in this rule only; the five-operand rule accepts scalar
  // dtypes alone.
  const bool packed = a[1] == "float16x2" || a[1] == "bfloat16x2";
  if (!(is_scalar_dtype(ctx, a[1]) || packed) || sig.result != a[1]) {
    return "value and result must use the same supported scalar dtype";
  }
  if (!is_integer(a[2]) || !is_integer(a[3])) return "selector and width must be integers";
  return std::nullopt;
}

// The fifth operand need only be an integer here. That it equals WARP_SIZE is tested in the
// emitted loop.
Expectation validate_tvm_warp_shuffle(const analyze::Ctx& ctx, const CallSignature& sig) {
  const auto& a = sig.arguments;
  if (a.size() != 5) return "expected mask, value, source selector, width, and warp size";
  if (!is_integer(a[0])) return "mask must be an integer";
  if (!is_scalar_dtype(ctx, a[1]) || sig.result != a[1]) return "value and result must use the same supported scalar dtype";
  if (!is_integer(a[2]) || !is_integer(a[3]) || !is_integer(a[4])) {
    return "selector, width, and warp size must be integers";
  }
  return std::nullopt;
}

// "v2::warp::shfl_sync::<Shfl<variant, mode>>(warp, ctx, site, (m, v, s, c))?"
std::string shfl_call(std::string_view site, std::string_view variant, std::string_view mode,
                      const std::string& members, const std::string& value, const std::string& selectors,
                      const std::string& controls) {
  const std::string generic =
      "v2::warp::variant::Shfl<v2::reg::variant::" + std::string(variant) + ", v2::warp::variant::" + std::string(mode) + ">";
  // The engine reads the tuple by position: participants, value, selectors, controls. For U32 and
  // Down the generic part ends in `Shfl<v2::reg::variant::U32, v2::warp::variant::Down>`.
  const std::string operands = "(" + abi::register_value(members) + ", " + abi::register_value(value) + ", " +
                               abi::register_value(selectors) + ", " + abi::register_value(controls) + ")";
  return abi::warp_call("warp::shfl_sync", site, {operands}, generic, std::nullopt, false, true);
}

// Anything other than the three named kinds becomes Butterfly; from kShuffleRows that is just
// "xor".
std::string_view shuffle_mode(std::string_view kind) {
  if (kind == "index") return "Index";
  if (kind == "down") return "Down";
  if (kind == "up") return "Up";
  return "Butterfly";
}

// The 64-bit value V as two shuffled 32-bit halves, joined back.
std::string shuffle_halves(Emitter& e, const std::string& value, std::string_view rust_type, std::string_view kind,
                           uint64_t site, const std::string& members, const std::string& selectors,
                           const std::string& controls) {
  const std::string bits = e.temp("shuffle_b64_bits"), low = e.temp("shuffle_b64_low"),
                    high = e.temp("shuffle_b64_high");
  // Everything is first brought to u64 bits, so the splitting and joining below are the same for
  // i64, u64 and f64. Only this line and the final rebuild depend on the type.
  const std::string as_bits = rust_type == "i64"   ? value + "[lane] as u64"
                              : rust_type == "f64" ? value + "[lane].to_bits()"
                                                   : value + "[lane]";
  e.emit_line("let " + bits + " = WarpValue::from_fn(|lane| " + as_bits + ");");
  // `as u32` drops the upper bits, while the high half is shifted down first.
  // 0x0000_0001_0000_0002 splits into low 2 and high 1.
  e.emit_line("let " + low + " = WarpValue::from_fn(|lane| " + bits + "[lane] as u32);");
  e.emit_line("let " + high + " = WarpValue::from_fn(|lane| (" + bits + "[lane] >> 32_u32) as u32);");
  const std::string number = std::to_string(site);
  // Each half is a separate engine call and needs its own site. The high half reuses the number
  // with bit 63 set: site 5 gives 5 and 0x8000_0000_0000_0005. The two differ as long as the
  // number itself leaves that bit clear.
  const std::string sites[] = {abi::site_expr(number + "_u64"),
                               abi::site_expr("(0x8000_0000_0000_0000_u64 | " + number + "_u64)")};
  const std::string halves[] = {low, high};
  std::string outs[2];
  // Pass 0 moves the low half and pass 1 the high half. Both use the same members, selectors and
  // controls, so the halves a lane receives come from the same source lane.
  for (int h = 0; h < 2; ++h) {
    const std::string raw = e.temp("shuffle_" + std::string(kind) + "_b64_raw");
    outs[h] = e.temp("shuffle_" + std::string(kind) + "_b64");
    e.emit_line("let " + raw + " = " +
                shfl_call(sites[h], "U32", shuffle_mode(kind), members, halves[h], selectors, controls) + ";");
    e.emit_line("let " + outs[h] + " = v2_register_out(" + raw + ");");
  }
  // The high half is widened to u64 before the shift, since a u32 cannot be shifted by 32. Low 2
  // and high 1 join to 0x0000_0001_0000_0002 again.
  const std::string joined = "(" + outs[0] + "[lane] as u64) | ((" + outs[1] + "[lane] as u64) << 32_u32)";
  const std::string rebuilt = rust_type == "i64"   ? "(" + joined + ") as i64"
                              : rust_type == "f64" ? "f64::from_bits(" + joined + ")"
                                                   : joined;
  const std::string result = e.temp("shuffle_" + std::string(kind));
  e.emit_line("let " + result + " = WarpValue::from_fn(|lane| " + rebuilt + ");");
  return result;
}

}  // namespace

// Lowers the operands in argument order, emits a loop that checks selector and width and packs the
// control words, then issues the shuffle. 64-bit types go out as two halves; the others ride in
// one 32-bit register and are converted back. The returned value is always varying.
Result<RustValue> emit_warp_shuffle_call(Emitter& e, const tvm::ir::Expr& call, std::string_view rust_type,
                                         std::string_view kind) {
  std::vector<tvm::ir::Expr> args;
  // An expression that is not a Call leaves args empty and so ends in the operand-count failure
  // below.
  if (tvm::ir::is_kind(call.type_index(), tvm::ir::Kind::Call)) {
    const auto& array = tvm::ir::Call::unchecked(call)->args;
    for (int64_t i = 0; i < array.size(); ++i) args.push_back(array[i]);
  }
  if (args.size() != 4 && args.size() != 5) {
    return Failure::unsupported("Warp shuffle lowering expected four or five operands, got " + std::to_string(args.size()));
  }
  bool elected = false;
  Result<RustValue> mask = e.emit_expr(args[0]);
  if (!mask.ok()) return mask;
  mask = e.coerce_value(std::move(mask).value(), "u32", "shuffle_participants");
  if (!mask.ok()) return mask;
  const RustValue members = e.as_warp_value(std::move(mask).value());
  Result<RustValue> lowered = e.emit_expr(args[1]);
  if (!lowered.ok()) return lowered;
  const RustValue value = e.as_warp_value(std::move(lowered).value());
  // The result counts as elected as soon as one operand does, the selector, width and warp size
  // included.
  elected = members.elected || value.elected;
  std::vector<RustValue> indices;
  // The positions matter later: indices[0] is the selector, indices[1] the width and indices[2],
  // when present, the warp size. They are kept as i64 so the emitted checks can see negative
  // values before anything is cast to u32.
  for (size_t i = 2; i < args.size(); ++i) {
    Result<RustValue> index = e.emit_expr(args[i]);
    if (!index.ok()) return index;
    index = e.as_i64(std::move(index).value());
    if (!index.ok()) return index;
    indices.push_back(e.as_warp_value(std::move(index).value()));
    elected = elected || indices.back().elected;
  }
  const uint64_t site = calls::expr_site_number(e, call);
  const std::string selectors = e.temp("shuffle_selector"), controls = e.temp("shuffle_control");
  // This text is pasted after `width` has been rebound as u32 in the emitted loop. The up kind
  // clamps at the first lane of a segment, the others at the last: width 8 gives 0 or 7.
  const std::string clamp = kind == "up" ? "0_u32" : "width - 1_u32";
  // With four operands the warp size is WARP_SIZE itself, so the comparison in the loop cannot
  // fail for them.
  const std::string warp_size = indices.size() == 3 ? indices[2].code + "[lane]" : "WARP_SIZE as i64";
  // Only active lanes are checked and filled; the others keep the zero from the splat. `width <=
  // 0` comes before the remainder, so a zero width is rejected instead of dividing by zero. The
  // segment mask holds the lane bits above the width: for width 8 it is !7 & 0x1f = 0x18, and the
  // control word of a non-up shuffle is (0x18 << 8) | 7 = 0x1807. For width 32 the mask is 0 and
  // the word is 31. A bad lane makes the generated code return an error.
  for (const std::string& line : {
           "let mut " + selectors + " = WarpValue::splat(0_u32);",
           "let mut " + controls + " = WarpValue::splat(0_u32);",
           std::string("for lane in ctx.active_mask() {"),
           "    let selector = " + indices[0].code + "[lane];",
           "    let width = " + indices[1].code + "[lane];",
           "    let warp_size = " + warp_size + ";",
           std::string("    if selector < 0 || warp_size != WARP_SIZE as i64 || width <= 0 || width > WARP_SIZE as i64 || "
                       "(WARP_SIZE as i64) % width != 0_i64 {"),
           "        return Err(EngineError::message(" + rust_string_literal("invalid warp shuffle selector/width") + "));",
           std::string("    }"),
           std::string("    let width = width as u32;"),
           std::string("    let segment_mask = !(width - 1_u32) & 0x1f_u32;"),
           "    let clamp = " + clamp + ";",
           "    " + selectors + "[lane] = selector as u32;",
           "    " + controls + "[lane] = (segment_mask << 8_u32) | clamp;",
           std::string("}"),
       }) {
    e.emit_line(line);
  }
  // The code text stays empty until one of the paths below names the variable holding the result.
  RustValue result = RustValue::new_("", std::string(rust_type), true);
  result.elected = elected;
  if (rust_type == "i64" || rust_type == "u64" || rust_type == "f64") {
    result.code = shuffle_halves(e, value.code, rust_type, kind, site, members.code, selectors, controls);
    return result;
  }
  const Carrier* carrier = nullptr;
  for (const Carrier& row : kCarriers) {
    if (row.rust_type == rust_type) carrier = &row;
  }
  // A type without a carrier row is refused here, after the operand and control lines have already
  // been emitted.
  if (carrier == nullptr) {
    return Failure::unsupported("shfl.sync result type " + frontend::quoted(rust_type) + " has no exact PTX b32 carrier");
  }
  std::string register_value = value.code;
  // i32, u32 and f32 skip this step and hand their value straight to the register.
  if (!carrier->into_suffix.empty()) {
    register_value = e.temp("shuffle_carrier");
    e.emit_line("let " + register_value + " = WarpValue::from_fn(|lane| " + std::string(carrier->into_prefix) +
                value.code + std::string(carrier->into_suffix) + ");");
  }
  const std::string raw = e.temp("shuffle_" + std::string(kind) + "_raw");
  e.emit_line("let " + raw + " = " +
              shfl_call(abi::site(site), carrier->variant, shuffle_mode(kind), members.code, register_value, selectors,
                        controls) +
              ";");
  const std::string out = e.temp("shuffle_" + std::string(kind) + "_carrier");
  e.emit_line("let " + out + " = v2_register_out(" + raw + ");");
  result.code = out;
  // Three endings: narrow integers are cast back lane by lane, bool becomes a mask, and i32, u32
  // and f32 use the register's lanes directly.
  if (!carrier->back_suffix.empty()) {
    result.code = e.temp("shuffle_" + std::string(kind));
    e.emit_line("let " + result.code + " = WarpValue::from_fn(|lane| " + out + std::string(carrier->back_suffix) + ");");
  } else if (rust_type == "bool") {
    result.code = e.temp("shuffle_mask");
    // A nonzero lane counts as true, and the AND clears the bits of inactive lanes. The mask flag
    // then records that this value is a mask and not a per-lane array.
    e.emit_line("let " + result.code + " = " + out + ".to_mask(|_, value| *value != 0_u32) & ctx.active_mask();");
    result.mask = true;
  }
  return result;
}

// The row found by operator name decides the validation rule and the shuffle kind, so row, rule
// and lowering cannot disagree about the operator.
schema::HandlerResult shuffle(Emitter& e, const decode::Decoded& call) {
  const ShuffleRow* row = row_of<ShuffleRow>(kShuffleRows, call.op_name);
  if (row == nullptr) return missing_row("shuffle", call.op_name);
  Result<CallSignature> sig = accepted_signature(call.expr, [&](const CallSignature& read) {
    return row->tvm ? validate_tvm_warp_shuffle(e.ctx, read) : validate_cuda_shfl_sync(e.ctx, read);
  });
  if (!sig.ok()) return std::move(sig).failure();
  return lowered_value(e, call.expr, [&](Emitter& inner) -> Result<RustValue> {
    // Validation has already forced the result dtype to equal the value's dtype, so this one Rust
    // type describes both ends of the shuffle.
    Result<std::string> rust_type = result_rust_type(inner.ctx, sig.value().result);
    if (!rust_type.ok()) return std::move(rust_type).failure();
    return emit_warp_shuffle_call(inner, call.expr, rust_type.value(), row->kind);
  });
}

// ---- Active masks, votes and election -------------------------------------------

namespace {

// Each kind needs a case in both switches of vote: one picks the signature rule, the other the
// lowering.
enum class VoteKind { kActiveMask, kAny, kBallot, kElect, kCtaAnd, kCtaOr };

struct VoteRow {
  std::string_view op;
  VoteKind kind;
};

constexpr VoteRow kVoteRows[] = {
    {"vura.cuda.__activemask", VoteKind::kActiveMask}, {"vura.tvm_warp_activemask", VoteKind::kActiveMask},
    {"vura.cuda.any_sync", VoteKind::kAny},             {"vura.cuda.ballot_sync", VoteKind::kBallot},
    {"vura.cuda.elect_sync", VoteKind::kElect},         {"vura.cuda.syncthreads_and", VoteKind::kCtaAnd},
    {"vura.cuda.syncthreads_or", VoteKind::kCtaOr},
};

// One rule serves both votes, which differ only in result dtype: int32 for any, uint32 for ballot.
Expectation warp_vote_rule(const analyze::Ctx& ctx, const CallSignature& sig, bool any) {
  const std::string_view result = any ? "int32" : "uint32";
  if (sig.result != result || sig.arguments.size() != 2) {
    return "expected mask and predicate returning " + std::string(result);
  }
  if (!is_integer(sig.arguments[0]) || !is_scalar_dtype(ctx, sig.arguments[1])) {
    return "mask must be integer and predicate must be scalar";
  }
  return std::nullopt;
}

// Used for the "or" form as well; both take one scalar and return int64.
Expectation validate_cuda_syncthreads_and(const analyze::Ctx& ctx, const CallSignature& sig) {
  if (sig.result != "int64" || sig.arguments.size() != 1) return "expected one predicate returning int64";
  if (!is_scalar_dtype(ctx, sig.arguments[0])) return "predicate must be a scalar";
  return std::nullopt;
}

// The argument lowered, coerced to `rust_type` and widened to a WarpValue.
Result<RustValue> warp_operand(Emitter& e, const tvm::ir::Expr& arg, std::string_view rust_type,
                               std::string_view label) {
  Result<RustValue> value = e.emit_expr(arg);
  if (!value.ok()) return value;
  // Coercion comes before widening, so the WarpValue already has the requested lane type. A
  // failure in lowering or coercion is returned unchanged.
  value = e.coerce_value(std::move(value).value(), rust_type, label);
  if (!value.ok()) return value;
  return e.as_warp_value(std::move(value).value());
}

Result<RustValue> emit_active_mask(Emitter& e, const tvm::ir::Expr& call) {
  const std::string name = e.temp("active_mask");
  e.emit_line("let " + name + " = " +
              abi::warp_call("warp::activemask", e.expr_site(call), {}, std::nullopt, std::nullopt, false, true) + ";");
  // The mask is the same for the whole warp, so element 0 is read as a single, non-varying u32.
  RustValue result = RustValue::new_(name + "[0]", "u32", false);
  result.needs_statement = true;
  return result;
}

// Indexing args[0] and args[1] relies on warp_vote_rule having required exactly two arguments.
Result<RustValue> emit_warp_vote(Emitter& e, const decode::Decoded& call, bool any) {
  const std::string_view prefix = any ? "any" : "ballot";
  Result<RustValue> members = warp_operand(e, call.args[0], "u32", std::string(prefix) + "_participants");
  if (!members.ok()) return members;
  Result<RustValue> predicate = warp_operand(e, call.args[1], "bool", std::string(prefix) + "_predicate");
  if (!predicate.ok()) return predicate;
  const std::string site = e.expr_site(call.expr);
  const std::string raw = e.temp(any ? "any_sync_raw" : "ballot_sync");
  const std::string operands =
      "(" + abi::register_value(members.value().code) + ", " + abi::register_value(predicate.value().code) + ")";
  e.emit_line("let " + raw + " = " +
              abi::warp_call("warp::vote_sync", site, {operands},
                             any ? "v2::warp::variant::Any" : "v2::warp::variant::Ballot", std::nullopt, false, true) +
              ";");
  // The emitted `let` shadows the raw register under the same name, so later text that mentions it
  // sees the values read back.
  e.emit_line("let " + raw + " = v2_register_out(" + raw + ");");
  RustValue result = RustValue::named(raw, "u32", true);
  // A ballot's lanes are returned as they are, as u32. For any, each lane is converted with
  // i32::from to match the int32 result the rule demands.
  if (any) {
    result = RustValue::new_(e.temp("any_sync"), "i32", true);
    e.emit_line("let " + result.code + " = WarpValue::from_fn(|lane| i32::from(" + raw + "[lane]));");
  }
  result.elected = members.value().elected || predicate.value().elected;
  return result;
}

// Takes no operands from the call: the participant mask is a constant with all 32 bits set, and
// the first part of the engine's returned pair is dropped.
Result<RustValue> emit_election(Emitter& e, const tvm::ir::Expr& call) {
  const std::string site = e.expr_site(call);
  const std::string raw = e.temp("elect_sync_raw"), name = e.temp("elect_sync");
  e.emit_line("let (_, " + raw + ") = " +
              abi::warp_call("warp::elect_sync", site, {abi::splat("0xffff_ffff_u32")}, std::nullopt, std::nullopt,
                             false, true) +
              ";");
  e.emit_line("let " + raw + " = v2_register_out(" + raw + ");");
  e.emit_line("let " + name + " = WarpValue::from_fn(|lane| u32::from(" + raw + "[lane]));");
  RustValue result = RustValue::named(name, "u32", true);
  // Set unconditionally, since the value comes from an election. Shuffles and votes that take this
  // value as an operand pass the flag on to their own results.
  result.elected = true;
  return result;
}

Result<RustValue> emit_cta_vote(Emitter& e, const decode::Decoded& call, std::string_view kind) {
  // The static id can fail, so it is obtained before the predicate is lowered and a failure leaves
  // no lines behind.
  Result<int64_t> site = e.static_op_id(call.expr);
  if (!site.ok()) return std::move(site).failure();
  Result<RustValue> predicate = warp_operand(e, call.args[0], "bool", "cta_vote_predicate");
  if (!predicate.ok()) return predicate;
  const std::string name = e.control_name("cta_vote_values");
  const std::string variant = kind == "and" ? "All" : "Any";
  // The one operation here emitted as a suspend line, with the second-to-last warp_call argument
  // true where the others pass false. Its variable is also named by control_name instead of temp;
  // keep the three together when changing it.
  e.emit_suspend_line("let " + name + " = v2_register_out(" +
                      abi::warp_call("collective::cta_vote", abi::site(static_cast<uint64_t>(site.value())),
                                     {abi::register_value(predicate.value().code)},
                                     "v2::collective::variant::" + variant, std::nullopt, true, true) +
                      ");");
  return RustValue::named(name, "i64", true);
}

}  // namespace

// The signature is checked in full before lowering begins, and the emitters index the call's
// arguments on the strength of that check.
schema::HandlerResult vote(Emitter& e, const decode::Decoded& call) {
  const VoteRow* row = row_of<VoteRow>(kVoteRows, call.op_name);
  if (row == nullptr) return missing_row("vote", call.op_name);
  Result<CallSignature> sig = accepted_signature(call.expr, [&](const CallSignature& read) -> Expectation {
    switch (row->kind) {
      case VoteKind::kActiveMask:
      // Both take no operands, hence the empty span, and must return uint32.
      case VoteKind::kElect: return exact(read, "uint32", std::span<const std::string_view>());
      case VoteKind::kAny: return warp_vote_rule(e.ctx, read, true);
      case VoteKind::kBallot: return warp_vote_rule(e.ctx, read, false);
      case VoteKind::kCtaAnd:
      case VoteKind::kCtaOr: return validate_cuda_syncthreads_and(e.ctx, read);
    }
    return std::nullopt;
  });
  if (!sig.ok()) return std::move(sig).failure();
  return lowered_value(e, call.expr, [&](Emitter& inner) -> Result<RustValue> {
    switch (row->kind) {
      case VoteKind::kActiveMask: return emit_active_mask(inner, call.expr);
      case VoteKind::kAny: return emit_warp_vote(inner, call, true);
      case VoteKind::kBallot: return emit_warp_vote(inner, call, false);
      case VoteKind::kElect: return emit_election(inner, call.expr);
      case VoteKind::kCtaAnd: return emit_cta_vote(inner, call, "and");
      case VoteKind::kCtaOr: return emit_cta_vote(inner, call, "or");
    }
    // Reached only by a kind without a case above. It fails the lowering, whereas the first switch
    // would accept such a kind's signature.
    return Failure::not_covered("vote kind");
  });
}

}  // namespace frontend::emit::pure
