// The registry handlers of the synchronisation family: `emit` for the PTX
// rows (decode the whole call, then write it) and `emit_legacy` for the
// CUDA-level and legacy rows, with the checkers and call writers that every
// synchronisation writer shares, and the kernel's initial register count.
#include "frontend/emit/sync/sync.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "frontend/analyze/base/util.h"
#include "frontend/decode/decoded.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/dtypes.h"
#include "frontend/quote.h"
#include "support/checked_int.h"

namespace frontend::emit::sync {
namespace {

using Expr = tvm::ir::Expr;

// The kind, not the op name, drives everything after the table lookup: it selects the dtype checks
// in check_legacy_operands and the writer in emit_raw_sync. Two names may share a kind, as both
// mbarrier waits do.
enum class LegacyKind { kMbarrierWait, kWarpSync, kWarpgroupSync, kCtaSync, kStorageSync, kClusterSync, kGridSync,
                        kThreadFence, kNanoSleep, kPrintf };

struct LegacyRow {
  std::string_view op;
  LegacyKind kind;
  int arguments;  // -1: any number
};
// The array size is spelled out, so adding a row means raising it. A size larger than the number
// of rows would leave value-initialised rows with an empty name and the first kind.
constexpr std::array<LegacyRow, 11> kLegacyRows = {{
    {"vura.cuda.mbarrier_wait", LegacyKind::kMbarrierWait, 2},
    {"vura.cuda.mbarrier_wait_acquire_cluster", LegacyKind::kMbarrierWait, 2},
    {"vura.cuda.warp_sync", LegacyKind::kWarpSync, 0},
    {"vura.cuda.warpgroup_sync", LegacyKind::kWarpgroupSync, 1},
    {"vura.cuda.cta_sync", LegacyKind::kCtaSync, 0},
    {"vura.tvm_storage_sync", LegacyKind::kStorageSync, 3},
    {"vura.cuda.cluster_sync", LegacyKind::kClusterSync, 0},
    {"vura.cuda.grid_sync", LegacyKind::kGridSync, 0},
    {"vura.cuda.thread_fence", LegacyKind::kThreadFence, 0},
    {"vura.cuda.nano_sleep", LegacyKind::kNanoSleep, 1},
    {"vura.cuda.printf", LegacyKind::kPrintf, -1},
}};

// Matched as exact text against what sync_dtype returns. A pointer argument passes as "handle",
// while an argument without a usable dtype yields an empty string and is rejected.
constexpr std::array<std::string_view, 12> kPrintfDtypes = {"bool",   "int8",   "int16",   "int32",   "int64",   "uint8",
                                                            "uint16", "uint32", "uint64", "float32", "float64", "handle"};

// A site already recorded on the call wins; the emitter is asked for a static id only when there
// is none, and only that lookup can fail.
Result<uint64_t> site_of(const Emitter& e, const decode::Decoded& call) {
  if (call.site) return static_cast<uint64_t>(*call.site);
  Result<int64_t> id = e.static_op_id(call.expr);
  if (!id.ok()) return std::move(id).failure();
  return static_cast<uint64_t>(id.value());
}

// Runs before any line is written, and establishes the argument counts that the writers rely on
// when they index call.args.
Done check_legacy_operands(const decode::Decoded& call, const LegacyRow& row) {
  const std::string& op = call.op_name;
  if (row.kind == LegacyKind::kPrintf) {
    if (call.args.empty() || !analyze::is_object_of(call.args[0], tvm::ir::Kind::StringImm)) {
      return Failure::unsupported(op + " requires a static format string");
    }
    // All rejected dtypes are gathered before failing, so one message names each of them in
    // argument order, repeats included. Index 0 is skipped because it is the format string.
    std::vector<std::string> rejected;
    for (size_t i = 1; i < call.args.size(); ++i) {
      std::string dtype = sync_dtype(call.args[i]);
      if (std::ranges::find(kPrintfDtypes, dtype) == kPrintfDtypes.end()) rejected.push_back(std::move(dtype));
    }
    if (!rejected.empty()) return Failure::unsupported(op + " unsupported argument dtypes " + quoted_list(rejected));
    return done();
  }
  // The -1 row never gets here, since printf has returned above, so the count can be compared for
  // equality.
  if (static_cast<int>(call.args.size()) != row.arguments) {
    return Failure::unsupported(op + " expects " + std::to_string(row.arguments) + " arguments, got " +
                                std::to_string(call.args.size()));
  }
  decode::Check bad;
  switch (row.kind) {
    case LegacyKind::kMbarrierWait:
      // Both forms of barrier are admitted here, a pointer or a raw uint32 address;
      // write_mbarrier_wait later picks its pointer lowering by the same distinction.
      bad = require_dtype(call.args[0], {"handle", "uint32"}, op + ".barrier");
      if (!bad) bad = require_dtype(call.args[1], dtypes::integer_dtypes(), op + ".phase");
      break;
    case LegacyKind::kWarpgroupSync:
      bad = require_dtype(call.args[0], dtypes::integer_dtypes(), op + ".barrier_id");
      break;
    case LegacyKind::kNanoSleep:
      bad = require_dtype(call.args[0], dtypes::integer_dtypes(), op + ".duration");
      break;
    // The remaining kinds have no dtype rule. Storage sync still needs its three arguments to be
    // present, although its writer uses none of them.
    default:
      break;
  }
  if (bad) return *std::move(bad);
  return done();
}

// The operands are lowered inside the guard too, so the lines they produce stand in the same block
// as the wait and do not run when no lane is active.
Done write_mbarrier_wait(Emitter& e, const decode::Decoded& call, uint64_t site) {
  return guarded_block(e, [&]() -> Done {
    Result<std::string> dtype = analyze::dtype_of(call.args[0]);
    if (!dtype.ok()) return std::move(dtype).failure();
    // A uint32 barrier is an address held as a plain integer and needs the raw pointer route,
    // which takes the active mask; a handle goes through the ordinary shared pointer lowering.
    Result<RustValue> pointer = dtype.value() == "uint32"
                                    ? emit_raw_shared_pointer(e, call.args[0], std::nullopt, "ctx.active_mask()")
                                    : memory_support::shared_pointer(e, call.args[0], "mbarrier.try_wait pointer");
    if (!pointer.ok()) return std::move(pointer).failure();
    Result<RustValue> phase = e.emit_expr(call.args[1]);
    if (!phase.ok()) return std::move(phase).failure();
    // The phase may have any integer dtype, so it is widened to i64 first and the runtime call
    // sees one operand type.
    Result<RustValue> wide = e.as_i64(std::move(phase).value());
    if (!wide.ok()) return std::move(wide).failure();
    // Address and phase travel as one Rust tuple, which is why the call below gets a single
    // operand rather than two.
    const std::string operand = "(" + shared_address(pointer.value().code) + ", " +
                                abi::register_value(e.as_warp_value(std::move(wide).value()).code) + ")";
    // warp_sync_call ends without a semicolon, so it is added here; awaited_sync_call, used by the
    // simpler kinds, adds its own.
    e.emit_suspend_line(warp_sync_call("sync::mbarrier_wait_until", site, {operand},
                                       "v2::sync::variant::WaitUntilParity", std::nullopt, true) +
                        ";");
    return done();
  });
}

// Writes no printing call. The arguments are evaluated in order, so that their lowering is kept,
// and the call itself is left as a u64 binding that holds its site, such as 7_u64 for site 7.
Done write_printf(Emitter& e, const decode::Decoded& call, uint64_t site) {
  for (const Expr& argument : call.args) {
    if (analyze::is_object_of(argument, tvm::ir::Kind::StringImm)) continue;
    Result<RustValue> value = e.emit_expr(argument);
    if (!value.ok()) return std::move(value).failure();
    const std::string name = e.control_name("ordering_arg");
    // Binding a reference evaluates the expression without moving a value out of a variable that
    // it may name.
    e.emit_line("let " + name + " = &(" + value.value().code + ");");
    e.emit_line("let _ = " + name + ";");
  }
  e.emit_line("let " + e.control_name("debug_printf") + ": u64 = " + std::to_string(site) + "_u64;");
  return done();
}

// Expects operands that check_legacy_operands has accepted, since arguments are indexed without a
// bounds check. The mbarrier, warpgroup, CTA and storage kinds are wrapped in guarded_block; the
// others are written without that wrapper.
Done emit_raw_sync(Emitter& e, const decode::Decoded& call, LegacyKind kind, uint64_t site) {
  switch (kind) {
    case LegacyKind::kMbarrierWait:
      return write_mbarrier_wait(e, call, site);
    case LegacyKind::kWarpSync:
      // The mask has all 32 bits set, one for each lane of a warp, and the same mask is given to
      // every lane.
      e.emit_suspend_line(awaited_sync_call("warp::bar_warp_sync", site, {abi::splat("u32::MAX")}));
      return done();
    case LegacyKind::kWarpgroupSync:
      return guarded_block(e, [&]() -> Done {
        Result<RustValue> id = e.uniform_i64(call.args[0], "warpgroup_sync barrier id");
        if (!id.ok()) return std::move(id).failure();
        // The second operand is the number of threads taking part: four warps per warpgroup give
        // "128_i64".
        e.emit_suspend_line(awaited_sync_call(
            "sync::bar_sync", site, {id.value().code, std::to_string(e.warps_per_warpgroup * 32) + "_i64"}));
        return done();
      });
    // A storage sync is lowered as a full CTA barrier whatever its arguments say.
    case LegacyKind::kCtaSync:
    case LegacyKind::kStorageSync:
      return emit_scope_barrier(e, "cta", site);
    case LegacyKind::kClusterSync:
      // A cluster sync is two calls at one site: an arrive that is not awaited, then a wait that
      // suspends. The arrive has to come first, as the wait would otherwise have no arrival of
      // this thread to complete.
      emit_sync_stateful(e, "sync::barrier_cluster_arrive", site, "()",
                         "v2::sync::variant::ClusterArrive<v2::sync::variant::DefaultRelease, true>");
      e.emit_suspend_line(warp_sync_call("sync::barrier_cluster_wait", site, {"()"},
                                         "v2::sync::variant::ClusterWait<true>", std::nullopt, true) +
                          ";");
      return done();
    case LegacyKind::kGridSync:
      e.emit_suspend_line(awaited_sync_call("collective::grid_sync", site, {}));
      return done();
    case LegacyKind::kThreadFence:
      // The fence is an ordinary line, not a suspension point; its scope and ordering are carried
      // by the type argument and the operand is just the unit value.
      emit_sync_stateful(e, "sync::fence", site, "()",
                         "v2::sync::variant::Fence<v2::sync::variant::Gpu, v2::sync::variant::Sc>");
      return done();
    case LegacyKind::kNanoSleep: {
      Result<std::string> duration = v2_register_operand(e, call.args[0], "u32", "nanosleep_duration");
      if (!duration.ok()) return std::move(duration).failure();
      e.emit_suspend_line(awaited_sync_call("control::nanosleep", site, {duration.value()}));
      return done();
    }
    case LegacyKind::kPrintf:
      return write_printf(e, call, site);
  }
  // Every enumerator returns from the switch, so this is reached only by a value outside the enum,
  // and then nothing is written.
  return done();
}

}  // namespace

// ---- Registry handlers ------------------------------------------------------------------

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  // This is reported as not covered rather than unsupported: the row lacks the data this handler
  // works from, which says nothing about the operation itself.
  if (!call.ptx) return Failure::not_covered(call.op_name + " has no PTX table payload");
  Result<SyncParts> parts = decode_ptx_sync(e.ctx, *call.ptx);
  if (!parts.ok()) return std::move(parts).failure();
  Result<uint64_t> site = site_of(e, call);
  if (!site.ok()) return std::move(site).failure();
  Done written = emit_ptx_sync(e, *call.ptx, parts.value(), site.value());
  if (!written.ok()) return std::move(written).failure();
  // An empty optional means success with no value for the caller to bind.
  return std::optional<RustValue>();
}

