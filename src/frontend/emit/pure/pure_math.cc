// The pure math intrinsics and the CUDA float packing and conversions: each
// a fixed dtype signature, then either one per-lane expression of its
// operand atoms or one engine register operation.
#include <array>
#include <utility>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/emit/pure/pure.h"

namespace frontend::emit::pure {
namespace {

using Atoms = std::span<const std::string>;
using Dtypes = std::vector<std::string_view>;

// A call written per lane as `text` of its operand atoms.
struct AtomRow {
  // This is the lookup key that `math` compares with the call's op name.
  std::string_view op;
  std::string_view result;
  // The dtypes must match the call exactly, in order. Their count also bounds the indexes that
  // `text` may use: a row with two dtypes may read a[0] and a[1] only.
  Dtypes arguments;
  std::string_view atom;
  // Pairs the Rust type of the result with the function that builds the expression. That type has
  // to agree with `result`, as u32 does with "uint32".
  AtomTemplate text;
};

// A call written as the engine register operation `function`.
struct RegisterRow {
  std::string_view op;
  std::string_view result;
  Dtypes arguments;
  std::string_view function;
  std::string_view marker;
  // Rust types of the operands, as opposed to the IR dtypes in `arguments`. The array has room for
  // three; a two-operand row leaves the last entry empty.
  std::array<std::string_view, 3> operand_types;
  // Says how many entries of `operand_types` count. It must equal the length of `arguments` and
  // may not exceed 3, because `math` builds a span of this length over the array.
  size_t arity;
  std::string_view result_type;
};

// Shared by the paired add and multiply rows, so both use the same Rn and Ftz modes.
constexpr std::string_view kF32x2 =
    "v2::reg::variant::F32x2Arithmetic<v2::reg::variant::Rn, v2::reg::variant::Ftz>";

// Operand text is put in parentheses wherever a method, a minus sign or a division follows or
// precedes it. With the operand "x + y", the exp row gives "(x + y).exp()"; without them the
// method would apply to y alone. Operands that are function arguments need none. The bfloat16 to
// float32 row returns its operand as it stands, since low-precision values are already held as f32
// in the emitted Rust.
const std::vector<AtomRow>& atom_rows() {
  // Built once, on the first call, and kept for the life of the program, so the row pointers
  // handed out by the lookup stay valid.
  static const std::vector<AtomRow> rows = {
    {"vura.exp", "float32", {"float32"}, "exp", {"f32", [](Atoms a) { return "(" + a[0] + ").exp()"; }}},
    {"vura.log", "float32", {"float32"}, "log", {"f32", [](Atoms a) { return "(" + a[0] + ").ln()"; }}},
    {"vura.log1p", "float32", {"float32"}, "log1p", {"f32", [](Atoms a) { return "(" + a[0] + ").ln_1p()"; }}},
    {"prim.log2", "float32", {"float32"}, "log2", {"f32", [](Atoms a) { return "(" + a[0] + ").log2()"; }}},
    {"vura.fabs", "float32", {"float32"}, "fabs", {"f32", [](Atoms a) { return "(" + a[0] + ").abs()"; }}},
    {"vura.rsqrt", "float32", {"float32"}, "rsqrt", {"f32", [](Atoms a) { return "1.0_f32 / (" + a[0] + ").sqrt()"; }}},
    {"vura.sigmoid", "float32", {"float32"}, "sigmoid",
     {"f32", [](Atoms a) { return "1.0_f32 / (1.0_f32 + (-(" + a[0] + ")).exp())"; }}},
    {"vura.cuda.fdividef", "float32", {"float32", "float32"}, "fdividef",
     {"f32", [](Atoms a) { return "(" + a[0] + ") / (" + a[1] + ")"; }}},
    {"vura.cuda.bfloat1622float2", "uint64", {"uint32"}, "unpack_bf16x2",
     {"u64", [](Atoms a) { return "unpack_bf16x2(" + a[0] + ")"; }}},
    {"vura.cuda.bfloat162float", "float32", {"bfloat16"}, "low_precision_to_f32", {"f32", [](Atoms a) { return a[0]; }}},
    {"vura.cuda.float22bfloat162_rn", "uint32", {"float32", "float32"}, "pack_bf16x2",
     {"u32", [](Atoms a) { return "pack_bf16x2(" + a[0] + ", " + a[1] + ")"; }}},
    {"vura.cuda.float22bfloat162_rn_from_float2", "uint32", {"uint64"}, "pack_bf16x2_from_float2",
     {"u32", [](Atoms a) { return "pack_bf16x2(float2_x(" + a[0] + "), float2_y(" + a[0] + "))"; }}},
    {"vura.cuda.float2_x", "float32", {"uint64"}, "float2_x", {"f32", [](Atoms a) { return "float2_x(" + a[0] + ")"; }}},
    {"vura.cuda.float2_y", "float32", {"uint64"}, "float2_y", {"f32", [](Atoms a) { return "float2_y(" + a[0] + ")"; }}},
    {"vura.cuda.float_as_uint", "uint32", {"float32"}, "float_as_uint",
     {"u32", [](Atoms a) { return "(" + a[0] + ").to_bits()"; }}},
    {"vura.cuda.uint_as_float", "float32", {"uint32"}, "uint_as_float",
     {"f32", [](Atoms a) { return "f32::from_bits(" + a[0] + ")"; }}},
    {"vura.cuda.half2float", "float32", {"float16"}, "low_precision_to_f32",
     {"f32", [](Atoms a) { return "cuda_canonicalize_nan_f32(" + a[0] + ")"; }}},
    {"vura.cuda.make_float2", "uint64", {"float32", "float32"}, "make_float2",
     {"u64", [](Atoms a) { return "make_float2(" + a[0] + ", " + a[1] + ")"; }}},
    {"vura.cuda.fp8x4_e4m3_from_float4", "uint32", {"float32", "float32", "float32", "float32"},
     "fp8x4_e4m3_from_float4",
     {"u32", [](Atoms a) { return "fp8x4_e4m3_from_float4(" + a[0] + ", " + a[1] + ", " + a[2] + ", " + a[3] + ")"; }}},
  };
  return rows;
}

// These operations go to the engine's register calls and not to Rust arithmetic, so that the
// marker fixes rounding and format. The paired float32 rows carry both floats in one uint64, and
// the Bf16x2 rows carry two bfloat16 values in one uint32.
const std::vector<RegisterRow>& register_rows() {
  static const std::vector<RegisterRow> rows = {
    {"vura.fma", "float32", {"float32", "float32", "float32"}, "fma", "v2::reg::variant::F32Rn", {"f32", "f32", "f32"}, 3, "f32"},
    {"vura.cuda.fadd2_rn", "uint64", {"uint64", "uint64"}, "add", kF32x2, {"u64", "u64"}, 2, "u64"},
    {"vura.cuda.fmul2_rn", "uint64", {"uint64", "uint64"}, "mul", kF32x2, {"u64", "u64"}, 2, "u64"},
    {"vura.cuda.hmax2", "uint32", {"uint32", "uint32"}, "max", "v2::reg::variant::Bf16x2", {"u32", "u32"}, 2, "u32"},
    {"vura.cuda.hmin2", "uint32", {"uint32", "uint32"}, "min", "v2::reg::variant::Bf16x2", {"u32", "u32"}, 2, "u32"},
  };
  return rows;
}

}  // namespace

// The atom table is searched first and the register table second, so an op belongs in just one of
// them. A name found in neither ends in `missing_row`.
schema::HandlerResult math(Emitter& e, const decode::Decoded& call) {
  if (const AtomRow* row = row_of<AtomRow>(atom_rows(), call.op_name)) {
    return exact_handler(e, call, row->result, row->arguments,
                         [&](Emitter& inner) { return inner.emit_pure_atom(call.expr, row->atom, row->text); });
  }
  if (const RegisterRow* row = row_of<RegisterRow>(register_rows(), call.op_name)) {
    // Capturing `row` by reference is enough, because the lambda is used within this call and the
    // row itself lives in a static table.
    return exact_handler(e, call, row->result, row->arguments, [&](Emitter& inner) {
      return register_call::emit_v2_register_call_expr(
          inner, call.expr, row->function, row->marker,
          std::span<const std::string_view>(row->operand_types.data(), row->arity), row->result_type);
    });
  }
  return missing_row("math", call.op_name);
}

}  // namespace frontend::emit::pure
