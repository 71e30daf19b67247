// Special registers, thread rank, the clock, timers and profiling markers.
// The logical launch is modelled exactly, so its registers read the engine
// context; physical and timing registers, timers and markers read fixed
// representative values.
#include <string>
#include <vector>

#include "frontend/analyze/base/literals.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/pure/pure.h"
#include "frontend/quote.h"
#include "frontend/tables.h"

namespace frontend::emit::pure {
namespace {

// How a register is read: `text` as T, a constant `text` + "_" + T, or
// `text` as T per lane bound under `prefix`.
enum class Read { kUniform, kConstant, kPerLane };

struct SpecialRegister {
  std::string_view name;
  Read read;
  std::string_view text;
  // Only per-lane rows set it; it names the variable that holds the lane values.
  std::string_view prefix = {};
};

// The launch is one-dimensional, so the y and z ids are 0 and their extents 1. For lane 3 the
// masks are eq 0x8, lt 0x7, le 0xF, ge 0xFFFFFFF8 and gt 0xFFFFFFF0. The gt mask clears the lane's
// own bit from ge and does not shift by lane + 1, which would be an overflowing shift of 32 at
// lane 31. The le mask shifts right by 31 - lane for the same reason, staying within 0 to 31.
constexpr SpecialRegister kRegisters32[] = {
    {"smid", Read::kUniform, "(0_u32)"},
    {"tid.x", Read::kPerLane, "(ctx.warp_id_in_cta() * WARP_SIZE + lane)", "tid_x"},
    {"tid.y", Read::kConstant, "0"},
    {"tid.z", Read::kConstant, "0"},
    {"ntid.x", Read::kUniform, "(ctx.topology().warps_per_cta() * WARP_SIZE)"},
    {"ntid.y", Read::kConstant, "1"},
    {"ntid.z", Read::kConstant, "1"},
    {"laneid", Read::kPerLane, "lane", "laneid"},
    {"warpid", Read::kUniform, "(ctx.warp_id_in_cta())"},
    {"nwarpid", Read::kUniform, "(64_usize)"},
    {"ctaid.x", Read::kUniform, "(ctx.global_cta_id())"},
    {"ctaid.y", Read::kConstant, "0"},
    {"ctaid.z", Read::kConstant, "0"},
    {"nctaid.x", Read::kUniform, "(ctx.topology().cta_count())"},
    {"nctaid.y", Read::kConstant, "1"},
    {"nctaid.z", Read::kConstant, "1"},
    {"clusterid.x", Read::kUniform, "(ctx.cluster_id())"},
    {"clusterid.y", Read::kConstant, "0"},
    {"clusterid.z", Read::kConstant, "0"},
    {"nclusterid.x", Read::kUniform, "(ctx.topology().clusters())"},
    {"nclusterid.y", Read::kConstant, "1"},
    {"nclusterid.z", Read::kConstant, "1"},
    {"cluster_ctaid.x", Read::kUniform, "(ctx.cta_id_in_cluster())"},
    {"cluster_ctaid.y", Read::kConstant, "0"},
    {"cluster_ctaid.z", Read::kConstant, "0"},
    {"cluster_nctaid.x", Read::kUniform, "(ctx.topology().ctas_per_cluster())"},
    {"cluster_nctaid.y", Read::kConstant, "1"},
    {"cluster_nctaid.z", Read::kConstant, "1"},
    {"cluster_ctarank", Read::kUniform, "(ctx.cta_id_in_cluster())"},
    {"cluster_nctarank", Read::kUniform, "(ctx.topology().ctas_per_cluster())"},
    {"lanemask_eq", Read::kPerLane, "(1_u32 << lane)", "lanemask_eq"},
    {"lanemask_le", Read::kPerLane, "(u32::MAX >> (31_usize - lane))", "lanemask_le"},
    {"lanemask_lt", Read::kPerLane, "((1_u32 << lane).wrapping_sub(1_u32))", "lanemask_lt"},
    {"lanemask_ge", Read::kPerLane, "(u32::MAX << lane)", "lanemask_ge"},
    {"lanemask_gt", Read::kPerLane, "((u32::MAX << lane) & !(1_u32 << lane))", "lanemask_gt"},
    {"clock", Read::kConstant, "0"},
    {"clock_hi", Read::kConstant, "0"},
    {"globaltimer_lo", Read::kConstant, "0"},
    {"globaltimer_hi", Read::kConstant, "0"},
};

// Kept apart because a name is valid at one width only: "clock64" is found here, while "clock"
// read at 64 bits is reported as not modeled.
constexpr SpecialRegister kRegisters64[] = {
    {"gridid", Read::kConstant, "0"},
    {"clock64", Read::kConstant, "0"},
    {"globaltimer", Read::kConstant, "0"},
};

// A call of fixed dtypes whose value is a representative constant; a
// string operand and a missing result have the empty dtype name.
struct RepresentativeRow {
  std::string_view op;
  std::string_view result;
  std::vector<std::string_view> arguments;
  // The suffix also sets the Rust type, because `special` tests whether the text ends with "u64".
  std::string_view value;  // "0_u64" or "0_u32"
};

// Operand dtypes are listed in full even though the value ignores them, so a call with another
// signature is still refused.
const std::vector<RepresentativeRow>& representative_rows() {
  static const std::vector<RepresentativeRow> rows = {
      {"vura.cuda.clock64", "uint64", {}, "0_u64"},
      {"vura.timer_init_cuda", "", {"handle", "handle", "handle", "int32", "int32"}, "0_u64"},
      {"vura.timer_start_cuda", "", {"int32", "handle", "handle", "handle", "int32", "bool"}, "0_u64"},
      {"vura.timer_end_cuda", "", {"int32", "handle", "handle", "handle", "int32", "bool"}, "0_u64"},
      {"vura.timer_finalize_cuda", "", {"handle", "handle", "handle", "int32", "bool"}, "0_u64"},
      {"vura.cuda.quov_mark", "", {""}, "0_u32"},
      {"vura.cuda.quov_official_event", "uint32", {"int32", ""}, "0_u32"},
      {"vura.cuda.quov_range_end", "", {"uint32"}, "0_u32"},
      {"vura.cuda.quov_range_pop", "", {}, "0_u32"},
      {"vura.cuda.quov_range_push", "", {""}, "0_u32"},
      {"vura.cuda.quov_range_start", "uint32", {""}, "0_u32"},
      {"vura.cuda.quov_sentinel_token", "uint32", {""}, "0_u32"},
  };
  return rows;
}

// The count comes first because both arguments are then indexed. The rule sees dtypes only; that
// the width is 32 or 64 and agrees with the result is checked in `mov_sreg`.
Expectation mov_sreg_rule(const CallSignature& sig) {
  if (sig.arguments.size() != 2) return "expected bit width and static register name";
  if (!tables::is_integer_dtype(sig.arguments[0]) || !sig.arguments[1].empty()) {
    return "bit width must be integer and register name must be static";
  }
  if (sig.result != "int32" && sig.result != "int64") return "result must be int32 or int64";
  return std::nullopt;
}

// With type i32, the uniform "(ctx.warp_id_in_cta())" becomes "(ctx.warp_id_in_cta()) as i32" and
// the constant "0" becomes the literal "0_i32". The parentheses in the table make the cast cover
// the whole expression. A lane mask keeps its bits in the cast, so bit 31 alone reads as a
// negative i32.
Result<RustValue> read_register(Emitter& e, const SpecialRegister& reg, const std::string& type) {
  switch (reg.read) {
    case Read::kUniform: return RustValue::new_(std::string(reg.text) + " as " + type, type, false);
    case Read::kConstant: return RustValue::new_(std::string(reg.text) + "_" + type, type, false);
    case Read::kPerLane: return e.emit_varying_value(reg.prefix, std::string(reg.text) + " as " + type, type);
  }
  // The switch returns for each of the three enumerators, so this line is reached only by a value
  // outside them.
  return Failure::unsupported("fetch_register lowering missed validated register " + frontend::quoted(reg.name));
}

// The checks run from the signature to the width, then the name, and only a register found in the
// table is lowered. The width has to be settled before the name, as it chooses the table to
// search.
schema::HandlerResult mov_sreg(Emitter& e, const decode::Decoded& call) {
  Result<CallSignature> sig = accepted_signature(call.expr, mov_sreg_rule);
  if (!sig.ok()) return std::move(sig).failure();
  const std::string prefix = "Call(" + sig.value().render() + "): ";
  // An empty result means the width is not a literal and is refused together with other values.
  const std::optional<int64_t> width = analyze::int_imm(call.args[0]);
  if (!width || (*width != 32 && *width != 64)) {
    return Failure::unsupported(prefix + "register width must be static 32 or 64");
  }
  const std::string bits = std::to_string(*width);
  // Width 64 demands an int64 result and 32 an int32, so a value is neither cut nor extended by
  // the fetch.
  if (sig.value().result != "int" + bits) {
    return Failure::unsupported(prefix + bits + "-bit fetch requires int" + bits + " result");
  }
  Result<std::string> name = static_string(call.args[1], sig.value(), "register name");
  if (!name.ok()) return std::move(name).failure();
  // This is a view into `name`, which must outlive it. Leading percent signs are dropped next, so
  // "%tid.x" and "tid.x" find the same row.
  std::string_view wanted = name.value();
  while (wanted.starts_with('%')) wanted.remove_prefix(1);
  std::span<const SpecialRegister> list = *width == 32 ? std::span<const SpecialRegister>(kRegisters32)
                                                       : std::span<const SpecialRegister>(kRegisters64);
  // Points into one of the two constant tables, so it is still valid when the lambda below reads
  // it.
  const SpecialRegister* reg = nullptr;
  for (const SpecialRegister& row : list) {
    if (row.name == wanted) reg = &row;
  }
  if (reg == nullptr) {
    // An unknown register is reported as unmodeled under a key made from the op, apart from the
    // unsupported failures used for malformed calls.
    return Failure::unmodeled("call:" + sig.value().op, prefix + "register " + frontend::quoted(wanted) + " is not modeled at " +
                                                            bits + " bits");
  }
  return lowered_value(e, call.expr, [&](Emitter& inner) -> Result<RustValue> {
    Result<std::string> type = result_rust_type(inner.ctx, sig.value().result);
    if (!type.ok()) return std::move(type).failure();
    return read_register(inner, *reg, type.value());
  });
}

// The linear thread index through the engine's register ABI: warp id times
// the warp size plus the lane id, converted to i32.
Result<RustValue> thread_rank(Emitter& e, const tvm::ir::Expr& call) {
  // Inside a lane context one plain expression per lane is enough. Outside it the same number is
  // built from warp-wide register operations, and both ways end in an i32.
  if (e.lane_context) {
    return e.emit_varying_value("thread_rank", "(ctx.warp_id_in_cta() * WARP_SIZE + lane) as i32", "i32");
  }
  const std::string site = e.expr_site(call);
  const std::string warp = e.temp("thread_rank_warp_id"), scaled = e.temp("thread_rank_scaled_warp"),
                    lane = e.temp("thread_rank_lane_id"), sum = e.temp("thread_rank_u32"), rank = e.temp("thread_rank");
  struct Step {
    // A reference to one of the strings declared above, so the steps must not outlive them.
    const std::string& name;
    std::string_view operation;
    std::string generic;
    std::string operand;
  };
  // Each step reads names bound by earlier ones, so the order is fixed. Warp 2, lane 5, with 32
  // lanes per warp: mov gives 2, mul gives 64, the second mov gives 5, add gives 69 and cvt turns
  // that into an i32. The two mov steps take the empty tuple because their variant names the
  // source.
  const Step steps[] = {
      {warp, "reg::mov", "v2::reg::variant::WarpIdInCta", "()"},
      {scaled, "reg::mul", "v2::reg::variant::U32", "(" + warp + ", " + abi::splat("WARP_SIZE as u32") + ")"},
      {lane, "reg::mov", "v2::reg::variant::LaneId", "()"},
      {sum, "reg::add", "v2::reg::variant::U32", "(" + scaled + ", " + lane + ")"},
      {rank, "reg::cvt", "v2::reg::variant::Cvt<v2::reg::variant::U32, v2::reg::variant::I32>", sum},
  };
  for (const Step& step : steps) {
    e.emit_line("let " + step.name + " = " + abi::lane_call(step.operation, site, {step.operand}, step.generic) + ";");
  }
  // Rebinds the same name to the plain value. Only the last step needs this, since the others are
  // consumed as registers.
  e.emit_line("let " + rank + " = v2_register_out(" + rank + ");");
  return RustValue::named(rank, "i32", true);
}

}  // namespace

// The two ops that need real lowering are matched first; the rest must have a representative row,
// or the call ends in `missing_row`.
schema::HandlerResult special(Emitter& e, const decode::Decoded& call) {
  if (call.op_name == "vura.cuda.mov_sreg") return mov_sreg(e, call);
  if (call.op_name == "vura.cuda.thread_rank") {
    // The empty list means the call must have no arguments at all.
    return exact_handler(e, call, "int32", {}, [&](Emitter& inner) { return thread_rank(inner, call.expr); });
  }
  const RepresentativeRow* row = row_of<RepresentativeRow>(representative_rows(), call.op_name);
  if (row == nullptr) return missing_row("special register", call.op_name);
  // The body ignores its emitter: it lowers no operand and emits no line, so the call becomes just
  // the constant. The final `false` marks it as not varying by lane, as for the uniform registers.
  return exact_handler(e, call, row->result, row->arguments, [&](Emitter&) -> Result<RustValue> {
    return RustValue::new_(std::string(row->value), row->value.ends_with("u64") ? "u64" : "u32", false);
  });
}

}  // namespace frontend::emit::pure
