// TensorMap selection in generated code and the regions that issue a TMA
// engine call per selection. A map operand may choose between TensorMap
// parameters lane by lane (selects and if_then_else calls, possibly behind
// reinterpret): the selection loop splits it into disjoint lane masks, each
// issued in its own block. A typed parameter is issued once for its lanes;
// a raw descriptor pointer and an override form are issued lane by lane,
// the descriptor looked up in the module's tensor-map registry and the
// override map rebuilt from the statement's snapshot.
#include <algorithm>

#include "frontend/analyze/base/node_kind.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/tma/raw_tma.h"
#include "frontend/emit/tma/raw_tma_statement.h"
#include "frontend/quote.h"
#include "support/stack_guard.h"

namespace frontend::emit::raw_tma {
namespace {

namespace ms = memory_support;

// Turns a map operand into map text and calls an issue closure with it, once or lane by lane.
// issue_selections first splits the operand into pairs of lane mask and leaf expression, then
// hands each pair to raw_tma_tensor_map_region, which names a typed parameter or looks a
// descriptor up. Narrowing works by shadowing: generated blocks redefine ctx with a smaller active
// mask, and the default context text then picks up the innermost one. An override snapshot must be
// emitted before the selection blocks, because they index its names by lane.
constexpr std::string_view kDefaultContext = "v2_context(ctx)";
// The resolver passed to emit_raw_address_pointer for a descriptor address that did not already
// lower to a physical pointer.
constexpr std::string_view kResolver = "physical_ptr_from_generic_addresses_u64";

// The argument of a "vura.reinterpret" call of `arity` arguments (any
// arity when none is given); none for any other expression.
Result<std::optional<Expr>> reinterpreted(const Expr& expr, std::optional<int64_t> arity) {
  // This kind test is what permits the unchecked conversion to Call further down.
  if (!tvm::ir::is_kind(expr.type_index(), tvm::ir::Kind::Call)) return std::optional<Expr>();
  Result<std::optional<std::string>> name = analyze::call_op_name(expr);
  if (!name.ok()) return std::move(name).failure();
  if (name.value() != "vura.reinterpret") return std::optional<Expr>();
  tvm::ir::Call call = tvm::ir::Call::unchecked(expr);
  // A call with another argument count counts as not matching, so the caller goes on to treat the
  // expression as a selector or leaf.
  if (arity && call->args.size() != *arity) return std::optional<Expr>();
  // Reachable when no arity was asked for; it guards the read of argument 0.
  if (call->args.size() < 1) return Failure::host("IndexError", "vura.reinterpret call has no argument 0");
  return std::optional<Expr>(call->args[0]);
}

// Copies the kernel's parameters into a vector because tensor_map_parameters wants a contiguous
// span.
std::vector<tvm::ir::Var> kernel_parameters(const Emitter& e) {
  std::vector<tvm::ir::Var> params;
  for (int64_t i = 0; i < e.prim_func->params.size(); ++i) params.push_back(e.prim_func->params[i]);
  return params;
}

// Finds the generated handle of a parameter by object identity, so two parameters that happen to
// share a name are not confused. A parameter without a recorded handle is a failure.
Result<std::string> raw_tma_tensor_map_ref(const Emitter& e, const tvm::ir::Var& var) {
  for (const TensorMapCode& code : e.families.tma.codes) {
    if (analyze::same(code.parameter, var)) return "buffers." + code.handle;
  }
  return Failure::unsupported("TensorMap parameter " + frontend::quoted(var->name.str()) +
                              " is missing from the semantic manifest by exact parameter identity");
}

// Emits a registry lookup with the context narrowed to the given mask, binds its result and
// returns that name wrapped in v2_tensor_map. The pointer must be the name of an existing binding,
// since the call borrows it with "&".
Result<std::string> raw_tma_lookup_tensor_map(Emitter& e, std::string_view pointer, uint64_t rank,
                                              std::string_view mask, int64_t site) {
  const std::string name = e.control_name("raw_tma_resolved_tensor_map");
  if (!e.families.tma.registry_declared) {
    return Failure::unsupported("raw TensorMap registry was not declared by the semantic manifest");
  }
  e.emit_line("let " + name + " = " + std::string(kRegistry) + ".lookup(warp, v2_context(ctx.with_active_mask(" +
              std::string(mask) + ")), " + abi::site(static_cast<uint64_t>(site)) + ", &" + std::string(pointer) +
              ", " + std::to_string(rank) + "_usize)?;");
  return "v2_tensor_map(" + name + ")";
}

// A lane-uniform boolean of a selector condition: all issuing lanes must
// agree (`uniform`), or the first issuing lane decides.
Result<std::string> raw_tma_condition_code(Emitter& e, const Expr& condition, std::string_view mask, bool uniform) {
  Result<RustValue> lowered = e.emit_expr(condition);
  if (!lowered.ok()) return std::move(lowered).failure();
  RustValue value = std::move(lowered).value();
  if (value.rust_type != "bool") return Failure::unsupported("raw TMA TensorMap selector must be boolean");
  // A value that is the same for the lanes needs no agreement test, so its code is returned with
  // no line added here.
  if (!value.varying) return value.code;
  // A varying boolean that is not yet a lane mask is converted to one, because the code below
  // applies "&" and "contains" to it.
  if (!value.mask) {
    Result<std::string> lane = e.boolean_lane(value);
    if (!lane.ok()) return std::move(lane).failure();
    value = e.emit_varying_mask(lane.value());
  }
  const std::string& lanes = value.code;
  const std::string k(mask);
  if (uniform) {
    const std::string selected = e.control_name("raw_tma_selector_selected");
    const std::string result = e.control_name("raw_tma_selector_condition");
    e.emit_line("let " + selected + " = " + lanes + " & " + k + ";");
    // With issuing lanes 0111, condition lanes 0001 leave 0001, which is neither empty nor the
    // full mask, so the kernel returns an error. Condition lanes 1111 leave 0111 and pass as true;
    // 1000 leaves nothing and passes as false.
    e.emit_line("if !" + selected + ".is_empty() && " + selected + " != " + k + " {");
    ++e.indent;
    e.emit_line(
        "return Err(EngineError::message(\"raw TMA TensorMap selector must be uniform across issuing lanes\"));");
    --e.indent;
    e.emit_line("}");
    // After the test above a non-empty intersection equals the whole mask, so this one bit speaks
    // for each issuing lane. An empty mask gives false here and no error.
    e.emit_line("let " + result + " = !" + selected + ".is_empty();");
    return result;
  }
  const std::string lane = e.control_name("raw_tma_selector_lane");
  const std::string result = e.control_name("raw_tma_selector_condition");
  // Unlike the uniform path, an empty mask is a runtime error here, as there is no lane to take
  // the answer from.
  e.emit_line("let " + lane + " = " + k +
              ".first_active().ok_or_else(|| EngineError::message(\"raw TMA TensorMap selector has no active "
              "issuing lane\"))?;");
  e.emit_line("let " + result + " = " + lanes + ".contains(" + lane + ");");
  return result;
}

// Accepts a call expression that leads to exactly one TensorMap parameter, and that one must be
// among the candidates. Anything else fails, so a map is never guessed.
Result<std::string> typed_leaf(Emitter& e, const Expr& expr, std::span<const tvm::ir::Var> candidates) {
  if (!tvm::ir::is_kind(expr.type_index(), tvm::ir::Kind::Call)) {
    return Failure::unsupported("raw TMA TensorMap selector is not implemented for " +
                                std::string(analyze::kind(expr).value_or("Object")));
  }
  const std::vector<tvm::ir::Var> params = kernel_parameters(e);
  // The search covers the kernel's whole parameter list. Membership in candidates is tested
  // afterwards, so a parameter outside them is reported as a failure.
  Result<Vars> found = tensor_map_parameters(e.ctx, expr, std::span<const tvm::ir::Var>(params));
  if (!found.ok()) return std::move(found).failure();
  const bool candidate =
      found.value().size() == 1 && std::any_of(candidates.begin(), candidates.end(), [&](const tvm::ir::Var& c) {
        return analyze::same(c, found.value()[0]);
      });
  if (!candidate) {
    return Failure::unsupported("raw TMA descriptor address lost its classified TensorMap parameter identity");
  }
  Result<std::string> reference = raw_tma_tensor_map_ref(e, found.value()[0]);
  if (!reference.ok()) return reference;
  // The clone leaves the handle in buffers usable by later selections and statements that name the
  // same parameter.
  return "v2_tensor_map(" + reference.value() + ".clone())";
}

// The physical pointer of a raw descriptor address, resolved under all
// active lanes.
Result<RustValue> descriptor_pointer(Emitter& e, const Expr& expr) {
  Result<RustValue> lowered = e.emit_expr(expr);
  // Failures and pointers that are already physical are returned as they are; other values go
  // through the resolver.
  if (!lowered.ok() || lowered.value().rust_type == "PhysicalPtr") return lowered;
  return emit_raw_address_pointer(e, std::move(lowered).value(), kActiveMask, kResolver);
}

// Builds a Rust slice of one lane's values: names a and b with lane l give "&[a[l], b[l]]". No
// names give "&[]".
std::string lane_slice(const std::vector<std::string>& names, std::string_view lane) {
  std::string text = "&[";
  for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ", ") + names[i] + "[" + std::string(lane) + "]";
  return text + "]";
}

// Emits the call that rebuilds a map for one lane from the snapshot and returns the bound name. It
// has to be placed inside the lane loop, since the lane variable indexes each list.
std::string raw_tma_override_tensor_map(Emitter& e, std::string_view map, std::string_view context,
                                        const TensorMapOverride& snapshot, std::string_view lane, int64_t site) {
  // The engine takes a single upper stride, so the first entry is used, and a statement without
  // one passes "0_i64".
  const std::string upper =
      snapshot.upper_stride.empty() ? "0_i64" : snapshot.upper_stride.front() + "[" + std::string(lane) + "]";
  const std::string name = e.control_name("overridden_tensor_map");
  const std::string call = abi::call(
      "async_copy::override_tensor_map",
      {"warp", std::string(context), abi::site(static_cast<uint64_t>(site)), std::string(map),
       global_address(snapshot.addresses), lane_slice(snapshot.tensor_size, lane),
       lane_slice(snapshot.lower_stride, lane), upper, lane_slice(snapshot.coords, lane)},
      {}, true, false);
  e.emit_line("let " + name + " = " + call + ";");
  return name;
}

// Binds each present lane of an operand to its own name and returns the names in operand order. An
// absent operand gives an empty list, not a failure.
Result<std::vector<std::string>> raw_tma_override_operands(Emitter& e, const DecodedPtx& ptx, std::string_view name) {
  std::vector<std::string> names;
  if (!ptx.has_operand(name)) return names;
  Result<std::span<const decode::Lane>> lanes = ptx.operand(name);
  if (!lanes.ok()) return std::move(lanes).failure();
  for (const decode::Lane& lane : lanes.value()) {
    // Skipped lanes leave no gap, so a position in the result counts present lanes and not operand
    // slots.
    if (!lane) continue;
    std::string bound = e.control_name("tma_override_" + std::string(name));
    Result<std::string> value = raw_tma_lane_i64(e, *lane);
    if (!value.ok()) return std::move(value).failure();
    e.emit_line("let " + bound + " = " + value.value() + ";");
    names.push_back(std::move(bound));
  }
  return names;
}

}  // namespace

