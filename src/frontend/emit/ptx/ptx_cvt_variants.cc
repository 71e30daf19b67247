/*
 * Decides from constant tables how a conversion is spelled for the engine.
 * lookup_packed_cvt_variant first requires a listed (destination, source) pair, then builds the
 * list of source carriers and the marker text, taking the mode from packed_mode_marker except in
 * one plain rounding case. An unlisted pair, an unknown scale or a missing mode gives an empty
 * result and not an error, so the caller has to handle that outcome. The scalar predicates at the
 * end stand apart from the packed lookup and share only the type tables and the search helper with
 * it.
 */
#include "frontend/emit/ptx/ptx_cvt_variants.h"

#include <algorithm>
#include <utility>

#include "frontend/analyze/base/text.h"
#include "frontend/emit/core/register_call.h"

namespace frontend::emit::ptx_cvt_variants {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// (destination, source), searched in order.
constexpr Pair kPackedConversions[] = {
    {"f16x2", "f32"},     {"bf16x2", "f32"},    {"e4m3x2", "f32"},   {"e4m3x2", "f16x2"},  {"e4m3x2", "bf16x2"},
    {"e5m2x2", "f32"},    {"e5m2x2", "f16x2"},  {"e5m2x2", "bf16x2"}, {"e2m1x2", "f32"},   {"e2m1x2", "f16x2"},
    {"e2m1x2", "bf16x2"}, {"e2m3x2", "f32"},    {"e2m3x2", "f16x2"}, {"e2m3x2", "bf16x2"}, {"e3m2x2", "f32"},
    {"e3m2x2", "f16x2"},  {"e3m2x2", "bf16x2"}, {"e2m1x4", "f32"},   {"e4m3x4", "f32"},    {"e5m2x4", "f32"},
    {"e2m3x4", "f32"},    {"e3m2x4", "f32"},    {"f16x2", "e4m3x2"}, {"f16x2", "e5m2x2"},  {"f16x2", "e2m1x2"},
    {"f16x2", "e2m3x2"},  {"f16x2", "e3m2x2"},  {"f16x2", "ue5m3x2"}, {"bf16x2", "e4m3x2"}, {"bf16x2", "e5m2x2"},
    {"bf16x2", "e2m1x2"}, {"bf16x2", "e2m3x2"}, {"bf16x2", "e3m2x2"}, {"bf16x2", "ue5m3x2"}, {"ue8m0x2", "f32"},
    {"ue8m0x2", "bf16x2"}, {"bf16x2", "ue8m0x2"}, {"s2f6x2", "f32"},  {"s2f6x2", "bf16x2"}, {"bf16x2", "s2f6x2"},
    {"ue5m3x2", "f32"},   {"ue5m3x2", "f16x2"}, {"ue5m3x2", "bf16x2"},
};

// A carrier is the smallest unsigned dtype that holds all lanes: e2m1x2 is 2 x 4 = 8 bits and
// takes uint8, while e2m3x2 is 2 x 6 = 12 bits and takes uint16. Every type named in
// kPackedConversions has a row here; a new pair whose type lacks one would make the lookup return
// none.
constexpr Pair kCarriers[] = {
    {"f32", "float32"},    {"f16x2", "uint32"},   {"bf16x2", "uint32"},  {"e2m1x2", "uint8"},   {"e4m3x2", "uint16"},
    {"e5m2x2", "uint16"},  {"e2m3x2", "uint16"},  {"e3m2x2", "uint16"},  {"s2f6x2", "uint16"},  {"ue5m3x2", "uint16"},
    {"ue8m0x2", "uint16"}, {"e2m1x4", "uint16"},  {"e4m3x4", "uint32"},  {"e5m2x4", "uint32"},  {"e2m3x4", "uint32"},
    {"e3m2x4", "uint32"},
};

// (scale, mode word, extra source dtype of the scale operand)
struct Scale {
  // The source dtype is appended to the carriers as one more engine source, and the word becomes
  // part of the PackedMode marker, so both must describe the same scale.
  std::string_view scale, word, source;
};
constexpr Scale kScales[] = {
    {"n1::ue8m0", "ScaledUe8m0N1", "uint8"},
    {"n2::ue8m0", "ScaledUe8m0N2", "uint16"},
};

// Conversions exact under every rounding mode.
constexpr Pair kExactScalar[] = {
    {"f16", "u8"},  {"f16", "s8"},  {"bf16", "u8"}, {"bf16", "s8"},  {"f32", "u8"},  {"f32", "s8"},  {"f32", "u16"},
    {"f32", "s16"}, {"f64", "u8"},  {"f64", "s8"},  {"f64", "u16"},  {"f64", "s16"}, {"f64", "u32"}, {"f64", "s32"},
};

constexpr std::string_view kIntegerTypes[] = {"u8", "s8", "u16", "s16", "u32", "s32", "u64", "s64"};
constexpr std::string_view kFloatTypes[] = {"f16", "f32", "f64", "bf16"};

// Compares whole elements, so a Pair matches only when destination and source both agree in that
// order.
template <typename Table, typename Value>
bool contains(const Table& table, const Value& value) {
  return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

// Returns a pointer into the constant table, which stays valid for the whole run, or null for a
// scale that has no row.
const Scale* find_scale(std::string_view scale) {
  for (const Scale& row : kScales) {
    if (row.scale == scale) return &row;
  }
  return nullptr;
}

bool integer_to_float(std::string_view destination_type, std::string_view source_type) {
  return contains(kIntegerTypes, source_type) && contains(kFloatTypes, destination_type);
}

std::string variant(std::string_view word) { return register_call::marker(word); }

}  // namespace

bool is_packed_pair(std::string_view destination_type, std::string_view source_type) {
  return contains(kPackedConversions, Pair{destination_type, source_type});
}

std::optional<PackedCvtVariant> lookup_packed_cvt_variant(const CvtSpelling& s) {
  if (!is_packed_pair(s.destination_type, s.source_type)) return std::nullopt;
  std::optional<std::string_view> source_carrier = carrier(s.source_type);
  std::optional<std::string_view> destination_carrier = carrier(s.destination_type);
  if (!source_carrier || !destination_carrier) return std::nullopt;
  // Counts the registers that supply the lanes. An f32 register holds one lane, so f32 to e4m3x4
  // needs four and f32 to e4m3x2 needs two, whereas a packed source such as f16x2 brings both
  // lanes in one.
  const size_t primaries = s.source_type != "f32" ? 1 : s.destination_type.ends_with("x4") ? 4 : 2;
  PackedCvtVariant v;
  // Carrier order is lanes, then random bits, then scale. For f32 to e4m3x2 with "rs" and
  // "n2::ue8m0" the list becomes float32, float32, uint32, uint16.
  v.source_carriers.assign(primaries, std::string(*source_carrier));
  if (s.rounding == "rs") v.source_carriers.emplace_back("uint32");  // the random bits of stochastic rounding
  if (!s.scale.empty()) {
    const Scale* scale = find_scale(s.scale);
    if (scale == nullptr) return std::nullopt;
    v.source_carriers.emplace_back(scale->source);
  }
  std::optional<std::string> mode;
  // Plain round-to-nearest from f32 into a half-precision pair takes the bare Rn marker; relu,
  // satfinite or pzo sends it to the full PackedMode list instead.
  if ((s.destination_type == "f16x2" || s.destination_type == "bf16x2") && s.source_type == "f32" &&
      s.rounding == "rn" && !s.relu && !s.satfinite && !s.pzo) {
    mode = variant("Rn");
  } else {
    mode = packed_mode_marker(s.rounding, s.satfinite, s.relu, s.pzo, s.scale);
  }
  if (!mode) return std::nullopt;
  // The marker names the source type first, the reverse of the (destination, source) order used in
  // the tables and in is_packed_pair.
  v.marker = "v2::reg::variant::Cvt<" + marker(s.source_type) + ", " + marker(s.destination_type) + ", " + *mode + ">";
  v.destination_carrier = std::string(*destination_carrier);
  return v;
}

std::optional<std::string_view> carrier(std::string_view type) { return register_call::table_marker(kCarriers, type); }

std::string marker(std::string_view type) { return variant(analyze::capitalize(type)); }

std::optional<std::string> packed_mode_marker(std::string_view rounding, bool satfinite, bool relu, bool pzo,
                                              std::string_view scale) {
  if (rounding.empty()) return std::nullopt;
  std::vector<std::string> words = {variant(analyze::capitalize(rounding)), variant(satfinite ? "SatFinite" : "NoSatFinite"),
                                    variant(relu ? "Relu" : "NoRelu")};
  if (!scale.empty()) {
    const Scale* row = find_scale(scale);
    if (row == nullptr) return std::nullopt;
    words.push_back(variant(row->word));
  } else if (pzo) {
    // Keeps the scale position filled so that Pzo stays fifth. With pzo and no scale the words run
    // Rn, NoSatFinite, NoRelu, NoScale, Pzo; with neither, the list stops after three words.
    words.push_back(variant("NoScale"));
  }
  if (pzo) words.push_back(variant("Pzo"));
  std::string text = "v2::reg::variant::PackedMode<";
  for (size_t i = 0; i < words.size(); ++i) text += (i > 0 ? ", " : "") + words[i];
  return text + ">";
}

// Holds only for an f32 source without ftz or sat. The destinations f16, bf16 and tf32 accept rn
// and rz, and tf32 alone also accepts rna.
bool scalar_uses_packed_mode(const CvtSpelling& s) {
  if (s.source_type != "f32" || s.ftz || s.sat) return false;
  const bool half = s.destination_type == "f16" || s.destination_type == "bf16" || s.destination_type == "tf32";
  return (half && (s.rounding == "rn" || s.rounding == "rz")) || (s.destination_type == "tf32" && s.rounding == "rna");
}

// The exact pairs are those where the significand holds every integer of the source: u8 reaches
// 255, which fits the 8 significant bits of bf16, and u32 fits the 53 bits of f64. The pair f32
// from u32 is not listed, because f32 has 24 bits and must round larger values.
bool scalar_cvt_rounding_is_inert(std::string_view destination_type, std::string_view source_type, bool sat) {
  // A saturated integer lands on 0 or 1, which every floating type holds.
  return contains(kExactScalar, Pair{destination_type, source_type}) ||
         (sat && integer_to_float(destination_type, source_type));
}

// An integer converts to zero or to a magnitude of at least 1, far above the subnormal range of
// the four float types, so flushing finds nothing to change.
bool scalar_cvt_flush_is_inert(std::string_view destination_type, std::string_view source_type) {
  return integer_to_float(destination_type, source_type);
}

}  // namespace frontend::emit::ptx_cvt_variants
