// Engine variants of dense, sparse and weight-stationary tcgen05 MMAs: one
// descriptor to its variant or refusal, and the candidate descriptors a
// call's run-time dispatch tries.
#include <gtest/gtest.h>

#include "decode_values.h"
#include "frontend/emit/tcgen05/dense_mma_variants.h"

namespace dense_mma_variants_test {
namespace {

namespace raw_tcgen = frontend::emit::raw_tcgen;
using frontend_test::FailureText;

// The callee selects the rules: the same descriptor 0x494 is refused for the plain name and
// accepted for the sparse one.
constexpr std::string_view kPlain = "vura.ptx.tcgen05_mma_cta";
constexpr std::string_view kSparse = "vura.ptx.tcgen05_mma_sp_cta";
constexpr std::string_view kWs = "vura.ptx.tcgen05_mma_ws_cta";
const std::string V = "v2::tcgen05::variant::";
// These two texts are expected verbatim inside the variant: the translation leaves them in the
// type's argument list and does not resolve them.
const std::string kTmem = "<artifact-tmem-mode>";
const std::string kLayout = "<artifact-tcgen-descriptor-layout>";

// Folds a variant and a refusal into one string, so a single comparison covers both outcomes and
// pins the exact message.
std::string Variant(raw_tcgen::DenseMmaCall call, __int128 descriptor) {
  auto r = raw_tcgen::dense_mma_variant(call, descriptor);
  return r.ok() ? r.value() : FailureText(r);
}

TEST(DenseMmaVariants, OneDescriptor) {
  struct Case {
    std::string name;
    raw_tcgen::DenseMmaCall call;
    // Wider than the 32 bits of a descriptor, so values with bit 31 set, such as 0xc0000490, stay
    // positive.
    __int128 descriptor;
    std::string expected;
  };
  // Initialized as callee, kind, operand form, CTA group and predicate flag. `ss` with 1 becomes
  // `SsCta1` in the variant's name, and the flag adds `Pred` to the plain names below; the
  // weight-stationary and sparse names do not show it.
  const raw_tcgen::DenseMmaCall f16{kPlain, "kind::f16", "ss", 1, false};
  const raw_tcgen::DenseMmaCall f16_pred{kPlain, "kind::f16", "ss", 1, true};
  const raw_tcgen::DenseMmaCall f16_sparse{kSparse, "kind::f16", "ss", 1, true};
  const raw_tcgen::DenseMmaCall i8{kPlain, "kind::i8", "ts", 2, false};
  const raw_tcgen::DenseMmaCall f8{kPlain, "kind::f8f6f4", "ss", 1, false};
  const raw_tcgen::DenseMmaCall f8_cta2{kPlain, "kind::f8f6f4", "ss", 2, true};
  const raw_tcgen::DenseMmaCall f8_sparse{kSparse, "kind::f8f6f4", "ts", 1, false};
  const std::string plain(kPlain);
  // Fields as the cases exercise them: bits 0-1 selector, bit 2 sparsity, bit 3 saturation, bits
  // 4-5 accumulation, bits 7-9 and 10-12 the codes of A and B. So 0x490 is accumulation 1 (F32)
  // with A = 1 and B = 1, both BF16, while 0x410 has A = 0 and mixes Fp16 with Bf16. In CTA group
  // 2, bits 17-22 hold N / 8 and bits 24-28 hold M / 16: 0x10220010 gives N = 17 * 8 = 136 and M =
  // 16 * 16 = 256, refused because 136 is no multiple of 16. Bit 16 marks MN-major B, which needs
  // multiples of 32.
  const Case cases[] = {
      {"bf16 predicated", f16_pred, 0x490,
       V + "MmaF16SsCta1Pred<" + V + "Bf16, " + V + "Bf16, " + V + "Scale<0>, " + kTmem + ">"},
      {"f16 with mixed operands", f16, 0x410,
       V + "MmaF16SsCta1<" + V + "Fp16, " + V + "Bf16, " + V + "Scale<0>, " + kTmem + ">"},
      {"dense with the sparsity bit", f16, 0x494,
       "Unsupported: " + plain + " instruction descriptor 0x00000494 sets unsupported dense "
       "reserved/sparse/saturate fields"},
      {"sparse", f16_sparse, 0x494, V + "MmaSparseSsCta1<(" + V + "Bf16, " + V + "Bf16), " + kTmem + ">"},
      {"sparse selector 2", f16_sparse, 0x496,
       "Unsupported: " + std::string(kSparse) + " descriptor requires sparsity and selector 0 or 1"},
      {"sparse without the flag", f16_sparse, 0x490,
       "Unsupported: " + std::string(kSparse) + " descriptor requires sparsity and selector 0 or 1"},
      {"weight-stationary bits 30-31", {kWs, "kind::f16", "ss", 1, true}, 0xc0000490,
       V + "MmaF16SsCta1Ws<" + V + "Bf16, " + V + "Bf16, " + V + "Scale<0>, " + kTmem + ">"},
      {"bits 30-31 without _ws_", f16, 0xc0000490,
       "Unsupported: " + plain + " instruction descriptor 0xc0000490 sets unsupported dense "
       "reserved/sparse/saturate fields"},
      {"reserved bit 23", f16, 0x800490,
       "Unsupported: " + plain + " instruction descriptor 0x00800490 sets unsupported dense "
       "reserved/sparse/saturate fields"},
      {"F16 accumulation of BF16", f16, 0x480,
       "Unsupported: " + plain + ": F16 accumulation requires F16 operands; BF16 requires F32"},
      {"f16 with S32", f16, 0x20,
       "Unmodeled call:" + plain + ": " + plain + " descriptor 0x00000020 must encode F16/F32 with F16/BF16 operands"},
      {"i8 saturating", i8, 0x28, V + "MmaIntegerTsCta2<" + V + "I8, " + kTmem + ">"},
      {"i8 negated", i8, 0x2020,
       "Unsupported: " + plain + " instruction descriptor 0x00002020 sets unsupported dense "
       "reserved/sparse/saturate fields"},
      {"i8 into F32", i8, 0x10,
       "Unsupported: " + plain + " must encode S32 with U8/S8 operands and sparsity selector zero"},
      {"ti16", {kPlain, "kind::ti16", "ts", 1, false}, 0xda0, V + "MmaIntegerTsCta1<" + V + "Ti16, " + kTmem + ">"},
      {"ti16 with U8", {kPlain, "kind::ti16", "ts", 1, false}, 0x20,
       "Unsupported: " + plain + " must encode S32/S1Z4M11/S1Z4M11"},
      {"sparse i8", {kSparse, "kind::i8", "ss", 1, false}, 0x24,
       V + "MmaSparseSsCta1<" + V + "I8, " + kTmem + ">"},
      {"dense integer marked sparse", {kSparse, "kind::i8", "ss", 1, false}, 0x20,
       "Unsupported: " + std::string(kSparse) + " descriptor sparsity does not match the instruction"},
      {"tf32 weight-stationary", {kWs, "kind::tf32", "ss", 1, false}, 0x910,
       V + "MmaTf32SsCta1Ws<" + V + "Scale<0>, " + kTmem + ">"},
      {"tf32 sparse", {kSparse, "kind::tf32", "ss", 2, false}, 0x914,
       V + "MmaSparseSsCta2<v2::reg::variant::Tf32, " + kTmem + ">"},
      {"tf32 with F16 operands", {kPlain, "kind::tf32", "ss", 1, false}, 0x10,
       "Unmodeled call:" + plain + ": " + plain + " descriptor 0x00000010 must encode F32/TF32/TF32"},
      {"K=64 with E2m1", f8, 0x20000290,
       "Unsupported: " + plain + " dense K=64 requires E4M3/E5M2 operands"},
      {"K=64 with E4m3 x E5m2", f8, 0x20000410,
       V + "MmaF8f6f4F32SsCta1<" + V + "E4m3, " + V + "E5m2, " + kLayout + ", " + kTmem + ">"},
      {"f8 with an unmodeled code", f8, 0x110,
       "Unmodeled call:" + plain + ": " + plain +
           " descriptor 0x00000110 requires modeled F16/F32 and E4M3/E5M2/E2M3/E3M2/E2M1 formats"},
      {"CTA group 2 N=136", f8_cta2, 0x10220010,
       "Unmodeled call:" + plain + ": " + plain +
           " cta_group=2 requires M in {128, 256} and N in 16..=256 by 16 for K-major B, got M=256, N=136"},
      {"CTA group 2 N=144", f8_cta2, 0x10240000,
       V + "MmaF8f6f4F16SsCta2Pred<" + V + "E4m3, " + V + "E4m3, " + kLayout + ", " + kTmem + ">"},
      {"CTA group 2 MN-major N=144", f8_cta2, 0x10250010,
       "Unmodeled call:" + plain + ": " + plain +
           " cta_group=2 requires M in {128, 256} and N in 32..=256 by 32 for MN-major B, got M=256, N=144"},
      {"CTA group 2 into S32", f8_cta2, 0x10240020,
       "Unmodeled call:" + plain + ": " + plain + " cta_group=2 requires an F16 or F32 destination"},
      {"sparse f8", f8_sparse, 0x1594,
       V + "MmaSparseTsCta1<(" + V + "E2m3, " + V + "E2m1, " + kLayout + "), " + kTmem + ">"},
      {"sparse f8 selector 1", f8_sparse, 0x15,
       "Unsupported: " + std::string(kSparse) + " sparse F8F6F4 requires selector zero"},
      {"sparse f8 with code 2", f8_sparse, 0x114,
       "Unmodeled call:" + std::string(kSparse) + ": unmodeled sparse narrow operand format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Variants and refusals go through the same exact comparison, so rewording a message or
    // reordering the checks shows up here.
    EXPECT_EQ(Variant(c.call, c.descriptor), c.expected);
  }
}

TEST(DenseMmaVariants, CandidateDescriptors) {
  struct Case {
    std::string name;
    raw_tcgen::DenseMmaCall call;
    // The total number of candidates; `first` pins just the leading descriptors, which fixes the
    // order as well.
    size_t count;
    std::vector<__int128> first;
  };
  // The f16 kinds offer equal codes for both operands, 0x10 and 0x490, and sparse adds bit 2. The
  // f8f6f4 kind pairs five codes (0, 1, 3, 4, 5), so 5 * 5 = 25 sparse candidates, and 50 dense
  // ones over two accumulation types. B moves fastest: 1 << 10 = 0x400, then 3 << 10 = 0xc00, as
  // code 2 is skipped. CTA group 2 starts at 0x10200000, M = 256 and N = 128, because zero extents
  // are outside the shapes it accepts.
  const Case cases[] = {
      {"i8", {kPlain, "kind::i8", "ss", 1, false}, 1, {0x20}},
      {"f16", {kPlain, "kind::f16", "ss", 1, false}, 2, {0x10, 0x490}},
      {"sparse f16", {kSparse, "kind::f16", "ss", 1, false}, 2, {0x14, 0x494}},
      {"ti16", {kPlain, "kind::ti16", "ts", 1, false}, 1, {0xda0}},
      {"tf32", {kPlain, "kind::tf32", "ss", 2, false}, 1, {0x910}},
      {"sparse f8f6f4", {kSparse, "kind::f8f6f4", "ss", 2, false}, 25, {0x10200014, 0x10200414}},
      {"dense f8f6f4", {kPlain, "kind::f8f6f4", "ss", 1, false}, 50, {0x0, 0x400, 0xc00}},
      {"dense f8f6f4 of CTA group 2", {kPlain, "kind::f8f6f4", "ts", 2, true}, 50, {0x10200000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = raw_tcgen::dense_mma_candidate_variants(c.call);
    ASSERT_TRUE(r.ok()) << FailureText(r);
    // Has to stop the test on a mismatch, since the loop below indexes up to `first.size()`.
    ASSERT_EQ(r.value().size(), c.count);
    for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(r.value()[i].first, c.first[i]) << i;
    for (const auto& [descriptor, variant] : r.value()) {
      // The list must agree with the translation of a single descriptor, so run-time dispatch
      // cannot pair a descriptor with a variant that the static path would not choose.
      EXPECT_EQ(variant, Variant(c.call, descriptor));
    }
  }
  auto dense = raw_tcgen::dense_mma_candidate_variants({kPlain, "kind::f8f6f4", "ss", 1, false}).value();
  // Index 25 is the first entry after the 25 code pairs of F16 accumulation.
  EXPECT_EQ(dense[25].first, 0x10);  // the F32 half follows the F16 half
  // The last entry has code 5 for both operands, at bits 7 and 10.
  EXPECT_EQ(dense[49].first, 0x10 | (5 << 7) | (5 << 10));
  auto sparse = raw_tcgen::dense_mma_candidate_variants({kSparse, "kind::f8f6f4", "ss", 1, false}).value();
  // The mask 0x30 isolates bits 4-5, the accumulation type.
  for (const auto& candidate : sparse) EXPECT_EQ(candidate.first & 0x30, 0x10);  // F32 accumulation only

  const std::string plain(kPlain);
  // An unknown kind, or below an unknown CTA group, fails the whole request instead of returning
  // an empty list.
  EXPECT_EQ(FailureText(raw_tcgen::dense_mma_candidate_variants({kPlain, "kind::mxf4", "ss", 1, false})),
            "Unmodeled call:" + plain + ": " + plain + " kind::mxf4 ss cta_group=1 has no exact TalVex engine variant");
  EXPECT_EQ(FailureText(raw_tcgen::dense_mma_candidate_variants({kPlain, "kind::f8f6f4", "ts", 3, false})),
            "Unmodeled call:" + plain + ": " + plain +
                " kind::f8f6f4 ts cta_group=3 has no exact TalVex engine variant");
}

TEST(DenseMmaVariants, MarkersAndHex) {
  // Codes 2, 6 and 7 fit the three-bit field but have no marker, and 255 shows that a value beyond
  // the field is refused as well. The empty string stands for a missing marker in this table.
  const std::pair<uint8_t, std::string> markers[] = {{0, "E4m3"}, {1, "E5m2"}, {2, ""}, {3, "E2m3"},
                                                     {4, "E3m2"}, {5, "E2m1"}, {6, ""}, {7, ""}, {255, ""}};
  for (const auto& [code, marker] : markers) {
    // The cast makes the failure message print a number, as a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(std::string(raw_tcgen::dense_narrow_marker(code).value_or("")), marker) << int(code);
  }
  EXPECT_EQ(raw_tcgen::hex8(0x910), "0x00000910");
  EXPECT_EQ(raw_tcgen::hex8(0), "0x00000000");
  EXPECT_EQ(raw_tcgen::hex8(0xc0000490), "0xc0000490");
  // Eight digits are a minimum width and not a cut: this value keeps its ten digits.
  EXPECT_EQ(raw_tcgen::hex8(__int128{0x1234567890}), "0x1234567890");
}

}  // namespace
}  // namespace dense_mma_variants_test