// Splits a map operand into leaves with disjoint masks that together cover the given mask. For
// mask 1111 and a condition true on lanes 0101, the true branch gets 0101 and the false branch
// 1010; a nested selector divides its own share again in the same way.
Result<std::vector<Selection>> raw_tma_descriptor_selections(Emitter& e, const Expr& expr, const std::string& mask) {
  // The depth follows the nesting of the expression, so the recursion runs under the stack guard.
  return support::guard_recursion([&]() -> Result<std::vector<Selection>> {
    // Reinterpret calls are peeled off whatever their argument count here, while
    // raw_tma_tensor_map insists on one argument.
    Result<std::optional<Expr>> inner = reinterpreted(expr, std::nullopt);
    if (!inner.ok()) return std::move(inner).failure();
    if (inner.value()) return raw_tma_descriptor_selections(e, *inner.value(), mask);
    Result<std::optional<SelectorBranches>> selector = tensor_map_selector_branches(e.ctx, expr);
    if (!selector.ok()) return std::move(selector).failure();
    // The mask text is returned unchanged when there is nothing to split; issue_selections relies
    // on this to recognise the undivided case.
    if (!selector.value()) return std::vector<Selection>{Selection{mask, expr}};
    const SelectorBranches& branches = *selector.value();
    const std::string selected = e.control_name("tma_selected_lanes");
    const std::string other = e.control_name("tma_other_lanes");
    // Declared outside the block and mutable because the value is assigned inside it. If the mask
    // is empty at run time, the condition is not evaluated and this stays EMPTY.
    e.emit_line("let mut " + selected + " = WarpMask::EMPTY;");
    e.emit_line("if !" + mask + ".is_empty() {");
    ++e.indent;
    // The shadowed ctx confines evaluation of the condition to lanes that reach this selector, and
    // it ends with the block.
    e.emit_line("let ctx = ctx.with_active_mask(" + mask + ");");
    Result<std::string> predicate = ms::instruction_predicate_mask(e, branches.condition, "tma_selector",
                                                                   "TensorMap selector must be boolean or integer");
    if (!predicate.ok()) {
      // The indent is put back before returning, so that a failure does not shift what the Emitter
      // writes next.
      --e.indent;
      return std::move(predicate).failure();
    }
    e.emit_line(selected + " = " + predicate.value() + ";");
    --e.indent;
    e.emit_line("}");
    // Masking with the parent's bits keeps lanes outside it from slipping into the false branch
    // through the negation.
    e.emit_line("let " + other + " = WarpMask::from_bits(" + mask + ".bits() & !" + selected + ".bits());");
    // Conditions nested in a branch are emitted after both masks exist and are evaluated under
    // that branch's share of lanes.
    Result<std::vector<Selection>> first = raw_tma_descriptor_selections(e, branches.true_value, selected);
    if (!first.ok()) return first;
    Result<std::vector<Selection>> second = raw_tma_descriptor_selections(e, branches.false_value, other);
    if (!second.ok()) return second;
    std::vector<Selection> all = std::move(first).value();
    // Selections from the true branch come first, which fixes the order in which the calls are
    // issued.
    for (Selection& s : second.value()) all.push_back(std::move(s));
    return all;
  });
}

