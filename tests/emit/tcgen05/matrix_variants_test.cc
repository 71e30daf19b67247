// Warp mma.sync / mma.sp forms: which combinations the engine models, their
// register counts, and the engine variant texts that name them.
#include <gtest/gtest.h>

#include <array>

#include "decode_values.h"
#include "frontend/emit/tcgen05/matrix_variants.h"

namespace matrix_variants_test {
namespace {

namespace matrix = frontend::emit::matrix;
using frontend_test::FailureText;
using matrix::DenseMmaKind;
using matrix::MmaDtypes;
using matrix::MmaLayouts;
using matrix::MmaShape;
using matrix::MmaTypes;

// Must stay above kWithC and kNoC. Those are built from P at start-up, and objects in one source
// file are initialized from top to bottom, so moving P below them would read a string that isn't
// constructed yet.
const std::string P = "v2::matrix::variant::";
const std::string kWithC = P + "WithC";
const std::string kNoC = P + "NoC";

// Uses the enumerator's value as an index, so the names have to stand in the order of the
// enumerators. The lookup has no bounds check: a kind with value 8 or more would read past the
// array instead of failing a test.
std::string_view KindName(DenseMmaKind kind) {
  constexpr std::array<std::string_view, 8> names = {"F32B16", "F16", "F32Tf32", "F8F32",
                                                     "F8F16",  "F64", "Integer", "M8N8K4"};
  return names[static_cast<size_t>(kind)];
}

// "Kind d,a,b,c legacy|modern", or "none".
std::string DenseText(const std::optional<MmaTypes>& e) {
  // An unmodelled combination becomes plain text, so the tables can list rejected forms beside
  // accepted ones and compare both with a single EXPECT_EQ.
  if (!e) return "none";
  return std::string(KindName(e->kind)) + " " + std::to_string(e->d_registers) + "," +
         std::to_string(e->a_registers) + "," + std::to_string(e->b_registers) + "," +
         std::to_string(e->c_registers) + (e->legacy_supported ? " legacy" : " modern");
}

// Gives "Engine a,b,accumulator" or "none". There is one accumulator count here, where the dense
// text has separate d and c counts. The engine's name comes from the library's engine_name, so a
// changed spelling there also fails the sparse table.
std::string SparseText(const std::optional<matrix::SparseMmaTypes>& e) {
  if (!e) return "none";
  return std::string(matrix::engine_name(e->engine)) + " " + std::to_string(e->a_registers) + "," +
         std::to_string(e->b_registers) + "," + std::to_string(e->accumulator_registers);
}

// Folds success and failure into one string, so an expected column can hold either a variant text
// or a "Host ValueError: ..." message. A call that fails where a text was expected then shows its
// message in the mismatch.
std::string Text(const frontend::analyze::Result<std::string>& r) { return r.ok() ? r.value() : FailureText(r); }

// The pairing used by most rows. Layout names are matched with case, as the "Row" row in
// DenseEntries shows.
const MmaLayouts kRowCol{"row", "col"};

// Many rows are near misses of an accepted form: one dtype, flag or layout differs and the answer
// becomes "none". For example, satfinite rejects the bf16 row but is accepted for uint8/int8. Keep
// such pairs together when editing, since the rejected half is what pins the condition.
TEST(MatrixVariants, DenseEntries) {
  struct Case {
    std::string name;
    // Written in the order d, a, b, c. Since D and C are separate, a row can give them different
    // types: m8n8k4 takes float32 D with float16 C, but not the reverse.
    MmaDtypes dtypes;
    MmaShape shape;
    MmaLayouts layouts;
    bool satfinite;
    // An empty optional means no bit op was given. That is required for int8 operands, while int1
    // operands need one that is known: "xor" and "and" pass, "or" gives "none".
    std::optional<std::string_view> bit_op;
    // Counts are registers per lane and can be checked by hand for a 32-lane warp. For bf16
    // m16n8k16, A is 16x16 values of 2 bytes, 512 bytes over 32 lanes, so four 4-byte registers; B
    // is 16x8 values, so two; D and C hold 16x8 floats, so four. The float64 counts are in 8-byte
    // registers: A has 256 values over 32 lanes, so eight.
    std::string expected;
  };
  const Case cases[] = {
      {"bf16 k16", {"float32", "bfloat16", "bfloat16", "float32"}, {16, 8, 16}, kRowCol, false, {},
       "F32B16 4,4,2,4 legacy"},
      {"f16 with bf16 B", {"float32", "float16", "bfloat16", "float32"}, {16, 8, 16}, kRowCol, false, {}, "none"},
      {"mixed fp8 k32", {"float32", "float8_e4m3fn", "float8_e5m2", "float32"}, {16, 8, 32}, kRowCol, false, {},
       "F8F32 4,4,2,4 legacy"},
      {"fp8 k16 f16 accumulators", {"float16", "float8_e5m2", "float8_e5m2", "float16"}, {16, 8, 16}, kRowCol,
       false, {}, "F8F16 2,2,1,2 modern"},
      {"float row with satfinite", {"float32", "bfloat16", "bfloat16", "float32"}, {16, 8, 16}, kRowCol, true, {},
       "none"},
      {"integer row with satfinite", {"int32", "uint8", "int8", "int32"}, {16, 8, 32}, kRowCol, true, {},
       "Integer 4,4,2,4 legacy"},
      {"m16n8k8 col.row", {"float16", "float16", "float16", "float16"}, {16, 8, 8}, {"col", "row"}, false, {},
       "none"},
      {"m8n8k4 col.row", {"float16", "float16", "float16", "float16"}, {8, 8, 4}, {"col", "row"}, false, {},
       "M8N8K4 4,2,2,4 legacy"},
      {"m8n8k4 layouts are case-sensitive", {"float16", "float16", "float16", "float16"}, {8, 8, 4},
       {"Row", "col"}, false, {}, "none"},
      {"m8n8k4 mixed accumulators", {"float32", "float16", "float16", "float16"}, {8, 8, 4}, kRowCol, false, {},
       "M8N8K4 8,2,2,4 modern"},
      {"m8n8k4 f16 D with f32 C", {"float16", "float16", "float16", "float32"}, {8, 8, 4}, kRowCol, false, {},
       "none"},
      {"m8n8k4 f64 takes row.col only", {"float64", "float64", "float64", "float64"}, {8, 8, 4}, {"row", "row"},
       false, {}, "none"},
      {"f64 k16", {"float64", "float64", "float64", "float64"}, {16, 8, 16}, kRowCol, false, {},
       "F64 4,8,4,4 modern"},
      {"bit op on int8", {"int32", "int8", "int8", "int32"}, {16, 8, 16}, kRowCol, false, "xor", "none"},
      {"int1 without bit op", {"int32", "int1", "int1", "int32"}, {16, 8, 128}, kRowCol, false, {}, "none"},
      {"int1 with an unknown bit op", {"int32", "int1", "int1", "int32"}, {16, 8, 128}, kRowCol, false, "or",
       "none"},
      {"int1 and", {"int32", "int1", "int1", "int32"}, {16, 8, 256}, kRowCol, false, "and",
       "Integer 4,4,2,4 legacy"},
      {"int1 with satfinite", {"int32", "int1", "int1", "int32"}, {8, 8, 128}, kRowCol, true, "xor", "none"},
      {"int4 k64", {"int32", "uint4", "int4", "int32"}, {16, 8, 64}, kRowCol, false, {}, "Integer 4,4,2,4 legacy"},
      {"tf32 k4", {"float32", "tf32", "tf32", "float32"}, {16, 8, 4}, kRowCol, false, {}, "F32Tf32 4,2,1,4 legacy"},
      {"n other than 8", {"float32", "float16", "float16", "float32"}, {16, 16, 16}, kRowCol, false, {}, "none"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message. EXPECT_EQ doesn't stop the loop, so one run
    // reports every row that is wrong.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DenseText(MmaTypes::dense_entry(c.dtypes, c.shape, c.layouts, c.satfinite, c.bit_op)), c.expected);
  }
}

// Over every shape, element type, layout and flag the handlers can meet:
// the number of modelled forms is exact (a loosened condition shows up as
// extra forms), and every form has a variant text.
TEST(MatrixVariants, EveryDenseFormHasAVariant) {
  // Wider than what the engine accepts on purpose: unsuitable types such as int32 as an operand
  // have to be offered, or a condition that wrongly let them in would go unnoticed.
  const std::string_view dtypes[] = {"float16", "bfloat16", "float32", "float64", "tf32",
                                     "int8",    "uint8",    "int4",    "uint4",   "int1",
                                     "int32",   "float8_e4m3fn", "float8_e5m2"};
  // D and C each run over this list independently, so mismatched pairs are tried as well as equal
  // ones.
  const std::string_view accumulators[] = {"float16", "float32", "float64", "int32"};
  // Two shapes have n = 16, so a dropped check on n can raise the count. Adding a shape here may
  // change both totals below.
  const MmaShape shapes[] = {{8, 8, 4},   {8, 8, 16},   {8, 8, 32},   {8, 8, 128},  {16, 8, 4},
                             {16, 8, 8},  {16, 8, 16},  {16, 8, 32},  {16, 8, 64},  {16, 8, 128},
                             {16, 8, 256}, {16, 16, 16}, {8, 16, 4}};
  const std::string_view layouts[] = {"row", "col"};
  // Covers no bit op, the two known ones and an unknown one, so accepting "or" or ignoring a stray
  // bit op would add forms.
  const std::optional<std::string_view> bit_ops[] = {std::nullopt, "xor", "and", "or"};
  int forms = 0;
  int legacy = 0;
  for (const MmaShape& shape : shapes)
    for (auto d : accumulators)
      for (auto c : accumulators)
        for (auto a : dtypes)
          for (auto b : dtypes)
            for (auto la : layouts)
              for (auto lb : layouts)
                for (bool sat : {false, true})
                  for (auto bit_op : bit_ops) {
                    // The loops run d, c, a, b, but the struct is filled d, a, b, c. Swapping
                    // names here would still compile, because they are all strings.
                    const MmaDtypes types{d, a, b, c};
                    const MmaLayouts l{la, lb};
                    auto entry = MmaTypes::dense_entry(types, shape, l, sat, bit_op);
                    if (!entry) continue;
                    // Counts accepted combinations, not distinct instructions: a form accepted
                    // both with and without satfinite, or under several layout pairs, counts once
                    // for each.
                    ++forms;
                    legacy += entry->legacy_supported ? 1 : 0;
                    // The entry lookup takes no with_c, so both settings are tried for each form:
                    // 94 forms make 188 variant texts.
                    for (bool with_c : {false, true}) {
                      auto variant = matrix::v2_dense_variant_values(entry->kind, shape.m, shape.k, types, l, with_c,
                                                                     sat, bit_op, "");
                      EXPECT_TRUE(variant.ok()) << FailureText(variant) << " for m" << shape.m << "k" << shape.k
                                                << " " << d << "/" << a << "/" << b << "/" << c;
                    }
                  }
  // This also keeps the test from passing emptily: if dense_entry rejected everything, the check
  // inside the loop would never run. With 75 legacy forms, 19 of the 94 are modern only.
  EXPECT_EQ(forms, 94);
  EXPECT_EQ(legacy, 75);
}

// Calls the text builder directly with a chosen kind, without asking dense_entry first. That lets
// rows pass combinations the lookup would refuse, which is how the error messages are reached.
TEST(MatrixVariants, DenseVariantTexts) {
  struct Case {
    std::string name;
    DenseMmaKind kind;
    uint64_t m, k;
    MmaDtypes dtypes;
    // Passed for every kind, but the expected texts show layouts only in the M8N8K4 rows. Likewise
    // satfinite appears only in the packed integer texts, where it is written out even when false.
    MmaLayouts layouts;
    bool with_c;
    bool satfinite;
    std::optional<std::string_view> bit_op;
    // Matters for the F64 rows: "rn" adds nothing to the text, while "rz" appends a rounding
    // argument after the C marker.
    std::string_view rounding;
    std::string expected;
  };
  const MmaDtypes bf16{"float32", "bfloat16", "bfloat16", "float32"};
  const MmaDtypes f64{"float64", "float64", "float64", "float64"};
  const MmaDtypes b1{"int32", "int1", "int1", "int32"};
  // Integer splits by operand type into Binary, PackedI8 and PackedI4, and both F8 kinds share one
  // F8 text that names the accumulator type. F16 ignores the dtypes, so float64 operands still
  // give a text there, while F32B16 looks up a marker for A and fails.
  const Case cases[] = {
      {"bf16 with C", DenseMmaKind::F32B16, 16, 16, bf16, kRowCol, true, false, {}, "",
       P + "F32B16<16, " + P + "Bf16, " + kWithC + ">"},
      {"f16 without C", DenseMmaKind::F16, 16, 8, {"float16", "float16", "float16", "float16"}, kRowCol, false,
       false, {}, "", P + "F16<8, " + kNoC + ">"},
      {"tf32", DenseMmaKind::F32Tf32, 16, 4, {"float32", "tf32", "tf32", "float32"}, kRowCol, true, false, {}, "",
       P + "F32Tf32<4, " + kWithC + ">"},
      {"mixed fp8", DenseMmaKind::F8F32, 16, 32, {"float32", "float8_e4m3fn", "float8_e5m2", "float32"}, kRowCol,
       true, false, {}, "", P + "F8<32, " + P + "Fp32, " + P + "E4M3, " + P + "E5M2, " + kWithC + ">"},
      {"fp8 f16 accumulators", DenseMmaKind::F8F16, 16, 16, {"float16", "float8_e5m2", "float8_e5m2", "float16"},
       kRowCol, false, false, {}, "", P + "F8<16, " + P + "Fp16, " + P + "E5M2, " + P + "E5M2, " + kNoC + ">"},
      {"f64 rn", DenseMmaKind::F64, 16, 8, f64, kRowCol, true, false, {}, "rn", P + "F64<16, 8, " + kWithC + ">"},
      {"f64 no rounding", DenseMmaKind::F64, 8, 4, f64, kRowCol, true, false, {}, "", P + "F64<8, 4, " + kWithC + ">"},
      {"f64 rz", DenseMmaKind::F64, 16, 8, f64, kRowCol, false, false, {}, "rz",
       P + "F64<16, 8, " + kNoC + ", v2::reg::variant::Rz>"},
      {"b1 xor", DenseMmaKind::Integer, 8, 128, b1, kRowCol, true, false, "xor", "",
       P + "Binary<8, 128, " + P + "Xor, " + kWithC + ">"},
      {"b1 and", DenseMmaKind::Integer, 16, 256, b1, kRowCol, false, false, "and", "",
       P + "Binary<16, 256, " + P + "And, " + kNoC + ">"},
      {"b1 without bit op", DenseMmaKind::Integer, 16, 128, b1, kRowCol, true, false, {}, "",
       "Host ValueError: b1 MMA without a validated bit op"},
      {"b1 with an unknown bit op", DenseMmaKind::Integer, 16, 128, b1, kRowCol, true, false, "or", "",
       "Host ValueError: b1 MMA without a validated bit op"},
      {"packed i8 satfinite", DenseMmaKind::Integer, 16, 32, {"int32", "uint8", "int8", "int32"}, kRowCol, true,
       true, {}, "", P + "PackedI8<16, 32, " + P + "U8, " + P + "I8, " + kWithC + ", true>"},
      {"packed i4", DenseMmaKind::Integer, 8, 32, {"int32", "int4", "uint4", "int32"}, kRowCol, false, false, {}, "",
       P + "PackedI4<8, 32, " + P + "I4, " + P + "U4, " + kNoC + ", false>"},
      {"m8n8k4 col.row", DenseMmaKind::M8N8K4, 8, 4, {"float16", "float16", "float16", "float16"}, {"col", "row"},
       true, false, {}, "", P + "M8N8K4F16F16<" + P + "Col, " + P + "Row, " + kWithC + ">"},
      {"m8n8k4 mixed", DenseMmaKind::M8N8K4, 8, 4, {"float32", "float16", "float16", "float16"}, kRowCol, true,
       false, {}, "", P + "M8N8K4F32F16<" + P + "Row, " + P + "Col, " + kWithC + ">"},
      {"m8n8k4 f32", DenseMmaKind::M8N8K4, 8, 4, {"float32", "float16", "float16", "float32"}, {"row", "row"},
       false, false, {}, "", P + "M8N8K4F32F32<" + P + "Row, " + P + "Row, " + kNoC + ">"},
      {"m8n8k4 f16 D with f32 C", DenseMmaKind::M8N8K4, 8, 4, {"float16", "float16", "float16", "float32"},
       kRowCol, true, false, {}, "", "Host ValueError: m8n8k4 MMA without a validated accumulator pair"},
      {"marker failure of A", DenseMmaKind::F32B16, 16, 16, {"float32", "float64", "float64", "float32"}, kRowCol,
       true, false, {}, "", "Host ValueError: _v2_matrix_type has no marker for float64"},
      {"F16 names no marker", DenseMmaKind::F16, 16, 16, {"float16", "float64", "float64", "float16"}, kRowCol,
       true, false, {}, "", P + "F16<16, " + kWithC + ">"},
      {"marker failure of B", DenseMmaKind::F8F32, 16, 32, {"float32", "float8_e4m3fn", "int32", "float32"},
       kRowCol, true, false, {}, "", "Host ValueError: _v2_matrix_type has no marker for int32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(matrix::v2_dense_variant_values(c.kind, c.m, c.k, c.dtypes, c.layouts, c.with_c, c.satfinite,
                                                   c.bit_op, c.rounding)),
              c.expected);
  }
}

// Markers come back bare, without the namespace prefix that the variant texts put before them.
// float64 and int1 have none although they are modelled operand types; the F64 and Binary texts
// name no element type, so they don't need one.
TEST(MatrixVariants, ElementMarkers) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"tf32", "Tf32"},
      {"int8", "I8"},
      {"uint4", "U4"},
      {"float16", "Fp16"},
      {"float32", "Fp32"},
      {"bfloat16", "Bf16"},
      {"float8_e5m2", "E5M2"},
      {"float8_e4m3fn", "E4M3"},
      {"float64", "Host ValueError: _v2_matrix_type has no marker for float64"},
      {"int1", "Host ValueError: _v2_matrix_type has no marker for int1"},
      {"int32", "Host ValueError: _v2_matrix_type has no marker for int32"},
      {"Float16", "Host ValueError: _v2_matrix_type has no marker for Float16"},
  };
  for (const auto& [dtype, expected] : cases) {
    SCOPED_TRACE(dtype);
    EXPECT_EQ(Text(matrix::v2_matrix_type(dtype)), expected);
  }
}

