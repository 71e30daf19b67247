/*
 * Turns an instruction descriptor and the facts in a call's name into the text of an engine
 * variant type, or into a failure saying why there is none. dense_mma_variant refuses forbidden
 * bits first, then passes the derived facts and the bit fields to the check or helper for the
 * call's kind. dense_mma_candidate_variants works from the other end: it builds the descriptors
 * for a kind and sends each through dense_mma_variant, so both entry points apply the same checks.
 * The code keeps no mutable state.
 */
#include "frontend/emit/tcgen05/dense_mma_variants.h"

#include <algorithm>

#include "frontend/analyze/base/text.h"
#include "frontend/emit/tcgen05/raw_tcgen.h"

namespace frontend::emit::raw_tcgen {
namespace {

using analyze::Failure;
using analyze::Result;

constexpr std::string_view kVariant = "v2::tcgen05::variant::";

struct NarrowFormat {
  uint8_t code;
  std::string_view marker;
};
// Code 2 has no row, so a narrow operand field holding it gets no marker and its descriptor is
// refused. Row order also fixes the order of the candidates that narrow_pairs builds.
constexpr NarrowFormat kNarrowFormats[] = {
    {0, "E4m3"}, {1, "E5m2"}, {3, "E2m3"}, {4, "E3m2"}, {5, "E2m1"},
};

// The instruction-descriptor fields a dense variant depends on.
struct Fields {
  __int128 bits;
  bool bit(int i) const { return ((bits >> i) & 1) != 0; }
  // Takes `width` bits starting at bit `low`. For 0x490, field(4, 2), field(7, 3) and field(10, 3)
  // each give 1.
  int64_t field(int low, int width) const { return static_cast<int64_t>((bits >> low) & ((1 << width) - 1)); }
  int64_t d() const { return field(4, 2); }
  int64_t a() const { return field(7, 3); }
  int64_t b() const { return field(10, 3); }
};

// The facts a call's name and kind decide.
struct Facts {
  // Held by reference, so the DenseMmaCall must outlive the Facts built from it.
  const DenseMmaCall& call;
  bool weight_stationary;
  bool sparse;
  std::string suffix;  // S: "Ws", else "Pred" when predicated
  std::string label;   // L: "Ws" or empty
  std::string form;    // "Ss" or "Ts"
  std::string cta;     // "Cta" + group