// Produces the text of one map for the whole mask, choosing between parameters with a generated
// "if". The uniform flag decides whether varying conditions must agree or follow the first active
// lane. With no candidates the expression is taken as a raw descriptor address and needs a rank.
Result<std::string> raw_tma_tensor_map(Emitter& e, const Expr& expr, std::span<const tvm::ir::Var> candidates,
                                       std::optional<uint64_t> rank, std::string_view mask, bool uniform,
                                       int64_t site) {
  return support::guard_recursion([&]() -> Result<std::string> {
    Result<std::optional<Expr>> inner = reinterpreted(expr, 1);
    if (!inner.ok()) return std::move(inner).failure();
    if (inner.value()) return raw_tma_tensor_map(e, *inner.value(), candidates, rank, mask, uniform, site);
    Result<std::optional<SelectorBranches>> selector = tensor_map_selector_branches(e.ctx, expr);
    if (!selector.ok()) return std::move(selector).failure();
    if (selector.value()) {
      // Raw descriptors are not chosen by a generated "if"; raw_tma_descriptor_selections has to
      // divide them by lanes beforehand.
      if (candidates.empty()) return Failure::unsupported("raw TensorMap descriptor selectors are not modeled");
      const SelectorBranches& branches = *selector.value();
      Result<std::string> condition = raw_tma_condition_code(e, branches.condition, mask, uniform);
      if (!condition.ok()) return condition;
      // Both branches are lowered before the "if" is written, so condition code from nested
      // selectors runs whichever branch is taken. Just the resulting map texts sit inside the
      // branches.
      Result<std::string> when_true = raw_tma_tensor_map(e, branches.true_value, candidates, rank, mask, uniform, site);
      if (!when_true.ok()) return when_true;
      Result<std::string> when_false =
          raw_tma_tensor_map(e, branches.false_value, candidates, rank, mask, uniform, site);
      if (!when_false.ok()) return when_false;
      const std::string name = e.control_name("raw_tma_tensor_map");
      e.emit_line("let " + name + " = if " + condition.value() + " { " + when_true.value() + " } else { " +
                  when_false.value() + " };");
      return name;
    }
    // A typed parameter is resolved by identity, so neither rank nor the lookup below comes into
    // play.
    if (!candidates.empty()) return typed_leaf(e, expr, candidates);
    if (!rank) return Failure::unsupported("raw TensorMap descriptor lookup requires an instruction rank");
    Result<RustValue> pointer = descriptor_pointer(e, expr);
    if (!pointer.ok()) return std::move(pointer).failure();
    if (Done ok = require_physical_pointer(pointer.value(), "raw TensorMap descriptor did not resolve to a physical address");
        !ok.ok()) {
      return std::move(ok).failure();
    }
    // Binding the pointer gives the lookup a name to borrow.
    const std::string bound = bind_pointer(e, "raw_tma_descriptor_pointer", pointer.value().code);
    return raw_tma_lookup_tensor_map(e, bound, *rank, mask, site);
  });
}