// A's count is half its dense size because the sparse operand stores two of every four values. For
// tf32 k8, a full 16x8 A would take four registers per lane and the expected count is 2, while the
// dense 8x8 B takes 2.
TEST(MatrixVariants, SparseEntries) {
  struct Case {
    std::string name;
    MmaDtypes dtypes;
    // The only dimension passed to the lookup. It can decide the outcome alone: fp8 is accepted at
    // 64 and gives "none" at 32.
    uint64_t k;
    bool satfinite;
    std::string expected;
  };
  const Case cases[] = {
      {"tf32 k8", {"float32", "tf32", "tf32", "float32"}, 8, false, "Tf32 2,2,4"},
      {"f16 k16", {"float16", "float16", "float16", "float16"}, 16, false, "B16 2,2,2"},
      {"bf16 k32", {"float32", "bfloat16", "bfloat16", "float32"}, 32, false, "B16 4,4,4"},
      {"f16 with bf16 B", {"float32", "float16", "bfloat16", "float32"}, 32, false, "none"},
      {"f16 D with f32 C", {"float16", "float16", "float16", "float32"}, 16, false, "none"},
      {"float with satfinite", {"float32", "float16", "float16", "float32"}, 16, true, "none"},
      {"int8 satfinite", {"int32", "int8", "uint8", "int32"}, 64, true, "PackedInteger 4,4,4"},
      {"int4 k64", {"int32", "uint4", "uint4", "int32"}, 64, false, "PackedInteger 2,2,4"},
      {"int4 k128", {"int32", "int4", "int4", "int32"}, 128, true, "PackedInteger 4,4,4"},
      {"fp8 k64", {"float32", "float8_e5m2", "float8_e4m3fn", "float32"}, 64, false, "F8 4,4,4"},
      {"fp8 k32", {"float32", "float8_e5m2", "float8_e4m3fn", "float32"}, 32, false, "none"},
      {"int1", {"int32", "int1", "int1", "int32"}, 128, false, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SparseText(MmaTypes::sparse(c.dtypes, c.k, c.satfinite)), c.expected);
  }
}

