// tcgen05 control instructions: payload checks and the engine calls.
#include "frontend/emit/tcgen05/tcgen_control.h"

#include <algorithm>
#include <utility>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/memory_ops.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/quote.h"
#include "frontend/tables.h"

namespace frontend::emit::tcgen05 {
namespace {

using decode::DecodedPtx;
namespace ms = memory_support;

constexpr std::string_view kAlloc = "vura.ptx.tcgen05_alloc";
constexpr std::string_view kDealloc = "vura.ptx.tcgen05_dealloc";

// Every operation of the handler, in the order its refusal lists them.
constexpr std::string_view kControlOperations[] = {
    "vura.ptx.tcgen05_alloc",
    "vura.ptx.tcgen05_alloc_exclusive",
    "vura.ptx.tcgen05_commit",
    "vura.ptx.tcgen05_commit_multicast",
    "vura.ptx.tcgen05_commit_multicast_width",
    "vura.ptx.tcgen05_commit_sync_restrict",
    "vura.ptx.tcgen05_commit_sync_restrict_multicast",
    "vura.ptx.tcgen05_dealloc",
    "vura.ptx.tcgen05_dealloc_exclusive",
    "vura.ptx.tcgen05_fence",
    "vura.ptx.tcgen05_relinquish_alloc_permit",
    "vura.ptx.tcgen05_wait",
};

const std::vector<ModifierRule> kCommitRules = {
    {"action", {"commit"}},
    {"completion", {"mbarrier::arrive::one"}},
    {"space", {"", "shared::cluster"}},
    {"type", {"b64"}},
};

struct CommitForm {
  std::string_view op;
  std::vector<std::string_view> multicast;  // empty: no rule
  bool sync_restrict;
  std::string_view mask_operand;  // empty: none
};
const CommitForm kCommitForms[] = {
    {"vura.ptx.tcgen05_commit", {}, false, ""},
    {"vura.ptx.tcgen05_commit_multicast", {"multicast::cluster"}, false, "mask"},
    {"vura.ptx.tcgen05_commit_multicast_width", {"multicast::cluster::16b", "multicast::cluster::32b"}, false, "cta_mask"},
    {"vura.ptx.tcgen05_commit_sync_restrict", {}, true, ""},
    {"vura.ptx.tcgen05_commit_sync_restrict_multicast",
     {"multicast::cluster", "multicast::cluster::16b", "multicast::cluster::32b"}, true, "cta_mask"},
};

const std::vector<ModifierRule> kAllocRules = {
    {"action", {"alloc"}}, {"sync", {"sync"}}, {"aligned", {"aligned"}}, {"space", {"", "shared::cta"}}, {"type", {"b32"}},
};
const std::vector<ModifierRule> kDeallocRules = {
    {"action", {"dealloc"}}, {"sync", {"sync"}}, {"aligned", {"aligned"}}, {"type", {"b32"}},
};
const std::vector<ModifierRule> kRelinquishRules = {
    {"action", {"relinquish_alloc_permit"}}, {"sync", {"sync"}}, {"aligned", {"aligned"}},
};
const std::vector<ModifierRule> kWaitRules = {{"sync", {"sync"}}, {"aligned", {"aligned"}}};

struct FenceAction {
  std::string_view action;
  std::string_view marker;
};
constexpr FenceAction kFenceActions[] = {
    {"fence::before_thread_sync", "FenceBeforeThreadSync"},
    {"fence::after_thread_sync", "FenceAfterThreadSync"},
};

bool is_exclusive(std::string_view op) { return op.ends_with("_exclusive"); }

std::optional<Failure> control_result_check(const DecodedPtx& ptx) {
  if (ptx.result_type.empty()) return std::nullopt;
  return Failure::unsupported(ptx.op_name + " must return void, got result type " + ptx.result_type);
}

// The literal `expr` simplifies to; none for a run-time value. A negative
// literal is refused as "<subject> must be nonnegative".
Result<std::optional<int64_t>> nonnegative_literal(const analyze::Ctx& ctx, const tvm::ir::Expr& expr,
                                                   const std::string& subject) {
  Result<tvm::ir::PrimExpr> prim = analyze::prim(expr);
  if (!prim.ok()) return std::move(prim).failure();
  Result<tvm::ir::PrimExpr> simplified = analyze::catch_host([&] { return ctx.analyzer.simplify(prim.value()); });
  if (!simplified.ok()) return std::move(simplified).failure();
  std::optional<int64_t> literal = analyze::int_imm(simplified.value());
  if (literal && *literal < 0) return Failure::unsupported(subject + " must be nonnegative");
  return literal;
}

Result<TcgenControl> commit_parts(const analyze::Ctx& ctx, const DecodedPtx& ptx, const CommitForm& form) {
  std::vector<ModifierRule> rules = kCommitRules;
  if (!form.multicast.empty()) rules.push_back({"multicast", form.multicast});
  if (form.sync_restrict) rules.push_back({"sync_restrict", {"sync_restrict::shared::read::mma::a"}});
  if (std::optional<Failure> bad = require_modifiers(ptx, rules)) return *std::move(bad);
  Result<tvm::ir::Expr> mbar = ptx.scalar_operand("mbar");
  if (!mbar.ok()) return std::move(mbar).failure();
  std::optional<tvm::ir::Expr> mask;
  if (!form.mask_operand.empty()) {
    Result<tvm::ir::Expr> operand = ptx.scalar_operand(form.mask_operand);
    if (!operand.ok()) return std::move(operand).failure();
    Result<std::optional<int64_t>> checked = nonnegative_literal(ctx, operand.value(), ptx.op_name + " mask");
    if (!checked.ok()) return std::move(checked).failure();
    mask = std::move(operand).value();
  }
  Result<int64_t> group = ptx.cta_group(false, 0);
  if (!group.ok()) return std::move(group).failure();
  return TcgenControl(Commit{std::move(mbar).value(), std::move(mask), group.value(), form.sync_restrict});
}

Result<TcgenControl> control_parts(const analyze::Ctx& ctx, const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  if (op == "vura.ptx.tcgen05_wait") {
    Result<std::string> action = wait_action(ptx);
    if (!action.ok()) return std::move(action).failure();
    return TcgenControl(Wait{std::move(action).value()});
  }
  if (op == "vura.ptx.tcgen05_fence") {
    Result<std::string> marker = fence_marker(ptx);
    if (!marker.ok()) return std::move(marker).failure();
    return TcgenControl(Fence{std::move(marker).value()});
  }
  if (op == kAlloc || op == "vura.ptx.tcgen05_alloc_exclusive") {
    Result<AllocationParts> parts = allocation_parts(ctx, ptx, kAlloc);
    if (!parts.ok()) return std::move(parts).failure();
    return TcgenControl(Alloc{std::move(parts).value()});
  }
  if (op == kDealloc || op == "vura.ptx.tcgen05_dealloc_exclusive") {
    Result<AllocationParts> parts = allocation_parts(ctx, ptx, kDealloc);
    if (!parts.ok()) return std::move(parts).failure();
    return TcgenControl(Dealloc{std::move(parts).value()});
  }
  if (op == "vura.ptx.tcgen05_relinquish_alloc_permit") {
    if (std::optional<Failure> bad = require_modifiers(ptx, kRelinquishRules)) return *std::move(bad);
    Result<int64_t> group = ptx.cta_group(false, 0);
    if (!group.ok()) return std::move(group).failure();
    return TcgenControl(Relinquish{group.value()});
  }
  for (const CommitForm& form : kCommitForms) {
    if (form.op == op) return commit_parts(ctx, ptx, form);
  }
  std::string names;
  for (std::string_view name : kControlOperations) names += (names.empty() ? "" : ", ") + std::string(name);
  return Failure::host("ValueError", "TCGEN control lowering expects DecodedPtxCall(" + names + "), got " + op);
}

// The column count as the engine's usize: a literal as is, a run-time
// value converted at run time, so that a negative count is an engine
// error rather than a huge allocation.
Result<std::string> column_count(Emitter& e, const tvm::ir::Expr& ncols, std::string_view label) {
  Result<std::optional<int64_t>> literal = nonnegative_literal(e.ctx, ncols, std::string(label));
  if (!literal.ok()) return std::move(literal).failure();
  if (literal.value()) return std::to_string(*literal.value()) + "_usize";
  Result<RustValue> count = e.uniform_i64(ncols, label);
  if (!count.ok()) return std::move(count).failure();
  return "usize::try_from(" + count.value().code + ").map_err(|_| EngineError::message(" +
         tables::json_string(std::string(label) + " must be nonnegative") + "))?";
}

// "v2_address::<v2::Shared>((<pointer>).clone())" of a shared operand.
Result<std::string> shared_address_operand(Emitter& e, const tvm::ir::Expr& operand, const std::string& source_label,
                                           std::string_view pointer_label) {
  Result<ms::SharedPointerSource> source =
      ms::shared_pointer_source(operand, source_label, ms::default_shared_source_rules());
  if (!source.ok()) return std::move(source).failure();
  Result<RustValue> pointer = tcgen_shared_pointer(e, source.value().pointer, pointer_label);
  if (!pointer.ok()) return std::move(pointer).failure();
  return abi::address("v2::Shared", abi::cloned(pointer.value().code), std::nullopt);
}

Result<abi::Texts> control_operands(Emitter& e, const DecodedPtx& ptx, const TcgenControl& control) {
  if (const Alloc* alloc = std::get_if<Alloc>(&control)) {
    Result<std::string> count = column_count(e, alloc->ncols, "tcgen05.alloc ncols");
    if (!count.ok()) return std::move(count).failure();
    Result<std::string> address =
        shared_address_operand(e, alloc->address, std::string(kAlloc) + ".dst", "tcgen05.alloc destination");
    if (!address.ok()) return std::move(address).failure();
    return abi::Texts{"(" + address.value() + ", " + count.value() + ", " + std::to_string(alloc->cta_group) +
                      "_usize)"};
  }
  if (const Dealloc* dealloc = std::get_if<Dealloc>(&control)) {
    Result<std::string> count = column_count(e, dealloc->ncols, "tcgen05.dealloc ncols");
    if (!count.ok()) return std::move(count).failure();
    Result<RustValue> address = e.uniform_i64(dealloc->address, "tcgen05.dealloc address");
    if (!address.ok()) return std::move(address).failure();
    return abi::Texts{"(" +
                      abi::splat("u32::try_from(" + address.value().code +
                                 ").map_err(|_| EngineError::message(\"tcgen05.dealloc address is outside uint32\"))?") +
                      ", " + count.value() + ", " + std::to_string(dealloc->cta_group) + "_usize)"};
  }
  if (const Commit* commit = std::get_if<Commit>(&control)) {
    Result<std::string> address = shared_address_operand(e, commit->mbar, ptx.op_name + ".mbar", "tcgen05.commit barrier");
    if (!address.ok()) return std::move(address).failure();
    std::string operand = "(" + address.value() + ", ";
    if (commit->mask) {
      Result<RustValue> mask = e.emit_expr(*commit->mask);
      if (!mask.ok()) return std::move(mask).failure();
      Result<RustValue> wide = e.as_i64(std::move(mask).value());
      if (!wide.ok()) return std::move(wide).failure();
      operand += abi::register_value(e.as_warp_value(std::move(wide).value()).code) + ", ";
    }
    return abi::Texts{operand + std::to_string(commit->cta_group) + "_u32)"};
  }
  if (const Relinquish* relinquish = std::get_if<Relinquish>(&control)) {
    return abi::Texts{std::to_string(relinquish->cta_group) + "_usize"};
  }
  if (std::holds_alternative<Wait>(control)) return abi::Texts{};
  return abi::Texts{"()"};
}

// Commit and fence only order work; the others wait for the engine.
bool suspends(const TcgenControl& control) {
  return !std::holds_alternative<Commit>(control) && !std::holds_alternative<Fence>(control);
}

}  // namespace

std::optional<Failure> require_modifiers(const DecodedPtx& ptx, std::span<const ModifierRule> rules) {
  for (const ModifierRule& rule : rules) {
    Result<std::string> value = ptx.modifier(rule.name);
    if (!value.ok()) return std::move(value).failure();
    if (std::find(rule.allowed.begin(), rule.allowed.end(), value.value()) != rule.allowed.end()) continue;
    return Failure::unsupported(ptx.op_name + " modifier " + frontend::quoted(rule.name) + " must be one of " +
                                frontend::quoted_list(std::vector<std::string>(rule.allowed.begin(), rule.allowed.end())) +
                                ", got " + frontend::quoted(value.value()));
  }
  return std::nullopt;
}

Result<AllocationParts> allocation_parts(const analyze::Ctx& ctx, const DecodedPtx& ptx, std::string_view kind) {
  if (std::optional<Failure> bad = control_result_check(ptx)) return *std::move(bad);
  if (is_exclusive(ptx.op_name)) {
    const ModifierRule exclusive[] = {{"exclusive", {"exclusive"}}};
    if (std::optional<Failure> bad = require_modifiers(ptx, exclusive)) return *std::move(bad);
  }
  const bool alloc = kind == kAlloc;
  if (std::optional<Failure> bad = require_modifiers(ptx, alloc ? kAllocRules : kDeallocRules)) return *std::move(bad);
  Result<tvm::ir::Expr> address = ptx.scalar_operand(alloc ? "dst" : "taddr");
  if (!address.ok()) return std::move(address).failure();
  Result<tvm::ir::Expr> ncols = ptx.scalar_operand("ncols");
  if (!ncols.ok()) return std::move(ncols).failure();
  Result<std::optional<int64_t>> checked = nonnegative_literal(ctx, ncols.value(), ptx.op_name + " ncols");
  if (!checked.ok()) return std::move(checked).failure();
  Result<int64_t> group = ptx.cta_group(false, 0);
  if (!group.ok()) return std::move(group).failure();
  return AllocationParts{std::move(address).value(), std::move(ncols).value(), group.value()};
}

Result<std::string> wait_action(const DecodedPtx& ptx) {
  if (std::optional<Failure> bad = control_result_check(ptx)) return *std::move(bad);
  if (std::optional<Failure> bad = require_modifiers(ptx, kWaitRules)) return *std::move(bad);
  Result<std::string> action = ptx.modifier("action");
  if (!action.ok()) return action;
  if (action.value() != "wait::ld" && action.value() != "wait::st") {
    return Failure::unsupported("vura.ptx.tcgen05_wait has unsupported action " + action.value());
  }
  return action;
}

Result<std::string> fence_marker(const DecodedPtx& ptx) {
  if (std::optional<Failure> bad = control_result_check(ptx)) return *std::move(bad);
  Result<std::string> action = ptx.modifier("action");
  if (!action.ok()) return action;
  for (const FenceAction& row : kFenceActions) {
    if (row.action == action.value()) return std::string(row.marker);
  }
  return Failure::unsupported("vura.ptx.tcgen05_fence has unsupported action " + action.value());
}

EngineCall engine_call(std::string_view op, const TcgenControl& control) {
  const std::string variant = "v2::tcgen05::variant::";
  const std::string exclusive = is_exclusive(op) ? "<true>" : "";
  if (std::holds_alternative<Alloc>(control)) return {"tcgen05::alloc", variant + "Alloc" + exclusive};
  if (std::holds_alternative<Dealloc>(control)) return {"tcgen05::dealloc", variant + "Dealloc" + exclusive};
  if (const Commit* commit = std::get_if<Commit>(&control)) {
    return {"tcgen05::commit", variant + (commit->shared_a_reads ? "CommitSharedA" : "Commit") +
                                   (commit->mask ? "Multicast" : "")};
  }
  if (std::holds_alternative<Relinquish>(control)) return {"tcgen05::relinquish_alloc_permit", variant + "Relinquish"};
  if (const Wait* wait = std::get_if<Wait>(&control)) {
    return {"tcgen05::wait_" + wait->action.substr(std::string_view("wait::").size()), std::nullopt};
  }
  return {"tcgen05::fence", variant + std::get<Fence>(control).marker};
}

Done emit_tcgen_control(Emitter& e, const DecodedPtx& ptx, const TcgenControl& control, uint64_t site) {
  Result<ms::PredicatedRegion> region = ms::open_shadow_predicated_region(
      e, ptx.predicate, "tcgen_control", "TCGEN control predicate must lower to bool or integer");
  if (!region.ok()) return std::move(region).failure();
  Result<abi::Texts> operands = control_operands(e, ptx, control);
  if (!operands.ok()) return std::move(operands).failure();
  const EngineCall call = engine_call(ptx.op_name, control);
  const std::optional<std::string_view> variant =
      call.variant ? std::optional<std::string_view>(*call.variant) : std::nullopt;
  const bool suspending = suspends(control);
  const std::string line =
      abi::warp_call(call.operation, abi::site(site), operands.value(), variant, std::nullopt, suspending, true) + ";";
  if (suspending) {
    e.emit_suspend_line(line);
  } else {
    e.emit_line(line);
  }
  ms::close_predicated_region(e, std::move(region).value());
  return done();
}

Result<RustValue> tcgen_shared_pointer(Emitter& e, const tvm::ir::Expr& pointer, std::string_view label) {
  Result<std::string> dtype = analyze::dtype_of(pointer);
  if (!dtype.ok()) return std::move(dtype).failure();
  if (dtype.value() == "uint32") return emit_raw_shared_pointer(e, pointer, std::nullopt, "ctx.active_mask()");
  return e.pointer(pointer, label);
}

schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  if (!call.ptx) return Failure::not_covered(call.op_name + " has no PTX table payload");
  const DecodedPtx& ptx = *call.ptx;
  if (std::optional<Failure> bad = control_result_check(ptx)) return *std::move(bad);
  Result<TcgenControl> control = control_parts(e.ctx, ptx);
  if (!control.ok()) return std::move(control).failure();
  Result<int64_t> site = memory_ops::call_site(e, call);
  if (!site.ok()) return std::move(site).failure();
  Done written = emit_tcgen_control(e, ptx, control.value(), static_cast<uint64_t>(site.value()));
  if (!written.ok()) return std::move(written).failure();
  return std::optional<RustValue>();
}

}  // namespace frontend::emit::tcgen05