// A node that is not a call, or a name outside the table, is a host ValueError because the handler
// was given the wrong thing. A known operation that cannot be lowered is unsupported instead.
schema::HandlerResult emit_legacy(Emitter& e, const decode::Decoded& call) {
  if (!analyze::is_object_of(call.expr, tvm::ir::Kind::Call)) {
    return Failure::host("ValueError", "sync lowerer requires a VURa Call");
  }
  const LegacyRow* row = nullptr;
  // The scan does not stop at a match. The names in the table are distinct, so at most one row
  // fits; with a duplicate the later row would win.
  for (const LegacyRow& r : kLegacyRows) {
    if (r.op == call.op_name) row = &r;
  }
  if (row == nullptr) return Failure::host("ValueError", "sync lowerer received " + call.op_name);
  // sync_dtype gives an empty string when the type is absent or is neither a pointer nor a
  // primitive, and that is what counts as a void result here.
  if (!sync_dtype(call.expr).empty()) return Failure::unsupported(call.op_name + " must have a void result");
  Done checked = check_legacy_operands(call, *row);
  if (!checked.ok()) return std::move(checked).failure();
  Result<uint64_t> site = site_of(e, call);
  if (!site.ok()) return std::move(site).failure();
  Done written = emit_raw_sync(e, call, row->kind, site.value());
  if (!written.ok()) return std::move(written).failure();
  return std::optional<RustValue>();
}

