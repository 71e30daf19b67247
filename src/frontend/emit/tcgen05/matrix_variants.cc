/*
 * Decides which matrix multiply-accumulate forms the engine has and spells the Rust type that
 * names each one. A caller first looks up its element types, shape and modifiers in the dense or
 * the sparse table and gets back register counts and an engine kind, or nothing if there is no
 * such form. It then passes that kind, or the sparse entry, with the same types to the matching
 * variant function, which builds the type path. Those functions repeat few of the lookup's checks,
 * so the lookup has to come first. The tables are constant, and no state is kept between calls.
 */
#include "frontend/emit/tcgen05/matrix_variants.h"

#include <algorithm>

#include "frontend/analyze/base/text.h"

namespace frontend::emit::matrix {
namespace {

using analyze::Failure;
using analyze::Result;

// Ends in the path separator, so a marker or family name is appended directly.
constexpr std::string_view kP = "v2::matrix::variant::";

// Which A and B element types a form takes: one type for both, or any
// pairing within a family (both float16 or both bfloat16 for `B16Same`).
enum class Operands { F16, B16Same, Tf32, F64, I8, I4, B1, F8 };

bool one_of(std::string_view dtype, std::string_view first, std::string_view second) {
  return dtype == first || dtype == second;
}

// Tests A and B alone; the accumulator types are compared by the lookups. The integer and 8-bit
// float families let the two differ, as int8 with uint8, while float16 with bfloat16 is turned
// down.
bool takes(Operands operands, std::string_view a, std::string_view b) {
  switch (operands) {
    case Operands::F16: return a == "float16" && b == "float16";
    case Operands::B16Same: return a == b && one_of(a, "float16", "bfloat16");
    case Operands::Tf32: return a == "tf32" && b == "tf32";
    case Operands::F64: return a == "float64" && b == "float64";
    case Operands::I8: return one_of(a, "int8", "uint8") && one_of(b, "int8", "uint8");
    case Operands::I4: return one_of(a, "int4", "uint4") && one_of(b, "int4", "uint4");
    case Operands::B1: return a == "int1" && b == "int1";
    case Operands::F8:
      return one_of(a, "float8_e4m3fn", "float8_e5m2") && one_of(b, "float8_e4m3fn", "float8_e5m2");
  }
  // Reached just for a value outside the enum; the row then matches nothing.
  return false;
}

// What a dense form allows beyond row.col, no satfinite and no bit operation.
enum Allows : uint8_t { kStrict = 0, kAnyLayout = 1, kSatfinite = 2, kBitOp = 4 };

struct DenseRow {
  // There is no n field because dense_entry accepts n = 8 alone.
  uint64_t m, k;
  std::string_view d;
  Operands operands;
  std::string_view c;
  DenseMmaKind kind;
  // Registers per lane. For m16n8k16 with float16 operands, A has 256 elements, two to a 32-bit
  // register, so 128 registers over 32 lanes make 4; B has half as many elements and takes 2; the
  // 128 float32 accumulators take 4.
  size_t d_regs, a_regs, b_regs, c_regs;
  // Whether the pointer-based mma may use the form as well; emit_legacy_mma refuses the row when
  // this is false.
  bool legacy;
  // Limits tested after the row has matched, not part of the key.
  uint8_t allows;
};

using K = DenseMmaKind;
using O = Operands;
// m, k, d, c and the operand family identify at most one row, so the order of rows carries no
// meaning. It has to stay that way: dense_entry gives up on a matched row whose limits fail and
// does not look for another.
constexpr DenseRow kDenseRows[] = {
    {8, 4, "float16", O::F16, "float16", K::M8N8K4, 4, 2, 2, 4, true, kAnyLayout},
    {8, 4, "float32", O::F16, "float16", K::M8N8K4, 8, 2, 2, 4, false, kAnyLayout},
    {8, 4, "float32", O::F16, "float32", K::M8N8K4, 8, 2, 2, 8, true, kAnyLayout},
    {8, 4, "float64", O::F64, "float64", K::F64, 2, 1, 1, 2, true, kStrict},
    {8, 16, "int32", O::I8, "int32", K::Integer, 2, 1, 1, 2, true, kSatfinite},
    {8, 32, "int32", O::I4, "int32", K::Integer, 2, 1, 1, 2, true, kSatfinite},
    {8, 128, "int32", O::B1, "int32", K::Integer, 2, 1, 1, 2, true, kBitOp},
    {16, 4, "float32", O::Tf32, "float32", K::F32Tf32, 4, 2, 1, 4, true, kStrict},
    {16, 4, "float64", O::F64, "float64", K::F64, 4, 2, 1, 4, false, kStrict},
    {16, 8, "float16", O::F16, "float16", K::F16, 2, 2, 1, 2, true, kStrict},
    {16, 8, "float32", O::B16Same, "float32", K::F32B16, 4, 2, 1, 4, true, kStrict},
    {16, 8, "float32", O::Tf32, "float32", K::F32Tf32, 4, 4, 2, 4, true, kStrict},
    {16, 8, "float64", O::F64, "float64", K::F64, 4, 4, 2, 4, false, kStrict},
    {16, 16, "float16", O::F16, "float16", K::F16, 2, 4, 2, 2, true, kStrict},
    {16, 16, "float16", O::F8, "float16", K::F8F16, 2, 2, 1, 2, false, kStrict},
    {16, 16, "float32", O::B16Same, "float32", K::F32B16, 4, 4, 2, 4, true, kStrict},
    {16, 16, "float32", O::F8, "float32", K::F8F32, 4, 2, 1, 4, false, kStrict},
    {16, 16, "float64", O::F64, "float64", K::F64, 4, 8, 4, 4, false, kStrict},
    {16, 16, "int32", O::I8, "int32", K::Integer, 4, 2, 1, 4, true, kSatfinite},
    {16, 32, "float16", O::F8, "float16", K::F8F16, 2, 4, 2, 2, false, kStrict},
    {16, 32, "float32", O::F8, "float32", K::F8F32, 4, 4, 2, 4, true, kStrict},
    {16, 32, "int32", O::I8, "int32", K::Integer, 4, 4, 2, 4, true, kSatfinite},
    {16, 32, "int32", O::I4, "int32", K::Integer, 4, 2, 1, 4, true, kSatfinite},
    {16, 64, "int32", O::I4, "int32", K::Integer, 4, 4, 2, 4, true, kSatfinite},
    {16, 128, "int32", O::B1, "int32", K::Integer, 4, 2, 1, 4, true, kBitOp},
    {16, 256, "int32", O::B1, "int32", K::Integer, 4, 4, 2, 4, true, kBitOp},
};

// Sparse forms are m16n8 row.col; satfinite is free on the integer ones only.
struct SparseRow {
  // With m, n and the layouts fixed, k and the element types are the whole key.
  uint64_t k;
  std::string_view d;
  Operands operands;
  std::string_view c;
  SparseMmaEngine engine;
  // A holds half the registers of the dense form with the same k, as only half of its elements are
  // stored: 2 instead of 4 for float16 at k = 16. B keeps the dense count.
  size_t a_regs, b_regs, accumulator_regs;
};

using E = SparseMmaEngine;
// As in the dense table, no two rows match the same types and k.
constexpr SparseRow kSparseRows[] = {
    {8, "float32", O::Tf32, "float32", E::Tf32, 2, 2, 4},
    {16, "float16", O::F16, "float16", E::B16, 2, 2, 2},
    {16, "float32", O::B16Same, "float32", E::B16, 2, 2, 4},
    {16, "float32", O::Tf32, "float32", E::Tf32, 4, 4, 4},
    {32, "float16", O::F16, "float16", E::B16, 4, 4, 2},
    {32, "float32", O::B16Same, "float32", E::B16, 4, 4, 4},
    {32, "int32", O::I8, "int32", E::PackedInteger, 2, 2, 4},
    {64, "float32", O::F8, "float32", E::F8, 4, 4, 4},
    {64, "int32", O::I8, "int32", E::PackedInteger, 4, 4, 4},
    {64, "int32", O::I4, "int32", E::PackedInteger, 2, 2, 4},
    {128, "int32", O::I4, "int32", E::PackedInteger, 4, 4, 4},
};

struct Marker {
  std::string_view dtype, marker;
};
// int1, float64 and int32 have no marker; the variants for int1 and float64 operands are spelled
// without asking for one.
constexpr Marker kMarkers[] = {
    {"tf32", "Tf32"},    {"int8", "I8"},       {"int4", "I4"},          {"uint8", "U8"},
    {"uint4", "U4"},     {"float16", "Fp16"},  {"float32", "Fp32"},     {"bfloat16", "Bf16"},
    {"float8_e5m2", "E5M2"}, {"float8_e4m3fn", "E4M3"},
};

bool is_layout(std::string_view layout) { return layout == "row" || layout == "col"; }

// Without kAnyLayout the pair must be exactly row for A and col for B; with it, all four pairings
// of the two words pass.
bool layouts_fit(const MmaLayouts& layouts, uint8_t allows) {
  if (allows & kAnyLayout) return is_layout(layouts.a) && is_layout(layouts.b);
  return layouts.a == "row" && layouts.b == "col";
}

// The flag makes the operation mandatory, not optional: a binary form without one is refused, and
// so is any other form that is given one.
bool bit_op_fits(std::optional<std::string_view> bit_op, uint8_t allows) {
  if (allows & kBitOp) return bit_op && (*bit_op == "xor" || *bit_op == "and");
  return !bit_op;
}

Failure value_error(std::string message) { return Failure::host("ValueError", std::move(message)); }

std::string accumulator(bool with_c) { return std::string(kP) + (with_c ? "WithC" : "NoC"); }

// P + "::" + marker of `dtype`.
Result<std::string> marker_path(std::string_view dtype) {
  auto marker = v2_matrix_type(dtype);
  if (!marker.ok()) return std::move(marker).failure();
  return std::string(kP) + marker.value();
}

std::string number(uint64_t value) { return std::to_string(value); }

// Names both operand types, since they may differ. With k 16, float32 accumulators, A
// float8_e4m3fn and B float8_e5m2, the parameters are 16, Fp32, E4M3, E5M2 and the accumulator
// marker, each with its full path.
Result<std::string> f8_variant(std::string_view accumulator_marker, uint64_t k, const MmaDtypes& dtypes,
                               const std::string& c) {
  auto a = marker_path(dtypes.a);
  if (!a.ok()) return a;
  auto b = marker_path(dtypes.b);
  if (!b.ok()) return b;
  return std::string(kP) + "F8<" + number(k) + ", " + std::string(kP) + std::string(accumulator_marker) + ", " +
         a.value() + ", " + b.value() + ", " + c + ">";
}

// Covers two shapes of type: Binary for int1, with a bit operation, and the packed families, with
// operand markers and a saturation flag. satfinite is not looked at for Binary, as dense_entry
// turns it down on those rows.
Result<std::string> integer_variant(uint64_t m, uint64_t k, const MmaDtypes& dtypes, const std::string& c,
                                    bool satfinite, std::optional<std::string_view> bit_op) {
  const std::string size = number(m) + ", " + number(k);
  // Must come before the marker lookups, which would fail for int1.
  if (dtypes.a == "int1") {
    std::string_view op;
    // An absent operation compares unequal to both words and so ends in the error.
    if (bit_op == "xor") op = "Xor";
    else if (bit_op == "and") op = "And";
    else return value_error("b1 MMA without a validated bit op");
    return std::string(kP) + "Binary<" + size + ", " + std::string(kP) + std::string(op) + ", " + c + ">";
  }
  auto a = marker_path(dtypes.a);
  if (!a.ok()) return a;
  auto b = marker_path(dtypes.b);
  if (!b.ok()) return b;
  // A alone decides the packing, because the lookup has already put B in the same family. For m
  // 16, k 32, uint8 by int8 with saturation this gives PackedI8 with 16, 32, U8, I8, the
  // accumulator marker and true.
  const std::string_view packing = one_of(dtypes.a, "int8", "uint8") ? "PackedI8" : "PackedI4";
  return std::string(kP) + std::string(packing) + "<" + size + ", " + a.value() + ", " + b.value() + ", " + c +
         ", " + (satfinite ? "true" : "false") + ">";
}

// The family name carries the result type first and the accumulator input second, so float32 from
// float16 is M8N8K4F32F16. This is the one dense family whose type includes the layouts.
Result<std::string> m8n8k4_variant(const MmaDtypes& dtypes, const MmaLayouts& layouts, const std::string& c) {
  std::string_view family;
  if (dtypes.d == "float16" && dtypes.c == "float16") family = "M8N8K4F16F16";
  else if (dtypes.d == "float32" && dtypes.c == "float16") family = "M8N8K4F32F16";
  else if (dtypes.d == "float32" && dtypes.c == "float32") family = "M8N8K4F32F32";
  else return value_error("m8n8k4 MMA without a validated accumulator pair");
  // Any word other than "row" becomes Col, so the layouts must have passed layouts_fit.
  auto layout = [](std::string_view l) { return std::string(kP) + (l == "row" ? "Row" : "Col"); };
  return std::string(kP) + std::string(family) + "<" + layout(layouts.a) + ", " + layout(layouts.b) + ", " + c +
         ">";
}

}  // namespace

// Gives the engine a readable name for the error text of the sparse variants.
std::string_view engine_name(SparseMmaEngine engine) {
  switch (engine) {
    case SparseMmaEngine::B16: return "B16";
    case SparseMmaEngine::Tf32: return "Tf32";
    case SparseMmaEngine::PackedInteger: return "PackedInteger";
    case SparseMmaEngine::F8: return "F8";
  }
  return "";
}

// Returns nothing, with no reason attached, for an unknown form and for a known one with a
// modifier it does not allow; wording the refusal is left to the caller.
std::optional<MmaTypes> MmaTypes::dense_entry(const MmaDtypes& dtypes, const MmaShape& shape,
                                              const MmaLayouts& layouts, bool satfinite,
                                              std::optional<std::string_view> bit_op) {
  if (shape.n != 8) return std::nullopt;
  for (const DenseRow& row : kDenseRows) {
    // A key mismatch moves on to the next row, whereas the limit checks below end the search.
    if (row.m != shape.m || row.k != shape.k || row.d != dtypes.d || row.c != dtypes.c) continue;
    if (!takes(row.operands, dtypes.a, dtypes.b)) continue;
    if (!layouts_fit(layouts, row.allows) || !bit_op_fits(bit_op, row.allows)) return std::nullopt;
    if (satfinite && !(row.allows & kSatfinite)) return std::nullopt;
    // Positional initialisation: the order here has to follow the field order of MmaTypes.
    return MmaTypes{row.d_regs, row.a_regs, row.b_regs, row.c_regs, row.kind, row.legacy};
  }
  return std::nullopt;
}

// Takes neither layouts nor a bit operation, so a caller that has them must check them itself.
std::optional<SparseMmaTypes> MmaTypes::sparse(const MmaDtypes& dtypes, uint64_t k, bool satfinite) {
  for (const SparseRow& row : kSparseRows) {
    if (row.k != k || row.d != dtypes.d || row.c != dtypes.c || !takes(row.operands, dtypes.a, dtypes.b)) continue;
    // Saturation is a limit and not part of the key, so it ends the search instead of skipping the
    // row.
    if (satfinite && row.engine != SparseMmaEngine::PackedInteger) return std::nullopt;
    return SparseMmaTypes{row.a_regs, row.b_regs, row.accumulator_regs, row.engine};
  }
  return std::nullopt;
}

// Fails with a host ValueError for a type without a marker, which the variant functions pass on
// unchanged.
Result<std::string> v2_matrix_type(std::string_view dtype) {
  const auto* it = std::find_if(std::begin(kMarkers), std::end(kMarkers),
                                [&](const Marker& m) { return m.dtype == dtype; });
  if (it == std::end(kMarkers)) return value_error("_v2_matrix_type has no marker for " + std::string(dtype));
  return std::string(it->marker);
}

// Each kind reads just the arguments its type can express: rounding matters for F64, layouts for
// M8N8K4, satfinite and bit_op for Integer. The others are ignored without complaint, so an
// unsupported modifier has to be caught by the lookup.
Result<std::string> v2_dense_variant_values(DenseMmaKind kind, uint64_t m, uint64_t k, const MmaDtypes& dtypes,
                                            const MmaLayouts& layouts, bool with_c, bool satfinite,
                                            std::optional<std::string_view> bit_op, std::string_view rounding) {
  const std::string c = accumulator(with_c);
  const std::string p(kP);
  switch (kind) {
    case DenseMmaKind::F32B16: {
      // A's marker stands for both operands, because these rows require A and B to have the same
      // type.
      auto a = marker_path(dtypes.a);
      if (!a.ok()) return a;
      return p + "F32B16<" + number(k) + ", " + a.value() + ", " + c + ">";
    }
    case DenseMmaKind::F16: return p + "F16<" + number(k) + ", " + c + ">";
    case DenseMmaKind::F32Tf32: return p + "F32Tf32<" + number(k) + ", " + c + ">";
    case DenseMmaKind::F8F32: return f8_variant("Fp32", k, dtypes, c);
    case DenseMmaKind::F8F16: return f8_variant("Fp16", k, dtypes, c);
    case DenseMmaKind::F64: {
      // Round-to-nearest is the engine's default and is not named.
      const std::string r =
          rounding.empty() || rounding == "rn" ? "" : ", v2::reg::variant::" + analyze::upper_first(rounding);
      return p + "F64<" + number(m) + ", " + number(k) + ", " + c + r + ">";
    }
    case DenseMmaKind::Integer: return integer_variant(m, k, dtypes, c, satfinite, bit_op);
    case DenseMmaKind::M8N8K4: return m8n8k4_variant(dtypes, layouts, c);
  }
  return value_error("unknown dense MMA kind");
}

// Branches on A's type rather than on the engine, since float16 and bfloat16 share the B16 engine
// but have separate families.
Result<std::string> v2_sparse_variant_values(const SparseMmaTypes& types, uint64_t k, std::string_view a_dtype,
                                             std::string_view b_dtype, std::string_view c_dtype, bool satfinite,
                                             bool ordered_metadata) {
  const std::string p(kP);
  // The parameter is left out when false, and it comes last in every family.
  const std::string ordered = ordered_metadata ? ", true" : "";
  const std::string size = number(k);
  // A c type other than float16 is spelled Fp32; the table offers those two for float16 operands.
  // bfloat16 and tf32 pair with float32 alone, so their types name no accumulator.
  if (a_dtype == "float16")
    return p + "SparseF16<" + size + ", " + p + (c_dtype == "float16" ? "Fp16" : "Fp32") + ordered + ">";
  if (a_dtype == "bfloat16") return p + "SparseBf16<" + size + ordered + ">";
  if (a_dtype == "tf32") return p + "SparseTf32<" + size + ordered + ">";
  const bool i8 = one_of(a_dtype, "int8", "uint8");
  const bool i4 = one_of(a_dtype, "int4", "uint4");
  const bool f8 = one_of(a_dtype, "float8_e5m2", "float8_e4m3fn");
  // The entry's engine is read for this message and nothing else.
  if (!i8 && !i4 && !f8)
    return value_error("unhandled sparse MMA engine " + std::string(engine_name(types.engine)));
  auto a = marker_path(a_dtype);
  if (!a.ok()) return a;
  auto b = marker_path(b_dtype);
  if (!b.ok()) return b;
  // Only k64 exists for fp8, so the family does not name k.
  if (f8) return p + "SparseF8<" + a.value() + ", " + b.value() + ordered + ">";
  // The first flag is saturation and the optional second one ordered metadata: int8 by uint8 at k
  // 64 with both set ends in I8, U8, true, true.
  return p + (i8 ? "SparseI8<" : "SparseI4<") + size + ", " + a.value() + ", " + b.value() + ", " +
         (satfinite ? "true" : "false") + ordered + ">";
}

}  // namespace frontend::emit::matrix
