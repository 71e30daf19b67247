// TMA calls of the PTX table: the checked record a handler decodes one call
// into (`RawTmaCall`), and the writer that turns that record into lines of
// the warp program. Bulk tensor copies, reductions, prefetches and cache
// hints name their tensor map through an expression that may select between
// several TensorMap parameters lane by lane, or through a raw descriptor
// pointer looked up in the module's tensor-map registry; override forms
// rebuild the map per lane from instruction-local fields.
#ifndef TALVEX_FRONTEND_EMIT_TMA_RAW_TMA_STATEMENT_H_
#define TALVEX_FRONTEND_EMIT_TMA_RAW_TMA_STATEMENT_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frontend/analyze/kernel/ctx.h"
#include "frontend/decode/ptx.h"
#include "frontend/emit/core/emitter.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/tma/raw_tma.h"
#include "tvm/ir/var.h"

namespace frontend::emit::raw_tma {

using decode::DecodedPtx;
using Expr = tvm::ir::Expr;

// ---- The decoded record -----------------------------------------------------
struct TensorOperands {
  std::string load_mode;
  std::vector<Expr> coordinates;
  Vars parameters;  // the TensorMap parameters the map operand can name; empty for a raw descriptor
  uint64_t rank = 0;
};
struct Load {
  TensorOperands operands;
  Expr destination, mbarrier;
  int64_t cta_group = 1;
  int64_t report_pattern = 0;
  bool multicast = false;
};
struct Store {
  TensorOperands operands;
  Expr source;
};
struct TensorHint {
  TensorOperands operands;
};
struct BulkHint {
  std::vector<Expr> extra_operands;
  Expr address, size;
};
struct AddressHint {
  Expr address;
};
struct TensorMapPrefetch {
  Vars parameters;
};
struct Replace {
  std::string field;
  std::optional<int64_t> index;
};
struct Fence {
  std::optional<Expr> source;
};
using RawTmaCall = std::variant<Load, Store, TensorHint, BulkHint, AddressHint, TensorMapPrefetch, Replace, Fence>;

inline constexpr std::string_view kActiveMask = "ctx.active_mask()";
inline constexpr std::string_view kRegistry = "buffers.tensor_map_registry";

// Unsupported: the op name followed by `detail`.
Failure op_failure(const DecodedPtx& ptx, const std::string& detail);
bool among(std::span<const std::string_view> list, std::string_view text);

// ---- Names --------------------------------------------------------------------
// The operation a TMA op name is a form of: its own name unless it is an
// override, im2col or report form.
std::string_view tma_base(std::string_view op);
// The base of the override forms only.
std::optional<std::string_view> override_base(std::string_view op);
bool is_im2col_hint_call(std::string_view op);
bool is_load_mode(std::string_view mode);
bool is_immediate_replace_field(std::string_view field);

// ---- Readers (raw_tma_call.cc) -------------------------------------------------
using Done = emit::Done;
Done validate(const DecodedPtx& ptx);
Result<uint64_t> rank(const DecodedPtx& ptx);
std::string load_mode(const DecodedPtx& ptx);
Result<std::vector<Expr>> present_operands(const DecodedPtx& ptx, std::string_view name);
Result<std::vector<Expr>> coordinates(const DecodedPtx& ptx);
Result<bool> cache_hint(const DecodedPtx& ptx);
Result<Expr> cache_hint_pointer_source(const DecodedPtx& ptx, std::string_view name);
std::optional<std::string> literal_operand(const DecodedPtx& ptx);
// The TensorMap parameters of the call's map operand; an empty list for a
// raw "handle" descriptor when `allow_raw`.
Result<Vars> tensor_map_transport(const analyze::Ctx& ctx, const DecodedPtx& ptx, std::span<const tvm::ir::Var> params,
                                  bool allow_raw);
// A bulk tensor load, store or reduction, or a tensor hint.
Result<RawTmaCall> ptx_tma_call(const analyze::Ctx& ctx, const DecodedPtx& ptx, std::span<const tvm::ir::Var> params);
// The shared-memory source rules of TMA operands.
memory_support::SharedSourceRules tma_shared_rules(std::optional<std::vector<std::string>> dtypes, bool allow_leader);

// ---- Frame and text builders (raw_tma_text.cc) ---------------------------------
// The predicated region every statement runs in; closed by `close_region`.
Result<memory_support::PredicatedRegion> open_region(Emitter& e, const DecodedPtx& ptx, std::string_view name);
void close_region(Emitter& e, memory_support::PredicatedRegion region);
// Runs `body` inside the region `name` of the call's predicate; the region
// is closed whatever the outcome.
using RegionBody = std::function<Done(const memory_support::PredicatedRegion& region)>;
Done in_region(Emitter& e, const DecodedPtx& ptx, std::string_view name, const RegionBody& body);
// "v2::<engine>[::<generic>](warp, <context>, <site>, <operand>)?"
std::string stateful(std::string_view engine, int64_t site, std::string_view operand,
                     std::optional<std::string_view> generic, std::optional<std::string_view> context);
void emit_raw_tma_stateful(Emitter& e, std::string_view engine, int64_t site, std::string_view operand,
                           std::optional<std::string_view> generic, std::optional<std::string_view> context);
// "let <prefix>_N = (<code>).clone();", giving the name.
std::string bind_pointer(Emitter& e, std::string_view prefix, std::string_view code);
Result<RustValue> raw_tma_shared_data_pointer(Emitter& e, const DecodedPtx& ptx, const Expr& pointer);
Result<std::string> raw_tma_lane_i64(Emitter& e, const Expr& expr);
Result<std::string> raw_tma_coordinate_code(Emitter& e, std::span<const Expr> coordinates);
std::string shared_address(const RustValue& pointer);
std::string global_address(std::string_view pointer_code);
Result<RustValue> raw_tma_global_pointer(Emitter& e, const Expr& address);
std::optional<std::string_view> reduction_marker(std::string_view redop);
// The "addr" operand of "vura.ptx.prefetch", else "tmap".
Result<Expr> tensor_map_expression(const DecodedPtx& ptx);
Done require_physical_pointer(const RustValue& value, std::string_view message);

// ---- TensorMap selection and regions (raw_tma_selection.cc) ---------------------
struct TensorMapOverride {
  std::string addresses;
  std::vector<std::string> tensor_size, lower_stride, coords, upper_stride;
};
// Writes one engine call, given the context text and the map text.
using IssueClosure = std::function<void(std::string_view context, std::string_view map)>;
struct Selection {
  std::string mask;
  Expr expr;
};
Result<std::vector<Selection>> raw_tma_descriptor_selections(Emitter& e, const Expr& expr, const std::string& mask);
Result<std::string> raw_tma_tensor_map(Emitter& e, const Expr& expr, std::span<const tvm::ir::Var> candidates,
                                       std::optional<uint64_t> rank, std::string_view mask, bool uniform,
                                       int64_t site);
Result<std::optional<TensorMapOverride>> raw_tma_snapshot_tensor_map_override(Emitter& e, const DecodedPtx& ptx);
// One selection's region; `nested` when the selection loop wrapped it.
Done raw_tma_tensor_map_region(Emitter& e, const Expr& map, std::span<const tvm::ir::Var> candidates, uint64_t rank,
                               std::string_view mask, const std::optional<std::string>& context, bool nested,
                               const std::optional<TensorMapOverride>& snapshot, int64_t site,
                               const IssueClosure& issue);
// The selection loop over a call's map operand, with or without taking the
// override snapshot itself.
Done issue_selections(Emitter& e, const DecodedPtx& ptx, std::span<const tvm::ir::Var> candidates, uint64_t rank,
                      const std::optional<std::string>& context, std::string_view mask,
                      const std::optional<TensorMapOverride>& snapshot, int64_t site, const IssueClosure& issue);
Done raw_tma_tensor_map_regions(Emitter& e, const DecodedPtx& ptx, std::span<const tvm::ir::Var> candidates,
                                uint64_t rank, const std::optional<std::string>& context, std::string_view mask,
                                int64_t site, const IssueClosure& issue);

// ---- The statement writer ---------------------------------------------------------
Done emit_raw_tma_statement(Emitter& e, const DecodedPtx& ptx, const RawTmaCall& call, int64_t site);
// The arms of hints (raw_tma_hints.cc) and of descriptor maintenance
// (raw_tma_maintenance.cc).
Done emit_tensor_hint(Emitter& e, const DecodedPtx& ptx, const TensorHint& hint, int64_t site);
Done emit_bulk_hint(Emitter& e, const DecodedPtx& ptx, const BulkHint& hint, int64_t site);
Done emit_address_hint(Emitter& e, const DecodedPtx& ptx, const AddressHint& hint, int64_t site);
Done emit_tensor_map_prefetch(Emitter& e, const DecodedPtx& ptx, const TensorMapPrefetch& prefetch, int64_t site);
Done emit_replace_statement(Emitter& e, const DecodedPtx& ptx, const Replace& replace, int64_t site);
Done emit_fence_statement(Emitter& e, const DecodedPtx& ptx, const Fence& fence, int64_t site);

}  // namespace frontend::emit::raw_tma

#endif  // TALVEX_FRONTEND_EMIT_TMA_RAW_TMA_STATEMENT_H_