// ---- Shared checkers and writers --------------------------------------------------------

std::string sync_dtype(const tvm_ffi::ObjectRef& expr) {
  std::optional<tvm::ir::Type> type = analyze::expr_type(expr);
  if (!type) return "";
  // Pointers are tested first and all read as "handle", whatever they point to.
  if (analyze::is_object_of(*type, tvm::ir::Kind::PointerType)) return "handle";
  if (std::optional<tvm_ffi::DataType> dtype = analyze::prim_dtype(*type)) return analyze::dtype_text(*dtype);
  return "";
}

// An empty result means the check passed. An expression without a dtype fails unless the list
// itself holds an empty string.
decode::Check require_dtype(const tvm_ffi::ObjectRef& expr, const std::vector<std::string>& allowed,
                            std::string_view label) {
  const std::string dtype = sync_dtype(expr);
  if (std::ranges::find(allowed, dtype) != allowed.end()) return std::nullopt;
  return Failure::unsupported(std::string(label) + " must have dtype in " + quoted_list(allowed) + ", got " +
                              frontend::quoted(dtype));
}

// Stops at the first slot that cannot be read or has a value outside its list. Only slots named in
// the spec are looked at, so other modifiers of the instruction go unreported.
decode::Check require_decoded_modifiers(const DecodedPtx& ptx, const ModifierSpec& spec) {
  for (const auto& [slot, allowed] : spec) {
    Result<std::string> value = ptx.modifier(slot);
    if (!value.ok()) return std::move(value).failure();
    if (std::ranges::find(allowed, value.value()) != allowed.end()) continue;
    return Failure::unsupported(ptx.op_name + " modifier " + frontend::quoted(slot) + " must be one of " +
                                quoted_list(std::vector<std::string>(allowed.begin(), allowed.end())) + ", got " +
                                frontend::quoted(value.value()));
  }
  return std::nullopt;
}