// Evaluates the override operands once and keeps their names for later use per lane. Ops that
// override_base does not recognise give an empty result and emit nothing.
Result<std::optional<TensorMapOverride>> raw_tma_snapshot_tensor_map_override(Emitter& e, const DecodedPtx& ptx) {
  if (!override_base(ptx.op_name)) return std::optional<TensorMapOverride>();
  Result<Expr> address = ptx.scalar_operand("global_address");
  if (!address.ok()) return std::move(address).failure();
  Result<RustValue> pointer = descriptor_pointer(e, address.value());
  if (!pointer.ok()) return std::move(pointer).failure();
  if (pointer.value().rust_type != "PhysicalPtr") {
    return Failure::unsupported(ptx.op_name + " override address did not resolve to a physical address");
  }
  TensorMapOverride snapshot;
  snapshot.addresses = bind_pointer(e, "tma_override_addresses", pointer.value().code);
  // Paired by position with kNames below, so the two lists must be kept in the same order.
  // Exchanging entries in one of them would silently swap operands.
  std::vector<std::string>* lists[] = {&snapshot.tensor_size, &snapshot.lower_stride, &snapshot.coords,
                                       &snapshot.upper_stride};
  constexpr std::string_view kNames[] = {"tensor_size", "lower_stride", "coords", "upper_stride"};
  for (size_t i = 0; i < 4; ++i) {
    Result<std::vector<std::string>> names = raw_tma_override_operands(e, ptx, kNames[i]);
    if (!names.ok()) return std::move(names).failure();
    *lists[i] = std::move(names).value();
  }
  return std::optional<TensorMapOverride>(std::move(snapshot));
}

