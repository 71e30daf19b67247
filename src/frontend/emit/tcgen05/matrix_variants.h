// The warp-level mma.sync and mma.sp forms the engine models: for one
// combination of shape, element types, layouts and flags, the registers each
// operand takes per lane, the engine family, and the engine variant type text
// that names the form. Pure lookups; the warp MMA and legacy matrix emitters
// name engine variants only through these.
#ifndef TALVEX_FRONTEND_EMIT_TCGEN05_MATRIX_VARIANTS_H_
#define TALVEX_FRONTEND_EMIT_TCGEN05_MATRIX_VARIANTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frontend/analyze/base/failure.h"

namespace frontend::emit::matrix {

// Host dtype names ("float16", "tf32", "int8", "float8_e4m3fn", ...).
struct MmaDtypes {
  std::string_view d, a, b, c;
};

struct MmaShape {
  uint64_t m = 0, n = 0, k = 0;
};

// "row" or "col" each.
struct MmaLayouts {
  std::string_view a, b;
};

enum class DenseMmaKind { F32B16, F16, F32Tf32, F8F32, F8F16, F64, Integer, M8N8K4 };

enum class SparseMmaEngine { B16, Tf32, PackedInteger, F8 };
// "B16", "Tf32", "PackedInteger", "F8".
std::string_view engine_name(SparseMmaEngine engine);

struct SparseMmaTypes {
  size_t a_registers = 0;
  size_t b_registers = 0;
  size_t accumulator_registers = 0;  // C and D alike
  SparseMmaEngine engine = SparseMmaEngine::B16;
};

// One dense form. Registers are per lane: 32-bit, or 64-bit for float64.
struct MmaTypes {
  size_t d_registers = 0;
  size_t a_registers = 0;
  size_t b_registers = 0;
  size_t c_registers = 0;
  DenseMmaKind kind = DenseMmaKind::F32B16;
  bool legacy_supported = false;  // the legacy matrix calls may use it

  // None when the engine has no such form. `bit_op` is the PTX bit
  // operation ("xor" or "and"), required by the single-bit forms only.
  static std::optional<MmaTypes> dense_entry(const MmaDtypes& dtypes, const MmaShape& shape,
                                             const MmaLayouts& layouts, bool satfinite,
                                             std::optional<std::string_view> bit_op);
  // The m16n8 row.col sparse form of `k`; the caller has checked m, n and
  // the layouts.
  static std::optional<SparseMmaTypes> sparse(const MmaDtypes& dtypes, uint64_t k, bool satfinite);
};

// The element marker of an operand ("Bf16", "I8", "E4M3", ...).
analyze::Result<std::string> v2_matrix_type(std::string_view dtype);

// The dense variant type text; `with_c` chooses WithC over NoC and
// `rounding` is the PTX rounding modifier, possibly empty.
analyze::Result<std::string> v2_dense_variant_values(DenseMmaKind kind, uint64_t m, uint64_t k,
                                                     const MmaDtypes& dtypes, const MmaLayouts& layouts,
                                                     bool with_c, bool satfinite,
                                                     std::optional<std::string_view> bit_op,
                                                     std::string_view rounding);

// The sparse variant type text; `ordered_metadata` for "sp::ordered_metadata".
analyze::Result<std::string> v2_sparse_variant_values(const SparseMmaTypes& types, uint64_t k,
                                                      std::string_view a_dtype, std::string_view b_dtype,
                                                      std::string_view c_dtype, bool satfinite,
                                                      bool ordered_metadata);

}  // namespace frontend::emit::matrix

#endif  // TALVEX_FRONTEND_EMIT_TCGEN05_MATRIX_VARIANTS_H_
