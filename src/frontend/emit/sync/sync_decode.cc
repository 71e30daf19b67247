// Decoding of the PTX synchronisation calls: each op name goes to its
// decoder (table at the top), which checks modifiers and operands and
// builds the `SyncParts` record the writer needs. Nothing is written here.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/dtypes.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/sync/sync.h"
#include "frontend/quote.h"

namespace frontend::emit::sync {
namespace {

using decode::Check;
using Expr = tvm::ir::Expr;
namespace ms = memory_support;

Failure unsupported(std::string message) { return Failure::unsupported(std::move(message)); }

bool is_tensor_load(const Expr& expr) { return analyze::is_object_of(expr, tvm::ir::Kind::TensorLoad); }

// The dtype test goes through sync_dtype, which gives "handle" for pointers and an empty string
// for other non-primitive types, so neither can match a name such as "uint32". Decoders use this
// check for operands the engine call writes to, where a plain value would have nowhere to receive
// the result.
bool tensor_load_of(const Expr& expr, std::string_view dtype) {
  return is_tensor_load(expr) && sync_dtype(expr) == dtype;
}

// Modifiers that must hold exactly one value: "<op> requires <slot>=<value>,
// got <quoted actual>".
Check require_fixed(const DecodedPtx& ptx, std::span<const std::pair<std::string_view, std::string_view>> fixed) {
  // Slots are checked in table order and the first problem ends the loop. A failed lookup is
  // forwarded unchanged, and only a slot that was read but holds another value gets the "requires"
  // message.
  for (const auto& [slot, want] : fixed) {
    Result<std::string> actual = ptx.modifier(slot);
    if (!actual.ok()) return std::move(actual).failure();
    if (actual.value() != want) {
      return unsupported(ptx.op_name + " requires " + std::string(slot) + "=" + std::string(want) + ", got " +
                         frontend::quoted(actual.value()));
    }
  }
  return std::nullopt;
}

// "<op> has unsupported <what> <quoted value>" unless `value` is allowed.
Check require_one_of(const DecodedPtx& ptx, const std::string& value, std::initializer_list<std::string_view> allowed,
                     std::string_view what) {
  // Values are compared whole and by exact spelling, so "shared" does not admit "shared::cta";
  // callers list both where both are valid.
  for (std::string_view a : allowed) {
    if (value == a) return std::nullopt;
  }
  return unsupported(ptx.op_name + " has unsupported " + std::string(what) + " " + frontend::quoted(value));
}

// Only presence is compared, not the values: "release" with an empty scope fails, while two empty
// strings or two filled ones pass. Callers check the values themselves where they restrict them.
Check both_or_neither(const DecodedPtx& ptx, const std::string& semantic, const std::string& scope) {
  if (semantic.empty() != scope.empty()) {
    return unsupported(ptx.op_name + " requires semantic and scope to be both present or both omitted");
  }
  return std::nullopt;
}

// Returns the pointer that shared_pointer_source found under the mbarrier address rules, not the
// operand as it was passed in. The label in messages is fixed to ".addr" whatever `operand` is, so
// a decoder with differently named operands, such as clc_try_cancel, makes the same call itself.
Result<Expr> mbarrier_address(const DecodedPtx& ptx, std::string_view operand) {
  Result<Expr> addr = ptx.scalar_operand(operand);
  if (!addr.ok()) return addr;
  Result<ms::SharedPointerSource> source =
      ms::shared_pointer_source(addr.value(), ptx.op_name + ".addr", ms::mbarrier_address_rules());
  if (!source.ok()) return std::move(source).failure();
  return std::move(source).value().pointer;
}

// An operand read and checked against `allowed` dtypes under op + "." + name.
Result<Expr> typed_operand(const DecodedPtx& ptx, std::string_view name, const std::vector<std::string>& allowed,
                           std::string_view label_suffix) {
  Result<Expr> operand = ptx.scalar_operand(name);
  if (!operand.ok()) return operand;
  // The label may differ from the lookup name: the operand stored as "a" is reported as
  // "barrier_id". Changing a suffix alters only the message, while changing `name` alters which
  // operand is read.
  if (Check bad = require_dtype(operand.value(), allowed, ptx.op_name + "." + std::string(label_suffix))) return *bad;
  return operand;
}

const std::vector<std::string>& integers() { return dtypes::integer_dtypes(); }

// ---- Barriers and fences ----------------------------------------------------------

Result<SyncParts> named_barrier(const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  // The warp form leaves early because it shares nothing with the CTA forms: its member mask
  // travels in the record's `barrier` field, it never has a thread count, and its modifiers are
  // "warp" and "sync" instead of a cta slot.
  if (op == "vura.ptx.bar_warp_sync") {
    if (Check bad = require_decoded_modifiers(ptx, {{"warp", {"warp"}}, {"action", {"sync"}}})) return *bad;
    Result<Expr> mask = typed_operand(ptx, "membermask", integers(), "membermask");
    if (!mask.ok()) return std::move(mask).failure();
    return SyncParts(NamedBarrier{"warp", std::move(mask).value(), std::nullopt});
  }
  if (Check bad = require_decoded_modifiers(ptx, {{"cta", {"", "cta"}}})) return *bad;
  Result<std::string> action = ptx.modifier("action");
  if (!action.ok()) return std::move(action).failure();
  // The action modifier, not the op name, decides below between arriving and syncing, so it is
  // validated before anything depends on it.
  if (Check bad = require_one_of(ptx, action.value(), {"sync", "arrive"}, "action")) return *bad;
  bool aligned = false;
  // Only ops spelled "barrier_" have their aligned slot checked. For "bar_" ops the flag stays
  // false, which does no harm because the choice of instruction below looks at the op name as
  // well.
  if (op.starts_with("vura.ptx.barrier_")) {
    if (Check bad = require_decoded_modifiers(ptx, {{"aligned", {"", "aligned"}}})) return *bad;
    aligned = ptx.modifier_or_empty("aligned") == "aligned";
  }
  Result<Expr> barrier = typed_operand(ptx, "a", integers(), "barrier_id");
  if (!barrier.ok()) return std::move(barrier).failure();
  std::optional<Expr> count;
  if (ptx.has_operand("b")) {
    Result<Expr> b = typed_operand(ptx, "b", integers(), "thread_count");
    if (!b.ok()) return std::move(b).failure();
    count = std::move(b).value();
  }
  std::string instruction;
  if (action.value() == "arrive") {
    // Arriving needs the "b" operand, whereas a sync may omit it and leave the record's thread
    // count empty.
    if (!count) return unsupported(op + " requires an explicit thread count");
    instruction = "bar_arrive";
  } else {
    // Only an unaligned barrier_sync or barrier_sync_count keeps the "barrier_sync" instruction.
    // With the "aligned" modifier the same op becomes "bar_sync", and so does every "bar_" op that
    // syncs.
    const bool barrier_name = op == "vura.ptx.barrier_sync" || op == "vura.ptx.barrier_sync_count";
    instruction = barrier_name && !aligned ? "barrier_sync" : "bar_sync";
  }
  return SyncParts(NamedBarrier{std::move(instruction), std::move(barrier).value(), std::move(count)});
}

Result<SyncParts> bar_reduce(const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  if (Check bad = require_decoded_modifiers(ptx, {{"cta", {"", "cta"}}, {"action", {"red"}}})) return *bad;
  Result<std::string> reduction = ptx.modifier("op");
  if (!reduction.ok()) return std::move(reduction).failure();
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  struct Row {
    std::string_view op, marker, type;
  };
  // Reduction and type are matched as a pair, so "popc" with "u32" gives the Sum marker, but
  // "popc" with "pred" matches no row and is refused. A new reduction needs its row here and a
  // marker type of that name on the engine side.
  static constexpr std::array<Row, 3> kReductions = {{{"popc", "Sum", "u32"}, {"and", "All", "pred"}, {"or", "Any", "pred"}}};
  const Row* row = nullptr;
  for (const Row& r : kReductions) {
    // The pointer stays valid after the loop because it refers to the static table, not to a copy
    // of the row.
    if (r.op == reduction.value() && r.type == type.value()) row = &r;
  }
  if (row == nullptr) return unsupported(op + " has unsupported reduction/type");
  // Ops spelled "bar_" count as aligned without a look at the modifier; "barrier_" ops do so only
  // when the modifier says "aligned". The prefix test cannot confuse the two, since "barrier_" has
  // an "r" where "bar_" has its underscore.
  const bool aligned = op.starts_with("vura.ptx.bar_") || ptx.modifier_or_empty("aligned") == "aligned";
  Result<Expr> destination = ptx.scalar_operand("d");
  if (!destination.ok()) return std::move(destination).failure();
  // The destination is uint32 for all three reductions, including "and" and "or", whose type
  // modifier is "pred".
  if (!tensor_load_of(destination.value(), "uint32")) return unsupported(op + " destination must be a uint32 TensorLoad");
  Result<Expr> barrier = typed_operand(ptx, "a", integers(), "barrier_id");
  if (!barrier.ok()) return std::move(barrier).failure();
  std::optional<Expr> count;
  if (ptx.has_operand("b")) {
    Result<Expr> b = typed_operand(ptx, "b", integers(), "count");
    if (!b.ok()) return std::move(b).failure();
    count = std::move(b).value();
  }
  Result<Expr> predicate = typed_operand(ptx, "c", dtypes::predicate_dtypes(), "predicate");
  if (!predicate.ok()) return std::move(predicate).failure();
  // The marker is a complete engine type. An unaligned barrier_red_popc gives
  // "v2::collective::variant::BarReduce<v2::collective::variant::Sum, false>".
  std::string marker = "v2::collective::variant::BarReduce<v2::collective::variant::" + std::string(row->marker) + ", " +
                       (aligned ? "true" : "false") + ">";
  // The values must follow the field order of BarReduce. Destination, barrier and predicate have
  // the same C++ type, so swapping them would still compile and would emit a wrong call.
  return SyncParts(BarReduce{std::move(marker), std::move(destination).value(), std::move(barrier).value(),
                             std::move(predicate).value(), std::move(count)});
}

Result<SyncParts> cluster_barrier(const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  if (Check bad = require_decoded_modifiers(ptx, {{"cluster", {"cluster"}}})) return *bad;
  // The op name fixes the direction, and the action modifier must then agree with it, so a call
  // whose name and action contradict each other is refused rather than resolved one way.
  const bool arrive = op == "vura.ptx.barrier_cluster_arrive";
  const std::string expected = arrive ? "arrive" : "wait";
  Result<std::string> action = ptx.modifier("action");
  if (!action.ok()) return std::move(action).failure();
  if (action.value() != expected) {
    return unsupported(op + " requires action " + frontend::quoted(expected) + ", got " + frontend::quoted(action.value()));
  }
  Result<std::string> semantic = ptx.modifier("sem");
  if (!semantic.ok()) return std::move(semantic).failure();
  // The allowed semantics depend on the direction: arrive takes "release" or "relaxed" and wait
  // takes "acquire", so a wait marked "release" is refused. Both also accept an empty semantic.
  Check bad = arrive ? require_one_of(ptx, semantic.value(), {"", "release", "relaxed"}, "semantic")
                     : require_one_of(ptx, semantic.value(), {"", "acquire"}, "semantic");
  if (bad) return *bad;
  Result<std::string> aligned = ptx.modifier("aligned");
  if (!aligned.ok()) return std::move(aligned).failure();
  return SyncParts(ClusterBarrier{arrive, std::move(semantic).value(), aligned.value() == "aligned"});
}

Result<SyncParts> fence(const DecodedPtx& ptx) {
  Result<std::string> semantic = ptx.modifier("sem");
  if (!semantic.ok()) return std::move(semantic).failure();
  Result<std::string> scope = ptx.modifier("scope");
  if (!scope.ok()) return std::move(scope).failure();
  if (Check bad = require_one_of(ptx, semantic.value(), {"", "sc", "acq_rel", "acquire", "release"}, "semantic")) {
    return *bad;
  }
  // Here the scope is mandatory even when the semantic is empty, which is why this decoder does
  // not use both_or_neither.
  if (Check bad = require_one_of(ptx, scope.value(), {"cta", "cluster", "gpu", "sys"}, "scope")) return *bad;
  return SyncParts(Fence{std::move(semantic).value(), std::move(scope).value()});
}

Result<SyncParts> proxy_fence(const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  Result<std::string> proxy = ptx.modifier("proxy");
  if (!proxy.ok()) return std::move(proxy).failure();
  if (proxy.value() != "proxy") return unsupported(op + " requires the proxy modifier");
  Result<std::string> kind = ptx.modifier("proxykind");
  if (!kind.ok()) return std::move(kind).failure();
  if (kind.value() != "async") return unsupported(op + " proxy kind " + frontend::quoted(kind.value()) + " is not modeled; expected 'async'");
  Result<std::string> space = ptx.modifier("space");
  if (!space.ok()) return std::move(space).failure();
  if (Check bad = require_one_of(ptx, space.value(), {"", "global", "shared::cta", "shared::cluster"}, "space")) {
    return *bad;
  }
  // Only the space is stored, because the checks above have already pinned the proxy modifier and
  // the proxy kind to one value each.
  return SyncParts(ProxyFence{std::move(space).value()});
}

Result<SyncParts> mbarrier_init_fence(const DecodedPtx& ptx) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kFixed = {
      {{"op_restrict", "mbarrier_init"}, {"sem", "release"}, {"scope", "cluster"}}};
  if (Check bad = require_fixed(ptx, kFixed)) return *bad;
  // The record has no fields: the three modifiers checked above admit a single combination, so the
  // type alone tells the writer what to emit.
  return SyncParts(MbarrierInitFence{});
}

// ---- Register count, grid dependency, cluster launch control ------------------------

Result<SyncParts> setmaxnreg(const analyze::Ctx& ctx, const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kFixed = {
      {{"sync", "sync"}, {"aligned", "aligned"}, {"type", "u32"}}};
  if (Check bad = require_fixed(ptx, kFixed)) return *bad;
  Result<std::string> action = ptx.modifier("action");
  if (!action.ok()) return std::move(action).failure();
  if (action.value() != "inc" && action.value() != "dec") {
    return unsupported(op + " has invalid action " + frontend::quoted(action.value()));
  }
  Result<Expr> nreg = ptx.scalar_operand("nreg");
  if (!nreg.ok()) return std::move(nreg).failure();
  Result<tvm::ir::PrimExpr> prim = analyze::prim(nreg.value());
  if (!prim.ok()) return std::move(prim).failure();
  // The operand may be an expression as long as it folds to a constant: 16 * 8 simplifies to 128
  // and is accepted, while a value that depends on a runtime variable is refused below. This need
  // for the analyzer is why setmaxnreg takes `ctx` and cannot sit in the decoder table. Running
  // through catch_host turns the outcome into a Result.
  Result<tvm::ir::PrimExpr> simplified = analyze::catch_host([&] { return ctx.analyzer.simplify(prim.value()); });
  if (!simplified.ok()) return std::move(simplified).failure();
  std::optional<int64_t> count = analyze::int_imm(simplified.value());
  if (!count) return unsupported(op + ".register_count must be a static integer");
  // The count is stored without a range check; decode_ptx_sync applies valid_register_count to it
  // before the record reaches a caller.
  return SyncParts(Setmaxnreg{action.value() == "inc", *count});
}

// Accepts 24, 32, 40 and so on up to 256. A count of 28 fails the multiple-of-8 test; 0, 16 and
// negative multiples of 8 pass that test but fall to the lower bound, and 264 falls to the upper
// one.
bool valid_register_count(int64_t count) { return count % 8 == 0 && count >= 24 && count <= 256; }

Result<SyncParts> grid_action(const DecodedPtx& ptx) {
  Result<std::string> action = ptx.modifier("action");
  if (!action.ok()) return std::move(action).failure();
  if (Check bad = require_one_of(ptx, action.value(), {"wait", "launch_dependents"}, "action")) return *bad;
  // After the check above only two actions remain, so false means "launch_dependents".
  return SyncParts(GridDependency{action.value() == "wait"});
}

Result<SyncParts> clc_try_cancel(const DecodedPtx& ptx) {
  const ModifierSpec spec = {{"action", {"try_cancel"}},
                             {"async_", {"async"}},
                             {"space", {"", "shared::cta"}},
                             {"completion", {"mbarrier::complete_tx::bytes"}},
                             {"multicast", {"", "multicast::cluster::all"}},
                             {"type", {"b128"}}};
  if (Check bad = require_decoded_modifiers(ptx, spec)) return *bad;
  std::vector<Expr> found;
  // The order of this list matters, because the results are picked by position afterwards:
  // found[0] is the response address and found[1] the mbarrier. Both have to satisfy the mbarrier
  // address rules.
  for (std::string_view name : {"addr", "mbar"}) {
    Result<Expr> operand = ptx.scalar_operand(name);
    if (!operand.ok()) return std::move(operand).failure();
    Result<ms::SharedPointerSource> source =
        ms::shared_pointer_source(operand.value(), ptx.op_name + "." + std::string(name),
                                  ms::mbarrier_address_rules());
    if (!source.ok()) return std::move(source).failure();
    found.push_back(std::move(source).value().pointer);
  }
  return SyncParts(ClcTryCancel{found[0], found[1], ptx.modifier_or_empty("space")});
}

// ---- mbarriers -----------------------------------------------------------------------

Result<SyncParts> mbarrier_inval(const DecodedPtx& ptx) {
  Result<Expr> address = mbarrier_address(ptx, "addr");
  if (!address.ok()) return std::move(address).failure();
  return SyncParts(MbarrierInval{std::move(address).value()});
}

Result<SyncParts> mbarrier_pending_count(const DecodedPtx& ptx) {
  Result<Expr> count = ptx.scalar_operand("count");
  if (!count.ok()) return std::move(count).failure();
  Result<Expr> state = ptx.scalar_operand("state");
  if (!state.ok()) return std::move(state).failure();
  // The count is written by the call, so it must be a load that can serve as a destination. The
  // state is only read, so any expression of a 64-bit integer dtype will do, signed or unsigned.
  if (!tensor_load_of(count.value(), "uint32")) {
    return unsupported(ptx.op_name + ".count requires a uint32 TensorLoad lvalue");
  }
  if (Check bad = require_dtype(state.value(), {"int64", "uint64"}, ptx.op_name + ".state")) return *bad;
  return SyncParts(MbarrierPendingCount{std::move(count).value(), std::move(state).value()});
}

Result<SyncParts> mbarrier_check_layout(const DecodedPtx& ptx) {
  Result<Expr> matches = ptx.scalar_operand("matches");
  if (!matches.ok()) return std::move(matches).failure();
  const std::string dtype = sync_dtype(matches.value());
  // The destination receives a yes/no answer, and three dtypes are accepted for it. The writer
  // therefore cannot assume uint32 here, as it can for the wait_complete operand of a query.
  if (!is_tensor_load(matches.value()) || (dtype != "uint32" && dtype != "int32" && dtype != "bool")) {
    return unsupported(ptx.op_name + " requires a predicate destination lvalue");
  }
  Result<Expr> address = mbarrier_address(ptx, "addr");
  if (!address.ok()) return std::move(address).failure();
  Result<std::string> layout = ptx.modifier("layout");
  if (!layout.ok()) return std::move(layout).failure();
  const std::string& text = layout.value();
  // The emptiness test must come first, since back() on an empty string is undefined. The layout
  // number is taken from the last character alone: "layout::v1" gives '1' - '0' = 1, so the stored
  // value lies between 0 and 9.
  if (text.empty() || text.back() < '0' || text.back() > '9') {
    return Failure::not_covered(ptx.op_name + " layout does not end in a digit");
  }
  return SyncParts(MbarrierCheckLayout{std::move(matches).value(), std::move(address).value(), text.back() - '0'});
}

Result<SyncParts> mbarrier_init(const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  if (ptx.modifier_or_empty("action") != "init" || ptx.modifier_or_empty("type") != "b64") {
    return unsupported(op + " requires init.b64");
  }
  const std::string layout = ptx.modifier_or_empty("layout");
  if (layout != "" && layout != "layout::v0" && layout != "layout::v1") {
    return unsupported(op + " requires layout::v0 or layout::v1, got " + frontend::quoted(layout));
  }
  Result<std::string> space = ptx.modifier("space");
  if (!space.ok()) return std::move(space).failure();
  if (Check bad = require_one_of(ptx, space.value(), {"", "shared", "shared::cta"}, "space")) return *bad;
  // Both operands are looked up before the address is resolved, so a failed lookup of the count is
  // reported ahead of an address that breaks the mbarrier rules. mbarrier_address then reads
  // "addr" again to obtain the resolved pointer.
  Result<Expr> addr = ptx.scalar_operand("addr");
  if (!addr.ok()) return std::move(addr).failure();
  Result<Expr> count = ptx.scalar_operand("count");
  if (!count.ok()) return std::move(count).failure();
  Result<Expr> address = mbarrier_address(ptx, "addr");
  if (!address.ok()) return std::move(address).failure();
  if (Check bad = require_dtype(count.value(), integers(), op + ".count")) return *bad;
  if (ptx.predicate) {
    if (Check bad = require_dtype(*ptx.predicate, dtypes::predicate_dtypes(), op + ".predicate")) return *bad;
  }
  // Layout and space are checked but not stored in the record; code that needs them reads them
  // from the DecodedPtx, as the parameter of mbarrier_init_variant allows.
  return SyncParts(MbarrierInit{std::move(address).value(), std::move(count).value(), ptx.predicate});
}

Result<SyncParts> mbarrier_query(const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  // Relies on decoder_of having accepted the name: substr throws std::out_of_range for a name
  // shorter than the prefix.
  const std::string_view part = std::string_view(op).substr(std::string_view("vura.ptx.mbarrier_").size());
  const std::optional<ReportForm> report = report_query(op);
  // Two independent flags describe the call. "try_wait" sets both, "try_wait_parity" sets only
  // try_wait, "test_wait" sets only state_form, and a name in neither list sets neither.
  bool try_wait = part == "try_wait" || part == "try_wait_hint" || part == "try_wait_parity" ||
                  part == "try_wait_parity_no_hint";
  bool state_form = part == "try_wait" || part == "try_wait_hint" || part == "test_wait";
  // For report calls the flags come from report_query and replace those derived from the name.
  // Each report operand is optional, but one that is present must be a writable load of exactly
  // the listed dtype.
  if (report) {
    try_wait = report->try_wait;
    state_form = report->state_form;
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kReports = {
        {{"report_predicate", "uint32"}, {"report_value", "uint8"}}};
    for (const auto& [name, dtype] : kReports) {
      if (!ptx.has_operand(name)) continue;
      Result<Expr> operand = ptx.scalar_operand(name);
      if (!operand.ok()) return std::move(operand).failure();
      if (!tensor_load_of(operand.value(), dtype)) {
        return unsupported(op + "." + std::string(name) + " must be a " + std::string(dtype) + " TensorLoad lvalue");
      }
    }
  }
  ModifierSpec spec = {{"action", {try_wait ? "try_wait" : "test_wait"}},
                       {"sem", {"", "acquire", "relaxed"}},
                       {"scope", {"", "cta", "cluster"}},
                       {"space", {"", "shared", "shared::cta"}},
                       {"type", {"b64"}}};
  // The phase form must carry the parity modifier. The state form has no such rule, because its
  // operand is a saved barrier state rather than a phase number.
  if (!state_form) spec.push_back({"parity", {"parity"}});
  // Report calls must name the primary phase. Other phase-form calls may choose, and their slot is
  // checked only when the call carries it; a state-form call without a report has no phase_type
  // check at all.
  if (report) {
    spec.push_back({"phase_type", {"phase_type::primary"}});
  } else if (!state_form && std::ranges::any_of(ptx.modifiers, [](const auto& m) { return m.first == "phase_type"; })) {
    spec.push_back({"phase_type", {"", "phase_type::primary", "phase_type::conditional"}});
  }
  if (Check bad = require_decoded_modifiers(ptx, spec)) return *bad;
  const std::string semantic = ptx.modifier_or_empty("sem");
  if (Check bad = both_or_neither(ptx, semantic, ptx.modifier_or_empty("scope"))) return *bad;
  Result<Expr> wait_complete = ptx.scalar_operand("wait_complete");
  if (!wait_complete.ok()) return std::move(wait_complete).failure();
  if (!tensor_load_of(wait_complete.value(), "uint32")) {
    return unsupported(op + ".wait_complete must be a uint32 TensorLoad lvalue");
  }
  Result<Expr> address = mbarrier_address(ptx, "addr");
  if (!address.ok()) return std::move(address).failure();
  // Report calls keep this operand under "phase" even in the state form, so the lookup name
  // depends on both flags. The dtype rule follows state_form alone: exactly uint64 for a state,
  // any integer dtype for a phase.
  Result<Expr> phase = ptx.scalar_operand(state_form && !report ? "state" : "phase");
  if (!phase.ok()) return std::move(phase).failure();
  Check bad = state_form ? require_dtype(phase.value(), {"uint64"}, op + ".state")
                         : require_dtype(phase.value(), integers(), op + ".phase");
  if (bad) return *bad;
  // The hint is checked for its dtype only; MbarrierQuery has no field for it.
  if (try_wait && ptx.has_operand("time_hint")) {
    Result<Expr> hint = typed_operand(ptx, "time_hint", integers(), "time_hint");
    if (!hint.ok()) return std::move(hint).failure();
  }
  return SyncParts(MbarrierQuery{semantic, std::move(wait_complete).value(), std::move(address).value(),
                                 std::move(phase).value(), try_wait, state_form});
}

// Leaves the text unchanged when `from` does not occur, and never touches a second occurrence.
void replace_first(std::string& text, std::string_view from, std::string_view to) {
  if (size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

// Appends a generic argument: into the variant's existing argument list
// when it has one, else as a new list (`fresh`, or `count_state` for the
// bare counted-state variant).
void append_flag(std::string& variant, std::string_view flag, std::string_view count_state, std::string_view fresh) {
  // pop_back removes the closing '>', so a variant with arguments must end in that character.
  // "ArriveLocalCountState<false, true>" with the flag "false" becomes
  // "ArriveLocalCountState<false, true, false>".
  if (variant.find('<') != std::string::npos) {
    variant.pop_back();
    variant += ", " + std::string(flag) + ">";
  } else if (variant == "ArriveLocalCountState") {
    // The counted-state variant has an extra leading argument, the one set to true for no-complete
    // calls. Its flags therefore sit one position later, and `count_state` has to supply that
    // leading "false" itself.
    variant += count_state;
  } else {
    variant += fresh;
  }
}

// Reduces the op name to a canonical form without its drop and multicast parts, reads the operands
// that form calls for, and then builds the variant name by adding suffixes. The suffix steps at
// the end depend on their order: space, count, predicate, drop flag, relaxed flag, multicast
// wrapper.
Result<SyncParts> mbarrier_statement(const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  const std::optional<std::string_view> base_name = multicast_base(op);
  const std::string base = base_name ? std::string(*base_name) : op;
  const bool drop = is_drop_call(base);
  std::string canon = base;
  // Maps drop forms onto plain ones, so "vura.ptx.mbarrier_arrive_drop" ends up as "arrive" once
  // the prefix is cut. `drop` must be computed before this, as the name no longer shows it
  // afterwards. Each pass shortens the string, so the loop ends.
  for (size_t at; (at = canon.find("mbarrier_arrive_drop")) != std::string::npos;) {
    canon.replace(at, std::string_view("mbarrier_arrive_drop").size(), "mbarrier_arrive");
  }
  canon = canon.substr(std::string_view("vura.ptx.mbarrier_").size());
  const bool multicast = base_name.has_value();
  const bool no_complete = is_no_complete_call(op);
  const std::string_view expected_action = drop ? "arrive_drop" : "arrive";
  // Splits the calls into three groups. "expect_tx" and "complete_tx" belong to neither family, so
  // the remote renaming and the relaxed flag further down do not apply to them.
  const bool expect_tx_family = canon == "arrive_expect_tx" || canon == "arrive_expect_tx_state";
  const bool arrive_family = !expect_tx_family && canon != "expect_tx" && canon != "complete_tx";

  if (multicast) {
    if (Check bad = require_decoded_modifiers(ptx, {{"multicast", {"multicast::cluster::32b"}}, {"space", {"shared::cluster"}}})) {
      return *bad;
    }
    // The mask is only checked here; MbarrierStatement has no field for it.
    Result<Expr> mask = typed_operand(ptx, "cta_mask", {"uint32"}, "cta_mask");
    if (!mask.ok()) return std::move(mask).failure();
  }
  if (Check bad = require_decoded_modifiers(ptx, {{"type", {"b64"}}})) return *bad;
  Result<std::string> sem = ptx.modifier("sem");
  if (!sem.ok()) return std::move(sem).failure();
  Result<std::string> scope = ptx.modifier("scope");
  if (!scope.ok()) return std::move(scope).failure();
  Result<std::string> space = ptx.modifier("space");
  if (!space.ok()) return std::move(space).failure();
  if (Check bad = require_one_of(ptx, space.value(), {"", "shared", "shared::cta", "shared::cluster"}, "space")) {
    return *bad;
  }
  if (Check bad = both_or_neither(ptx, sem.value(), scope.value())) return *bad;
  if (ptx.predicate) {
    if (Check bad = require_dtype(*ptx.predicate, dtypes::predicate_dtypes(), op + ".predicate")) return *bad;
  }
  Result<Expr> addr = ptx.scalar_operand("addr");
  if (!addr.ok()) return std::move(addr).failure();
  // The count starts as monostate, meaning no count at all, which later steps distinguish from an
  // implicit count of one. The state also starts empty and is filled only for forms that return
  // it.
  MbarrierStatement parts{{}, "", "", space.value(), std::move(addr).value(), ptx.predicate, std::nullopt};
  if (canon == "arrive_state" || canon == "arrive_count_state" || canon == "arrive_expect_tx_state") {
    Result<Expr> state = ptx.scalar_operand("state");
    if (!state.ok()) return std::move(state).failure();
    if (!tensor_load_of(state.value(), "uint64")) return unsupported(op + ".state must be a uint64 TensorLoad lvalue");
    parts.state = std::move(state).value();
  }
  // Stores the operand without checking its dtype; that happens once for all forms after the
  // branches, so a new branch that uses this helper is covered too.
  auto read_count = [&](std::string_view name) -> Check {
    Result<Expr> count = ptx.scalar_operand(name);
    if (!count.ok()) return std::move(count).failure();
    parts.count = std::move(count).value();
    return std::nullopt;
  };
  if (canon == "expect_tx") {
    if (Check bad = require_decoded_modifiers(
            ptx, {{"action", {"expect_tx"}}, {"sem", {"", "relaxed"}}, {"scope", {"", "cta", "cluster"}}})) {
      return *bad;
    }
    if (Check bad = read_count("tx_count")) return *bad;
    parts.variant = "ExpectTx";
    parts.function = "mbarrier_expect_tx";
  } else if (canon == "complete_tx") {
    if (Check bad = require_decoded_modifiers(ptx, {{"action", {"complete_tx"}}})) return *bad;
    // Stricter than both_or_neither: a non-multicast call with empty semantic and scope passed
    // that test but is refused here. A multicast call may leave both empty or spell out relaxed at
    // cta or cluster scope.
    const bool relaxed = sem.value() == "relaxed" && (scope.value() == "cta" || scope.value() == "cluster");
    if (!relaxed && !(multicast && sem.value().empty() && scope.value().empty())) {
      return unsupported(op + " requires relaxed semantics at cta or cluster scope");
    }
    if (Check bad = read_count("tx_count")) return *bad;
    parts.variant = "CompleteTxLocal";
    parts.function = "mbarrier_complete_tx";
  } else if (expect_tx_family) {
    if (Check bad = require_decoded_modifiers(ptx, {{"action", {expected_action}}, {"expect_tx", {"expect_tx"}}})) {
      return *bad;
    }
    // The operand holding the transaction count is named "count" when the call returns a state and
    // "tx_count" otherwise. The label chosen for the dtype check below follows the same split.
    if (Check bad = read_count(parts.state ? "count" : "tx_count")) return *bad;
    parts.variant = parts.state ? "ArriveExpectTxLocalState" : "ArriveExpectTxLocal";
    parts.function = "mbarrier_arrive_expect_tx";
  } else {
    if (Check bad = require_decoded_modifiers(ptx, {{"action", {expected_action}}})) return *bad;
    if (no_complete) {
      if (Check bad = require_decoded_modifiers(
              ptx, {{"nocomplete", {"noComplete"}}, {"sem", {"", "release"}}, {"scope", {"", "cta"}}})) {
        return *bad;
      }
      // Only this no-complete form has a state operand; "arrive_no_complete_sink" leaves the field
      // empty. Both nevertheless use the same counted-state variant.
      if (canon == "arrive_no_complete") {
        Result<Expr> state = typed_operand(ptx, "state", {"uint64"}, "state");
        if (!state.ok()) return std::move(state).failure();
        if (!is_tensor_load(state.value())) return unsupported(op + ".state must be a TensorLoad lvalue");
        parts.state = std::move(state).value();
      }
    }
    if (canon == "arrive" || canon == "arrive_count_state" || canon == "arrive_no_complete" ||
        canon == "arrive_no_complete_sink") {
      if (Check bad = read_count("count")) return *bad;
    } else if (canon == "arrive_state") {
      // The returned-state form has no count operand but still arrives once, so it is recorded as
      // an implicit one and gets the "Count" part of the variant name.
      parts.count = MbarrierStatement::Implicit{};
    }
    if (no_complete) {
      parts.variant = "ArriveLocalCountState<true>";
    } else {
      // The name is put together from what the record holds: "arrive" gives "ArriveLocalCount",
      // "arrive_state" gives "ArriveLocalCountState", and a form with neither count nor state
      // stays "ArriveLocal".
      parts.variant = "ArriveLocal";
      if (!std::holds_alternative<std::monostate>(parts.count)) parts.variant += "Count";
      if (parts.state) parts.variant += "State";
    }
    parts.function = "mbarrier_arrive";
  }
  // A barrier in cluster space may belong to another CTA, so "ArriveLocalCount" becomes
  // "ArriveRemoteCount" and "ArriveExpectTxLocal" becomes "ArriveExpectTxRemote". Forms that hand
  // back a state are refused in this space.
  if (space.value() == "shared::cluster" && (arrive_family || expect_tx_family)) {
    if (parts.state) return unsupported(op + " cannot return state from a cluster shared barrier");
    replace_first(parts.variant, "Local", "Remote");
  }
  // get_if returns null for a missing or implicit count, so only a real operand is checked.
  if (const Expr* count = std::get_if<Expr>(&parts.count)) {
    const bool tx = canon == "expect_tx" || canon == "complete_tx" || canon == "arrive_expect_tx";
    if (Check bad = require_dtype(*count, integers(), op + "." + (tx ? "tx_count" : "count"))) return *bad;
  }
  // Multicast variants need a count, so an absent one becomes an implicit one. This must run
  // before the flags are appended, or "Count" would land after the closing '>' of the argument
  // list.
  if (multicast && std::holds_alternative<std::monostate>(parts.count)) {
    parts.count = MbarrierStatement::Implicit{};
    parts.variant += "Count";
  }
  // Like the count suffix, this has to precede the flags. A predicated complete_tx becomes
  // "CompleteTxLocalPredicated". For the forms excluded here the name stays the same, but the
  // predicate is still in the record for the writer.
  if (parts.predicate && !parts.state && canon != "expect_tx" && !multicast && !no_complete) {
    parts.variant += "Predicated";
  }
  // Drop comes before relaxed because the flags are positional. "ArriveLocalCount" with both
  // becomes "<true>" and then "<true, false>"; with relaxed alone it gets "<false, false>", where
  // the first value states that it is not a drop.
  if (drop) append_flag(parts.variant, "true", "<false, true>", "<true>");
  if (sem.value() == "relaxed" && (arrive_family || expect_tx_family)) {
    append_flag(parts.variant, "false", "<false, false, false>", "<false, false>");
  }
  // The wrapper goes on last. append_flag edits the outermost argument list, so flags added after
  // this point would become arguments of Multicast instead of the inner variant.
  if (multicast) parts.variant = "Multicast<v2::sync::variant::" + parts.variant + ">";
  return SyncParts(std::move(parts));
}

// ---- Dispatch -------------------------------------------------------------------------

using Decoder = Result<SyncParts> (*)(const DecodedPtx&);
struct DecoderRow {
  std::string_view op;
  Decoder decoder;
};
// The size is written out by hand. Too many rows fail to compile, but too few leave trailing rows
// with an empty name and a null decoder, so change the number along with the rows.
constexpr std::array<DecoderRow, 25> kDecoders = {{
    {"vura.ptx.mbarrier_inval", &mbarrier_inval},
    {"vura.ptx.mbarrier_pending_count", &mbarrier_pending_count},
    {"vura.ptx.mbarrier_check_layout", &mbarrier_check_layout},
    {"vura.ptx.bar_red_popc", &bar_reduce},
    {"vura.ptx.bar_red_popc_count", &bar_reduce},
    {"vura.ptx.bar_red_pred", &bar_reduce},
    {"vura.ptx.bar_red_pred_count", &bar_reduce},
    {"vura.ptx.barrier_red_popc", &bar_reduce},
    {"vura.ptx.barrier_red_popc_count", &bar_reduce},
    {"vura.ptx.barrier_red_pred", &bar_reduce},
    {"vura.ptx.barrier_red_pred_count", &bar_reduce},
    {"vura.ptx.bar_sync", &named_barrier},
    {"vura.ptx.bar_sync_count", &named_barrier},
    {"vura.ptx.bar_arrive", &named_barrier},
    {"vura.ptx.bar_warp_sync", &named_barrier},
    {"vura.ptx.barrier_sync", &named_barrier},
    {"vura.ptx.barrier_sync_count", &named_barrier},
    {"vura.ptx.barrier_arrive", &named_barrier},
    {"vura.ptx.barrier_cluster_arrive", &cluster_barrier},
    {"vura.ptx.barrier_cluster_wait", &cluster_barrier},
    {"vura.ptx.fence", &fence},
    {"vura.ptx.fence_proxy", &proxy_fence},
    {"vura.ptx.fence_mbarrier_init", &mbarrier_init_fence},
    {"vura.ptx.clusterlaunchcontrol_try_cancel", &clc_try_cancel},
    {"vura.ptx.mbarrier_init", &mbarrier_init},
}};

// Exact names in the table win over the name predicates below. A null result means the op is
// unknown here; setmaxnreg would be one such name, which is why the caller handles it first.
Decoder decoder_of(std::string_view op) {
  for (const DecoderRow& row : kDecoders) {
    if (row.op == op) return row.decoder;
  }
  if (is_mbarrier_statement_call(op)) return &mbarrier_statement;
  if (is_mbarrier_query_call(op)) return &mbarrier_query;
  if (op == "vura.ptx.griddepcontrol") return &grid_action;
  return nullptr;
}

}  // namespace

Result<SyncParts> decode_ptx_sync(const analyze::Ctx& ctx, const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  // Values these calls produce go out through destination operands such as wait_complete or state,
  // so a call declared with a result type is refused before its decoder runs.
  if (!ptx.result_type.empty()) return unsupported(op + " must return void, got result type " + ptx.result_type);
  if (op == "vura.ptx.setmaxnreg") {
    Result<SyncParts> parts = setmaxnreg(ctx, ptx);
    if (!parts.ok()) return parts;
    const int64_t count = std::get<Setmaxnreg>(parts.value()).register_count;
    // For example, 100 is refused because 100 % 8 is 4, while 104 passes.
    if (!valid_register_count(count)) {
      return unsupported(op + ".register_count must be a multiple of 8 in 24..=256, got " + std::to_string(count));
    }
    return parts;
  }
  Decoder decoder = decoder_of(op);
  // An unknown name is reported as a host ValueError, not as an unsupported construct, because it
  // means the call was routed here without a decoder.
  if (decoder == nullptr) return Failure::host("ValueError", "unhandled PTX sync call " + op);
  Result<SyncParts> parts = decoder(ptx);
  if (!parts.ok()) return parts;
  // Checks this code rather than the input: each branch of mbarrier_statement sets one of these
  // four functions, so a miss means a new branch forgot to. It therefore throws instead of
  // returning a Failure.
  if (const auto* statement = std::get_if<MbarrierStatement>(&parts.value()); statement && !is_no_complete_call(op)) {
    static constexpr std::array<std::string_view, 4> kFunctions = {"mbarrier_arrive", "mbarrier_arrive_expect_tx",
                                                                   "mbarrier_expect_tx", "mbarrier_complete_tx"};
    if (std::ranges::find(kFunctions, statement->function) == kFunctions.end()) {
      throw std::logic_error("mbarrier statement decoded to no engine function: " + op);
    }
  }
  return parts;
}

}  // namespace frontend::emit::sync