// Issues one selection. A typed map without a snapshot calls issue once for the mask; a raw
// descriptor or an override opens a loop and calls issue once in its body, which then runs for
// each lane in the mask.
Done raw_tma_tensor_map_region(Emitter& e, const Expr& map, std::span<const tvm::ir::Var> candidates, uint64_t rank,
                               std::string_view mask, const std::optional<std::string>& context, bool nested,
                               const std::optional<TensorMapOverride>& snapshot, int64_t site,
                               const IssueClosure& issue) {
  // A nested region sits in a block that has already shadowed ctx, so the caller's context, built
  // for the wider mask, would cover too many lanes. The default text picks up the narrowed ctx.
  const std::string_view issue_context = nested || !context ? kDefaultContext : std::string_view(*context);
  std::string map_text;
  std::optional<std::string> addresses;
  if (!candidates.empty()) {
    // Asks for uniform selectors, so a condition left in the expression must agree across the mask
    // or the kernel returns an error.
    Result<std::string> text = raw_tma_tensor_map(e, map, candidates, rank, mask, true, site);
    if (!text.ok()) return std::move(text).failure();
    if (!snapshot) {
      issue(issue_context, text.value());
      return done();
    }
    map_text = std::move(text).value();
  } else {
    // A raw descriptor address is resolved once for the mask, ahead of the loop; the lookups
    // inside then share the bound pointers.
    Result<RustValue> pointer = ms::emit_address_pointer(e, map, "generic", std::nullopt, mask);
    if (!pointer.ok()) return std::move(pointer).failure();
    addresses = bind_pointer(e, "tma_descriptor_addresses", pointer.value().code);
  }
  const std::string lane = e.control_name("tma_descriptor_lane");
  const std::string lane_mask = e.control_name("tma_descriptor_mask");
  // Kept so that a failed lookup inside the loop can restore the indent it started from.
  const unsigned indent = e.indent;
  e.emit_line("for " + lane + " in " + std::string(mask) + ".iter() {");
  ++e.indent;
  // Each pass works on a one-bit mask: lane 3 gives 1 << 3, which is 1000 in binary.
  e.emit_line("let " + lane_mask + " = WarpMask::from_bits(1_u32 << " + lane + ");");
  e.emit_line("let ctx = ctx.with_active_mask(" + lane_mask + ");");
  if (addresses) {
    // Looking up under a single lane's mask lets lanes of one selection point at different
    // descriptors.
    Result<std::string> looked_up = raw_tma_lookup_tensor_map(e, *addresses, rank, lane_mask, site);
    if (!looked_up.ok()) {
      e.indent = indent;
      return std::move(looked_up).failure();
    }
    map_text = std::move(looked_up).value();
  }
  // For a typed parameter the map text holds a clone call, so each pass of the loop produces its
  // own map value to override.
  if (snapshot) map_text = raw_tma_override_tensor_map(e, map_text, kDefaultContext, *snapshot, lane, site);
  // The context argument is not used in the loop; the default text refers to the ctx narrowed to
  // this lane.
  issue(kDefaultContext, map_text);
  --e.indent;
  e.emit_line("}");
  return done();
}