// The common route for synchronisation call text. The result is an expression without a semicolon,
// so callers that write a statement must end it themselves.
std::string warp_sync_call(std::string_view operation, uint64_t site, const std::vector<std::string>& operands,
                           std::optional<std::string_view> type_argument, std::optional<std::string_view> context,
                           bool awaited) {
  return abi::warp_call(operation, abi::site(static_cast<int64_t>(site)), operands, type_argument, context, awaited,
                        true);
}

std::string plain_sync_call(std::string_view operation, uint64_t site, const std::vector<std::string>& operands) {
  return warp_sync_call(operation, site, operands, std::nullopt, std::nullopt, false);
}

// Unlike plain_sync_call, this returns a complete statement, semicolon included; adding another at
// the call site would double it.
std::string awaited_sync_call(std::string_view operation, uint64_t site, const std::vector<std::string>& operands) {
  return warp_sync_call(operation, site, operands, std::nullopt, std::nullopt, true) + ";";
}

void emit_sync_stateful(Emitter& e, std::string_view operation, uint64_t site, std::string_view operand,
                        std::string_view type_argument, std::optional<std::string_view> context) {
  e.emit_line(warp_sync_call(operation, site, {std::string(operand)}, type_argument, context, false) + ";");
}

// The closing brace and the indent are restored even when the body fails, so the emitted block
// stays balanced and the failure is returned afterwards. Names bound by the body are local to the
// Rust block and cannot be used after it.
Done guarded_block(Emitter& e, const std::function<Done()>& body) {
  e.emit_line("if !ctx.active_mask().is_empty() {");
  ++e.indent;
  Done written = body();
  --e.indent;
  e.emit_line("}");
  return written;
}

