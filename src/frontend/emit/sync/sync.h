// The synchronisation emitters: barriers, barrier reductions, cluster
// barriers, fences, mbarriers, register-count control, grid-dependency
// control and cluster launch control, plus the CUDA-level and legacy
// synchronisation calls. Every call is checked and decoded into one
// `SyncParts` record before its first line is written; the writers then
// spell engine calls of the "v2" ABI.
#ifndef TALVEX_FRONTEND_EMIT_SYNC_SYNC_H_
#define TALVEX_FRONTEND_EMIT_SYNC_SYNC_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "frontend/analyze/kernel/ctx.h"
#include "frontend/decode/ptx.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/handlers.h"

namespace frontend::emit::sync {

using decode::DecodedPtx;

// ---- Decoded records ----------------------------------------------------------
struct NamedBarrier {
  std::string instruction;  // "warp", "bar_sync", "barrier_sync" or "bar_arrive"
  tvm::ir::Expr barrier;    // the member mask for "warp"
  std::optional<tvm::ir::Expr> thread_count;
};
struct BarReduce {
  std::string marker;
  tvm::ir::Expr destination, barrier, predicate;
  std::optional<tvm::ir::Expr> thread_count;
};
struct ClusterBarrier {
  bool arrive = false;  // else wait
  std::string semantic;
  bool aligned = false;
};
struct Fence {
  std::string semantic, scope;
};
struct ProxyFence {
  std::string space;
};
struct MbarrierInitFence {};
struct MbarrierInit {
  tvm::ir::Expr address, count;
  std::optional<tvm::ir::Expr> predicate;
};
struct MbarrierInval {
  tvm::ir::Expr address;
};
struct MbarrierCheckLayout {
  tvm::ir::Expr matches, address;
  int layout = 0;
};
struct MbarrierPendingCount {
  tvm::ir::Expr count, state;
};
struct MbarrierStatement {
  // No count, an implicit count of one, or the count operand.
  struct Implicit {};
  std::variant<std::monostate, Implicit, tvm::ir::Expr> count;
  std::string function, variant, space;
  tvm::ir::Expr address;
  std::optional<tvm::ir::Expr> predicate, state;
};
struct MbarrierQuery {
  std::string semantic;
  tvm::ir::Expr wait_complete, address, phase;
  bool try_wait = false, state_form = false;
};
struct Setmaxnreg {
  bool increase = false;
  int64_t register_count = 0;
};
struct GridDependency {
  bool wait = false;
};
struct ClcTryCancel {
  tvm::ir::Expr response, mbarrier;
  std::string space;
};

using SyncParts = std::variant<NamedBarrier, BarReduce, ClusterBarrier, Fence, ProxyFence, MbarrierInitFence,
                               MbarrierInit, MbarrierInval, MbarrierCheckLayout, MbarrierPendingCount,
                               MbarrierStatement, MbarrierQuery, Setmaxnreg, GridDependency, ClcTryCancel>;

// ---- Registry handlers ----------------------------------------------------------
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call);
schema::HandlerResult emit_legacy(Emitter& e, const decode::Decoded& call);

// The decoded record of one PTX synchronisation call, before a line is
// written (with the register-count range check of setmaxnreg).
Result<SyncParts> decode_ptx_sync(const analyze::Ctx& ctx, const DecodedPtx& ptx);
Done emit_ptx_sync(Emitter& e, const DecodedPtx& ptx, const SyncParts& parts, uint64_t site);

// ---- Shared checkers and call writers ---------------------------------------------
// "handle" for a pointer type, the dtype of a primitive type, else "".
std::string sync_dtype(const tvm_ffi::ObjectRef& expr);
decode::Check require_dtype(const tvm_ffi::ObjectRef& expr, const std::vector<std::string>& allowed,
                            std::string_view label);
using ModifierSpec = std::vector<std::pair<std::string_view, std::vector<std::string_view>>>;
decode::Check require_decoded_modifiers(const DecodedPtx& ptx, const ModifierSpec& spec);

// A fallible warp-level engine call of `operation` at `site`; the default
// context unless one is given.
std::string warp_sync_call(std::string_view operation, uint64_t site, const std::vector<std::string>& operands,
                           std::optional<std::string_view> type_argument, std::optional<std::string_view> context,
                           bool awaited);
std::string plain_sync_call(std::string_view operation, uint64_t site, const std::vector<std::string>& operands);
std::string awaited_sync_call(std::string_view operation, uint64_t site, const std::vector<std::string>& operands);
void emit_sync_stateful(Emitter& e, std::string_view operation, uint64_t site, std::string_view operand,
                        std::string_view type_argument, std::optional<std::string_view> context = std::nullopt);
// `body` inside "if !ctx.active_mask().is_empty() {" ... "}"; the block is
// closed whatever the outcome.
Done guarded_block(Emitter& e, const std::function<Done()>& body);
// A barrier of all active lanes of the CTA ("cta") or of the warpgroup.
Done emit_scope_barrier(Emitter& e, std::string_view scope, uint64_t site);
Result<std::string> v2_register_operand(Emitter& e, const tvm::ir::Expr& expr, std::string_view rust_type,
                                        std::string_view label);
std::string shared_address(std::string_view pointer);
std::string sync_variant(std::string_view marker);

// ---- mbarrier names and markers -----------------------------------------------------
struct ReportForm {
  bool try_wait, state_form;
};
std::optional<ReportForm> report_query(std::string_view name);
bool is_mbarrier_query_call(std::string_view name);
bool is_drop_call(std::string_view name);
bool is_mbarrier_statement_call(std::string_view name);
bool is_no_complete_call(std::string_view name);
std::optional<std::string_view> multicast_base(std::string_view name);
std::string mbarrier_init_variant(const DecodedPtx& ptx);
std::string mbarrier_query_marker(const DecodedPtx& ptx, std::string_view semantic, bool try_wait,
                                  bool state_form);

// ---- Barrier and fence markers -------------------------------------------------------
std::string cluster_arrive_variant(std::string_view semantic, bool aligned);
std::string cluster_wait_variant(bool aligned);
std::string fence_variant(std::string_view semantic, std::string_view scope);
std::string proxy_async_variant(std::string_view space);

// ---- Register count --------------------------------------------------------------------
// The register count a kernel's warpgroups start from when the kernel uses
// setmaxnreg; none otherwise.
Result<std::optional<int64_t>> calling_initial_count(const State& state, int64_t warps_per_cta,
                                                     int64_t min_blocks_per_sm);

}  // namespace frontend::emit::sync

#endif  // TALVEX_FRONTEND_EMIT_SYNC_SYNC_H_
