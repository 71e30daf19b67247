/*
 * Finds which kernel parameters an expression or PTX call uses as tensor maps, and builds the
 * per-kernel list of names under which generated code reaches them. Recognition is one recursive
 * walk that looks through selects and reinterpret calls down to an address_of on a tensor-map
 * pointer variable. The scan runs that walk over a kernel's calls and records parameter positions,
 * plus a flag for kernels that need the tensor-map registry. State::new_ turns the kernel plan
 * into codes that emit_address later matches against the variables the same walk returns.
 * Expressions that are not understood give an empty list, while failures are passed up as Results.
 */
#include "frontend/emit/tma/raw_tma.h"

#include <algorithm>

#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/frontend.h"
#include "frontend/analyze/layout/buffers.h"
#include "frontend/decode/decoded.h"
#include "frontend/quote.h"
#include "frontend/tables.h"
#include "support/stack_guard.h"
#include "tvm/prim/cast_select_let.h"

namespace frontend::emit::raw_tma {
namespace {

using analyze::Failure;
using analyze::Result;
using tvm::ir::Kind;
using tvm::ir::is_kind;
using ParamList = std::optional<std::span<const tvm::ir::Var>>;

// The dtype texts of a call: its result, then its arguments.
Result<std::vector<std::string>> call_dtypes(const tvm::ir::Call& call) {
  // Entry 0 is the result and entry i + 1 is argument i, so the form checks below index this list
  // by that offset. The first dtype that cannot be read fails the whole list.
  std::vector<std::string> dtypes;
  Result<std::string> result = analyze::dtype_of(call);
  if (!result.ok()) return std::move(result).failure();
  dtypes.push_back(std::move(result).value());
  for (int64_t i = 0; i < call->args.size(); ++i) {
    Result<std::string> arg = analyze::dtype_of(call->args[i]);
    if (!arg.ok()) return std::move(arg).failure();
    dtypes.push_back(std::move(arg).value());
  }
  return dtypes;
}

// The address-of rule: one addressable operand, a "handle" or "uint64"
// result. A call of any other form is not a tensor-map address.
Result<bool> is_address_of_form(const analyze::Ctx& ctx, const tvm::ir::Call& call) {
  // The arity test must come first: it guarantees that the dtype list has exactly two entries for
  // the indexing below.
  if (call->args.size() != 1) return false;
  Result<std::vector<std::string>> dtypes = call_dtypes(call);
  if (!dtypes.ok()) return std::move(dtypes).failure();
  const std::string& result = dtypes.value()[0];
  const std::string& operand = dtypes.value()[1];
  // The two named dtypes are accepted without a lookup, so they pass even where the itemsize table
  // has no entry for them.
  bool addressable = operand == "float4_e2m1fn" || operand == "handle" ||
                     tables::dtype_itemsize(ctx.schema, operand).has_value();
  return addressable && (result == "handle" || result == "uint64");
}

// The if_then_else rule: a "bool" condition and two branches of the
// result's dtype, a schema scalar or "handle".
Result<bool> is_if_then_else_form(const analyze::Ctx& ctx, const tvm::ir::Call& call) {
  // Three arguments give four entries: d[0] is the result, d[1] the condition, d[2] and d[3] the
  // branches. For example {"handle", "bool", "handle", "handle"} passes, while a branch of another
  // dtype than the result makes the form false.
  if (call->args.size() != 3) return false;
  Result<std::vector<std::string>> dtypes = call_dtypes(call);
  if (!dtypes.ok()) return std::move(dtypes).failure();
  const std::vector<std::string>& d = dtypes.value();
  return d[1] == "bool" && d[2] == d[0] && d[3] == d[0] &&
         (d[0] == "handle" || ctx.schema.scalar_dtypes.contains(d[0]));
}

// A missing list accepts any variable, but an empty list accepts none, so the two must not be
// interchanged.
bool listed(const ParamList& params, const tvm::ir::Var& var) {
  if (!params) return true;
  return std::any_of(params->begin(), params->end(),
                     [&](const tvm::ir::Var& p) { return analyze::same(p, var); });
}

// The tensor-map parameter an address-of call names, if any.
std::optional<tvm::ir::Var> addressed_map(const tvm::ir::Call& call, const ParamList& params) {
  // Reads the first argument without checking the count, so callers run is_address_of_form
  // beforehand.
  std::optional<tvm::ir::Var> var = analyze::as_var(call->args[0]);
  if (!var || !is_tensor_map_pointer(*var) || !listed(params, *var)) return std::nullopt;
  return var;
}

using Selector = SelectorBranches;

Result<std::optional<Selector>> selector_branches(const analyze::Ctx& ctx, const tvm_ffi::ObjectRef& expr) {
  return tensor_map_selector_branches(ctx, expr);
}

// Declared ahead because walk, walk_selector and walk_call call one another.
Result<Vars> walk(const analyze::Ctx& ctx, const tvm_ffi::ObjectRef& expr, const ParamList& params);

// Gives the union of what both branches can refer to, first branch first and without repeats. For
// select(c, &A, select(d, &B, &A)) the inner select gives {B, A}; the outer one starts with {A},
// adds B and skips the second A, giving {A, B}.
Result<Vars> walk_selector(const analyze::Ctx& ctx, const tvm_ffi::ObjectRef& expr,
                           const ParamList& params) {
  Result<std::optional<Selector>> selector = selector_branches(ctx, expr);
  if (!selector.ok()) return std::move(selector).failure();
  if (!selector.value()) return Vars();
  Result<Vars> first = walk(ctx, selector.value()->true_value, params);
  // Returns a failure and an empty list alike, so the second branch is not walked when the first
  // one names no parameter.
  if (!first.ok() || first.value().empty()) return first;
  Result<Vars> second = walk(ctx, selector.value()->false_value, params);
  if (!second.ok()) return second;
  // If one branch names no parameter, the select may yield something other than a listed map, so
  // the parameters of the other branch are dropped rather than returned as a partial answer.
  if (second.value().empty()) return Vars();
  Vars vars = std::move(first).value();
  for (tvm::ir::Var& var : second.value()) {
    bool present = std::any_of(vars.begin(), vars.end(),
                               [&](const tvm::ir::Var& v) { return analyze::same(v, var); });
    if (!present) vars.push_back(std::move(var));
  }
  return vars;
}

Result<Vars> walk_call(const analyze::Ctx& ctx, const tvm::ir::Call& call, const std::string& name,
                       const ParamList& params) {
  if (name == "prim.if_then_else") return walk_selector(ctx, call, params);
  // A reinterpret changes the dtype and not the map referred to, so the walk goes on into its
  // operand.
  if (name == "vura.reinterpret") {
    if (call->args.size() != 1) return Vars();
    return walk(ctx, call->args[0], params);
  }
  if (name != "vura.address_of") return Vars();
  Result<bool> form = is_address_of_form(ctx, call);
  if (!form.ok()) return std::move(form).failure();
  // This test also protects addressed_map, which reads the first argument unconditionally.
  if (!form.value()) return Vars();
  std::optional<tvm::ir::Var> map = addressed_map(call, params);
  return map ? Vars{*map} : Vars();
}

Result<Vars> walk(const analyze::Ctx& ctx, const tvm_ffi::ObjectRef& expr, const ParamList& params) {
  // The nesting depth comes from the input expression, so every level of the recursion goes
  // through the stack guard.
  return support::guard_recursion([&]() -> Result<Vars> {
    // A node that is no call can only contribute as a Select. A bare map variable therefore gives
    // an empty list: it counts only below an address_of.
    if (!is_kind(expr.type_index(), Kind::Call)) return walk_selector(ctx, expr, params);
    tvm::ir::Call call = tvm::ir::Call::unchecked(expr);
    Result<std::optional<std::string>> name = analyze::call_op_name(*call.get());
    if (!name.ok()) return std::move(name).failure();
    if (!name.value()) return Vars();
    return walk_call(ctx, call, *name.value(), params);
  });
}

// Position of `var` among `params` (present by construction of the walk).
uint64_t position_of(std::span<const tvm::ir::Var> params, const tvm::ir::Var& var) {
  // A variable that is not in the list would give params.size(), one past the last valid position.
  // The walk prevents this by accepting listed variables only, using the same comparison.
  auto it = std::find_if(params.begin(), params.end(),
                         [&](const tvm::ir::Var& p) { return analyze::same(p, var); });
  return static_cast<uint64_t>(it - params.begin());
}

// The replace ops are matched by prefix, which takes in every field variant, and the fences by
// exact name.
bool replaces_or_fences_tensor_maps(std::string_view op) {
  return op.starts_with("vura.ptx.tensormap_replace") ||
         op == "vura.ptx.fence_proxy_tensormap_release" ||
         op == "vura.ptx.fence_proxy_tensormap_acquire" || op == "vura.ptx.tensormap_cp_fenceproxy";
}

// The map operands of one decoded PTX call: appends the positions found and
// says whether the registry is needed for a map operand none accounts for.
std::optional<Failure> scan_map_operands(const analyze::Ctx& ctx, const decode::DecodedPtx& ptx,
                                         std::span<const tvm::ir::Var> params, TensorMapScan& scan) {
  bool is_prefetch = ptx.op_name == "vura.ptx.prefetch";
  bool has_tmap = ptx.has_operand("tmap");
  bool tensormap_modifier = is_prefetch && !ptx.modifier_or_empty("tensormap").empty();
  if (!has_tmap && !tensormap_modifier) return std::nullopt;
  // Decides whether an unresolved operand calls for the registry. A prefetch with the tensormap
  // modifier does not set the flag when its address names no parameter; a prefetch that has only a
  // tmap operand does, and so does any other op that reaches this line.
  bool miss = is_prefetch ? (has_tmap && !tensormap_modifier) : true;
  Result<Vars> vars = decoded_tensor_map_parameters(ctx, ptx, params);
  if (!vars.ok()) {
    // An Unsupported failure only ends the work on this call, with no position added here. Other
    // kinds stop the whole scan.
    if (vars.failure().get_if<Failure::Unsupported>()) return std::nullopt;
    return std::move(vars).failure();
  }
  for (const tvm::ir::Var& var : vars.value()) scan.positions.push_back(position_of(params, var));
  if (vars.value().empty() && miss) scan.needs_registry = true;
  return std::nullopt;
}

// Looks at a call in two roles, as the address of a map and as a PTX op with a map operand. If
// parameter 3 is addressed by one node and that node is the tmap operand of a PTX call, each of
// the two calls adds a 3 to the positions.
std::optional<Failure> scan_call(const analyze::Ctx& ctx, const tvm::ir::Call& call,
                                 std::span<const tvm::ir::Var> params, TensorMapScan& scan) {
  Result<bool> address = is_tensor_map_address_call(ctx, call, params);
  if (!address.ok()) return std::move(address).failure();
  if (address.value()) {
    Result<Vars> vars = tensor_map_parameters(ctx, call, params);
    if (!vars.ok()) return std::move(vars).failure();
    for (const tvm::ir::Var& var : vars.value()) scan.positions.push_back(position_of(params, var));
    scan.needs_registry = true;
  }
  Result<std::optional<decode::PtxDecode>> decoded = ctx.ptx_cache.ptx_decode(call);
  if (!decoded.ok()) {
    // A call the decoder does not support is skipped and does not fail the kernel's scan; what was
    // recorded for it above stays.
    if (decoded.failure().get_if<Failure::Unsupported>()) return std::nullopt;
    return std::move(decoded).failure();
  }
  if (!decoded.value() || !decoded.value()->parsed()) return std::nullopt;
  const decode::DecodedPtx& ptx = *decoded.value()->parsed();
  // Set before the operand is examined, so these ops need the registry even when their map
  // resolves to a parameter.
  if (replaces_or_fences_tensor_maps(ptx.op_name)) scan.needs_registry = true;
  return scan_map_operands(ctx, ptx, params, scan);
}

}  // namespace

Result<std::optional<SelectorBranches>> tensor_map_selector_branches(const analyze::Ctx& ctx,
                                                                     const tvm_ffi::ObjectRef& expr) {
  // A Select node is taken as it is, whereas the call form below must first pass the dtype check.
  if (is_kind(expr.type_index(), Kind::Select)) {
    tvm::prim::Select select = tvm::prim::Select::unchecked(expr);
    return std::optional<Selector>(Selector{select->condition, select->true_value, select->false_value});
  }
  Result<std::optional<std::string>> name = analyze::call_op_name(expr);
  if (!name.ok()) return std::move(name).failure();
  // An expression without an op name holds an empty optional, which compares unequal to the text
  // and leaves here. The unchecked cast below relies on that.
  if (name.value() != "prim.if_then_else") return std::optional<Selector>();
  tvm::ir::Call call = tvm::ir::Call::unchecked(expr);
  Result<bool> form = is_if_then_else_form(ctx, call);
  if (!form.ok()) return std::move(form).failure();
  if (!form.value()) return std::optional<Selector>();
  return std::optional<Selector>(Selector{call->args[0], call->args[1], call->args[2]});
}

Result<Vars> decoded_tensor_map_parameters(const analyze::Ctx& ctx, const decode::DecodedPtx& ptx, ParamList params) {
  Result<tvm::ir::Expr> operand = ptx.scalar_operand(ptx.op_name == "vura.ptx.prefetch" ? "addr" : "tmap");
  if (!operand.ok()) return std::move(operand).failure();
  return tensor_map_parameters(ctx, operand.value(), params);
}

bool is_tensor_map_pointer(const tvm::ir::Var& var) {
  const tvm::ir::Type& ty = var->ty;
  if (!is_kind(ty.type_index(), Kind::PointerType)) return false;
  // The cast is unchecked, so the kind test above has to stay in front of it.
  const tvm::ir::Type& element = tvm::ir::PointerType::unchecked(ty)->element_type;
  return is_kind(element.type_index(), Kind::TensorMapType);
}

// Makes one code per map of the plan, in plan order. Each code keeps the parameter variable
// itself, which emit_address uses to find the code again.
Result<State> State::new_(const analyze::KernelPlan& plan, std::span<const tvm::ir::Var> parameters,
                          size_t kernel_index, size_t kernel_count) {
  State state;
  state.registry_declared = plan.requires_tensor_map_registry;
  for (const TensorMapParameter& map : plan.tensor_map_params) {
    // The index comes from the plan, so it is checked before it is used on the parameter list
    // below.
    if (map.parameter_index >= parameters.size()) {
      return Failure::not_covered("manifest parameter index is out of range");
    }
    // The size is read before the new entry is added, so the first map is named tensor_map_0 and
    // the second tensor_map_1.
    state.codes.push_back(TensorMapCode{
        map.name,
        tables::phase_binding_name(static_cast<int64_t>(kernel_index), map.name,
                                   static_cast<int64_t>(kernel_count)),
        "tensor_map_" + std::to_string(state.codes.size()), parameters[map.parameter_index]});
  }
  return state;
}

// Returns an expression with no "?" or semicolon; emit_address adds both.
std::string parameter_address(std::string_view registry, const TensorMapCode& code) {
  return std::string(registry) + ".parameter_address(" + rust_string_literal(code.key) + ")";
}

Result<bool> is_tensor_map_address_call(const analyze::Ctx& ctx, const tvm::ir::Call& call,
                                        ParamList params) {
  Result<std::optional<std::string>> name = analyze::call_op_name(*call.get());
  if (!name.ok()) return std::move(name).failure();
  if (name.value() != "vura.address_of") return false;
  Result<bool> form = is_address_of_form(ctx, call);
  // Hands back a failure and a plain false in one step, so addressed_map below runs only on a call
  // of the right form.
  if (!form.ok() || !form.value()) return form;
  return addressed_map(call, params).has_value();
}

Result<Vars> tensor_map_parameters(const analyze::Ctx& ctx, const tvm_ffi::ObjectRef& expr,
                                   ParamList params) {
  return walk(ctx, expr, params);
}

// Nodes that are not calls are skipped, and the first failure discards what was gathered so far.
Result<TensorMapScan> scan_tensor_maps(const analyze::Ctx& ctx, const tvm_ffi::Array& nodes,
                                       std::span<const tvm::ir::Var> params) {
  TensorMapScan scan;
  for (const tvm_ffi::AnyView node : nodes) {
    if (!is_kind(node.type_index(), Kind::Call)) continue;
    tvm::ir::Call call = tvm::ir::Call::unchecked(tvm_ffi::ObjectRef::borrow(node.object()));
    if (auto failure = scan_call(ctx, call, params, scan)) return std::move(*failure);
  }
  return scan;
}

analyze::Result<tvm::ir::Expr> reinterpret(std::string_view dtype, const tvm::ir::Expr& expr) {
  analyze::Result<std::string> current = analyze::dtype_of(expr);
  if (!current.ok()) return std::move(current).failure();
  // Returning the same expression keeps repeated requests for one dtype from nesting reinterpret
  // calls.
  if (current.value() == dtype) return expr;
  return analyze::catch_host([&] {
    return tvm::ir::Expr(tvm::ir::Call::with_metadata(tvm::ir::PrimType::new_(dtype), tvm::ir::Op::get("vura.reinterpret"),
                                                      {expr}, tvm_ffi::ObjectRef(), {}, {}));
  });
}

}  // namespace frontend::emit::raw_tma
