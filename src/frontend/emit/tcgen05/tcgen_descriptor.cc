// The tcgen05 instruction-descriptor tables and encoders. The field layout
// is the one of the PTX ISA's tcgen05 instruction descriptor; everything a
// kernel may not ask for is refused here, before any code is generated.
#include "frontend/emit/tcgen05/tcgen_descriptor.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "frontend/quote.h"

namespace frontend::emit::tcgen_descriptor {
namespace {

using analyze::Failure;
using analyze::Result;

// The code column has no meaning without the column's use: float32 and int32 carry D formats 1 and
// 2, while bfloat16 and int8 also carry 1 and tf32 also 2 as A/B formats. Equal codes are told
// apart by the kind of MMA, so a code must not be mapped back to a dtype. Every dtype named in the
// combination tables below needs a row here, since code_of and the transpose checks dereference
// the lookup without a test.
constexpr FormatEncoding kFormats[] = {
    {"float16", 0, true, false, false},
    {"bfloat16", 1, true, false, false},
    {"tf32", 2, true, false, false},
    {"float8_e4m3fn", 0, true, true, true},
    {"float8_e4m3fnuz", 0, true, true, true},
    {"float8_e5m2", 1, true, true, true},
    {"float6_e2m3fn", 3, false, false, false},
    {"float6_e3m2fn", 4, false, false, false},
    {"float4_e2m1fn", 5, false, false, false},
    {"uint8", 0, true, false, true},
    {"int8", 1, true, false, true},
    {"float32", 1, false, false, false},
    {"int32", 2, false, false, false},
};

// The descriptor bits a dense kind permits beyond the common ones.
struct DenseKind {
  // Must match a kind string of kDenseCombinations, because dense_kind looks the row up by this
  // name.
  std::string_view name;
  bool negate;    // bits 13 and 14
  bool saturate;  // bit 3
};
// A dense kind added to kDenseCombinations needs a row here as well; dense_kind dereferences its
// search result unchecked.
constexpr DenseKind kDenseKinds[] = {
    {"f16", true, false},
    {"tf32", true, false},
    {"f8f6f4", true, false},
    {"i8", false, true},
};

using DtypeSet = std::span<const std::string_view>;
// The sets are namespace-scope arrays, so the spans that the combination rows keep over them stay
// valid for the whole program.
constexpr std::string_view kHalfAccumulators[] = {"float16", "float32"};
constexpr std::string_view kHalfOperands[] = {"float16", "bfloat16"};
constexpr std::string_view kFloat32[] = {"float32"};
constexpr std::string_view kTf32[] = {"tf32"};
constexpr std::string_view kInt32[] = {"int32"};
constexpr std::string_view kBytes[] = {"int8", "uint8"};
constexpr std::string_view kNarrowFloats[] = {"float8_e4m3fn", "float8_e4m3fnuz", "float8_e5m2",
                                              "float6_e2m3fn", "float6_e3m2fn", "float4_e2m1fn"};
// The one-element set serves the two block-scaled rows in which both operands are 4-bit; the same
// dtype is also a member of kNarrowFloats.
constexpr std::string_view kFloat4[] = {"float4_e2m1fn"};

bool contains(DtypeSet set, std::string_view dtype) {
  return std::find(set.begin(), set.end(), dtype) != set.end();
}

// Each row stands for every (D, A, B) of the product of its sets; the rows
// are searched in order.
struct DenseCombination {
  DtypeSet d, a, b;
  std::string_view kind;
};
// The A sets of the rows do not overlap, so at most one row can match. A and B may differ within a
// set: D=float32, A=float16, B=bfloat16 gives kind f16, whereas A=tf32 with B=float16 matches
// nothing.
constexpr DenseCombination kDenseCombinations[] = {
    {kHalfAccumulators, kHalfOperands, kHalfOperands, "f16"},
    {kFloat32, kTf32, kTf32, "tf32"},
    {kInt32, kBytes, kBytes, "i8"},
    {kHalfAccumulators, kNarrowFloats, kNarrowFloats, "f8f6f4"},
};

// Each row stands for every (A, B) of the product of its sets but the
// excluded pair, with both scale-factor dtypes equal to `scale_dtype`.
// Without explicit codes the A and B codes come from the format table.
struct BlockCombination {
  DtypeSet a, b;
  std::string_view excluded;  // A and B both this dtype: no row
  std::string_view scale_dtype;
  std::string_view kind;
  // Given for the 4-bit pairs, which are encoded as 1 here although the format table lists
  // float4_e2m1fn as 5.
  std::optional<uint32_t> a_code, b_code;
  // Placed in bit 23 by the block-scaled encoder.
  uint32_t scale_bit;
};
// The exclusion in the first row hands a float4/float4 pair to the rows after it, where the scale
// dtype decides: float8_e8m0fnu gives mxf4 and float8_e4m3fn gives mxf4nvf4. A float4 operand
// paired with a float8 one still belongs to mxf8f6f4.
constexpr BlockCombination kBlockCombinations[] = {
    {kNarrowFloats, kNarrowFloats, "float4_e2m1fn", "float8_e8m0fnu", "mxf8f6f4", std::nullopt, std::nullopt, 1},
    {kFloat4, kFloat4, "", "float8_e8m0fnu", "mxf4", 1, 1, 1},
    {kFloat4, kFloat4, "", "float8_e4m3fn", "mxf4nvf4", 1, 1, 0},
};

// The four lists of legal N.
enum class NList { kStep8, kStep16, kInt8, kStep32 };

bool n_in(NList list, int64_t n) {
  // Zero and negative N are refused before the modulo tests, which 0 would pass.
  if (n <= 0 || n > 256) return false;
  switch (list) {
    case NList::kStep8: return n % 8 == 0;
    case NList::kStep16: return n % 16 == 0;
    // Accepts 8, 16, 24, 32, 48, 64 and so on up to 256; 40 is refused although it is a multiple
    // of 8.
    case NList::kInt8: return n == 8 || n == 24 || n % 16 == 0;
    case NList::kStep32: return n % 32 == 0;
  }
  return false;
}

// One legal combination of kind, CTA group, M, K and sparsity, with N left to a list. The values
// are compared for equality, so nothing is rounded to a neighbouring shape.
struct ShapeRow {
  std::string_view kind;
  int64_t cta_group, m, k;
  bool sparse;
  NList n;
};
// Sparsity goes with its own K: f16 takes K=16 when dense and K=32 when sparse, so changing the
// flag alone makes a shape illegal. K=96 occurs in dense mxf4 and mxf4nvf4 rows, and the
// block-scaled encoder derives bit 31 from it.
constexpr ShapeRow kShapes[] = {
    {"f16", 1, 64, 16, false, NList::kStep8},
    {"f16", 1, 128, 16, false, NList::kStep8},
    {"f16", 1, 64, 32, true, NList::kStep8},
    {"f16", 1, 128, 32, true, NList::kStep8},
    {"f16", 2, 128, 16, false, NList::kStep16},
    {"f16", 2, 256, 16, false, NList::kStep16},
    {"f16", 2, 128, 32, true, NList::kStep16},
    {"f16", 2, 256, 32, true, NList::kStep16},
    {"tf32", 1, 64, 8, false, NList::kStep8},
    {"tf32", 1, 128, 8, false, NList::kStep8},
    {"tf32", 1, 64, 16, true, NList::kStep8},
    {"tf32", 1, 128, 16, true, NList::kStep8},
    {"tf32", 2, 128, 8, false, NList::kStep16},
    {"tf32", 2, 256, 8, false, NList::kStep16},
    {"tf32", 2, 128, 16, true, NList::kStep16},
    {"tf32", 2, 256, 16, true, NList::kStep16},
    {"f8f6f4", 1, 64, 32, false, NList::kStep8},
    {"f8f6f4", 1, 128, 32, false, NList::kStep8},
    {"f8f6f4", 1, 64, 64, true, NList::kStep8},
    {"f8f6f4", 1, 128, 64, true, NList::kStep8},
    {"f8f6f4", 2, 128, 32, false, NList::kStep16},
    {"f8f6f4", 2, 256, 32, false, NList::kStep16},
    {"f8f6f4", 2, 128, 64, true, NList::kStep16},
    {"f8f6f4", 2, 256, 64, true, NList::kStep16},
    {"i8", 1, 64, 32, false, NList::kInt8},
    {"i8", 1, 128, 32, false, NList::kInt8},
    {"i8", 1, 64, 64, true, NList::kInt8},
    {"i8", 1, 128, 64, true, NList::kInt8},
    {"i8", 2, 128, 32, false, NList::kStep32},
    {"i8", 2, 256, 32, false, NList::kStep32},
    {"i8", 2, 128, 64, true, NList::kStep32},
    {"i8", 2, 256, 64, true, NList::kStep32},
    {"mxf8f6f4", 1, 128, 32, false, NList::kStep8},
    {"mxf8f6f4", 1, 128, 64, true, NList::kStep8},
    {"mxf8f6f4", 2, 128, 32, false, NList::kStep16},
    {"mxf8f6f4", 2, 256, 32, false, NList::kStep16},
    {"mxf8f6f4", 2, 256, 64, true, NList::kStep16},
    {"mxf4", 1, 128, 64, false, NList::kStep8},
    {"mxf4", 1, 128, 96, false, NList::kStep8},
    {"mxf4", 1, 128, 128, true, NList::kStep8},
    {"mxf4", 2, 128, 64, false, NList::kStep16},
    {"mxf4", 2, 256, 64, false, NList::kStep16},
    {"mxf4", 2, 256, 96, false, NList::kStep16},
    {"mxf4", 2, 256, 128, true, NList::kStep16},
    {"mxf4nvf4", 1, 128, 64, false, NList::kStep8},
    {"mxf4nvf4", 1, 128, 96, false, NList::kStep8},
    {"mxf4nvf4", 1, 128, 128, true, NList::kStep8},
    {"mxf4nvf4", 2, 128, 64, false, NList::kStep16},
    {"mxf4nvf4", 2, 256, 64, false, NList::kStep16},
    {"mxf4nvf4", 2, 256, 96, false, NList::kStep16},
    {"mxf4nvf4", 2, 256, 128, true, NList::kStep16},
};

// Used to pick the more specific message for a sparse shape; it does not affect which shapes are
// accepted.
bool block_scaled_kind(std::string_view kind) {
  return kind == "mxf8f6f4" || kind == "mxf4" || kind == "mxf4nvf4";
}

std::string shape_text(std::string_view kind, int64_t cta_group, int64_t m, int64_t n, int64_t k) {
  return "kind=" + std::string(kind) + ", cta_group=" + std::to_string(cta_group) + ", M=" + std::to_string(m) +
         ", N=" + std::to_string(n) + ", K=" + std::to_string(k);
}

const DenseCombination* dense_combination(std::string_view d, std::string_view a, std::string_view b) {
  for (const DenseCombination& row : kDenseCombinations) {
    // The returned pointer refers to a constexpr table row, so callers may keep it and its kind
    // string.
    if (contains(row.d, d) && contains(row.a, a) && contains(row.b, b)) return &row;
  }
  return nullptr;
}

const BlockCombination* block_combination(const BlockScaledInstrFields& f) {
  for (const BlockCombination& row : kBlockCombinations) {
    if (!contains(row.a, f.a_dtype) || !contains(row.b, f.b_dtype)) continue;
    // Skips the row when both operands are the excluded dtype; a single one is allowed.
    if (f.a_dtype == row.excluded && f.b_dtype == row.excluded) continue;
    // Both scale-factor dtypes must agree with the row, so mixing float8_e8m0fnu for A with
    // float8_e4m3fn for B finds no row.
    if (f.sfa_dtype == row.scale_dtype && f.sfb_dtype == row.scale_dtype) return &row;
  }
  return nullptr;
}

const DenseKind& dense_kind(std::string_view kind) {
  // Expects a kind taken from kDenseCombinations; an unknown name would dereference the end
  // iterator.
  return *std::find_if(std::begin(kDenseKinds), std::end(kDenseKinds),
                       [&](const DenseKind& row) { return row.name == kind; });
}

// The dtypes asked for here all come out of the combination tables.
uint32_t code_of(std::string_view dtype) { return format_encoding(dtype)->code; }

// The fields both descriptor forms place alike.
uint64_t common_fields(uint32_t a_code, uint32_t b_code, int64_t m, int64_t n, bool sparse, bool negate_a,
                       bool negate_b, bool transpose_a, bool transpose_b) {
  uint64_t bits = 0;
  bits |= uint64_t{sparse} << 2;
  // The masks keep a code within its three bits, so it cannot spill into the neighbouring field.
  bits |= uint64_t{a_code & 0x7} << 7;
  bits |= uint64_t{b_code & 0x7} << 10;
  bits |= uint64_t{negate_a} << 13;
  bits |= uint64_t{negate_b} << 14;
  bits |= uint64_t{transpose_a} << 15;
  bits |= uint64_t{transpose_b} << 16;
  // N is stored in units of 8 in bits 17 to 22. Validation must come first, as the shift would
  // silently drop a remainder: 256 becomes 32, which fits the six bits, but 260 would become 32 as
  // well.
  bits |= (static_cast<uint64_t>(n >> 3) & 0x3f) << 17;
  // M is stored in units of 16 in bits 24 to 28, so 128 becomes 8 and 256 becomes 16. Bit 23
  // between N and M is left clear for the block-scaled encoder.
  bits |= (static_cast<uint64_t>(m >> 4) & 0x1f) << 24;
  return bits;
}

}  // namespace

const FormatEncoding* format_encoding(std::string_view dtype) {
  for (const FormatEncoding& row : kFormats) {
    if (row.dtype == dtype) return &row;
  }
  return nullptr;
}

// Looks for a matching row first and works out the reason only after the whole table has failed.
// The order of the checks after the loop therefore decides which message is given when several
// things are wrong, not whether the shape is accepted.
std::optional<Failure> validate_tcgen05_instruction_shape(std::string_view kind, int64_t cta_group, int64_t m,
                                                          int64_t n, int64_t k, bool sparse) {
  bool known_kind = false;
  for (const ShapeRow& row : kShapes) {
    // Complete once the loop ends without returning, which is the one case in which it is read.
    known_kind = known_kind || row.kind == kind;
    if (row.kind == kind && row.cta_group == cta_group && row.m == m && row.k == k && row.sparse == sparse &&
        n_in(row.n, n)) {
      return std::nullopt;
    }
  }
  if (cta_group != 1 && cta_group != 2) {
    return Failure::unsupported("tcgen05 instruction descriptor cta_group must be 1 or 2, got " +
                                std::to_string(cta_group));
  }
  if (!known_kind) return Failure::unsupported("unknown tcgen05 instruction descriptor kind " + quoted(kind));
  // Covers shapes such as sparse mxf8f6f4 with CTA group 2, M=128 and K=64, where the generic
  // message would not point at M.
  if (sparse && block_scaled_kind(kind) && cta_group == 2 && m != 256) {
    return Failure::unsupported("invalid sparse tcgen05 block-scaled descriptor shape " +
                                shape_text(kind, cta_group, m, n, k) + "; CTA group 2 requires M=256");
  }
  return Failure::unsupported("invalid tcgen05 descriptor shape " + shape_text(kind, cta_group, m, n, k));
}

std::optional<Failure> validate_8bit_transpose_b_shape(std::string_view b_dtype, bool transpose_b,
                                                       int64_t cta_group, int64_t n) {
  const FormatEncoding* b = format_encoding(b_dtype);
  // A dtype without a format row passes here, because the combination lookup of the encoders is
  // what refuses it.
  if (!transpose_b || b == nullptr || !b->eight_bit) return std::nullopt;
  const bool one_cta = cta_group == 1;
  // Stricter than the shape table, so it must be applied in addition to it: i8 with CTA group 1
  // accepts N=24, but not with B transposed, and f8f6f4 with CTA group 2 accepts N=48, which fails
  // the step of 32.
  if (n_in(one_cta ? NList::kStep16 : NList::kStep32, n)) return std::nullopt;
  const std::string step = one_cta ? "16" : "32";
  return Failure::unsupported("tcgen05 8-bit transpose B requires cta_group=" + std::to_string(cta_group) +
                              " N in [" + step + ", 256] with step " + step + ", got N=" + std::to_string(n));
}

// Resolves the dtypes to a kind first, since the shape, negate and saturate rules all depend on
// it, and assembles bits only after every check has passed. For D=float32, A=B=float16, M=128,
// N=64, K=16 in CTA group 1 with no flags, N gives 8 << 17, M gives 8 << 24 and D gives 1 << 4, in
// total 0x8100010.
Result<uint64_t> encode_dense_instr_descriptor_fields(const DenseInstrFields& f) {
  const DenseCombination* combination = dense_combination(f.d_dtype, f.a_dtype, f.b_dtype);
  if (combination == nullptr) {
    return Failure::unsupported("tcgen05 dense instruction descriptor has invalid dtype combination D=" +
                                f.d_dtype + ", A=" + f.a_dtype + ", B=" + f.b_dtype);
  }
  const std::string_view kind = combination->kind;
  if (auto failure = validate_tcgen05_instruction_shape(kind, f.cta_group, f.m, f.n, f.k, f.sparse)) {
    return std::move(*failure);
  }
  // The lookup cannot be null here, as the dtype was found in a combination row and those dtypes
  // all have a format row. Moving this above the combination check would lose that guarantee.
  if (f.transpose_a && !format_encoding(f.a_dtype)->dense_transpose) {
    return Failure::unsupported("tcgen05 transpose A is invalid for " + f.a_dtype);
  }
  if (f.transpose_b && !format_encoding(f.b_dtype)->dense_transpose) {
    return Failure::unsupported("tcgen05 transpose B is invalid for " + f.b_dtype);
  }
  if (auto failure = validate_8bit_transpose_b_shape(f.b_dtype, f.transpose_b, f.cta_group, f.n)) {
    return std::move(*failure);
  }
  const DenseKind& permits = dense_kind(kind);
  if ((f.negate_a || f.negate_b) && !permits.negate) {
    return Failure::unsupported("tcgen05 negate is invalid for kind " + std::string(kind));
  }
  if (f.saturate_d && !permits.saturate) {
    return Failure::unsupported("tcgen05 saturation is invalid for kind " + std::string(kind));
  }
  uint64_t bits = common_fields(code_of(f.a_dtype), code_of(f.b_dtype), f.m, f.n, f.sparse, f.negate_a,
                                f.negate_b, f.transpose_a, f.transpose_b);
  bits |= uint64_t{f.saturate_d} << 3;
  // D takes two bits, enough for the accumulators of the dense rows: float16 is 0, float32 is 1
  // and int32 is 2.
  bits |= uint64_t{code_of(f.d_dtype) & 0x3} << 4;
  return bits;
}

// Follows the dense encoder's order of checks, with the scale-factor dtypes taking part in
// choosing the row. D is required to be float32 and is not written into the descriptor.
Result<uint64_t> encode_block_scaled_instr_descriptor_fields(const BlockScaledInstrFields& f) {
  if (f.d_dtype != "float32") {
    return Failure::unsupported("tcgen05 block-scaled instruction descriptor requires float32 D");
  }
  const BlockCombination* row = block_combination(f);
  if (row == nullptr) {
    return Failure::unsupported("tcgen05 block-scaled instruction descriptor has invalid dtype combination D=" +
                                f.d_dtype + ", A=" + f.a_dtype + ", B=" + f.b_dtype + ", SFA=" + f.sfa_dtype +
                                ", SFB=" + f.sfb_dtype);
  }
  if (auto failure = validate_tcgen05_instruction_shape(row->kind, f.cta_group, f.m, f.n, f.k, f.sparse)) {
    return std::move(*failure);
  }
  // Uses the block-scaled column, which is true for the 8-bit floats alone; 4- and 6-bit operands
  // cannot be transposed.
  if (f.transpose_a && !format_encoding(f.a_dtype)->block_transpose) {
    return Failure::unsupported("tcgen05 block transpose A is invalid for " + f.a_dtype);
  }
  if (f.transpose_b && !format_encoding(f.b_dtype)->block_transpose) {
    return Failure::unsupported("tcgen05 block transpose B is invalid for " + f.b_dtype);
  }
  if (auto failure = validate_8bit_transpose_b_shape(f.b_dtype, f.transpose_b, f.cta_group, f.n)) {
    return std::move(*failure);
  }
  // The argument of value_or is evaluated even when the row has its own code, so the dtype needs a
  // format row in either case.
  const uint32_t a_code = row->a_code.value_or(code_of(f.a_dtype));
  const uint32_t b_code = row->b_code.value_or(code_of(f.b_dtype));
  uint64_t bits = common_fields(a_code, b_code, f.m, f.n, f.sparse, f.negate_a, f.negate_b, f.transpose_a,
                                f.transpose_b);
  bits |= uint64_t{row->scale_bit} << 23;
  // Tells K=96 apart from the other K values of the same kind, for instance 64 for dense mxf4. The
  // remaining K values leave no trace in the descriptor.
  bits |= uint64_t{f.k == 96} << 31;
  return bits;
}

}  // namespace frontend::emit::tcgen_descriptor
