// The three descriptor-building calls of a kernel
// ("vura.cuda.tcgen05_encode_instr_descriptor", its block-scaled form and
// "vura.cuda.tcgen05_encode_matrix_descriptor"): their exact signatures, the
// static reading of their fields, and the shared-memory matrix-descriptor
// layout that the kernel's CUDA architecture selects.
#ifndef TALVEX_FRONTEND_EMIT_TCGEN05_TCGEN_DESCRIPTOR_CALL_H_
#define TALVEX_FRONTEND_EMIT_TCGEN05_TCGEN_DESCRIPTOR_CALL_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frontend/analyze/kernel/ctx.h"
#include "tvm/ir/expr.h"
#include "tvm/vura/prim_func.h"

namespace frontend::emit::tcgen_descriptor {

// A matrix-descriptor call: its five arguments, and whether the
// shared-memory address is a null handle.
struct MatrixDescriptorCall {
  std::vector<tvm::ir::Expr> args;
  bool null_address = false;
};
// An instruction-descriptor call, dense or block-scaled, with the
// descriptor its static fields encode.
struct InstrDescriptorCall {
  uint64_t descriptor = 0;
  std::vector<tvm::ir::Expr> args;
};
using TcgenDescriptorCall = std::variant<MatrixDescriptorCall, InstrDescriptorCall>;

// `expr` simplified to a 64-bit literal; Unsupported
// "<description> <suffix>, got <simplified expr>" otherwise.
analyze::Result<int64_t> static_int(const analyze::Ctx& ctx, const tvm_ffi::ObjectRef& expr,
                                    std::string_view description, std::string_view suffix);
// `expr` simplified to a boolean literal; Unsupported
// "<description> must specialize to a static bool, got <expr>" otherwise.
analyze::Result<bool> static_bool(const analyze::Ctx& ctx, const tvm_ffi::ObjectRef& expr,
                                  std::string_view description);
// A "vura.reinterpret" of one argument that is statically 0.
analyze::Result<bool> null_handle(const analyze::Ctx& ctx, const tvm_ffi::ObjectRef& expr);
// The arguments' dtype names must be exactly `expected` (string literals
// and void values have the empty name).
std::optional<analyze::Failure> require_signature(std::string_view op, std::span<const tvm::ir::Expr> args,
                                                  std::span<const std::string_view> expected);

// None when `expr` is no call of the three operations.
analyze::Result<std::optional<TcgenDescriptorCall>> parse_tcgen_descriptor_call(const analyze::Ctx& ctx,
                                                                                const tvm_ffi::ObjectRef& expr);

// "sm100", "sm103" or "sm107" from the kernel's "vura.cuda_arch", which
// must be present.
analyze::Result<std::string> require_tcgen_descriptor_layout(const tvm::vura::stmt::PrimFunc& func);
// The engine's matrix-descriptor layout marker,
// "v2::tcgen05::variant::MatrixDescriptorSm100" without "vura.cuda_arch".
analyze::Result<std::string> tcgen_descriptor_variant(const tvm::vura::stmt::PrimFunc& func);

}  // namespace frontend::emit::tcgen_descriptor

#endif  // TALVEX_FRONTEND_EMIT_TCGEN05_TCGEN_DESCRIPTOR_CALL_H_