// The operands are a barrier id and a thread count. For "cta" with 8 warps they are "0_i64" and
// "256_i64"; "warpgroup" uses the fixed id 8. An unknown scope is refused before the guard is
// opened, so no text is left behind.
Done emit_scope_barrier(Emitter& e, std::string_view scope, uint64_t site) {
  std::vector<std::string> operands;
  if (scope == "cta") {
    operands = {"0_i64", std::to_string(e.warps_per_cta * 32) + "_i64"};
  } else if (scope == "warpgroup") {
    operands = {"8_i64", std::to_string(e.warps_per_warpgroup * 32) + "_i64"};
  } else {
    return Failure::unsupported("unsupported source scope barrier " + frontend::quoted(scope));
  }
  return guarded_block(e, [&]() -> Done {
    e.emit_suspend_line(awaited_sync_call("sync::bar_sync", site, operands));
    return done();
  });
}

// Lowers the expression, coerces it to the wanted Rust type, turns it into a per-warp value and
// returns the register text. The order matters: coercion acts on the lowered value, before it is
// wrapped for the warp.
Result<std::string> v2_register_operand(Emitter& e, const tvm::ir::Expr& expr, std::string_view rust_type,
                                        std::string_view label) {
  Result<RustValue> value = e.emit_expr(expr);
  if (!value.ok()) return std::move(value).failure();
  Result<RustValue> coerced = e.coerce_value(std::move(value).value(), rust_type, label);
  if (!coerced.ok()) return std::move(coerced).failure();
  return abi::register_value(e.as_warp_value(std::move(coerced).value()).code);
}

// The address is built from a clone of the pointer, so the pointer expression itself is not
// consumed.
std::string shared_address(std::string_view pointer) {
  return abi::address("v2::Shared", abi::cloned(pointer), std::nullopt);
}

std::string sync_variant(std::string_view marker) { return "v2::sync::variant::" + std::string(marker); }

// ---- Register count ----------------------------------------------------------------------

Result<std::optional<int64_t>> calling_initial_count(const State& state, int64_t warps_per_cta,
                                                     int64_t min_blocks_per_sm) {
  // A kernel that never used the register state gets no count at all, and its launch bounds are
  // not examined.
  if (!state.used) return std::optional<int64_t>();
  if (min_blocks_per_sm < 1) return Failure::unsupported("min_blocks_per_sm must be positive");
  const Failure too_few =
      Failure::unsupported("launch bounds cannot provide the minimum 24 registers per thread required by setmaxnreg");
  // Launch facts come from the kernel's attributes: a product that does not
  // fit, or a kernel of no warps, leaves no register pool to share.
  if (warps_per_cta < 1) return too_few;
  int64_t available = 0;
  try {
    // A partly filled warpgroup counts as a whole one, so 5 warps make 2 warpgroups.
    const int64_t warpgroups = support::checked::ceil_div(warps_per_cta, 4);
    // The pool of 512 is divided among all warpgroups of all blocks. With 8 warps and 3 blocks
    // that is 512 / 6 = 85. Both factors are at least 1 here, so the divisor is never zero.
    available = 512 / support::checked::mul(min_blocks_per_sm, warpgroups);
  } catch (const support::checked::IntegerOverflow&) {
    return too_few;
  }
  // Tested before rounding, which is enough because 24 is itself a multiple of 8. A divisor of 21
  // gives 24 and passes; 22 gives 23 and is refused.
  if (available < 24) return too_few;
  // The share is rounded down to a multiple of 8, so 85 becomes 80, then capped by the recorded
  // bound or by 256 when there is none. One warpgroup in one block has 512 available and gets 256
  // without a bound.
  return std::optional<int64_t>(std::min(available / 8 * 8, state.register_bound.value_or(256)));
}

}  // namespace frontend::emit::sync
