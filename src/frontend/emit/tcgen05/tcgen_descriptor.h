// What a tcgen05 instruction descriptor may contain and how its 32 bits are
// assembled: the operand format table, the legal dtype combinations of the
// dense and block-scaled MMA kinds, the legal instruction shapes, and the two
// encoders with their checks. Pure functions of their arguments, shared by
// the tile-form analysis of gemm_async and by the descriptor calls.
#ifndef TALVEX_FRONTEND_EMIT_TCGEN05_TCGEN_DESCRIPTOR_H_
#define TALVEX_FRONTEND_EMIT_TCGEN05_TCGEN_DESCRIPTOR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frontend/analyze/base/failure.h"

namespace frontend::emit::tcgen_descriptor {

// One operand or accumulator dtype as the descriptor encodes it.
struct FormatEncoding {
  std::string_view dtype;
  uint32_t code;          // the D format, or the A/B format
  bool dense_transpose;   // may be transposed in a dense MMA
  bool block_transpose;   // may be transposed in a block-scaled MMA
  bool eight_bit;
};

// The row of `dtype`; none for a dtype the descriptor has no format for.
const FormatEncoding* format_encoding(std::string_view dtype);

// The instruction shape must be a row of the shape table (kind "f16",
// "tf32", "f8f6f4", "i8", "mxf8f6f4", "mxf4" or "mxf4nvf4"). M, N and K are
// read as signed, so a negative value shows as such in the message.
std::optional<analyze::Failure> validate_tcgen05_instruction_shape(std::string_view kind, int64_t cta_group,
                                                                   int64_t m, int64_t n, int64_t k,
                                                                   bool sparse);

// A transposed 8-bit B operand needs N in steps of 16 (CTA group 1) or 32.
std::optional<analyze::Failure> validate_8bit_transpose_b_shape(std::string_view b_dtype, bool transpose_b,
                                                                int64_t cta_group, int64_t n);

struct DenseInstrFields {
  std::string d_dtype, a_dtype, b_dtype;
  int64_t m = 0, n = 0, k = 0;
  bool transpose_a = false, transpose_b = false;
  int64_t cta_group = 1;
  bool negate_a = false, negate_b = false, saturate_d = false, sparse = false;
};

struct BlockScaledInstrFields {
  std::string d_dtype, a_dtype, b_dtype, sfa_dtype, sfb_dtype;
  int64_t m = 0, n = 0, k = 0;
  bool transpose_a = false, transpose_b = false;
  int64_t cta_group = 1;
  bool negate_a = false, negate_b = false, sparse = false;
};

// The 32-bit instruction descriptor (in the low bits), or the Unsupported
// failure that says which field the engine cannot take.
analyze::Result<uint64_t> encode_dense_instr_descriptor_fields(const DenseInstrFields& fields);
analyze::Result<uint64_t> encode_block_scaled_instr_descriptor_fields(const BlockScaledInstrFields& fields);

}  // namespace frontend::emit::tcgen_descriptor

#endif  // TALVEX_FRONTEND_EMIT_TCGEN05_TCGEN_DESCRIPTOR_H_
