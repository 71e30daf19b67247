// The tcgen05 control instructions: tensor-memory allocation and release
// (plain and exclusive), giving up the allocation permit, commits of prior
// asynchronous tcgen05 work to an mbarrier (plain, multicast, restricted to
// the shared-A reads of MMA), fences and waits. Each call's payload is
// checked against the instruction's fixed modifier values, reduced to one
// `TcgenControl`, and written as one engine call of the `v2::tcgen05`
// family inside the call's predicated region.
#ifndef TALVEX_FRONTEND_EMIT_TCGEN05_TCGEN_CONTROL_H_
#define TALVEX_FRONTEND_EMIT_TCGEN05_TCGEN_CONTROL_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frontend/decode/decoded.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::tcgen05 {

// A modifier must read one of `allowed` (the empty value included).
struct ModifierRule {
  std::string_view name;
  std::vector<std::string_view> allowed;
};

// The operands of an allocation ("dst") or a release ("taddr").
struct AllocationParts {
  tvm::ir::Expr address;
  tvm::ir::Expr ncols;
  int64_t cta_group;
};
struct Alloc : AllocationParts {};
struct Dealloc : AllocationParts {};
struct Commit {
  tvm::ir::Expr mbar;
  std::optional<tvm::ir::Expr> mask;
  int64_t cta_group;
  bool shared_a_reads;  // completes only the shared-A reads of prior MMA
};
struct Relinquish {
  int64_t cta_group;
};
struct Wait {
  std::string action;  // "wait::ld" or "wait::st"
};
struct Fence {
  std::string marker;  // "FenceBeforeThreadSync" or "FenceAfterThreadSync"
};
using TcgenControl = std::variant<Alloc, Dealloc, Commit, Relinquish, Wait, Fence>;

struct EngineCall {
  std::string operation;  // below "v2::"
  std::optional<std::string> variant;
};

// The registry handler of the twelve control operations.
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);

// The first rule the payload breaks, as Unsupported
// "<op> modifier "<name>" must be one of [...], got "<value>"".
std::optional<Failure> require_modifiers(const decode::DecodedPtx& ptx, std::span<const ModifierRule> rules);
// `kind` is "vura.ptx.tcgen05_alloc" or "vura.ptx.tcgen05_dealloc" for the
// plain and the exclusive form alike. A column count that simplifies to a
// negative literal is refused here.
Result<AllocationParts> allocation_parts(const analyze::Ctx& ctx, const decode::DecodedPtx& ptx,
                                         std::string_view kind);
Result<std::string> wait_action(const decode::DecodedPtx& ptx);
Result<std::string> fence_marker(const decode::DecodedPtx& ptx);
EngineCall engine_call(std::string_view op, const TcgenControl& control);

Done emit_tcgen_control(Emitter& e, const decode::DecodedPtx& ptx, const TcgenControl& control, uint64_t site);
// A "uint32" pointer is a raw shared-memory address; any other goes
// through the ordinary pointer lowering.
Result<RustValue> tcgen_shared_pointer(Emitter& e, const tvm::ir::Expr& pointer, std::string_view label);

}  // namespace frontend::emit::tcgen05

#endif  // TALVEX_FRONTEND_EMIT_TCGEN05_TCGEN_CONTROL_H_
