// The writer of decoded PTX synchronisation calls: one function per
// `SyncParts` kind, each spelling its engine calls of the "v2" ABI inside
// the instruction's predicated region.
#include <functional>
#include <string>
#include <vector>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/sync/sync.h"

namespace frontend::emit::sync {
namespace {

using Expr = tvm::ir::Expr;
namespace ms = memory_support;
using Region = ms::PredicatedRegion;

// Runs `body` inside the predicated region of `predicate`; the region is
// closed whatever the outcome, so a failure leaves the braces balanced.
Done within_region(Emitter& e, const std::optional<Expr>& predicate, std::string_view prefix,
                   std::string_view message, const std::function<Done(const Region&)>& body) {
  // When opening fails, the body is not run and no close is emitted.
  Result<Region> region = ms::open_shadow_predicated_region(e, predicate, prefix, message);
  if (!region.ok()) return std::move(region).failure();
  // The outcome is kept instead of returned at once, because the closing text has to follow
  // whatever the body emitted, even when the body failed halfway.
  Done written = body(region.value());
  ms::close_predicated_region(e, region.value());
  return written;
}

// The view points into the region's own string, so it may be used only while the region lives. The
// writers call this inside their bodies, before within_region closes the region.
std::optional<std::string_view> context_of(const Region& region) {
  if (!region.context) return std::nullopt;
  return std::string_view(*region.context);
}

// The std::nullopt stands where an already lowered value could go, so the address expression is
// lowered by the call itself. write_mbarrier_statement fills that place because it has to inspect
// the lowered value first.
Result<RustValue> address_pointer(Emitter& e, const Expr& address) {
  return ms::emit_address_pointer(e, address, "shared", std::nullopt, "ctx.active_mask()");
}

// The thread count used when the instruction names none: 32 threads for each warp of the CTA, so 4
// warps give "128_i64".
std::string cta_threads(const Emitter& e) { return std::to_string(e.warps_per_cta * 32) + "_i64"; }

// ---- Barriers and fences --------------------------------------------------------------

Done write_named_barrier(Emitter& e, const DecodedPtx& ptx, const NamedBarrier& p, uint64_t site) {
  return within_region(e, ptx.predicate, "barrier_instruction", "barrier instruction predicate must be bool or integer",
                       [&](const Region&) -> Done {
    // For the warp form p.barrier holds the member mask, not a barrier id. It is read as a u32
    // register operand, and the thread count plays no part.
    if (p.instruction == "warp") {
      Result<std::string> mask = v2_register_operand(e, p.barrier, "u32", "bar.warp.sync membermask");
      if (!mask.ok()) return std::move(mask).failure();
      e.emit_suspend_line(awaited_sync_call("warp::bar_warp_sync", site, {mask.value()}));
      return done();
    }
    return guarded_block(e, [&]() -> Done {
      // The id and the count are both requested as uniform i64 values, and either request may
      // fail. An explicit count replaces the CTA-wide default.
      Result<RustValue> id = e.uniform_i64(p.barrier, ptx.op_name + " barrier id");
      if (!id.ok()) return std::move(id).failure();
      std::string threads = cta_threads(e);
      if (p.thread_count) {
        Result<RustValue> count = e.uniform_i64(*p.thread_count, ptx.op_name + " thread count");
        if (!count.ok()) return std::move(count).failure();
        threads = count.value().code;
      }
      // Only bar_arrive goes out as a plain line. The other instruction names are spliced into the
      // call path after "sync::" and emitted as suspending lines, so p.instruction has to match an
      // engine function name.
      if (p.instruction == "bar_arrive") {
        e.emit_line(plain_sync_call("sync::bar_arrive", site, {id.value().code, threads}) + ";");
      } else {
        e.emit_suspend_line(awaited_sync_call("sync::" + p.instruction, site, {id.value().code, threads}));
      }
      return done();
    });
  });
}

Done write_bar_reduce(Emitter& e, const DecodedPtx& ptx, const BarReduce& p, uint64_t site) {
  return within_region(e, ptx.predicate, "barrier_red_instruction",
                       "barrier.red instruction predicate must be bool or integer", [&](const Region& region) -> Done {
    Result<RustValue> id = e.uniform_i64(p.barrier, "barrier.red id");
    if (!id.ok()) return std::move(id).failure();
    std::string threads = cta_threads(e);
    if (p.thread_count) {
      Result<RustValue> count = e.uniform_i64(*p.thread_count, "barrier.red thread count");
      if (!count.ok()) return std::move(count).failure();
      threads = count.value().code;
    }
    // The id and count are uniform, but the predicate is taken as a bool register operand.
    Result<std::string> predicate = v2_register_operand(e, p.predicate, "bool", "barrier_red_predicate");
    if (!predicate.ok()) return std::move(predicate).failure();
    const std::string name = e.control_name("barrier_red_result");
    // The three values form one parenthesised argument, for example "(0_i64, 128_i64, p)" for an
    // id of 0, four warps and a predicate spelled p. p.marker fills the variant slot.
    const std::string call =
        warp_sync_call("collective::bar_reduce", site,
                       {"(" + id.value().code + ", " + threads + ", " + predicate.value() + ")"}, p.marker,
                       context_of(region), true);
    e.emit_suspend_line("let " + name + " = v2_register_out(" + call + ");");
    // The result is first bound to a fresh name and then stored as u32 with the region's mask.
    // Both steps belong inside the region, since the mask and the name come from there.
    return ms::emit_explicit_buffer_store(e, p.destination, RustValue::named(name, "u32", true), site, std::nullopt,
                                          region.mask, std::nullopt);
  });
}

Done write_cluster_barrier(Emitter& e, const DecodedPtx& ptx, const ClusterBarrier& p, uint64_t site) {
  return within_region(e, ptx.predicate, "cluster_barrier_instruction",
                       "cluster barrier instruction predicate must be bool or integer",
                       [&](const Region& region) -> Done {
    // Arriving and waiting differ in how they are emitted: the wait is a suspending line. In this
    // file the last argument of warp_sync_call is true exactly where the text goes to
    // emit_suspend_line, and the two must be changed together. The wait variant carries only the
    // alignment, so p.semantic matters for the arrive alone.
    if (p.arrive) {
      emit_sync_stateful(e, "sync::barrier_cluster_arrive", site, "()", cluster_arrive_variant(p.semantic, p.aligned),
                         context_of(region));
    } else {
      e.emit_suspend_line(warp_sync_call("sync::barrier_cluster_wait", site, {"()"}, cluster_wait_variant(p.aligned),
                                         context_of(region), true) +
                          ";");
    }
    return done();
  });
}

// Shared by the fences and the grid dependency, which have no operands to lower and no result to
// store. That is why the body returns nothing, and the only failure reported here is that of
// opening the region.
Done write_ordering(Emitter& e, const DecodedPtx& ptx, const std::function<void()>& body) {
  return within_region(e, ptx.predicate, "ordering", ptx.op_name + " predicate must be bool or integer",
                       [&](const Region&) -> Done {
    body();
    return done();
  });
}

// ---- mbarriers ----------------------------------------------------------------------------

Done write_mbarrier_init(Emitter& e, const DecodedPtx& ptx, const MbarrierInit& p, uint64_t site) {
  // The predicate comes from p, as in write_mbarrier_statement, whereas most writers here read
  // ptx.predicate.
  return within_region(e, p.predicate, "mbarrier_init", "mbarrier.init predicate must be bool or integer",
                       [&](const Region& region) -> Done {
    Result<RustValue> pointer = address_pointer(e, p.address);
    if (!pointer.ok()) return std::move(pointer).failure();
    Result<std::string> count = v2_register_operand(e, p.count, "i64", "mbarrier_init_count");
    if (!count.ok()) return std::move(count).failure();
    // The address and the count travel as one tuple, and the variant is worked out from the layout
    // modifier of ptx, not from a field of p.
    emit_sync_stateful(e, "sync::mbarrier_init", site,
                       "(" + shared_address(pointer.value().code) + ", " + count.value() + ")",
                       mbarrier_init_variant(ptx), context_of(region));
    return done();
  });
}

Done write_mbarrier_inval(Emitter& e, const DecodedPtx& ptx, const MbarrierInval& p, uint64_t site) {
  return within_region(e, ptx.predicate, "mbarrier_inval", "mbarrier.inval predicate must be bool or integer",
                       [&](const Region& region) -> Done {
    Result<RustValue> pointer = address_pointer(e, p.address);
    if (!pointer.ok()) return std::move(pointer).failure();
    // The address is the sole operand and there is no variant, hence the std::nullopt in that
    // slot.
    e.emit_line(warp_sync_call("sync::mbarrier_inval", site, {shared_address(pointer.value().code)}, std::nullopt,
                               context_of(region), false) +
                ";");
    return done();
  });
}

Done write_mbarrier_check_layout(Emitter& e, const DecodedPtx& ptx, const MbarrierCheckLayout& p, uint64_t site) {
  // These are filled inside the region body but read after it has closed, by
  // finish_predicated_destinations, so they are declared out here and captured by reference.
  std::string mask;
  std::string dtype;
  Done written = within_region(e, ptx.predicate, "mbarrier_layout",
                               "mbarrier.check_layout predicate must be bool or integer",
                               [&](const Region& region) -> Done {
    mask = region.mask;
    Result<RustValue> pointer = address_pointer(e, p.address);
    if (!pointer.ok()) return std::move(pointer).failure();
    const std::string result = e.control_name("mbarrier_layout");
    // The expected layout is not an operand: its number is written in the variant slot, and the
    // address is the only argument.
    e.emit_line("let " + result + " = v2_register_out(" +
                warp_sync_call("sync::mbarrier_check_layout", site, {shared_address(pointer.value().code)},
                               std::to_string(p.layout), context_of(region), false) +
                ");");
    // The type of the destination decides whether the bool result can be stored as it is. Its text
    // is also needed after the region for the finishing step.
    Result<std::string> matches_dtype = analyze::dtype_of(p.matches);
    if (!matches_dtype.ok()) return std::move(matches_dtype).failure();
    dtype = matches_dtype.value();
    RustValue value = RustValue::named(result, "bool", true);
    if (dtype != "bool") {
      // Any destination type other than "bool" and "uint32" uses i32. For such a destination a
      // true result is cast to 1 before the store, as `value as i32` does in Rust.
      const std::string carrier = dtype == "uint32" ? "u32" : "i32";
      const std::string converted = e.control_name("mbarrier_layout_predicate");
      e.emit_line("let " + converted + " = " + result + ".map(|_, value| value as " + carrier + ");");
      value = RustValue::named(converted, carrier, true);
    }
    return ms::emit_explicit_buffer_store(e, p.matches, value, site, std::nullopt, region.mask, std::nullopt);
  });
  // Finishing the destination is skipped after a failure, when mask and dtype may still be empty.
  if (!written.ok()) return written;
  const std::optional<Expr> destinations[] = {p.matches};
  return ms::finish_predicated_destinations(e, ptx.predicate, ptx.preserve_dst, destinations, dtype, mask, site, true);
}

Done write_mbarrier_pending_count(Emitter& e, const DecodedPtx& ptx, const MbarrierPendingCount& p, uint64_t site) {
  std::string mask;
  Done written = within_region(e, ptx.predicate, "mbarrier_pending_count",
                               "mbarrier.pending_count predicate must be bool or integer",
                               [&](const Region& region) -> Done {
    // Copied out because the region is gone when finish_predicated_destinations needs the mask.
    mask = region.mask;
    // This query works on a saved u64 state value instead of an mbarrier address, so no pointer is
    // emitted.
    Result<std::string> state = v2_register_operand(e, p.state, "u64", "mbarrier_state");
    if (!state.ok()) return std::move(state).failure();
    const std::string result = e.control_name("mbarrier_pending_count");
    e.emit_line("let " + result + " = v2_register_out(" +
                warp_sync_call("sync::mbarrier_pending_count", site, {state.value()}, std::nullopt, context_of(region),
                               false) +
                ");");
    return ms::emit_explicit_buffer_store(e, p.count, RustValue::named(result, "u32", true), site, std::nullopt,
                                          region.mask, std::nullopt);
  });
  if (!written.ok()) return written;
  // The destination type is the fixed "uint32", matching the u32 result stored above, so no type
  // lookup is needed as in the layout check.
  const std::optional<Expr> destinations[] = {p.count};
  return ms::finish_predicated_destinations(e, ptx.predicate, ptx.preserve_dst, destinations, "uint32", mask, site,
                                            false);
}

Done write_mbarrier_query(Emitter& e, const DecodedPtx& ptx, const MbarrierQuery& p, uint64_t site) {
  // No predicated region is opened here, so the call gets no context and the stores below get no
  // mask. The pointer and the phase are lowered directly into the surrounding code.
  Result<RustValue> pointer = address_pointer(e, p.address);
  if (!pointer.ok()) return std::move(pointer).failure();
  Result<RustValue> phase = e.emit_expr(p.phase);
  if (!phase.ok()) return std::move(phase).failure();
  RustValue value = std::move(phase).value();
  // Only the parity form is widened to i64; in the state form the value keeps the type it was
  // lowered with. Either way it becomes a warp value afterwards, before register_value wraps it.
  if (!p.state_form) {
    Result<RustValue> widened = e.as_i64(std::move(value));
    if (!widened.ok()) return std::move(widened).failure();
    value = std::move(widened).value();
  }
  value = e.as_warp_value(std::move(value));
  const std::string marker = mbarrier_query_marker(ptx, p.semantic, p.try_wait, p.state_form);
  const std::string result = e.control_name("mbarrier_query");
  // try_wait selects the engine function, the suspending flag and, below, the kind of line. The
  // three have to agree.
  const std::string call =
      warp_sync_call(p.try_wait ? "sync::mbarrier_try_wait" : "sync::mbarrier_test_wait", site,
                     {"(" + shared_address(pointer.value().code) + ", " + abi::register_value(value.code) + ")"},
                     sync_variant(marker), std::nullopt, p.try_wait);
  const std::string line = "let " + result + " = " + call + ";";
  if (p.try_wait) {
    e.emit_suspend_line(line);
  } else {
    e.emit_line(line);
  }
  // A report query returns a tuple: field 0 is the readiness, field 1 the report flag and field 2
  // the report value. A plain query returns the readiness directly.
  if (report_query(ptx.op_name)) {
    struct Report {
      std::string_view operand, element, rust_type;
    };
    // The element text is pasted after "result.", so the first row reads field 1 and turns its
    // values into u32, and the second reads field 2 as u8. The row order also gives the suffixes
    // "_report_1" and "_report_2".
    static constexpr Report kReports[] = {{"report_predicate", "1.map(|_, value| u32::from(value))", "u32"},
                                          {"report_value", "2", "u8"}};
    for (size_t k = 0; k < 2; ++k) {
      const Report& report = kReports[k];
      // A query may carry either report operand, both or none; an absent one emits no code.
      if (!ptx.has_operand(report.operand)) continue;
      const std::string name = result + "_report_" + std::to_string(k + 1);
      e.emit_line("let " + name + " = v2_register_out(" + result + "." + std::string(report.element) + ");");
      Result<Expr> destination = ptx.scalar_operand(report.operand);
      if (!destination.ok()) return std::move(destination).failure();
      Done stored = ms::emit_explicit_buffer_store(e, destination.value(),
                                                   RustValue::named(name, std::string(report.rust_type), true), site,
                                                   std::nullopt, std::nullopt, std::nullopt);
      if (!stored.ok()) return stored;
    }
    // This rebinds the same name to the readiness alone, which hides the tuple. It must therefore
    // follow the loop, whose lines still read fields 1 and 2. From here on both kinds of query
    // look alike.
    e.emit_line("let " + result + " = " + result + ".0;");
  }
  // The readiness is converted to u32, 1 for ready and 0 for not ready, because the wait_complete
  // store below declares that type.
  e.emit_line("let " + result + " = v2_register_out(" + result + ".map(|_, ready| u32::from(ready)));");
  return ms::emit_explicit_buffer_store(e, p.wait_complete, RustValue::named(result, "u32", true), site, std::nullopt,
                                        std::nullopt, std::nullopt);
}

Done write_mbarrier_statement(Emitter& e, const DecodedPtx& ptx, const MbarrierStatement& p, uint64_t site) {
  const std::string& op = ptx.op_name;
  return within_region(e, p.predicate, "mbarrier_instruction", "mbarrier predicate must be bool or integer",
                       [&](const Region& region) -> Done {
    // The address is first resolved under the mbarrier address rules, with the op name in the
    // label, and only the pointer found there is lowered.
    Result<ms::SharedPointerSource> source =
        ms::shared_pointer_source(p.address, op + ".addr", ms::mbarrier_address_rules());
    if (!source.ok()) return std::move(source).failure();
    Result<RustValue> lowered = e.emit_expr(source.value().pointer);
    if (!lowered.ok()) return std::move(lowered).failure();
    // This has to be read before the lowered value is moved into emit_address_pointer below.
    // Passing that value on also means the pointer expression is lowered only once.
    const bool physical = lowered.value().rust_type == "PhysicalPtr";
    Result<RustValue> pointer = ms::emit_address_pointer(e, source.value().pointer, "shared",
                                                         std::move(lowered).value(), "ctx.active_mask()");
    if (!pointer.ok()) return std::move(pointer).failure();
    std::string variant = p.variant;
    const bool arrives = p.function == "mbarrier_arrive" || p.function == "mbarrier_arrive_expect_tx";
    // An arrive that returns no state, through a pointer that is not a PhysicalPtr, is switched
    // from the Local to the Remote variant when its space is cluster or unstated. The 5 is the
    // length of "Local", and only the first occurrence is replaced. A physical pointer, or an
    // arrive that returns a state, keeps the decoded variant.
    if (!physical && !p.state && arrives && (p.space == "shared::cluster" || p.space.empty())) {
      if (size_t at = variant.find("Local"); at != std::string::npos) variant.replace(at, 5, "Remote");
    }
    // The variant text is searched again, so this covers variants decoded as Remote as well as
    // those switched above. The trailing ? makes the generated code return early on an error,
    // before the arrive call is reached.
    if (variant.find("Remote") != std::string::npos) {
      e.emit_line("let " + e.control_name("mbarrier_target_rank") + " = (" + pointer.value().code +
                  ").shared_target_cta_ranks(&ctx, ctx.active_mask())?;");
    }
    // Operands are positional: the address, then the count, then the multicast mask, then the true
    // flag. Each later one is optional, so the order of the pushes below must stay.
    std::vector<std::string> operands = {shared_address(pointer.value().code)};
    const std::string count_label = p.function + "_count";
    // An expression is used as given and an Implicit count becomes the constant 1 as an i64 warp
    // value. Any other alternative adds no operand at all, so a missing count is not the same as a
    // count of 1.
    if (const Expr* count = std::get_if<Expr>(&p.count)) {
      Result<std::string> operand = v2_register_operand(e, *count, "i64", count_label);
      if (!operand.ok()) return std::move(operand).failure();
      operands.push_back(std::move(operand).value());
    } else if (std::holds_alternative<MbarrierStatement::Implicit>(p.count)) {
      Result<RustValue> one = e.coerce_value(RustValue::new_("1_i64", "i64", false), "i64", count_label);
      if (!one.ok()) return std::move(one).failure();
      operands.push_back(abi::register_value(e.as_warp_value(std::move(one).value()).code));
    }
    // The test uses the full op name, since p.function is only the engine function to call. The
    // mask operand is required once the name is multicast, and its absence fails the whole
    // statement.
    const bool multicast = multicast_base(op).has_value();
    if (multicast) {
      Result<Expr> mask = ptx.scalar_operand("cta_mask");
      if (!mask.ok()) return std::move(mask).failure();
      Result<std::string> operand = v2_register_operand(e, mask.value(), "u32", "mbarrier_multicast_mask");
      if (!operand.ok()) return std::move(operand).failure();
      operands.push_back(std::move(operand).value());
    }
    // The extra true operand is added only for a predicated statement that returns no state, is
    // not expect_tx, is not a no_complete form and is not multicast. A predicated arrive with an
    // explicit count thus gets three operands, and an unpredicated one gets two.
    if (p.predicate && !p.state && p.function != "mbarrier_expect_tx" && !is_no_complete_call(op) && !multicast) {
      operands.push_back(abi::splat("true"));
    }
    std::string tuple = "(";
    // Two operands a and b give "(a, b)". A lone operand gives "(a)", which Rust reads as the
    // plain value and not as a one-element tuple.
    for (size_t i = 0; i < operands.size(); ++i) tuple += (i ? ", " : "") + operands[i];
    tuple += ")";
    const std::string call =
        warp_sync_call("sync::" + p.function, site, {tuple}, sync_variant(variant), context_of(region), false);
    // Without a state destination the call is a bare statement. With one, the result is bound and
    // stored as u64 with the region's mask.
    if (!p.state) {
      e.emit_line(call + ";");
      return done();
    }
    const std::string state = e.control_name("mbarrier_state");
    e.emit_line("let " + state + " = v2_register_out(" + call + ");");
    return ms::emit_explicit_buffer_store(e, *p.state, RustValue::named(state, "u64", true), site, std::nullopt,
                                          region.mask, std::nullopt);
  });
}

// ---- Register count, grid dependency, cluster launch control -------------------------------

Done write_setmaxnreg(Emitter& e, const Setmaxnreg& p, uint64_t site) {
  State& state = e.families.sync;
  state.used = true;
  // Only an increase to a multiple of 8 from 24 to 256 raises the bound. An increase to 64
  // followed by one to 32 leaves it at 64; a decrease, or a count such as 20, leaves it untouched.
  // The engine call is emitted in every case.
  if (p.increase && p.register_count % 8 == 0 && p.register_count >= 24 && p.register_count <= 256) {
    state.register_bound = std::max(state.register_bound.value_or(p.register_count), p.register_count);
  }
  const std::string marker =
      std::string("v2::control::variant::Setmaxnreg") + (p.increase ? "Increase" : "Decrease");
  // There is no region, so no context is passed. The count is written as a u32 literal, 64 as
  // "64_u32", and the direction lives only in the variant.
  e.emit_suspend_line(warp_sync_call("control::setmaxnreg", site, {std::to_string(p.register_count) + "_u32"}, marker,
                                     std::nullopt, true) +
                      ";");
  return done();
}

Done write_clc_try_cancel(Emitter& e, const DecodedPtx& ptx, const ClcTryCancel& p, uint64_t site) {
  return within_region(e, ptx.predicate, "clc_try_cancel",
                       "clusterlaunchcontrol.try_cancel predicate must be bool or integer",
                       [&](const Region& region) -> Done {
    // Both addresses are lowered before the call text is built, so a failure in either emits no
    // call. They are passed as two separate arguments, the response first, and not as one tuple.
    Result<RustValue> response = address_pointer(e, p.response);
    if (!response.ok()) return std::move(response).failure();
    Result<RustValue> mbarrier = address_pointer(e, p.mbarrier);
    if (!mbarrier.ok()) return std::move(mbarrier).failure();
    // Only the presence of the modifier counts: any non-empty text gives "true", which goes into
    // the variant slot.
    const std::string multicast = ptx.modifier_or_empty("multicast").empty() ? "false" : "true";
    e.emit_suspend_line(warp_sync_call("control::clc_try_cancel", site,
                                       {shared_address(response.value().code), shared_address(mbarrier.value().code)},
                                       multicast, context_of(region), true) +
                        ";");
    return done();
  });
}

}  // namespace

Done emit_ptx_sync(Emitter& e, const DecodedPtx& ptx, const SyncParts& parts, uint64_t site) {
  // The alternative held by parts picks the writer at compile time. The lambda has no return after
  // the last test, so a kind added to SyncParts needs a branch of its own here.
  return std::visit(
      [&](const auto& p) -> Done {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, NamedBarrier>) return write_named_barrier(e, ptx, p, site);
        if constexpr (std::is_same_v<T, BarReduce>) return write_bar_reduce(e, ptx, p, site);
        if constexpr (std::is_same_v<T, ClusterBarrier>) return write_cluster_barrier(e, ptx, p, site);
        if constexpr (std::is_same_v<T, Fence>) {
          // The inner lambda captures by reference, which works because write_ordering runs it
          // before returning. The variant text is built inside it, and so only once the region is
          // open.
          return write_ordering(e, ptx, [&] {
            emit_sync_stateful(e, "sync::fence", site, "()", fence_variant(p.semantic, p.scope));
          });
        }
        if constexpr (std::is_same_v<T, ProxyFence>) {
          return write_ordering(e, ptx, [&] {
            emit_sync_stateful(e, "sync::fence_proxy_async", site, "()", proxy_async_variant(p.space));
          });
        }
        // This fence and the grid dependency have neither variant nor operands, so they are plain
        // calls that carry just the site.
        if constexpr (std::is_same_v<T, MbarrierInitFence>) {
          return write_ordering(e, ptx, [&] { e.emit_line(plain_sync_call("sync::fence_mbarrier_init", site, {}) + ";"); });
        }
        if constexpr (std::is_same_v<T, GridDependency>) {
          return write_ordering(e, ptx, [&] { e.emit_line(plain_sync_call("control::griddepcontrol", site, {}) + ";"); });
        }
        if constexpr (std::is_same_v<T, MbarrierInit>) return write_mbarrier_init(e, ptx, p, site);
        if constexpr (std::is_same_v<T, MbarrierInval>) return write_mbarrier_inval(e, ptx, p, site);
        if constexpr (std::is_same_v<T, MbarrierCheckLayout>) return write_mbarrier_check_layout(e, ptx, p, site);
        if constexpr (std::is_same_v<T, MbarrierPendingCount>) return write_mbarrier_pending_count(e, ptx, p, site);
        if constexpr (std::is_same_v<T, MbarrierStatement>) return write_mbarrier_statement(e, ptx, p, site);
        if constexpr (std::is_same_v<T, MbarrierQuery>) return write_mbarrier_query(e, ptx, p, site);
        // Setmaxnreg is written from p alone; ptx is not handed over.
        if constexpr (std::is_same_v<T, Setmaxnreg>) return write_setmaxnreg(e, p, site);
        if constexpr (std::is_same_v<T, ClcTryCancel>) return write_clc_try_cancel(e, ptx, p, site);
      },
      parts);
}

}  // namespace frontend::emit::sync
