// Reviewed CUDA helper calls ("vura.cuda.func_call"): a kernel may inline a
// small CUDA function, given by name, operands and its whole source text.
// The engine never compiles that source; it models a fixed list of helpers
// whose source has been reviewed and accepts a call only when the name, the
// operand and result dtypes and the source (ignoring whitespace) match.
// Also the destination-passing conversions ("vura.cuda.float22half2" and
// its kin), which share the helpers' pointer binding.
#ifndef TALVEX_FRONTEND_EMIT_CUDA_HELPERS_CUDA_HELPER_H_
#define TALVEX_FRONTEND_EMIT_CUDA_HELPERS_CUDA_HELPER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ffi/array.h"
#include "frontend/analyze/base/failure.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/value.h"
#include "frontend/handlers.h"
#include "tvm/ir/expr.h"
#include "tvm/vura/buffer_nodes.h"

namespace frontend::emit {
class Emitter;
}

namespace frontend::emit::cuda_helper {

using analyze::Result;

// The reviewed helpers; the number is the helper's stable kind value.
enum class KnownCudaFuncKind : uint8_t {
  kCombineIntFracEx2 = 0,
  kMorvantaFmafRn = 1,
  kMorvantaRsqrtf = 2,
  kMorvantaTanhApprox = 3,
  kTensorMapAcquire = 4,
  kTensorMapRelease = 5,
  kTensorMapReplaceGlobalAddress = 6,
  kTensorMapReplaceGlobalDim = 7,
  kTensorMapReplaceGlobalStride = 8,
  kFmaScaleSubF32x2 = 9,
  kPrefillPredicatedGamma = 10,
  kLg2ApproxFtz = 11,
  kOpaqueSmIdxU32 = 12,
  kOpaqueWarpId = 13,
  kTcgen05MmaMxf4Block32Ss = 14,
  kShlU32Clamp = 15,
  kMqaFp4WreluReduce64 = 16,
  kMqaFp8WreluReduce64 = 17,
  kPrefetchL2 = 18,
  kRelu2FmaF32x2 = 19,
  kSmemDescAdd16BOffset = 20,
  kSmemDescMakeLoUniform = 21,
  kStAsyncClusterTaskInfo = 22,
};
inline constexpr size_t kKnownCudaFuncKinds = 23;

// The kind's name ("shl_u32_clamp", ...).
std::string_view kind_value(KnownCudaFuncKind kind);
// The kind of exactly that name; none for any other text.
std::optional<KnownCudaFuncKind> kind_from_value(std::string_view text);

// A recognised helper call.
struct KnownCudaFuncCall {
  KnownCudaFuncKind kind;
  // The dimension (0 to 4) or stride (0 to 3) ordinal of the name of a
  // global-dimension or global-stride replacement; absent otherwise.
  std::optional<size_t> replacement_index;
  // The helper's operands: the arguments between the name and the body.
  std::vector<tvm::ir::Expr> arguments;
};

// The call as one of the reviewed helpers. Host ValueError "CUDA-helper
// lowerer received a non-helper call" for anything but a call of
// "vura.cuda.func_call" (the same text as an Unsupported failure for the
// flat spelling "vura.cuda_func_call"); every mismatch of name, body,
// operands or dtypes is Unsupported "vura.cuda.func_call helper <name> ...".
Result<KnownCudaFuncCall> parse_known_cuda_func_call(const tvm_ffi::ObjectRef& expr);

// Whether one of the kernel's helper calls acquires, releases or rewrites a
// tensor map, which needs the raw tensor-map registry. A malformed helper
// counts as none here (its lowering reports it).
Result<bool> requires_tensor_map_registry(const tvm_ffi::Array& nodes);

// "handle" for an expression of pointer type, the dtype text of a
// primitive type, else "".
std::string helper_dtype(const tvm_ffi::ObjectRef& object);
// The element `vura.address_of` takes the address of, when the expression
// is exactly that call of one "ir.TensorLoad".
Result<std::optional<tvm::ir::TensorLoad>> address_of_load(const tvm_ffi::ObjectRef& expr);
// (storage scope, element dtype or "") of an expression of pointer type.
std::optional<std::pair<std::string, std::string>> pointer_scope_and_dtype(const tvm_ffi::ObjectRef& expr);
// The one digit from 0 to `maximum` that follows `prefix` and ends `name`.
std::optional<size_t> parse_indexed(std::string_view name, std::string_view prefix, size_t maximum);

// Operand checks of the helpers that read or write through pointers; each
// message begins with `role`.
Result<std::monostate> require_local_f32_array_address(const tvm::ir::Expr& operand, std::string_view role);
Result<std::monostate> require_local_u64_address(const tvm::ir::Expr& operand, std::string_view role);
Result<std::monostate> require_concrete_buffer_pointer(const tvm::ir::Expr& operand, std::string_view role);

// ---- Reviewed sources (cuda_helper_sources.cc) --------------------------------
// The text without its Unicode White_Space characters.
std::string canonical_source(std::string_view text);
std::string gdn_tensor_map_replace_global_dim_source(size_t ordinal);
std::string gdn_tensor_map_replace_global_stride_source(size_t ordinal);
std::string mqa_wrelu_reduce_64_source(std::string_view function_name);
// The canonical form of the reviewed source a call of `kind` under the
// helper name `name` (with its ordinal, for kinds 7 and 8) must carry;
// computed once per process.
const std::string& canonical_reviewed_source(KnownCudaFuncKind kind, std::string_view name,
                                             std::optional<size_t> ordinal);

// ---- Lowering (cuda_helper_emit.cc, cuda_helper_reduce.cc, cuda_helper_dps.cc)
// The registry handler of "vura.cuda.func_call": the helper's value (the
// unit value "()" for a helper that only acts).
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
// The registry handler of the destination-passing conversions; a
// statement.
schema::HandlerResult emit_dps(Emitter& e, const decode::Decoded& call);
// Writes one recognised helper; `call` is on the emitter's call stack.
Result<RustValue> emit_cuda_helper(Emitter& e, const tvm::ir::Expr& call, const KnownCudaFuncCall& known);
// The 64-element weighted-ReLU reductions (kinds 16 and 17).
Result<RustValue> emit_mqa_wrelu_reduce_64(Emitter& e, const tvm::ir::Expr& call, const KnownCudaFuncCall& known);
// The name of a fresh local "<prefix>_N" (a control name) bound to the
// operand's physical pointer, a generic 64-bit address being resolved
// first; Unsupported "<subject> did not resolve to a physical address".
Result<std::string> helper_pointer(Emitter& e, const tvm::ir::Expr& operand, std::string_view subject,
                                   std::string_view prefix);

// A reviewed helper that is written as arithmetic per lane rather than as
// an engine call.
struct QuantizedHelper {
  std::string_view name;
  size_t arity;
  AtomTemplate atom;
};
// The helper of that name; none for any other helper.
const QuantizedHelper* quantized_helper(std::string_view name);

}  // namespace frontend::emit::cuda_helper

#endif  // TALVEX_FRONTEND_EMIT_CUDA_HELPERS_CUDA_HELPER_H_