TEST(MatrixVariants, SparseVariantTexts) {
  struct Case {
    std::string name;
    uint64_t k;
    MmaDtypes dtypes;
    bool satfinite;
    // Written only when true, unlike satfinite, which the integer texts always state. In "true,
    // true" of the i8 row the first is satfinite and the second ordered; the i4 row ends in a
    // single "false", which is satfinite.
    bool ordered;
    std::string expected;
  };
  const Case cases[] = {
      {"f16 with f16 C", 16, {"float16", "float16", "float16", "float16"}, false, false,
       P + "SparseF16<16, " + P + "Fp16>"},
      {"f16 ordered", 16, {"float16", "float16", "float16", "float16"}, false, true,
       P + "SparseF16<16, " + P + "Fp16, true>"},
      {"f16 with f32 C", 32, {"float32", "float16", "float16", "float32"}, false, false,
       P + "SparseF16<32, " + P + "Fp32>"},
      {"bf16", 32, {"float32", "bfloat16", "bfloat16", "float32"}, false, true, P + "SparseBf16<32, true>"},
      {"tf32", 8, {"float32", "tf32", "tf32", "float32"}, false, false, P + "SparseTf32<8>"},
      {"i8 satfinite ordered", 64, {"int32", "int8", "uint8", "int32"}, true, true,
       P + "SparseI8<64, " + P + "I8, " + P + "U8, true, true>"},
      {"i4", 128, {"int32", "uint4", "int4", "int32"}, false, false,
       P + "SparseI4<128, " + P + "U4, " + P + "I4, false>"},
      {"fp8 names no k", 64, {"float32", "float8_e4m3fn", "float8_e5m2", "float32"}, false, false,
       P + "SparseF8<" + P + "E4M3, " + P + "E5M2>"},
      {"unhandled A", 16, {"float64", "float64", "float64", "float64"}, false, false,
       "Host ValueError: unhandled sparse MMA engine Tf32"},
      {"marker failure of B", 32, {"int32", "int8", "int1", "int32"}, false, false,
       "Host ValueError: _v2_matrix_type has no marker for int1"},
  };
  // One fixed value serves all rows, including those expecting SparseF16 or SparseI8, so the text
  // must follow A's dtype rather than this engine or these counts. The engine shows up only in the
  // "unhandled" message, which is why that row expects Tf32 for float64 operands.
  const matrix::SparseMmaTypes types{4, 4, 4, matrix::SparseMmaEngine::Tf32};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // D's type isn't passed. C's type selects Fp16 or Fp32 in the SparseF16 texts.
    EXPECT_EQ(Text(matrix::v2_sparse_variant_values(types, c.k, c.dtypes.a, c.dtypes.b, c.dtypes.c, c.satfinite,
                                                    c.ordered)),
              c.expected);
  }
}

}  // namespace
}  // namespace matrix_variants_test