  std::string op() const { return std::string(call.op); }
  Failure unmodeled(const std::string& message) const {
    return analyze::unmodeled(unmodeled_target(call.op), message);
  }
};

// Weight-stationary wins over predication: a predicated "_ws_" call gets the suffix "Ws", not
// "Pred". The label leaves predication out entirely, and it is what the sparse variant names use.
Facts facts_of(const DenseMmaCall& call) {
  const bool ws = call.op.find("_ws_") != std::string_view::npos;
  const bool sparse = call.op.find("_sp_") != std::string_view::npos;
  return Facts{call,
               ws,
               sparse,
               ws ? "Ws" : (call.predicated ? "Pred" : ""),
               ws ? "Ws" : "",
               analyze::upper_first(call.form),
               "Cta" + std::to_string(call.cta_group)};
}

bool is_01(int64_t format) { return format == 0 || format == 1; }

std::string marker(std::string_view name) { return std::string(kVariant) + std::string(name); }

// Starts from the strictest list and relaxes it by name and kind, then fails if a bit still listed
// is set. The per-kind helpers run afterwards and can rely on it, for instance on bit 2 being
// clear in a dense call.
std::optional<Failure> forbidden_bits(const Facts& f, const Fields& d) {
  std::vector<int> bits = {0, 1, 2, 3, 6, 23, 29, 30, 31};
  auto drop = [&](std::initializer_list<int> gone) {
    std::erase_if(bits, [&](int b) { return std::find(gone.begin(), gone.end(), b) != gone.end(); });
  };
  if (f.weight_stationary) drop({30, 31});
  if (f.call.kind == "kind::f8f6f4") drop({29});
  // A sparse call carries its sparsity flag in bit 2 and its selector below it, so these bits may
  // be set here.
  if (f.sparse) drop({0, 1, 2});
  if (f.call.kind == "kind::i8") {
    drop({3});
    bits.insert(bits.end(), {13, 14});
  }
  if (std::none_of(bits.begin(), bits.end(), [&](int b) { return d.bit(b); })) return std::nullopt;
  return Failure::unsupported(f.op() + " instruction descriptor " + hex8(d.bits) +
                              " sets unsupported dense reserved/sparse/saturate fields");
}

// Serves both i8 and ti16; the caller has already checked the format fields. Sparse names take the
// label and dense ones the suffix, so only a dense name can end in "Pred".
Result<std::string> integer_variant(const Facts& f, const Fields& d, std::string_view type) {
  if (d.bit(2) != f.sparse) {
    return Failure::unsupported(f.op() + " descriptor sparsity does not match the instruction");
  }
  return marker("Mma") + (f.sparse ? "Sparse" : "Integer") + f.form + f.cta + (f.sparse ? f.label : f.suffix) +
         "<" + marker(type) + ", " + std::string(kTmemModePlaceholder) + ">";
}

Result<std::string> f16_variant(const Facts& f, const Fields& d) {
  if (!is_01(d.d()) || !is_01(d.a()) || !is_01(d.b())) {
    return f.unmodeled(f.op() + " descriptor " + hex8(d.bits) + " must encode F16/F32 with F16/BF16 operands");
  }
  // 0x480 has D=0 with A=B=1 and is refused here, while 0x490 differs only in D=1 and passes.
  if (d.d() == 0 && (d.a() != 0 || d.b() != 0)) {
    return Failure::unsupported(f.op() + ": F16 accumulation requires F16 operands; BF16 requires F32");
  }
  const std::string a = marker(d.a() == 1 ? "Bf16" : "Fp16");
  const std::string b = marker(d.b() == 1 ? "Bf16" : "Fp16");
  const std::string tmem(kTmemModePlaceholder);
  if (!f.sparse) {
    return marker("MmaF16") + f.form + f.cta + f.suffix + "<" + a + ", " + b + ", " + marker("Scale<0>") + ", " +
           tmem + ">";
  }
  // Bit 0 is deliberately left untested: selectors 0 and 1 give the same variant text.
  if (!d.bit(2) || d.bit(1)) {
    return Failure::unsupported(f.op() + " descriptor requires sparsity and selector 0 or 1");
  }
  return marker("MmaSparse") + f.form + f.cta + f.label + "<(" + a + ", " + b + "), " + tmem + ">";
}

Result<std::string> f8f6f4_variant(const Facts& f, const Fields& d) {
  const std::optional<std::string_view> a_marker = dense_narrow_marker(static_cast<uint8_t>(d.a()));
  const std::optional<std::string_view> b_marker = dense_narrow_marker(static_cast<uint8_t>(d.b()));
  const bool narrow = a_marker && b_marker;
  const std::string layout(kDescriptorLayoutPlaceholder), tmem(kTmemModePlaceholder);
  if (f.sparse) {
    // Comparing all four low bits at once demands the sparsity flag in bit 2 and zeros in bits 0,
    // 1 and 3.
    if (d.field(0, 4) != 0b0100) return Failure::unsupported(f.op() + " sparse F8F6F4 requires selector zero");
    if (!narrow || !is_01(d.d())) return f.unmodeled("unmodeled sparse narrow operand format");
    return marker("MmaSparse") + f.form + f.cta + f.label + "<(" + marker(*a_marker) + ", " + marker(*b_marker) +
           ", " + layout + "), " + tmem + ">";
  }
  std::string tail;
  if (f.call.cta_group == 1) {
    if (!is_01(d.d()) || !narrow) {
      return f.unmodeled(f.op() + " descriptor " + hex8(d.bits) +
                         " requires modeled F16/F32 and E4M3/E5M2/E2M3/E3M2/E2M1 formats");
    }
    tail = "Cta1" + f.suffix;
  } else {
    if (d.d() == 2 || d.d() == 3) return f.unmodeled(f.op() + " cta_group=2 requires an F16 or F32 destination");
    if (!narrow) return f.unmodeled(f.op() + " descriptor " + hex8(d.bits) + " requires modeled narrow-float operands");
    // M is stored in units of 16 and N in units of 8. For 0x10200000 both fields hold 16, giving
    // M=256 and N=128.
    const int64_t m = 16 * d.field(24, 5), n = 8 * d.field(17, 6);
    const bool mn_major = d.bit(16);
    const int64_t step = mn_major ? 32 : 16;
    // The lower bound on N is needed because 0 % step is 0, so the divisibility test alone would
    // let N=0 through.
    if (!((m == 128 || m == 256) && n <= 256 && n >= step && n % step == 0)) {
      const std::string s = std::to_string(step);
      return f.unmodeled(f.op() + " cta_group=2 requires M in {128, 256} and N in " + s + "..=256 by " + s +
                         " for " + (mn_major ? "MN-major" : "K-major") + " B, got M=" + std::to_string(m) +
                         ", N=" + std::to_string(n));
    }
    tail = std::string("Cta2") + (f.call.predicated ? "Pred" : "");
  }
  // Both branches above have limited D to 0 or 1 and proved that both markers exist, so the
  // two-way choice and the dereferences hold.
  return marker("MmaF8f6f4") + (d.d() == 0 ? "F16" : "F32") + f.form + tail + "<" + marker(*a_marker) + ", " +
         marker(*b_marker) + ", " + layout + ", " + tmem + ">";
}

Result<std::string> tf32_variant(const Facts& f, const Fields& d) {
  if (d.d() != 1 || d.a() != 2 || d.b() != 2) {
    return f.unmodeled(f.op() + " descriptor " + hex8(d.bits) + " must encode F32/TF32/TF32");
  }
  if (d.bit(2) != f.sparse || (f.sparse && d.bit(1))) {
    return Failure::unsupported(f.op() + " descriptor requires matching sparsity and selector 0 or 1");
  }
  const std::string tmem(kTmemModePlaceholder);
  if (!f.sparse) return marker("MmaTf32") + f.form + f.cta + f.suffix + "<" + marker("Scale<0>") + ", " + tmem + ">";
  return marker("MmaSparse") + f.form + f.cta + f.label + "<v2::reg::variant::Tf32, " + tmem + ">";
}

Failure no_exact_variant(const Facts& f) {
  return f.unmodeled(f.op() + " " + std::string(f.call.kind) + " " + std::string(f.call.form) +
                     " cta_group=" + std::to_string(f.call.cta_group) + " has no exact TalVex engine variant");
}

// The descriptors of every narrow A and B pair, A in the outer loop.
std::vector<__int128> narrow_pairs(__int128 base) {
  std::vector<__int128> values;
  for (const NarrowFormat& a : kNarrowFormats) {
    // A code 1 with B code 3 adds 0x80 and 0xc00 to the base. Five rows on each side give 25
    // descriptors.
    for (const NarrowFormat& b : kNarrowFormats) values.push_back(base | (a.code << 7) | (b.code << 10));
  }
  return values;
}

std::optional<std::vector<__int128>> candidate_descriptors(const DenseMmaCall& call, bool sparse) {
  const __int128 s = sparse ? 4 : 0;
  if (call.kind == "kind::i8") return std::vector<__int128>{s | 0x20};
  if (call.kind == "kind::f16") return std::vector<__int128>{s | 0x10, s | 0x490};
  if (call.kind == "kind::ti16") return std::vector<__int128>{s | 0xda0};
  if (call.kind == "kind::tf32") return std::vector<__int128>{s | 0x910};
  if (call.kind != "kind::f8f6f4") return std::nullopt;
  // 0x14 sets the sparsity flag and an F32 destination, and 0x200000 encodes N=128. The shifted
  // group number encodes M=128 for group 1 and M=256 for group 2.
  if (sparse) return narrow_pairs(0x200014 | (static_cast<__int128>(call.cta_group) << 27));
  if (call.cta_group != 1 && call.cta_group != 2) return std::nullopt;
  // f8f6f4_variant checks M and N for group 2, so that base must carry a valid shape, here M=256
  // and N=128. Group 1 has no such check and leaves the fields zero.
  const __int128 shape = call.cta_group == 2 ? 0x10200000 : 0;
  std::vector<__int128> values = narrow_pairs(shape);
  // The 25 F16 destinations come first and the same pairs with F32 follow, 50 candidates in all.
  for (__int128 f32 : narrow_pairs(shape | 0x10)) values.push_back(f32);
  return values;
}

}  // namespace

std::optional<std::string_view> dense_narrow_marker(uint8_t code) {
  for (const NarrowFormat& row : kNarrowFormats) {
    if (row.code == code) return row.marker;
  }
  return std::nullopt;
}

std::string hex8(__int128 value) {
  constexpr char kDigits[] = "0123456789abcdef";
  // The unsigned type makes the shift bring in zeros; a negative signed value would never reach 0
  // and the loop would not end.
  unsigned __int128 v = static_cast<unsigned __int128>(value);
  std::string digits;
  // The body runs once even for zero, so there is a digit to pad. 0x10 comes out as "0x00000010".
  do {
    digits.insert(digits.begin(), kDigits[static_cast<unsigned>(v & 0xf)]);
    v >>= 4;
  } while (v != 0);
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return "0x" + digits;
}

Result<std::string> dense_mma_variant(const DenseMmaCall& call, __int128 descriptor) {
  const Facts f = facts_of(call);
  const Fields d{descriptor};
  if (auto failure = forbidden_bits(f, d)) return std::move(*failure);
  // forbidden_bits lets bit 29 through for this kind and f8f6f4_variant does not look at it, so
  // the operand limit has to be applied here.
  if (call.kind == "kind::f8f6f4" && !f.sparse && d.bit(29) && (!is_01(d.a()) || !is_01(d.b()))) {
    return Failure::unsupported(f.op() + " dense K=64 requires E4M3/E5M2 operands");
  }
  if (call.kind == "kind::i8") {
    if (d.d() != 2 || !is_01(d.a()) || !is_01(d.b())) {
      return Failure::unsupported(f.op() + " must encode S32 with U8/S8 operands and sparsity selector zero");
    }
    return integer_variant(f, d, "I8");
  }
  if (call.kind == "kind::ti16") {
    if (d.d() != 2 || d.a() != 3 || d.b() != 3) {
      return Failure::unsupported(f.op() + " must encode S32/S1Z4M11/S1Z4M11");
    }
    return integer_variant(f, d, "Ti16");
  }
  if (call.kind == "kind::f16") return f16_variant(f, d);
  if (call.kind == "kind::f8f6f4") return f8f6f4_variant(f, d);
  if (call.kind == "kind::tf32") return tf32_variant(f, d);
  return no_exact_variant(f);
}

Result<std::vector<DenseMmaCandidate>> dense_mma_candidate_variants(const DenseMmaCall& call) {
  const Facts f = facts_of(call);
  std::optional<std::vector<__int128>> descriptors = candidate_descriptors(call, f.sparse);
  if (!descriptors) return no_exact_variant(f);
  std::vector<DenseMmaCandidate> candidates;
  for (__int128 descriptor : *descriptors) {
    Result<std::string> variant = dense_mma_variant(call, descriptor);
    // One refused descriptor fails the whole set, so a caller never gets a partial candidate list.
    if (!variant.ok()) return std::move(variant).failure();
    candidates.emplace_back(descriptor, std::move(variant).value());
  }
  return candidates;
}

}  // namespace frontend::emit::raw_tcgen