// Emits the selection masks first and then one region per leaf, in order. The snapshot must
// already be in generated scope, and site is the same for each issue.
Done issue_selections(Emitter& e, const DecodedPtx& ptx, std::span<const tvm::ir::Var> candidates, uint64_t rank,
                      const std::optional<std::string>& context, std::string_view mask,
                      const std::optional<TensorMapOverride>& snapshot, int64_t site, const IssueClosure& issue) {
  Result<Expr> map = tensor_map_expression(ptx);
  if (!map.ok()) return std::move(map).failure();
  Result<std::vector<Selection>> selections = raw_tma_descriptor_selections(e, map.value(), std::string(mask));
  if (!selections.ok()) return std::move(selections).failure();
  for (const Selection& s : selections.value()) {
    // Both sides are generated text. Equality means the operand was not split, so the caller's
    // context still fits and no surrounding block is needed.
    if (s.mask == mask) {
      Done issued = raw_tma_tensor_map_region(e, s.expr, candidates, rank, s.mask, context, false, snapshot, site, issue);
      if (!issued.ok()) return issued;
      continue;
    }
    // A share of the split may turn out empty at run time, and this test keeps the engine from
    // being called for no lanes.
    e.emit_line("if !" + s.mask + ".is_empty() {");
    ++e.indent;
    e.emit_line("let ctx = ctx.with_active_mask(" + s.mask + ");");
    const unsigned indent = e.indent;
    // No context is passed and nested is set, which makes the region use the ctx shadowed just
    // above.
    Done issued = raw_tma_tensor_map_region(e, s.expr, candidates, rank, s.mask, std::nullopt, true, snapshot, site, issue);
    // The block is closed and the indent reset before the failure is examined, so a failing region
    // still leaves balanced braces at this level.
    e.indent = indent - 1;
    e.emit_line("}");
    if (!issued.ok()) return issued;
  }
  return done();
}

// Takes the override snapshot and issues at once. A caller that wants to control where the
// snapshot is emitted performs the two steps itself, as emit_tensor_hint does.
Done raw_tma_tensor_map_regions(Emitter& e, const DecodedPtx& ptx, std::span<const tvm::ir::Var> candidates,
                                uint64_t rank, const std::optional<std::string>& context, std::string_view mask,
                                int64_t site, const IssueClosure& issue) {
  Result<std::optional<TensorMapOverride>> snapshot = raw_tma_snapshot_tensor_map_override(e, ptx);
  if (!snapshot.ok()) return std::move(snapshot).failure();
  return issue_selections(e, ptx, candidates, rank, context, mask, snapshot.value(), site, issue);
}

}  // namespace frontend::emit::raw_tma
