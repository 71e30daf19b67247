// What the PTX cvt handler knows of conversions: the reviewed packed
// conversions with their register carriers and markers, the packed
// rounding-mode marker, and when a scalar conversion's rounding or
// flush-to-zero mode cannot change its result. Pure tables and functions.
#ifndef TALVEX_FRONTEND_EMIT_PTX_PTX_CVT_VARIANTS_H_
#define TALVEX_FRONTEND_EMIT_PTX_PTX_CVT_VARIANTS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace frontend::emit::ptx_cvt_variants {

// The modifier spelling of one conversion; texts borrowed from the payload.
struct CvtSpelling {
  std::string_view destination_type{}, source_type{}, rounding{};
  std::string_view scale{};  // without a leading "scaled::"
  bool ftz = false, sat = false, relu = false, satfinite = false, pzo = false;
};

struct PackedCvtVariant {
  std::vector<std::string> source_carriers;  // dtypes, one per engine source
  std::string marker;
  std::string destination_carrier;  // a dtype
};

// The packed conversion of the spelling's (destination, source) pair;
// none when the pair is not reviewed, or when its mode has no marker.
std::optional<PackedCvtVariant> lookup_packed_cvt_variant(const CvtSpelling& spelling);
// Whether (destination, source) is one of the reviewed packed pairs.
bool is_packed_pair(std::string_view destination_type, std::string_view source_type);
// The dtype holding one value of a packed type; none outside the table.
std::optional<std::string_view> carrier(std::string_view type);
// "v2::reg::variant::" + the type with its first letter in upper case.
std::string marker(std::string_view type);
// "v2::reg::variant::PackedMode<...>"; none for an empty rounding or a
// scale other than "n1::ue8m0" and "n2::ue8m0", which name no engine mode.
std::optional<std::string> packed_mode_marker(std::string_view rounding, bool satfinite, bool relu, bool pzo,
                                              std::string_view scale);
bool scalar_uses_packed_mode(const CvtSpelling& spelling);
bool scalar_cvt_rounding_is_inert(std::string_view destination_type, std::string_view source_type, bool sat);
bool scalar_cvt_flush_is_inert(std::string_view destination_type, std::string_view source_type);

}  // namespace frontend::emit::ptx_cvt_variants

#endif  // TALVEX_FRONTEND_EMIT_PTX_PTX_CVT_VARIANTS_H_
