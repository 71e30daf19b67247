#include "frontend/emit/ptx/ptx_warp.h"

#include <algorithm>

#include "frontend/analyze/base/text.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/core/register_bits.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/emit/ptx/ptx_tables.h"
#include "frontend/quote.h"

namespace frontend::emit::ptx_warp {
namespace {

using decode::DecodedPtx;
using tvm::ir::Expr;
using Pair = std::pair<std::string_view, std::string_view>;

struct ShuffleMode {
  std::string_view mode, marker, source_mask;
};

constexpr ShuffleMode kShuffleModes[] = {
    {"up", "Up", "warp::shfl_source_mask_up"},
    {"down", "Down", "warp::shfl_source_mask_down"},
    {"bfly", "Butterfly", "warp::shfl_source_mask_bfly"},
    {"idx", "Index", "warp::shfl_source_mask_idx"},
};

// Reduction type: register variant and the generated type of its value.
constexpr std::tuple<std::string_view, std::string_view, std::string_view> kReduxTypes[] = {
    {"f32", "F32", "f32"}, {"s32", "I32", "i32"}, {"u32", "U32", "u32"}, {"b32", "B32", "u32"},
};

constexpr Pair kVoteModes[] = {{"all", "All"}, {"any", "Any"}, {"uni", "Uniform"}, {"ballot", "Ballot"}};

// ---- The handler's checks --------------------------------------------------

using Check = std::optional<Failure>;

// Reads the slots in order into `values`; a missing slot is the accessor's.
Check read(const DecodedPtx& ptx, std::initializer_list<std::string_view> slots, std::vector<std::string>& values) {
  for (std::string_view slot : slots) {
    Result<std::string> value = ptx.modifier(slot);
    if (!value.ok()) return std::move(value).failure();
    values.push_back(std::move(value).value());
  }
  return std::nullopt;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> accepted) {
  return std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

Failure refused(const DecodedPtx& ptx, std::string_view message) { return Failure::unsupported(ptx.op_name + std::string(message)); }

// The rules of each row; the parts of shuffles and matches are filled in.
Check validate(const DecodedPtx& ptx, WarpParts& parts) {
  const std::string& op = ptx.op_name;
  std::vector<std::string> v;
  if (op == "vura.ptx.activemask") {
    if (Check c = read(ptx, {"type"}, v)) return c;
    if (v[0] != "b32") return refused(ptx, " requires the b32 instruction type");
  } else if (op == "vura.ptx.shfl_sync" || op == "vura.ptx.shfl_sync_p") {
    if (Check c = read(ptx, {"type"}, v)) return c;
    if (v[0] != "b32") return refused(ptx, " requires the b32 instruction type");
    if (Check c = read(ptx, {"mode"}, v)) return c;
    std::optional<std::pair<std::string_view, std::string_view>> mode = shfl_mode(v[1]);
    if (!mode) return refused(ptx, " has unsupported mode " + frontend::quoted(v[1]));
    parts.with_predicate = op == "vura.ptx.shfl_sync_p";
    parts.source_bits = 32;
    parts.specialization = "v2::warp::variant::Shfl<v2::reg::variant::U32, v2::warp::variant::" +
                           std::string(mode->first) + ", v2::warp::variant::" +
                           (parts.with_predicate ? "DataAndPredicate" : "DataOnly") + ">";
  } else if (op == "vura.ptx.match_any_sync" || op == "vura.ptx.match_all_sync" || op == "vura.ptx.match_all_sync_p") {
    if (Check c = read(ptx, {"type", "sync", "mode"}, v)) return c;
    const std::string expected = op == "vura.ptx.match_any_sync" ? "any" : "all";
    if (v[0] != "b32" && v[0] != "b64") return refused(ptx, " has unsupported comparison type " + frontend::quoted(v[0]));
    if (v[1] != "sync") return refused(ptx, " requires sync");
    if (v[2] != expected) return refused(ptx, " requires mode=" + frontend::quoted(expected));
    parts.with_predicate = op == "vura.ptx.match_all_sync_p";
    parts.source_bits = v[0] == "b32" ? 32 : 64;
    parts.specialization = "v2::warp::variant::Match<v2::reg::variant::" +
                           std::string(*register_call::table_marker(ptx_tables::ptx_types(), v[0])) +
                           ", v2::warp::variant::" + (expected == "any" ? "Any" : "All") + ", v2::warp::variant::" +
                           (parts.with_predicate ? "DataAndPredicate" : "DataOnly") + ">";
  } else if (op == "vura.ptx.movmatrix") {
    constexpr std::string_view kSlots[] = {"sync", "aligned", "shape", "trans", "type"};
    constexpr std::string_view kExpected[] = {"sync", "aligned", "m8n8", "trans", "b16"};
    if (Check c = read(ptx, {"sync", "aligned", "shape", "trans", "type"}, v)) return c;
    if (!std::equal(v.begin(), v.end(), std::begin(kExpected))) {
      std::string entries;
      for (size_t i = 0; i < v.size(); ++i) {
        entries += (i > 0 ? ", " : "") + frontend::quoted(kSlots[i]) + ": " + frontend::quoted(v[i]);
      }
      return refused(ptx, " has unsupported modifiers {" + entries + "}");
    }
  } else if (op == "vura.ptx.redux_sync" || op == "vura.ptx.redux_sync_f32") {
    const bool f32 = op == "vura.ptx.redux_sync_f32";
    if (Check c = read(ptx, {"type", "op"}, v)) return c;
    if (!one_of(v[0], {"f32", "s32", "u32"})) return refused(ptx, " has unsupported reduction type " + frontend::quoted(v[0]));
    if (!f32 && !one_of(v[1], {"add", "min", "max"})) return refused(ptx, " requires add/min/max.");
    if (f32) {
      if (!one_of(v[1], {"min", "max"})) return refused(ptx, " requires min/max.f32");
      if (Check c = read(ptx, {"nan"}, v)) return c;
      if (!one_of(v[2], {"NaN", ""})) return refused(ptx, " has unsupported NaN modifier " + frontend::quoted(v[2]));
    }
  } else if (op == "vura.ptx.redux_sync_bitwise") {
    if (Check c = read(ptx, {"type"}, v)) return c;
    if (v[0] == "b32") {
      if (Check c = read(ptx, {"op"}, v)) return c;
    }
    if (v[0] != "b32" || !one_of(v[1], {"and", "or", "xor"})) return refused(ptx, " requires and/or/xor.b32");
  } else if (op == "vura.ptx.vote_sync") {
    if (Check c = read(ptx, {"mode", "type"}, v)) return c;
    if (!one_of(v[0], {"all", "any", "uni"}) || v[1] != "pred") return refused(ptx, " requires all/any/uni.pred");
  } else if (op == "vura.ptx.vote_sync_ballot") {
    if (Check c = read(ptx, {"mode", "type"}, v)) return c;
    if (v[0] != "ballot" || v[1] != "b32") return refused(ptx, " requires ballot.b32");
  }
  return std::nullopt;
}

Result<WarpParts> warp_parts(const decode::Decoded& call, const DecodedPtx& ptx) {
  Result<register_call::RegisterOperands> registers = register_call::require_register_call(call, false);
  if (!registers.ok()) return std::move(registers).failure();
  WarpParts parts;
  parts.destinations = std::move(registers.value().destinations);
  if (Check failed = validate(ptx, parts)) return std::move(*failed);
  return parts;
}

// ---- The writer --------------------------------------------------------------

std::string stateful(std::string_view operation, uint64_t site, const std::vector<std::string>& arguments,
                     std::optional<std::string_view> type_argument) {
  return abi::warp_call(operation, abi::site(site), arguments, type_argument, std::nullopt, false, true);
}

std::string tuple(const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& value : values) text += (text.empty() ? "" : ", ") + abi::register_value(value);
  return "(" + text + ")";
}

Result<RustValue> u32_operand(Emitter& e, const Expr& expr, std::string_view context) {
  Result<RustValue> value = e.emit_expr(expr);
  if (!value.ok()) return value;
  Result<RustValue> coerced = e.coerce_value(std::move(value).value(), "u32", context);
  if (!coerced.ok()) return coerced;
  return e.as_warp_value(std::move(coerced).value());
}

Result<RustValue> named_u32_operand(Emitter& e, const DecodedPtx& ptx, std::string_view name, std::string_view context) {
  Result<Expr> operand = ptx.scalar_operand(name);
  if (!operand.ok()) return std::move(operand).failure();
  return u32_operand(e, operand.value(), context);
}

Result<RustValue> bits_of(Emitter& e, const DecodedPtx& ptx, std::string_view name, int64_t bits, std::string_view prefix,
                          const std::optional<std::string>& mask = std::nullopt) {
  Result<Expr> operand = ptx.scalar_operand(name);
  if (!operand.ok()) return std::move(operand).failure();
  return emit_as_unsigned_bits(e, operand.value(), bits, ptx.op_name, prefix, mask);
}

Done store_u32_bits(Emitter& e, const Expr& destination, const std::string& bits, std::string_view context,
                    std::string_view prefix, uint64_t site) {
  Result<std::string> dtype = analyze::dtype_of(destination);
  if (!dtype.ok()) return std::move(dtype).failure();
  Result<RustValue> value = emit_from_unsigned_bits(e, RustValue::new_(bits, "u32", true), dtype.value(), 32, context, prefix);
  if (!value.ok()) return std::move(value).failure();
  return memory_support::emit_explicit_buffer_store(e, destination, std::move(value).value(), site, std::nullopt,
                                                    std::nullopt, std::nullopt);
}

Done store_predicate(Emitter& e, const Expr& destination, const std::string& predicate, uint64_t site) {
  const std::string name = e.control_name("ptx_warp_predicate_u32");
  e.emit_line("let " + name + " = WarpValue::from_fn(|lane| u32::from(" + predicate + "[lane]));");
  return memory_support::emit_explicit_buffer_store(e, destination, RustValue::named(name, "u32", true), site,
                                                    std::nullopt, std::nullopt, std::nullopt);
}

const Expr& destination(const WarpParts& parts, size_t index) {
  if (index >= parts.destinations.size()) {
    throw tvm_ffi::Error("RuntimeError", "warp collective without destination " + std::to_string(index));
  }
  return parts.destinations[index];
}

// "let raw = call;" and "let bits = v2_register_out(raw);"; gives bits.
std::string bind_result(Emitter& e, std::string_view raw_prefix, std::string_view prefix, const std::string& call) {
  const std::string raw = e.control_name(raw_prefix);
  const std::string bits = e.control_name(prefix);
  e.emit_line("let " + raw + " = " + call + ";");
  e.emit_line("let " + bits + " = v2_register_out(" + raw + ");");
  return bits;
}

// The data result of a shuffle or match, and its predicate for the forms
// that have one: the pair is destructured, each half bound and stored.
// Names are family + "_" + data (+ "_raw"), family + "_predicate(_raw)".
Done store_results(Emitter& e, const DecodedPtx& ptx, const WarpParts& parts, uint64_t site, const std::string& raw,
                   const std::string& family, const std::string& data) {
  std::string data_raw = raw, predicate_raw;
  if (parts.with_predicate) {
    data_raw = e.control_name(family + "_" + data + "_raw");
    predicate_raw = e.control_name(family + "_predicate_raw");
    e.emit_line("let (" + data_raw + ", " + predicate_raw + ") = " + raw + ";");
  }
  const std::string value = e.control_name(family + "_" + data);
  e.emit_line("let " + value + " = v2_register_out(" + data_raw + ");");
  Done stored = store_u32_bits(e, destination(parts, 0), value, ptx.op_name, family + "_result", site);
  if (!stored.ok() || !parts.with_predicate) return stored;
  const std::string predicate = e.control_name(family + "_predicate");
  e.emit_line("let " + predicate + " = v2_register_out(" + predicate_raw + ");");
  return store_predicate(e, destination(parts, 1), predicate, site);
}

Done movmatrix(Emitter& e, const DecodedPtx& ptx, const WarpParts& parts, uint64_t site) {
  Result<RustValue> source = bits_of(e, ptx, "a", 32, "ptx_movmatrix_source_bits");
  if (!source.ok()) return std::move(source).failure();
  const std::string bits = bind_result(
      e, "ptx_movmatrix_raw", "ptx_movmatrix_bits",
      stateful("warp::movmatrix", site, {abi::register_value(source.value().code)}, "v2::warp::variant::MovMatrixB16"));
  return store_u32_bits(e, destination(parts, 0), bits, ptx.op_name, "ptx_movmatrix_result", site);
}

Done activemask(Emitter& e, const DecodedPtx& ptx, const WarpParts& parts, uint64_t site) {
  const std::string bits =
      bind_result(e, "ptx_activemask_raw", "ptx_activemask_bits", stateful("warp::activemask", site, {}, std::nullopt));
  return store_u32_bits(e, destination(parts, 0), bits, ptx.op_name, "ptx_activemask_result", site);
}

Done reduction(Emitter& e, const DecodedPtx& ptx, const WarpParts& parts, uint64_t site, const std::string& mm) {
  const bool bitwise = ptx.op_name == "vura.ptx.redux_sync_bitwise";
  const bool f32 = ptx.op_name == "vura.ptx.redux_sync_f32";
  Result<RustValue> source = [&]() -> Result<RustValue> {
    if (bitwise) return bits_of(e, ptx, "a", 32, "ptx_redux_source_bits");
    Result<Expr> a = ptx.scalar_operand("a");
    if (!a.ok()) return std::move(a).failure();
    Result<RustValue> value = e.emit_expr(a.value());
    if (!value.ok()) return value;
    return e.as_warp_value(std::move(value).value());
  }();
  if (!source.ok()) return std::move(source).failure();
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  const auto row = std::find_if(std::begin(kReduxTypes), std::end(kReduxTypes),
                                [&](const auto& r) { return std::get<0>(r) == type.value(); });
  if (row == std::end(kReduxTypes)) throw tvm_ffi::Error("RuntimeError", ptx.op_name + " reached the writer with type " + type.value());
  const std::string expected(std::get<2>(*row));
  std::string value = source.value().code;
  if (source.value().rust_type != expected) {
    return Failure::unsupported(ptx.op_name + ".a lowered to " + source.value().rust_type + ", expected " + expected);
  }
  if (f32 && ptx.modifier_or_empty("abs") == "abs") {
    const std::string absolute = e.control_name("ptx_redux_absolute");
    e.emit_line("let " + absolute + " = WarpValue::from_fn(|lane| " + value + "[lane].abs());");
    value = absolute;
  }
  Result<std::string> op = ptx.modifier("op");
  if (!op.ok()) return std::move(op).failure();
  std::string reduction = analyze::upper_first(op.value());
  if (f32 && ptx.modifier_or_empty("nan") == "NaN") reduction += "Nan";
  const std::string variant = "v2::warp::variant::Redux<v2::reg::variant::" + std::string(std::get<1>(*row)) +
                              ", v2::warp::variant::" + reduction + ">";
  const std::string result =
      bind_result(e, "ptx_redux_raw", "ptx_redux", stateful("warp::redux_sync", site, {tuple({mm, value})}, variant));
  if (bitwise) return store_u32_bits(e, destination(parts, 0), result, ptx.op_name, "ptx_redux_result", site);
  return memory_support::emit_explicit_buffer_store(e, destination(parts, 0), RustValue::new_(result, expected, true),
                                                    site, std::nullopt, std::nullopt, std::nullopt);
}

Done shuffle(Emitter& e, const DecodedPtx& ptx, const WarpParts& parts, uint64_t site, const std::string& mm) {
  Result<RustValue> lane = named_u32_operand(e, ptx, "b", ptx.op_name + ".b");
  if (!lane.ok()) return std::move(lane).failure();
  Result<RustValue> clamp = named_u32_operand(e, ptx, "c", ptx.op_name + ".c");
  if (!clamp.ok()) return std::move(clamp).failure();
  Result<std::string> mode_text = ptx.modifier("mode");
  if (!mode_text.ok()) return std::move(mode_text).failure();
  std::optional<std::pair<std::string_view, std::string_view>> mode = shfl_mode(mode_text.value());
  if (!mode) throw tvm_ffi::Error("RuntimeError", ptx.op_name + " reached the writer with mode " + mode_text.value());
  const std::string lane_mask = e.control_name("ptx_shfl_source_lane_mask");
  const std::string access_mask = e.control_name("ptx_shfl_source_access_mask");
  e.emit_line("let " + lane_mask + " = " +
              abi::call(mode->second,
                        {abi::context("ctx"), abi::register_value(mm), abi::register_value(lane.value().code),
                         abi::register_value(clamp.value().code)},
                        {}, true, false) +
              ";");
  e.emit_line("let " + access_mask + " = WarpMask::from_bits(" + lane_mask + ".bits());");
  // Operand a is read in the lanes that other lanes read from.
  Result<RustValue> source =
      bits_of(e, ptx, "a", static_cast<int64_t>(parts.source_bits), "ptx_shfl_source_bits", access_mask);
  if (!source.ok()) return std::move(source).failure();
  const std::string raw = e.control_name("ptx_shfl_raw");
  e.emit_line("let " + raw + " = " +
              stateful("warp::shfl_sync", site, {tuple({mm, source.value().code, lane.value().code, clamp.value().code})},
                       parts.specialization) +
              ";");
  return store_results(e, ptx, parts, site, raw, "ptx_shfl", "bits");
}

Done vote(Emitter& e, const DecodedPtx& ptx, const WarpParts& parts, uint64_t site, const std::string& mm) {
  Result<Expr> a = ptx.scalar_operand("a");
  if (!a.ok()) return std::move(a).failure();
  Result<RustValue> lowered = e.emit_expr(a.value());
  if (!lowered.ok()) return std::move(lowered).failure();
  Result<RustValue> truth = e.coerce_value(std::move(lowered).value(), "bool", "ptx_vote_predicate");
  if (!truth.ok()) return std::move(truth).failure();
  const RustValue pred = e.as_warp_value(std::move(truth).value());
  Result<std::string> mode = ptx.modifier("mode");
  if (!mode.ok()) return std::move(mode).failure();
  std::optional<std::string_view> variant = register_call::table_marker(kVoteModes, mode.value());
  if (!variant) throw tvm_ffi::Error("RuntimeError", ptx.op_name + " reached the writer with mode " + mode.value());
  const std::string result = bind_result(e, "ptx_vote_raw", "ptx_vote",
                                         stateful("warp::vote_sync", site, {tuple({mm, pred.code})},
                                                  "v2::warp::variant::" + std::string(*variant)));
  if (ptx.op_name == "vura.ptx.vote_sync") return store_predicate(e, destination(parts, 0), result, site);
  return store_u32_bits(e, destination(parts, 0), result, ptx.op_name, "ptx_vote_ballot_result", site);
}

Done match(Emitter& e, const DecodedPtx& ptx, const WarpParts& parts, uint64_t site, const std::string& mm) {
  Result<RustValue> source = bits_of(e, ptx, "a", static_cast<int64_t>(parts.source_bits), "ptx_match_source_bits");
  if (!source.ok()) return std::move(source).failure();
  const std::string raw = e.control_name("ptx_match_raw");
  e.emit_line("let " + raw + " = " +
              stateful("warp::match_sync", site, {tuple({mm, source.value().code})}, parts.specialization) + ";");
  return store_results(e, ptx, parts, site, raw, "ptx_match", "mask");
}

Done elect(Emitter& e, const DecodedPtx& ptx, const WarpParts& parts, uint64_t site, const std::string& mm) {
  const std::string raw = e.control_name("ptx_elect_raw");
  const std::string lane_raw = e.control_name("ptx_elect_lane_raw");
  const std::string predicate_raw = e.control_name("ptx_elect_predicate_raw");
  const std::string lane = e.control_name("ptx_elect_lane");
  const std::string predicate = e.control_name("ptx_elect_predicate");
  e.emit_line("let " + raw + " = " + stateful("warp::elect_sync", site, {abi::register_value(mm)}, std::nullopt) + ";");
  e.emit_line("let (" + lane_raw + ", " + predicate_raw + ") = " + raw + ";");
  e.emit_line("let " + lane + " = v2_register_out(" + lane_raw + ");");
  e.emit_line("let " + predicate + " = v2_register_out(" + predicate_raw + ");");
  Done stored = store_u32_bits(e, destination(parts, 0), lane, ptx.op_name, "ptx_elect_result", site);
  if (!stored.ok()) return stored;
  return store_predicate(e, destination(parts, 1), predicate, site);
}

using MaskedWriter = Done (*)(Emitter&, const DecodedPtx&, const WarpParts&, uint64_t, const std::string&);

constexpr std::pair<std::string_view, MaskedWriter> kMaskedWriters[] = {
    {"vura.ptx.redux_sync", &reduction},      {"vura.ptx.redux_sync_f32", &reduction},
    {"vura.ptx.redux_sync_bitwise", &reduction}, {"vura.ptx.shfl_sync", &shuffle},
    {"vura.ptx.shfl_sync_p", &shuffle},       {"vura.ptx.vote_sync", &vote},
    {"vura.ptx.vote_sync_ballot", &vote},     {"vura.ptx.match_any_sync", &match},
    {"vura.ptx.match_all_sync", &match},      {"vura.ptx.match_all_sync_p", &match},
};

Done warp_body(Emitter& e, const DecodedPtx& ptx, const WarpParts& parts, uint64_t site) {
  if (ptx.op_name == "vura.ptx.movmatrix") return movmatrix(e, ptx, parts, site);
  if (ptx.op_name == "vura.ptx.activemask") return activemask(e, ptx, parts, site);
  Result<RustValue> mm = named_u32_operand(e, ptx, "membermask", ptx.op_name + " membermask");
  if (!mm.ok()) return std::move(mm).failure();
  MaskedWriter writer = &elect;
  for (const auto& [op, row_writer] : kMaskedWriters) {
    if (op == ptx.op_name) writer = row_writer;
  }
  return writer(e, ptx, parts, site, mm.value().code);
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> shfl_mode(std::string_view mode) {
  for (const ShuffleMode& row : kShuffleModes) {
    if (row.mode == mode) return std::pair{row.marker, row.source_mask};
  }
  return std::nullopt;
}

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  return ptx_tables::handle(e, call, [&](const DecodedPtx& ptx) { return warp_parts(call, ptx); }, &emit_ptx_warp);
}

Done emit_ptx_warp(Emitter& e, const DecodedPtx& ptx, const WarpParts& parts, uint64_t site) {
  Result<std::string> mask = ptx_tables::in_predicated_region(e, ptx, "ptx_warp", ptx.op_name + " predicate must lower to bool or integer",
                                                              [&] { return warp_body(e, ptx, parts, site); });
  if (!mask.ok()) return std::move(mask).failure();
  for (const decode::PtxOperand& operand : ptx.operands) {
    if (operand.rw != "w" && operand.rw != "rw") continue;
    for (const decode::Lane& lane : operand.values) {
      if (!lane) return Failure::host("ValueError", "sunk lane in a warp destination");
      Done finished = ptx_tables::finish_destination(e, ptx, *lane, mask.value(), site, operand.operand_type == "pred");
      if (!finished.ok()) return finished;
    }
  }
  return done();
}

}  // namespace frontend::emit::ptx_warp
