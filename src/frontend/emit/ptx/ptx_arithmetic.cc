#include "frontend/emit/ptx/ptx_arithmetic.h"

#include <algorithm>
#include <set>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/ptx/ptx_tables.h"
#include "frontend/quote.h"
#include "frontend/tables.h"

namespace frontend::emit::ptx_arithmetic {
namespace {

using decode::DecodedPtx;
using register_call::RegisterCall;
using tvm::ir::Expr;

enum class Route { kFloat, kHalf, kInteger, kDivision, kCopysign, kMixedVector };

struct ArithmeticRow {
  std::string_view op_name, operation;
  Route route;
};

constexpr ArithmeticRow kRows[] = {
    {"vura.ptx.add", "add", Route::kFloat},
    {"vura.ptx.sub", "sub", Route::kFloat},
    {"vura.ptx.mul", "mul", Route::kFloat},
    {"vura.ptx.fma", "fma", Route::kFloat},
    {"vura.ptx.mad_f", "mad", Route::kFloat},
    {"vura.ptx.add_half", "add", Route::kHalf},
    {"vura.ptx.sub_half", "sub", Route::kHalf},
    {"vura.ptx.mul_half", "mul", Route::kHalf},
    {"vura.ptx.fma_half", "fma", Route::kHalf},
    {"vura.ptx.add_int", "add", Route::kInteger},
    {"vura.ptx.sub_int", "sub", Route::kInteger},
    {"vura.ptx.mul_int", "mul", Route::kInteger},
    {"vura.ptx.mad_int", "mad", Route::kInteger},
    {"vura.ptx.div_f", "div", Route::kDivision},
    {"vura.ptx.copysign", "copysign", Route::kCopysign},
    {"vura.ptx.add_mixed_vec_up", "add", Route::kMixedVector},
    {"vura.ptx.sub_mixed_vec_up", "sub", Route::kMixedVector},
    {"vura.ptx.fma_mixed_vec", "fma", Route::kMixedVector},
    {"vura.ptx.add_mixed_vec_down_f16", "add", Route::kMixedVector},
    {"vura.ptx.sub_mixed_vec_down_f16", "sub", Route::kMixedVector},
    {"vura.ptx.mul_mixed_vec_down_f16", "mul", Route::kMixedVector},
    {"vura.ptx.add_mixed_vec_down_bf16", "add", Route::kMixedVector},
    {"vura.ptx.sub_mixed_vec_down_bf16", "sub", Route::kMixedVector},
    {"vura.ptx.mul_mixed_vec_down_bf16", "mul", Route::kMixedVector},
    {"vura.ptx.mul_mixed_vec_f16_bf16", "mul", Route::kMixedVector},
    {"vura.ptx.mul_mixed_vec_bf16_f16", "mul", Route::kMixedVector},
};

// The dtypes the operand expressions must have and the register carriers.
struct Resolved {
  std::string marker;
  std::string destination_dtype;
  std::vector<std::string> source_dtypes;
  std::vector<std::string> source_carriers;
  std::string destination_carrier;
};

// Every operand of one dtype and carrier.
Resolved uniform(std::string marker, std::string dtype, std::string carrier, size_t sources) {
  return Resolved{std::move(marker), dtype, std::vector<std::string>(sources, dtype),
                  std::vector<std::string>(sources, carrier), carrier};
}

std::string variant(std::string_view word) { return register_call::marker(word); }

// The modifiers one arithmetic call reads.
struct Slots {
  std::string type, srctype, rnd, mode;
  bool ftz = false, sat = false;
  std::string_view rounding;  // the marker of rnd
};

// ---- Mixed-vector signatures ---------------------------------------------------

// One mixed form: its slot set, the accepted values per slot (empty list:
// any) and how the marker and operands come out.
enum class MixedShape { kUp, kFma, kDown, kLowMul };

struct MixedForm {
  std::string_view op_name;
  MixedShape shape;
  std::vector<std::string_view> slots;
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> values;
  std::string_view destination_half;  // kDown: the result pair
};

const std::vector<MixedForm>& mixed_forms() {
  static const std::vector<MixedForm> forms = [] {
    const std::vector<std::string_view> roundings = {"", "rn", "rz", "rm", "rp"};
    const std::vector<std::string_view> halves = {"f16x2", "bf16x2"};
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> up = {
        {"rnd", roundings}, {"dtype", {"f32x2"}}, {"atype", halves}, {"ctype", {"f32x2"}}};
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> down_f16 = {
        {"rnd", {"rz"}}, {"ftz", {"ftz"}}, {"dtype", {"f16x2"}}, {"atype", {"f32x2"}}, {"ctype", {"f32x2"}}};
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> down_bf16 = {
        {"rnd", {"rz"}}, {"dtype", {"bf16x2"}}, {"atype", {"f32x2"}}, {"ctype", {"f32x2"}}};
    std::vector<MixedForm> all;
    for (std::string_view op : {"vura.ptx.add_mixed_vec_up", "vura.ptx.sub_mixed_vec_up"}) {
      all.push_back({op, MixedShape::kUp, {"rnd", "dtype", "atype", "ctype"}, up, ""});
    }
    all.push_back({"vura.ptx.fma_mixed_vec", MixedShape::kFma, {"rnd", "dtype", "atype", "btype", "ctype"},
                   {{"rnd", {"rn", "rz", "rm", "rp"}}, {"dtype", {"f32x2"}}, {"atype", halves}, {"btype", {"f32x2"}},
                    {"ctype", {"f32x2"}}},
                   ""});
    for (std::string_view op : {"vura.ptx.add_mixed_vec_down_f16", "vura.ptx.sub_mixed_vec_down_f16",
                                "vura.ptx.mul_mixed_vec_down_f16"}) {
      all.push_back({op, MixedShape::kDown, {"rnd", "dtype", "atype", "ctype", "ftz"}, down_f16, "F16x2"});
    }
    for (std::string_view op : {"vura.ptx.add_mixed_vec_down_bf16", "vura.ptx.sub_mixed_vec_down_bf16",
                                "vura.ptx.mul_mixed_vec_down_bf16"}) {
      all.push_back({op, MixedShape::kDown, {"rnd", "dtype", "atype", "ctype"}, down_bf16, "Bf16x2"});
    }
    all.push_back({"vura.ptx.mul_mixed_vec_f16_bf16", MixedShape::kLowMul, {"dtype", "atype", "ctype"},
                   {{"dtype", {"f16x2"}}, {"atype", {"f16x2"}}, {"ctype", {"bf16x2"}}}, ""});
    all.push_back({"vura.ptx.mul_mixed_vec_bf16_f16", MixedShape::kLowMul, {"dtype", "atype", "ctype"},
                   {{"dtype", {"bf16x2"}}, {"atype", {"bf16x2"}}, {"ctype", {"f16x2"}}}, ""});
    return all;
  }();
  return forms;
}

MixedVectorSignature signature_of(const MixedForm& form, const DecodedPtx& ptx) {
  const std::string a_marker = ptx.modifier_or_empty("atype") == "f16x2" ? "F16x2" : "Bf16x2";
  switch (form.shape) {
    case MixedShape::kUp:
    case MixedShape::kFma: {
      const std::string marker = "v2::reg::variant::MixedF32x2<" + variant(a_marker) + ", " +
                                 variant(*round_marker(ptx.modifier_or_empty("rnd"))) + ">";
      if (form.shape == MixedShape::kUp) {
        return {{"uint32", "uint64"}, marker, {"u32", "u64"}, {"a", "c"}, "uint64", "u64"};
      }
      return {{"uint32", "uint64", "uint64"}, marker, {"u32", "u64", "u64"}, {"a", "b", "c"}, "uint64", "u64"};
    }
    case MixedShape::kDown:
      return {{"uint64", "uint64"}, "v2::reg::variant::MixedF32x2Down<" + variant(form.destination_half) + ">",
              {"u64", "u64"}, {"a", "c"}, "uint32", "u32"};
    case MixedShape::kLowMul: {
      const std::string d = ptx.modifier_or_empty("dtype") == "f16x2" ? "F16x2" : "Bf16x2";
      const std::string c = d == "F16x2" ? "Bf16x2" : "F16x2";
      return {{"uint32", "uint32"}, "v2::reg::variant::MixedLowMul<" + variant(d) + ", " + variant(c) + ">",
              {"u32", "u32"}, {"a", "c"}, "uint32", "u32"};
    }
  }
  return {};
}

// ---- Routes ----------------------------------------------------------------

Result<std::string_view> type_marker(std::string_view type) {
  return ptx_tables::required_marker(ptx_tables::ptx_types(), type);
}

Result<Resolved> half_route(const DecodedPtx& ptx, const Slots& s, size_t sources) {
  Result<std::string_view> t = type_marker(s.type);
  if (!t.ok()) return std::move(t).failure();
  const std::string saturation = s.sat ? "Sat" : !ptx.modifier_or_empty("relu").empty() ? "Relu" : "NoSat";
  const bool out_of_bounds = !ptx.modifier_or_empty("oob").empty();
  const std::string marker = "v2::reg::variant::HalfArithmetic<" + variant(t.value()) + ", " +
                             variant(s.ftz ? "Ftz" : "PreserveSubnormal") + ", " + variant(saturation) + ", " +
                             (out_of_bounds ? "true" : "false") + ">";
  const bool pair = s.type.size() >= 2 && s.type.ends_with("x2");
  return uniform(marker, pair ? "uint32" : "uint16", pair ? "u32" : "u16", sources);
}

Result<Resolved> integer_route(const Slots& s, size_t sources) {
  Result<std::string_view> t = type_marker(s.type);
  if (!t.ok()) return std::move(t).failure();
  const bool high = s.mode == "hi";
  std::string marker = variant(t.value());
  if (s.sat || high) {
    marker = "v2::reg::variant::IntegerArithmetic<" + marker + ", " + variant(high ? "Hi" : "Lo") + ", " +
             variant(s.sat ? "Sat" : "NoSat") + ">";
  }
  const std::string rest = s.type.empty() ? "" : s.type.substr(1);
  if (s.type.ends_with("x2")) return uniform(marker, "uint32", "u32", sources);
  if (s.type.starts_with("s")) return uniform(marker, "int" + rest, "i" + rest, sources);
  return uniform(marker, "uint" + rest, "u" + rest, sources);
}

Result<Resolved> division_route(const DecodedPtx& ptx, const Slots& s, size_t sources) {
  const std::optional<std::string_view> rounding = tables::round_marker(s.mode);
  if (s.type == "f32") {
    std::optional<std::string_view> mode = s.mode == "approx" ? "Approx" : s.mode == "full" ? "Full" : rounding;
    if (mode) {
      return uniform("v2::reg::variant::F32Arithmetic<" + variant(*mode) + ", " +
                         variant(s.ftz ? "Ftz" : "PreserveSubnormal") + ">",
                     "float32", "f32", sources);
    }
  } else if (s.type == "f64" && rounding && !s.ftz) {
    return uniform("v2::reg::variant::F64Arithmetic<" + variant(*rounding) + ">", "float64", "f64", sources);
  }
  return decode::unmodeled_form(ptx, "div." + s.mode + (s.ftz ? ".ftz" : "") + "." + s.type +
                                         " has no deterministic TalVex representative");
}

Result<Resolved> mixed_precision_route(const DecodedPtx& ptx, const Slots& s, std::string_view operation) {
  if (s.type != "f32") return Failure::unsupported(ptx.op_name + " mixed-precision sources require an f32 destination");
  if ((s.srctype != "f16" && s.srctype != "bf16") || (operation != "add" && operation != "sub" && operation != "fma")) {
    return decode::unmodeled_form(ptx, std::string(operation) + "." + s.type + "." + s.srctype +
                                           " has no exact TalVex engine variant");
  }
  Resolved r;
  r.destination_dtype = "float32";
  r.destination_carrier = "f32";
  // The half-precision sources come first, as raw 16-bit words.
  if (operation == "fma") {
    r.source_dtypes = {"uint16", "uint16", "float32"};
    r.source_carriers = {"u16", "u16", "f32"};
  } else {
    r.source_dtypes = {"uint16", "float32"};
    r.source_carriers = {"u16", "f32"};
  }
  if (s.ftz) return Failure::unsupported(ptx.op_name + " mixed-precision form cannot use ftz");
  Result<std::string_view> source = type_marker(s.srctype);
  if (!source.ok()) return std::move(source).failure();
  r.marker = "v2::reg::variant::MixedF32<" + variant(source.value()) + ", " + variant(s.rounding) + ", " +
             variant(s.sat ? "Sat" : "NoSat") + ">";
  return r;
}

Result<Resolved> copysign_route(const DecodedPtx& ptx, const Slots& s, size_t sources) {
  constexpr std::string_view kTypeOnly[] = {"type"};
  if (!modifier_slots_are(ptx.modifiers, kTypeOnly) || (s.type != "f32" && s.type != "f64")) {
    return decode::unmodeled_form(ptx, "copysign." + s.type + " has no exact TalVex variant");
  }
  const bool f32 = s.type == "f32";
  return uniform(variant(f32 ? "F32" : "F64"), f32 ? "float32" : "float64", s.type, sources);
}

Result<Resolved> float_route(const DecodedPtx& ptx, const Slots& s, size_t sources) {
  const std::string flush = variant(s.ftz ? "Ftz" : "PreserveSubnormal");
  if (s.type == "f32x2") {
    if (s.sat) return Failure::unsupported(ptx.op_name + " f32x2 form cannot use sat");
    // A packed f32 pair travels as one 64-bit word.
    return uniform("v2::reg::variant::F32x2Arithmetic<" + variant(s.rounding) + ", " + flush + ">", "uint64", "u64",
                   sources);
  }
  if (s.type == "f32") {
    return uniform("v2::reg::variant::F32Arithmetic<" + variant(s.rounding) + ", " + flush + ", " +
                       variant(s.sat ? "Sat" : "NoSat") + ">",
                   "float32", "f32", sources);
  }
  if (s.type == "f64") {
    if (s.ftz || s.sat) return Failure::unsupported(ptx.op_name + " f64 form cannot use ftz or sat");
    return uniform("v2::reg::variant::F64Arithmetic<" + variant(s.rounding) + ">", "float64", "f64", sources);
  }
  return Failure::unsupported(ptx.op_name + " has unsupported arithmetic type " + frontend::quoted(s.type));
}

std::string dtype_list(const std::vector<std::string>& dtypes) { return frontend::quoted_list(dtypes); }

}  // namespace

std::optional<std::string_view> round_marker(std::string_view rnd) {
  if (rnd.empty()) return "Rn";
  return tables::round_marker(rnd);
}

bool modifier_slots_are(const Modifiers& modifiers, std::span<const std::string_view> slots) {
  std::set<std::string_view> present, expected(slots.begin(), slots.end());
  for (const auto& [name, value] : modifiers) present.insert(name);
  return present == expected;
}

std::string modifiers_repr(const Modifiers& modifiers) {
  std::string text;
  for (const auto& [name, value] : modifiers) text += (text.empty() ? "" : ", ") + name + ": " + value;
  return "{" + text + "}";
}

Result<MixedVectorSignature> mixed_vector_signature(const DecodedPtx& ptx) {
  for (const MixedForm& form : mixed_forms()) {
    if (form.op_name != ptx.op_name) continue;
    bool accepted = modifier_slots_are(ptx.modifiers, form.slots);
    for (const auto& [slot, values] : form.values) {
      if (!accepted) break;
      accepted = std::find(values.begin(), values.end(), ptx.modifier_or_empty(slot)) != values.end();
    }
    if (!accepted) return decode::unmodeled_form(ptx, "has unsupported mixed-vector modifiers " + modifiers_repr(ptx.modifiers));
    return signature_of(form, ptx);
  }
  throw tvm_ffi::Error("RuntimeError", ptx.op_name + " is no mixed-vector arithmetic row");
}

Result<RegisterCall> resolve_ptx_arithmetic(const decode::Decoded& call, const DecodedPtx& ptx) {
  Result<register_call::RegisterOperands> registers = register_call::require_register_call(call, false);
  if (!registers.ok()) return std::move(registers).failure();
  std::vector<Expr>& destinations = registers.value().destinations;
  std::vector<Expr>& sources = registers.value().sources;
  if (destinations.size() != 1) return Failure::unsupported(ptx.op_name + " requires exactly one destination");
  const auto row = std::find_if(std::begin(kRows), std::end(kRows),
                                [&](const ArithmeticRow& r) { return r.op_name == ptx.op_name; });
  if (row == std::end(kRows)) throw tvm_ffi::Error("RuntimeError", ptx.op_name + " is no arithmetic row");
  std::optional<MixedVectorSignature> mixed;
  size_t expected = row->operation == "fma" || row->operation == "mad" ? 3 : 2;
  if (row->route == Route::kMixedVector) {
    Result<MixedVectorSignature> signature = mixed_vector_signature(ptx);
    if (!signature.ok()) return std::move(signature).failure();
    mixed = std::move(signature).value();
    expected = mixed->operand_names.size();
  }
  if (sources.size() != expected) {
    return Failure::unsupported(ptx.op_name + " schema has " + std::to_string(sources.size()) + " sources, expected " +
                                std::to_string(expected));
  }
  Slots s{ptx.modifier_or_empty("type"), ptx.modifier_or_empty("srctype"), ptx.modifier_or_empty("rnd"),
          ptx.modifier_or_empty("mode"), ptx.modifier_or_empty("ftz") == "ftz", ptx.modifier_or_empty("sat") == "sat", ""};
  std::optional<std::string_view> rounding = round_marker(s.rnd);
  if (!rounding) return Failure::unsupported(ptx.op_name + " has unsupported rounding modifier " + frontend::quoted(s.rnd));
  s.rounding = *rounding;
  Result<std::string> destination_dtype = analyze::dtype_of(destinations[0]);
  if (!destination_dtype.ok()) return std::move(destination_dtype).failure();

  Result<Resolved> resolved = [&]() -> Result<Resolved> {
    switch (row->route) {
      case Route::kMixedVector:
        return Resolved{mixed->marker, mixed->destination_dtype, mixed->source_dtypes, mixed->source_carriers,
                        mixed->destination_carrier};
      case Route::kHalf: return half_route(ptx, s, expected);
      case Route::kInteger: return integer_route(s, expected);
      case Route::kDivision: return division_route(ptx, s, expected);
      case Route::kCopysign:
      case Route::kFloat:
        if (!s.srctype.empty()) return mixed_precision_route(ptx, s, row->operation);
        if (row->route == Route::kCopysign) return copysign_route(ptx, s, expected);
        return float_route(ptx, s, expected);
    }
    throw tvm_ffi::Error("RuntimeError", "unknown arithmetic route");
  }();
  if (!resolved.ok()) return std::move(resolved).failure();
  Resolved& r = resolved.value();
  std::vector<std::string> actual;
  for (const Expr& source : sources) {
    Result<std::string> dtype = analyze::dtype_of(source);
    if (!dtype.ok()) return std::move(dtype).failure();
    actual.push_back(std::move(dtype).value());
  }
  if (destination_dtype.value() != r.destination_dtype || actual != r.source_dtypes) {
    return Failure::unsupported(ptx.op_name + "." + s.type + " expects " + dtype_list(r.source_dtypes) + " -> " +
                                r.destination_dtype + ", got " + dtype_list(actual) + " -> " + destination_dtype.value());
  }
  RegisterCall instruction = RegisterCall::new_(destinations[0], std::move(sources), std::string(row->operation),
                                                std::move(r.marker), std::move(r.source_carriers),
                                                std::move(r.destination_carrier));
  instruction.predication = std::make_pair(std::string("arithmetic"), ptx.op_name + " predicate must lower to bool or integer");
  return instruction;
}

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  return ptx_tables::handle(
      e, call, [&](const DecodedPtx& ptx) { return resolve_ptx_arithmetic(call, ptx); },
      [&](Emitter& em, const DecodedPtx&, const RegisterCall& instruction, uint64_t site) {
        return register_call::emit_register_call(em, call, instruction, site);
      });
}

}  // namespace frontend::emit::ptx_arithmetic
