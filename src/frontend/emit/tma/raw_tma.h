// TMA tensor maps as kernel parameters: a parameter whose type is a pointer
// to "vura.TensorMapType", reached by calls through "vura.address_of",
// "vura.reinterpret" and selects. The kernel scan that finds them, the
// emitter's per-kernel TMA state, and the recognition both share.
#ifndef TALVEX_FRONTEND_EMIT_TMA_RAW_TMA_H_
#define TALVEX_FRONTEND_EMIT_TMA_RAW_TMA_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/array.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/decode/ptx.h"
#include "frontend/emit/core/family_states.h"
#include "frontend/handlers.h"
#include "tvm/ir/call.h"
#include "tvm/ir/var.h"

namespace frontend::emit::raw_tma {

using Vars = std::vector<tvm::ir::Var>;

// Whether the variable's type is a pointer to "vura.TensorMapType".
bool is_tensor_map_pointer(const tvm::ir::Var& var);

// Whether `call` is a "vura.address_of" of a TensorMap pointer variable that
// is one of `params` (any such variable when no list is given). A call of
// another form of address_of answers false.
analyze::Result<bool> is_tensor_map_address_call(
    const analyze::Ctx& ctx, const tvm::ir::Call& call,
    std::optional<std::span<const tvm::ir::Var>> params);

// The distinct tensor-map parameters `expr` can refer to, through
// address_of, reinterpret and selects; empty for any other form, or when a
// select's branch refers to none.
analyze::Result<std::vector<tvm::ir::Var>> tensor_map_parameters(
    const analyze::Ctx& ctx, const tvm_ffi::ObjectRef& expr,
    std::optional<std::span<const tvm::ir::Var>> params);

struct SelectorBranches {
  tvm::ir::Expr condition;
  tvm::ir::Expr true_value;
  tvm::ir::Expr false_value;
};
// The branches of a "prim.Select" or of a well-formed "prim.if_then_else"
// call; none for any other expression.
analyze::Result<std::optional<SelectorBranches>> tensor_map_selector_branches(const analyze::Ctx& ctx,
                                                                              const tvm_ffi::ObjectRef& expr);

// The parameters of a decoded call's map operand: "addr" of
// "vura.ptx.prefetch", "tmap" of every other op.
analyze::Result<std::vector<tvm::ir::Var>> decoded_tensor_map_parameters(
    const analyze::Ctx& ctx, const decode::DecodedPtx& ptx,
    std::optional<std::span<const tvm::ir::Var>> params);

struct TensorMapScan {
  // Positions of the tensor-map parameters the kernel's calls use, in
  // encounter order (repeats included).
  std::vector<uint64_t> positions;
  // The kernel replaces or fences tensor maps, takes a parameter's address,
  // or passes a map operand no parameter accounts for.
  bool needs_registry = false;
};

// The scan of a kernel's post-order nodes against its parameters.
analyze::Result<TensorMapScan> scan_tensor_maps(const analyze::Ctx& ctx,
                                                const tvm_ffi::Array& nodes,
                                                std::span<const tvm::ir::Var> params);

// The generated call "<registry>.parameter_address(<key>)" through which a
// module reaches the map of a parameter; the key is a Rust string literal.
std::string parameter_address(std::string_view registry, const TensorMapCode& code);

// The registry handler of "vura.address_of" on a TensorMap parameter: the
// map's generic address per lane ("u64"). Unsupported when the operand
// names no single parameter, the parameter has no code, or the kernel did
// not declare the tensor-map registry.
schema::HandlerResult emit_address(Emitter& e, const decode::Decoded& call);

// The handlers of the TMA rows: bulk tensor copies and reductions, cache
// hints and prefetches, descriptor field replacement and tensor-map fences.
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
schema::HandlerResult emit_cache_hint(Emitter& e, const decode::Decoded& call);
schema::HandlerResult emit_replace(Emitter& e, const decode::Decoded& call);
schema::HandlerResult emit_fence(Emitter& e, const decode::Decoded& call);

// `expr` unchanged when its dtype is `dtype`, else a "vura.reinterpret"
// call of `dtype` around it.
analyze::Result<tvm::ir::Expr> reinterpret(std::string_view dtype, const tvm::ir::Expr& expr);

}  // namespace frontend::emit::raw_tma

#endif  // TALVEX_FRONTEND_EMIT_TMA_RAW_TMA_H_
